// Writes the seed inputs of fuzz_sparkplug into fuzz/corpus/fuzz_sparkplug/: a topic byte (0 a
// DCMD to the node's device, 1 a DCMD to another, 2 an NCMD, 3 the primary host's STATE) and a
// payload encoded by npm's sparkplug-payload, as a host sends them.
// Usage: node fuzz/make-sparkplug-seeds.mjs
import sparkplug from 'sparkplug-payload';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const spb = sparkplug.get('spBv1.0');
const dir = join(dirname(fileURLToPath(import.meta.url)), 'corpus', 'fuzz_sparkplug');
mkdirSync(dir, { recursive: true });
const seed = (name, topic, body) =>
    writeFileSync(join(dir, name), Buffer.concat([Buffer.from([topic]), Buffer.from(body)]));
const cmd = (...metrics) => spb.encodePayload({ timestamp: 1, metrics });

seed('dcmd-setpoint-by-name', 0, cmd({ name: 'tank/setpoint', type: 'Float', value: 12.5 }));
seed('dcmd-setpoint-by-alias', 0, cmd({ alias: 2, type: 'Float', value: 3 }));
seed('dcmd-bit-by-alias', 0, cmd({ alias: 1, type: 'Boolean', value: true }));
seed('dcmd-count-negative', 0, cmd({ name: 'count', type: 'Int16', value: -5 }));
seed('dcmd-string', 0, cmd({ name: 'tank/setpoint', type: 'String', value: '7.5' }));
seed('dcmd-two', 0, cmd({ alias: 3, type: 'Int32', value: 9 }, { name: 'M0', type: 'Boolean', value: false }));
seed('dcmd-other-device', 1, cmd({ name: 'count', type: 'Int16', value: 1 }));
seed('ncmd-rebirth', 2, cmd({ name: 'Node Control/Rebirth', type: 'Boolean', value: true }));
seed('ncmd-other', 2, cmd({ name: 'Node Control/Reboot', type: 'Boolean', value: true }));
seed('state-offline', 3, Buffer.from('{"online": false, "timestamp": 2}'));
seed('garbage', 0, Buffer.from([0xff, 0xff, 0x0a, 0x02]));

// A Sparkplug B host for the edge node's tests: every message under spBv1.0/ decoded with npm's
// sparkplug-payload and printed as one JSON line; commands read from standard input, one a line,
// encoded by the same library and published:
//   rebirth                         an NCMD of Node Control/Rebirth
//   ncmd NAME TYPE VALUE            an NCMD to the node
//   dcmd DEVICE NAME TYPE VALUE     a DCMD to a device's metric by name
//   dcmdalias DEVICE ALIAS TYPE VALUE
//   state HOST online|offline      a primary host's retained STATE (the JSON form)
// Usage: node testing/sparkplughost.mjs mqtt://127.0.0.1:PORT GROUP NODE
import mqtt from 'mqtt';
import sparkplug from 'sparkplug-payload';
import readline from 'node:readline';

const [url, group, node] = process.argv.slice(2);
const spb = sparkplug.get('spBv1.0');
const client = mqtt.connect(url, { clientId: 'orvane-test-host-' + process.pid });

// Long values (seq, bdSeq, timestamps, UInt32) as plain numbers.
const plain = (v) => (v !== null && typeof v === 'object' && 'low' in v && 'high' in v ? Number(v) : v);
const say = (o) => process.stdout.write(JSON.stringify(o) + '\n');

client.on('connect', () => {
    client.subscribe('spBv1.0/#', { qos: 1 }, (err) => say(err ? { error: String(err) } : { ready: true }));
});
client.on('error', (err) => say({ error: String(err) }));

client.on('message', (topic, payload) => {
    const parts = topic.split('/');
    if (parts[1] === 'STATE') {
        say({ topic, state: payload.toString() });
        return;
    }
    let p;
    try {
        p = spb.decodePayload(payload);
    } catch (err) {
        say({ topic, undecodable: String(err) });
        return;
    }
    say({
        topic,
        kind: parts[2],
        node: parts[3],
        device: parts[4] ?? null,
        seq: p.seq === undefined ? null : plain(p.seq),
        timestamp: plain(p.timestamp),
        bytes: payload.length,
        received: Date.now(),
        metrics: (p.metrics ?? []).map((m) => ({
            name: m.name ?? null,
            alias: m.alias === undefined ? null : plain(m.alias),
            type: m.type,
            value: plain(m.value),
            timestamp: plain(m.timestamp),
            historical: m.isHistorical === true,
            unit: m.properties?.engUnit?.value ?? null,
        })),
    });
});

const typed = (type, text) => (type === 'Boolean' ? text === 'true' : Number(text));

readline.createInterface({ input: process.stdin }).on('line', (line) => {
    const w = line.trim().split(/\s+/);
    const now = Date.now();
    if (w[0] === 'state') {
        const body = JSON.stringify({ online: w[2] === 'online', timestamp: now });
        client.publish(`spBv1.0/STATE/${w[1]}`, body, { qos: 1, retain: true }, () => say({ sent: line }));
        return;
    }
    let topic, metric;
    if (w[0] === 'rebirth') {
        topic = `spBv1.0/${group}/NCMD/${node}`;
        metric = { name: 'Node Control/Rebirth', type: 'Boolean', value: true };
    } else if (w[0] === 'ncmd') {
        topic = `spBv1.0/${group}/NCMD/${node}`;
        metric = { name: w[1], type: w[2], value: typed(w[2], w[3]) };
    } else if (w[0] === 'dcmd') {
        topic = `spBv1.0/${group}/DCMD/${node}/${w[1]}`;
        metric = { name: w[2], type: w[3], value: typed(w[3], w[4]) };
    } else if (w[0] === 'dcmdalias') {
        topic = `spBv1.0/${group}/DCMD/${node}/${w[1]}`;
        metric = { alias: Number(w[2]), type: w[3], value: typed(w[3], w[4]) };
    } else {
        say({ error: 'unknown command: ' + line });
        return;
    }
    metric.timestamp = now;
    const payload = spb.encodePayload({ timestamp: now, metrics: [metric] });
    client.publish(topic, Buffer.from(payload), { qos: 1 }, () => say({ sent: line }));
});
process.stdin.on('end', () => client.end(false, () => process.exit(0)));

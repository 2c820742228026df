// The OPC UA door end to end, with node-opcua's client: a simulated station on a free TCP port,
// orvane-gateway with [opcua] on a free port, and clients that browse, read, subscribe and write
// as the gateway's users, or are refused.
//   node tst_opcua.js ORVANE_GATEWAY ORVANE_PLCSIM
"use strict";

const { test, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const f = require("../../testing/opcuafixture.js");
const { opcua, hashOf, start, simSay, until, client, trusted } = f;

const [gatewayExe, plcsimExe] = process.argv.slice(2);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-opcua-"));
const pki = path.join(dir, "pki");
f.place.dir = dir;
f.place.pki = pki;

after(() => {
    f.killAll();
    fs.rmSync(dir, { recursive: true, force: true });
});

const users = { op: "op-secret", view: "view-secret" };
let sim, gateway, endpoint, web;

// The gateway's /metrics lines of the OPC UA door, by name and labels.
async function metrics() {
    const text = await (await fetch(`${web}/metrics`)).text();
    const out = new Map();
    for (const line of text.split("\n"))
        if (line.startsWith("orvane_opcua_")) {
            const [key, value] = line.split(" ");
            out.set(key, Number(value));
        }
    return out;
}

function gatewayFile(simPort, withOpcua) {
    return `
[[line]]
name = "l1"
port = "tcp://127.0.0.1:${simPort}"
timeout_ms = 200

[[line.point]]
name = "count"
device = "D10"
type = "int16"
unit = "pcs"

[[line.point]]
name = "setpoint"
device = "D100"
type = "int16"
scale = 0.1
unit = "°C"
writable = true

[[line.point]]
name = "limit"
device = "D200"
type = "int16"

[users]
file = "${path.join(dir, "users")}"

[web]
listen = "127.0.0.1:0"
${withOpcua ? `\n[opcua]\nlisten = "127.0.0.1:0"\npki_dir = "${pki}"\nmax_sessions = 8\n` : ""}`;
}

async function session(name, options = {}) {
    const c = client(await trusted(), options);
    await c.connect(endpoint);
    const s = await c.createSession({ type: opcua.UserTokenType.UserName, userName: name, password: users[name] });
    return { c, s };
}

const node = (p) => `ns=1;s=l1/00/${p}`;

test("the gateway starts its OPC UA server", async () => {
    fs.writeFileSync(path.join(dir, "users"), `op:operator:${hashOf(users.op)}\nview:viewer:${hashOf(users.view)}\n`, { mode: 0o600 });
    sim = start(plcsimExe, ["--tcp", "127.0.0.1:0", "--live", "--baud", "0", "--set", "D100=5", "--set", "D200=7"], "stdout");
    const simPort = (await sim.waitFor(/^ready /)).split(":").pop();
    fs.writeFileSync(path.join(dir, "gateway.toml"), gatewayFile(simPort, true));
    gateway = start(gatewayExe, [path.join(dir, "gateway.toml")], "stderr");
    const listening = await gateway.waitFor(/opcua: listening on /, 60000);
    endpoint = `opc.tcp://127.0.0.1:${listening.match(/:(\d+) /)[1]}`;
    f.place.endpoint = endpoint;
    web = `http://127.0.0.1:${(await gateway.waitFor(/web: serving http on /)).match(/:(\d+)/)[1]}`;
    // The server's own certificate is made on the first start.
    assert.ok(fs.readdirSync(path.join(pki, "own", "certs")).some((f) => f.endsWith(".pem")));
});

test("an operator browses, reads, subscribes and writes", async () => {
    const { c, s } = await session("op");
    try {
        // Objects/Orvane/l1/00/<point>
        const names = async (nodeId) => (await s.browse(nodeId)).references.map((r) => r.browseName.name);
        assert.ok((await names("ObjectsFolder")).includes("Orvane"));
        assert.deepEqual(await names("ns=1;s=Orvane"), ["l1"]);
        assert.deepEqual(await names("ns=1;s=l1"), ["00"]);
        assert.deepEqual((await names("ns=1;s=l1/00")).sort(), ["count", "limit", "setpoint"]);
        // The page names each point's node as the server does: each id it shows is a node.
        const state = await (await fetch(`${web}/api/state`)).json();
        assert.deepEqual(state.points.map((p) => p.opcua).sort(), ["count", "limit", "setpoint"].map(node));
        for (const p of state.points) {
            const name = await s.read({ nodeId: p.opcua, attributeId: opcua.AttributeIds.BrowseName });
            assert.equal(name.value.value.name, p.name);
        }

        const t0 = Date.now();
        const dv = await until(async () => {
            const v = await s.read({ nodeId: node("count"), attributeId: opcua.AttributeIds.Value });
            return v.statusCode.name === "Good" && v;
        }, 10000, "a Good count");
        assert.equal(dv.value.dataType, opcua.DataType.Int16);
        assert.ok(Math.abs(dv.sourceTimestamp.getTime() - t0) < 10000, "the source time is the sample's");

        const dataType = await s.read({ nodeId: node("setpoint"), attributeId: opcua.AttributeIds.DataType });
        assert.equal(dataType.value.value.value, opcua.DataType.Float, "a scaled int16 shows as a Float");
        const setpoint = await s.read({ nodeId: node("setpoint"), attributeId: opcua.AttributeIds.Value });
        assert.equal(setpoint.value.value, 0.5);
        const eu = await s.translateBrowsePath(
            opcua.makeBrowsePath(node("setpoint"), ".EngineeringUnits"),
        );
        const unit = await s.read({ nodeId: eu.targets[0].targetId, attributeId: opcua.AttributeIds.Value });
        assert.equal(unit.value.value.displayName.text, "°C");
        const access = async (p) =>
            (await s.read({ nodeId: node(p), attributeId: opcua.AttributeIds.AccessLevel })).value.value;
        assert.equal((await access("setpoint")) & opcua.AccessLevelFlag.CurrentWrite, opcua.AccessLevelFlag.CurrentWrite);
        assert.equal((await access("limit")) & opcua.AccessLevelFlag.CurrentWrite, 0);

        // The simulator's count changes on its own: the subscription sees each change.
        const sub = await s.createSubscription2({ requestedPublishingInterval: 50, publishingEnabled: true });
        const item = await sub.monitor(
            { nodeId: node("count"), attributeId: opcua.AttributeIds.Value },
            { samplingInterval: 0, queueSize: 100, discardOldest: true },
            opcua.TimestampsToReturn.Both,
        );
        const seen = new Set();
        item.on("changed", (v) => seen.add(v.value.value));
        await until(() => seen.size >= 3, 10000, "three values of the count");

        const write = async (p, dataType, value) =>
            (await s.write({ nodeId: node(p), attributeId: opcua.AttributeIds.Value, value: { value: { dataType, value } } })).name;
        // Good only once the station acknowledged it: the station holds the raw value.
        // A Float of 12.3 is 12.300000190734863 on the wire: still 123 tenths.
        assert.equal(await write("setpoint", opcua.DataType.Float, 12.3), "Good");
        assert.equal(await simSay(sim, "get D100"), "ok D100=123");
        const cases = [
            ["beyond what the point holds", "setpoint", opcua.DataType.Float, 5000, "BadOutOfRange"],
            ["between two steps of its scale", "setpoint", opcua.DataType.Float, 1.25, "BadOutOfRange"],
            ["a point not writable", "limit", opcua.DataType.Int16, 3, "BadNotWritable"],
            ["a value of another type", "setpoint", opcua.DataType.Double, 1, "BadTypeMismatch"],
        ];
        for (const [why, p, type, value, status] of cases) assert.equal(await write(p, type, value), status, why);
        // None of them reached the station.
        assert.equal(await simSay(sim, "get D100"), "ok D100=123");
        assert.equal(await simSay(sim, "get D200"), "ok D200=7");

        // Each write counted by the status its client got; the session and subscription seen.
        const m = await until(async () => {
            const m = await metrics();
            return m.get("orvane_opcua_subscriptions") === 1 && m;
        }, 5000, "the subscription in /metrics");
        assert.equal(m.get("orvane_opcua_up"), 1);
        assert.equal(m.get("orvane_opcua_sessions"), 1);
        assert.equal(m.get('orvane_opcua_writes_total{status="Good"}'), 1);
        assert.equal(m.get('orvane_opcua_writes_total{status="BadOutOfRange"}'), 2);
        assert.equal(m.get('orvane_opcua_writes_total{status="BadNotWritable"}'), 1);
        assert.ok(m.get("orvane_opcua_memory_bytes") > 10e6);
        assert.equal(m.get("orvane_opcua_restarts_total"), 0);
        await sub.terminate();
    } finally {
        await s.close();
        await c.disconnect();
    }
});

test("a viewer reads but may not write", async () => {
    const { c, s } = await session("view");
    try {
        const v = await s.read({ nodeId: node("setpoint"), attributeId: opcua.AttributeIds.Value });
        assert.equal(v.statusCode.name, "Good");
        const w = await s.write({
            nodeId: node("setpoint"),
            attributeId: opcua.AttributeIds.Value,
            value: { value: { dataType: opcua.DataType.Float, value: 1 } },
        });
        assert.equal(w.name, "BadUserAccessDenied");
        assert.equal(await simSay(sim, "get D100"), "ok D100=123");
    } finally {
        await s.close();
        await c.disconnect();
    }
});

test("refused: a wrong password, no user, no security", async () => {
    const cm = await trusted();
    const c = client(cm);
    await c.connect(endpoint);
    // No endpoint offers an anonymous token, so the client cannot even ask for one.
    const refusals = [
        ["a wrong password", { type: opcua.UserTokenType.UserName, userName: "op", password: "wrong" }, /BadUserAccessDenied|BadIdentityTokenRejected/],
        ["an unknown user", { type: opcua.UserTokenType.UserName, userName: "nobody", password: "op-secret" }, /BadUserAccessDenied|BadIdentityTokenRejected/],
        ["anonymous", { type: opcua.UserTokenType.Anonymous }, /ANONYMOUS/],
    ];
    for (const [why, identity, refusal] of refusals)
        await assert.rejects(c.createSession(identity), refusal, `${why} was taken`);
    // max_sessions = 8 in the file.
    const open = [];
    for (let i = 0; i < 8; ++i)
        open.push(await c.createSession({ type: opcua.UserTokenType.UserName, userName: "view", password: users.view }));
    await assert.rejects(
        c.createSession({ type: opcua.UserTokenType.UserName, userName: "view", password: users.view }),
        /BadTooManySessions/,
    );
    for (const s of open) await s.close();
    await c.disconnect();
    // Every endpoint offered is Basic256Sha256 with signing and encryption.
    const endpoints = await (async () => {
        const d = client(cm, { securityMode: opcua.MessageSecurityMode.None, securityPolicy: opcua.SecurityPolicy.None });
        await d.connect(endpoint);
        const e = await d.getEndpoints();
        await d.disconnect();
        return e;
    })();
    const offered = endpoints.filter((e) => e.securityMode !== opcua.MessageSecurityMode.None);
    assert.ok(offered.length > 0);
    for (const e of endpoints) {
        assert.notEqual(e.securityMode, opcua.MessageSecurityMode.Sign);
        if (e.securityMode === opcua.MessageSecurityMode.SignAndEncrypt) assert.match(e.securityPolicyUri, /Basic256Sha256$/);
        for (const t of e.userIdentityTokens) assert.equal(t.tokenType, opcua.UserTokenType.UserName);
    }
    // A channel without security carries no session.
    const none = client(cm, { securityMode: opcua.MessageSecurityMode.None, securityPolicy: opcua.SecurityPolicy.None });
    await none.connect(endpoint);
    await assert.rejects(
        none.createSession({ type: opcua.UserTokenType.UserName, userName: "op", password: users.op }),
        /./,
        "a session without security",
    );
    await none.disconnect();
    await gateway.waitFor(/opcua: user op: login refused/, 5000);
    await until(async () => (await metrics()).get("orvane_opcua_logins_refused_total") === 2, 5000, "two refused logins counted");
    assert.ok(!gateway.lines.some((l) => l.includes("wrong") || l.includes(users.op)), "a password was logged");
});

test("a silent station turns its points BadTimeout; the server comes back after it dies", async () => {
    const { c, s } = await session("op", { reconnect: true });
    try {
        const sub = await s.createSubscription2({ requestedPublishingInterval: 50, publishingEnabled: true });
        const item = await sub.monitor(
            { nodeId: node("count"), attributeId: opcua.AttributeIds.Value },
            { samplingInterval: 0, queueSize: 100, discardOldest: true },
            opcua.TimestampsToReturn.Both,
        );
        let last = null;
        item.on("changed", (v) => (last = v));
        await until(() => last && last.statusCode.name === "Good", 10000, "a Good count");
        assert.equal(await simSay(sim, "fault silent"), "ok");
        await until(() => last.statusCode.name === "BadTimeout", 10000, "BadTimeout from a silent station");
        // A write the station never answers.
        const w = await s.write({
            nodeId: node("setpoint"),
            attributeId: opcua.AttributeIds.Value,
            value: { value: { dataType: opcua.DataType.Float, value: 99 } },
        });
        assert.equal(w.name, "BadTimeout");
        assert.equal(await simSay(sim, "fault none"), "ok");
        await until(() => last.statusCode.name === "Good", 10000, "Good again");

        const pid = Number((await gateway.waitFor(/opcua: the server runs as process \d+/)).match(/(\d+)$/)[1]);
        const from = gateway.lines.length;
        process.kill(pid, "SIGKILL");
        await gateway.waitFor(/starting it again in a second/, 5000, from);
        await gateway.waitFor(/opcua: listening on /, 30000, from);
        assert.equal((await metrics()).get("orvane_opcua_restarts_total"), 1);
        // The client reconnects and its subscription brings changes again.
        last = null;
        await until(() => last && last.statusCode.name === "Good", 15000, "a change after the restart");
    } finally {
        await s.close().catch(() => {});
        await c.disconnect();
    }
});

test("a user whose password changed loses its sessions on a reload", async () => {
    const { c, s } = await session("op");
    const { c: vc, s: vs } = await session("view");
    try {
        const read = (x) => x.read({ nodeId: node("count"), attributeId: opcua.AttributeIds.Value });
        await read(s);
        await until(async () => (await metrics()).get("orvane_opcua_sessions") === 2, 5000, "two sessions");
        users.op = "op-new-secret";
        const file = path.join(dir, "users");
        const viewLine = fs.readFileSync(file, "utf8").split("\n").find((l) => l.startsWith("view:"));
        fs.writeFileSync(file, `op:operator:${hashOf(users.op)}\n${viewLine}\n`);
        gateway.kill("SIGHUP");
        await gateway.waitFor(/the sessions of op closed/, 10000);
        // Only the viewer's session is left; the client's attempts with the old password fail.
        await until(async () => (await metrics()).get("orvane_opcua_sessions") === 1, 5000, "one session left");
        assert.equal((await read(vs)).statusCode.name, "Good", "another user's session ended");
    } finally {
        await c.disconnect();
        await vs.close();
        await vc.disconnect();
    }
});

test("a port that went away turns its points BadCommunicationError", async () => {
    const { c, s } = await session("view");
    try {
        const sub = await s.createSubscription2({ requestedPublishingInterval: 50, publishingEnabled: true });
        const item = await sub.monitor(
            { nodeId: node("setpoint"), attributeId: opcua.AttributeIds.Value },
            { samplingInterval: 0, queueSize: 100, discardOldest: true },
            opcua.TimestampsToReturn.Both,
        );
        let last = null;
        item.on("changed", (v) => (last = v));
        await until(() => last && last.statusCode.name === "Good", 10000, "a Good setpoint");
        sim.stdin.write("stop\n");
        await sim.exited;
        await until(() => last.statusCode.name === "BadCommunicationError", 10000, "BadCommunicationError").catch((e) => { throw new Error(e.message + " (" + last.statusCode.name + ")"); });
        assert.equal(last.value.value, Math.fround(12.3), "the last value is kept");
    } finally {
        await s.close();
        await c.disconnect();
    }
});

test("a reload without [opcua] stops the server; so does the gateway's end", async () => {
    const pid = Number(gateway.lines.filter((l) => /the server runs as process/.test(l)).pop().match(/(\d+)$/)[1]);
    const alive = (p) => {
        try {
            process.kill(p, 0);
            return true;
        } catch {
            return false;
        }
    };
    assert.ok(alive(pid));
    const simPort = fs.readFileSync(path.join(dir, "gateway.toml"), "utf8").match(/127\.0\.0\.1:(\d+)/)[1];
    fs.writeFileSync(path.join(dir, "gateway.toml"), gatewayFile(simPort, false));
    gateway.kill("SIGHUP");
    await until(() => !alive(pid), 10000, "the server ended on the reload");

    fs.writeFileSync(path.join(dir, "gateway.toml"), gatewayFile(simPort, true));
    const from = gateway.lines.length;
    gateway.kill("SIGHUP");
    const again = Number((await gateway.waitFor(/the server runs as process \d+/, 10000, from)).match(/(\d+)$/)[1]);
    await gateway.waitFor(/opcua: listening on /, 30000, from);
    gateway.kill("SIGTERM");
    assert.equal(await gateway.exited, 0);
    assert.ok(!alive(again), "the server outlived the gateway");
});

test("a gateway that is gone turns every point BadNotConnected, and its server ends", async () => {
    gateway = start(gatewayExe, [path.join(dir, "gateway.toml")], "stderr");
    const listening = await gateway.waitFor(/opcua: listening on /, 60000);
    endpoint = f.place.endpoint = `opc.tcp://127.0.0.1:${listening.match(/:(\d+) /)[1]}`;
    const pid = Number(gateway.lines.find((l) => /the server runs as process/.test(l)).match(/(\d+)$/)[1]);
    const { c, s } = await session("view");
    try {
        const sub = await s.createSubscription2({ requestedPublishingInterval: 50, publishingEnabled: true });
        const item = await sub.monitor(
            { nodeId: node("count"), attributeId: opcua.AttributeIds.Value },
            { samplingInterval: 0, queueSize: 100, discardOldest: true },
            opcua.TimestampsToReturn.Both,
        );
        let last = null;
        item.on("changed", (v) => (last = v));
        // The simulator is gone: the port is away.
        await until(() => last && last.statusCode.name === "BadCommunicationError", 10000, "the port away");
        gateway.kill("SIGKILL");
        await until(() => last.statusCode.name === "BadNotConnected", 5000, "BadNotConnected");
    } finally {
        await c.disconnect();
    }
    // Ended: gone, or a zombie that nobody reaps now that its parent is gone.
    await until(() => {
        try {
            return / Z /.test(fs.readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\)/, ""));
        } catch {
            return true;
        }
    }, 15000, "the server ended without its gateway");
});

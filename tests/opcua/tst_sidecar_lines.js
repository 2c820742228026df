// The OPC UA sidecar against a stand-in gateway on its socket: lines it cannot read are skipped
// and never end it, and it ends by itself once its gateway is gone.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const sidecar = path.join(__dirname, "..", "..", "src", "opcua", "sidecar.js");

test("bad lines are skipped; the sidecar ends without its gateway", async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-sidecar-"));
    const socketPath = path.join(dir, "gateway.sock");
    const received = [];
    let conn;
    const waiters = [];
    const server = net.createServer((c) => {
        conn = c;
        let buffer = "";
        c.setEncoding("utf8");
        c.on("data", (d) => {
            buffer += d;
            let nl;
            while ((nl = buffer.indexOf("\n")) >= 0) {
                received.push(JSON.parse(buffer.slice(0, nl)));
                buffer = buffer.slice(nl + 1);
                for (const w of [...waiters]) w();
            }
        });
        c.write("this is no JSON\n");
        c.write('{"t":"mystery"}\n');
        c.write(
            JSON.stringify({
                t: "config", host: "127.0.0.1", port: 0, pki: path.join(dir, "pki"), maxSessions: 2, version: "test",
                points: [{ line: "l1", station: "00", name: "count", type: "Int16", unit: "", writable: false, low: 0, high: 0 }],
            }) + "\n",
        );
        c.write('{"t":"values","v":"not a list"}\n');
        c.write('{"t":"values","v":[[0,5,"Good",0]]}\n');
    });
    await new Promise((r) => server.listen(socketPath, r));
    const child = spawn(process.execPath, [sidecar], {
        env: { ...process.env, ORVANE_OPCUA_SOCKET: socketPath },
        stdio: ["ignore", "ignore", "ignore"],
    });
    const exited = new Promise((r) => child.on("exit", (code) => r(code)));
    const seen = (check) =>
        new Promise((resolve, reject) => {
            const t = setTimeout(() => reject(new Error("not seen")), 30000);
            const w = () => {
                if (!received.some(check)) return;
                clearTimeout(t);
                waiters.splice(waiters.indexOf(w), 1);
                resolve();
            };
            waiters.push(w);
            w();
        });
    try {
        await seen((m) => m.t === "listening" && m.port > 0);
        await seen((m) => m.t === "log" && /mystery/.test(m.text));
        await seen((m) => m.t === "figures");
        assert.equal(child.exitCode, null, "a bad line ended the sidecar");
        conn.destroy();
        assert.equal(await exited, 0);
    } finally {
        if (child.exitCode === null) child.kill("SIGKILL");
        server.close();
        fs.rmSync(dir, { recursive: true, force: true });
    }
});

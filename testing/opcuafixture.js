// The OPC UA door's test fixture, shared by its test and its benchmark: programs started with
// their output lines awaited, a users file's hashes, and node-opcua clients with certificate
// stores of their own that the gateway's server has been made to trust.
"use strict";

const { spawn } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const readline = require("node:readline");
const opcua = require("node-opcua-client");
// The client package's own certificate store, so that each client has its own.
const { OPCUACertificateManager } = require(
    require.resolve("node-opcua-certificate-manager", { paths: [require.resolve("node-opcua-client")] }),
);

const children = [];

function killAll() {
    for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill("SIGKILL");
}

function hashOf(password) {
    const salt = crypto.randomBytes(16);
    const rounds = 1000;
    const digest = crypto.pbkdf2Sync(password, salt, rounds, 32, "sha256");
    return `pbkdf2-sha256$${rounds}$${salt.toString("hex")}$${digest.toString("hex")}`;
}

// A child whose output lines can be waited for.
function start(exe, args, stream) {
    const child = spawn(exe, args, { stdio: ["pipe", "pipe", "pipe"] });
    children.push(child);
    const lines = [];
    const waiters = [];
    const out = readline.createInterface({ input: child[stream] });
    out.on("line", (line) => {
        lines.push(line);
        if (process.env.ORVANE_TEST_VERBOSE) process.stderr.write(`[${path.basename(exe)}] ${line}\n`);
        for (const w of [...waiters]) if (w.match(line)) w.done(line);
    });
    const other = stream === "stdout" ? "stderr" : "stdout";
    child[other].on("data", (d) => {
        if (process.env.ORVANE_TEST_VERBOSE) process.stderr.write(d);
    });
    // Resolves with the first line, past or to come, that matches; rejects after the limit.
    child.waitFor = (re, limitMs = 20000, from = 0) =>
        new Promise((resolve, reject) => {
            const seen = lines.slice(from).find((l) => re.test(l));
            if (seen) return resolve(seen);
            const w = {
                match: (l) => re.test(l),
                done: (l) => {
                    clearTimeout(timer);
                    waiters.splice(waiters.indexOf(w), 1);
                    resolve(l);
                },
            };
            const timer = setTimeout(() => {
                waiters.splice(waiters.indexOf(w), 1);
                reject(new Error(`no line matching ${re} from ${path.basename(exe)} within ${limitMs} ms`));
            }, limitMs);
            waiters.push(w);
        });
    child.lines = lines;
    child.exited = new Promise((resolve) => child.on("exit", resolve));
    return child;
}

// One line of the simulator's standard input, and its answer.
async function simSay(sim, command) {
    const from = sim.lines.length;
    sim.stdin.write(command + "\n");
    return sim.waitFor(/^(ok|error)/, 5000, from);
}

function until(check, limitMs, what) {
    return new Promise((resolve, reject) => {
        const t0 = Date.now();
        const tick = async () => {
            let v;
            try {
                v = await check();
            } catch {
                v = undefined;
            }
            if (v) return resolve(v);
            if (Date.now() - t0 > limitMs) return reject(new Error(`not within ${limitMs} ms: ${what}`));
            setTimeout(tick, 50);
        };
        tick();
    });
}

// Where the clients keep their certificates, and the server they talk to.
const place = { dir: "", pki: "", endpoint: "" };

let clientNumber = 0;
async function certificates() {
    const cm = new OPCUACertificateManager({
        rootFolder: path.join(place.dir, `client${clientNumber++}`),
        automaticallyAcceptUnknownCertificate: true,
    });
    await cm.initialize();
    return cm;
}

// A client of its own certificate; one that is disconnected does not reconnect, so each
// connection of the test has a client of its own.
function client(cm, options = {}) {
    const c = opcua.OPCUAClient.create({
        applicationName: "orvane-test",
        applicationUri: `urn:orvane:test:${clientNumber}`,
        securityMode: options.securityMode ?? opcua.MessageSecurityMode.SignAndEncrypt,
        securityPolicy: options.securityPolicy ?? opcua.SecurityPolicy.Basic256Sha256,
        endpointMustExist: false,
        clientCertificateManager: cm,
        connectionStrategy: options.reconnect
            ? { maxRetry: 100, initialDelay: 200, maxDelay: 1000 }
            : { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
        requestedSessionTimeout: 60000,
    });
    if (process.env.ORVANE_TEST_VERBOSE)
        for (const e of ["connection_lost", "connection_reestablished", "start_reconnection", "after_reconnection"])
            c.on(e, () => process.stderr.write(`[client] ${e}\n`));
    return c;
}

async function connects(cm) {
    const c = client(cm);
    try {
        await c.connect(place.endpoint);
        return true;
    } catch {
        return false;
    } finally {
        await c.disconnect();
    }
}

// Certificates for a client the server trusts: refused until moved from rejected/ to trusted/.
async function trusted() {
    const cm = await certificates();
    if (await connects(cm)) throw new Error("an untrusted certificate was taken");
    const rejected = path.join(place.pki, "rejected");
    const file = await until(() => fs.readdirSync(rejected).find((f) => f.endsWith(".pem")), 5000, "a rejected certificate");
    fs.renameSync(path.join(rejected, file), path.join(place.pki, "trusted", "certs", file));
    // The server sees its folder change a moment later.
    await until(() => connects(cm), 10000, "the certificate trusted");
    return cm;
}

module.exports = { opcua, place, killAll, hashOf, start, simSay, until, certificates, client, connects, trusted };

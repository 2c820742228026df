#!/usr/bin/env node
// The OPC UA server of orvane-gateway. The gateway starts it, owns the address space, the users
// and every write; this process only speaks OPC UA. One JSON object a line on the Unix socket
// named by ORVANE_OPCUA_SOCKET:
//   from the gateway: config (once, first), values, login (an answer), written (an answer)
//   to the gateway:   listening, login (a question), write, figures, log
// A line that cannot be read is logged and skipped.
"use strict";

// Node.js 18 has WebCrypto only behind a flag; the library expects it as a global.
if (!globalThis.crypto) globalThis.crypto = require("crypto").webcrypto;

const net = require("net");
const opcua = require("node-opcua");

const socketPath = process.env.ORVANE_OPCUA_SOCKET;
if (!socketPath) {
    process.stderr.write("ORVANE_OPCUA_SOCKET names no socket\n");
    process.exit(2);
}

// A client that asks for it hears of a change within this time, not the library's 50 ms.
opcua.Subscription.minimumPublishingInterval = 5;

// How long a write may wait for the station's answer before the client is told BadTimeout.
const kWriteLimitMs = 3000;
// How long the server goes on without its gateway (every point BadNotConnected) before it ends.
const kOrphanMs = 5000;

let gateway = null;
let server = null;
let nodes = []; // by the gateway's point index
let points = [];
const pending = new Map(); // request id -> {resolve, timer}
let nextId = 1;
// Values that came before the address space was built: only changes are sent, so none is lost.
let early = [];

function send(message) {
    if (gateway && !gateway.destroyed) gateway.write(JSON.stringify(message) + "\n");
}

function log(text) {
    send({ t: "log", text });
}

// A question to the gateway; resolves with its answer, or with null after the limit.
function ask(message, limitMs) {
    const id = nextId++;
    return new Promise((resolve) => {
        const timer = setTimeout(() => {
            pending.delete(id);
            resolve(null);
        }, limitMs);
        pending.set(id, { resolve, timer });
        send({ ...message, id });
    });
}

function answered(message) {
    const p = pending.get(message.id);
    if (!p) return; // too late: the client was already told
    pending.delete(message.id);
    clearTimeout(p.timer);
    p.resolve(message);
}

function statusOf(name) {
    const s = opcua.StatusCodes[name];
    return s === undefined ? opcua.StatusCodes.Bad : s;
}

function variantOf(point, value) {
    const dataType = opcua.DataType[point.type];
    if (value === null || value === undefined) return new opcua.Variant({ dataType, value: point.type === "Boolean" ? false : 0 });
    return new opcua.Variant({ dataType, value: point.type === "Boolean" ? value !== 0 : value });
}

function setValue(i, value, status, time) {
    const node = nodes[i];
    if (!node) return;
    const point = points[i];
    if (value !== null && value !== undefined) point.last = value;
    node.setValueFromSource(variantOf(point, value ?? point.last), statusOf(status), new Date(time));
}

function applyValues(list) {
    for (const entry of list) {
        if (!Array.isArray(entry)) continue;
        const [i, value, status, time] = entry;
        try {
            setValue(i, value, status, time);
        } catch (err) {
            process.stderr.write(`a value from the gateway skipped: ${err.message}\n`);
        }
    }
}

function allNotConnected() {
    const now = Date.now();
    for (let i = 0; i < nodes.length; ++i) setValue(i, null, "BadNotConnected", now);
}

function textOf(point, variant) {
    if (point.type === "Boolean") return variant.value ? "1" : "0";
    const v = variant.value;
    // A Float arrives widened to a double (12.3 as 12.300000190734863): the shortest text that
    // is the same float is what the client wrote.
    if (point.type === "Float" && Number.isFinite(v))
        for (let digits = 1; digits <= 9; ++digits) {
            const text = String(Number(v.toPrecision(digits)));
            if (Math.fround(Number(text)) === Math.fround(v)) return text;
        }
    return String(v);
}

// Writes are the gateway's: it checks the user's role and the point, the value goes through its
// one guarded write path, and the client hears the station's answer.
function guardWrites(node, point, index) {
    const original = node.writeAttribute.bind(node);
    node.writeAttribute = (context, writeValue, callback) => {
        if (writeValue.attributeId !== opcua.AttributeIds.Value) return original(context, writeValue, callback);
        const user = context && context.getUserName ? context.getUserName() : "";
        const variant = writeValue.value && writeValue.value.value;
        if (!variant || variant.dataType !== opcua.DataType[point.type]) {
            return callback(null, opcua.StatusCodes.BadTypeMismatch);
        }
        ask({ t: "write", point: index, value: textOf(point, variant), user }, kWriteLimitMs).then((a) => {
            callback(null, a ? statusOf(a.status) : opcua.StatusCodes.BadTimeout);
        });
    };
}

function buildAddressSpace(config) {
    const addressSpace = server.engine.addressSpace;
    const ns = addressSpace.getOwnNamespace();
    const root = ns.addFolder(addressSpace.rootFolder.objects, { browseName: "Orvane", nodeId: "s=Orvane" });
    const folders = new Map();
    function folder(path, parent, name) {
        if (!folders.has(path)) folders.set(path, ns.addFolder(parent, { browseName: name, nodeId: "s=" + path }));
        return folders.get(path);
    }
    points = config.points;
    nodes = points.map((p, index) => {
        const line = folder(p.line, root, p.line);
        const station = folder(p.line + "/" + p.station, line, p.station);
        const access = p.writable ? "CurrentRead | CurrentWrite" : "CurrentRead";
        const options = {
            componentOf: station,
            browseName: p.name,
            nodeId: "s=" + p.path,
            dataType: p.type,
            accessLevel: access,
            userAccessLevel: access,
            minimumSamplingInterval: 0,
        };
        let v;
        if (p.unit) {
            v = ns.addAnalogDataItem({
                ...options,
                engineeringUnitsRange: { low: p.low, high: p.high },
                engineeringUnits: opcua.makeEUInformation(p.unit, p.unit, p.unit),
            });
        } else {
            v = ns.addVariable(options);
        }
        v.setValueFromSource(variantOf(p, null), opcua.StatusCodes.BadWaitingForInitialData);
        guardWrites(v, p, index);
        return v;
    });
}

async function start(config) {
    const certificateManager = new opcua.OPCUACertificateManager({
        rootFolder: config.pki,
        automaticallyAcceptUnknownCertificate: false,
    });
    await certificateManager.initialize();
    // No user is known by a certificate: this store trusts none.
    const userCertificates = new opcua.OPCUACertificateManager({
        rootFolder: require("path").join(config.pki, "users-by-certificate-none"),
        automaticallyAcceptUnknownCertificate: false,
    });
    await userCertificates.initialize();
    server = new opcua.OPCUAServer({
        host: config.host,
        port: config.port,
        // The endpoints are named by the address listened on, unless that is every address.
        hostname: config.host === "0.0.0.0" || config.host === "::" ? undefined : config.host,
        serverCertificateManager: certificateManager,
        userCertificateManager: userCertificates,
        securityModes: [opcua.MessageSecurityMode.SignAndEncrypt],
        securityPolicies: [opcua.SecurityPolicy.Basic256Sha256],
        allowAnonymous: false,
        serverCapabilities: { maxSessions: config.maxSessions },
        maxConnectionsPerEndpoint: config.maxSessions,
        buildInfo: { productName: "orvane-gateway", manufacturerName: "Orvane", softwareVersion: config.version },
        serverInfo: { applicationUri: "urn:orvane:gateway", productUri: "urn:orvane:gateway" },
        userManager: {
            getUserRoles: () => [],
            isValidUserAsync(user, password, callback) {
                ask({ t: "login", user, password }, kWriteLimitMs).then((a) => callback(null, !!(a && a.role)));
            },
        },
    });
    await server.initialize();
    // A user name and password only: the endpoints offer no certificate as the user's identity.
    for (const endpoint of server.endpoints)
        for (const description of endpoint.endpointDescriptions())
            description.userIdentityTokens = description.userIdentityTokens.filter(
                (t) => t.tokenType === opcua.UserTokenType.UserName,
            );
    buildAddressSpace(config);
    for (const v of early) applyValues(v);
    early = null;
    server.on("connectionRefused", (socketData) => log(`a connection from ${socketData.remoteAddress} refused`));
    server.on("openSecureChannelFailure", (socketData) =>
        log(`a secure channel from ${socketData.remoteAddress} refused (its certificate, or no security)`),
    );
    await server.start();
    const port = server.endpoints[0].port;
    send({ t: "listening", port });
    setInterval(() => {
        send({
            t: "figures",
            sessions: server.currentSessionCount,
            subscriptions: server.currentSubscriptionCount,
            rss: process.memoryUsage().rss,
        });
    }, 1000).unref();
}

function received(message) {
    switch (message.t) {
        case "config":
            if (server) return;
            start(message).catch((err) => {
                process.stderr.write(`the OPC UA server does not start: ${err.message}\n`);
                process.exit(1);
            });
            return;
        case "values":
            if (!Array.isArray(message.v)) throw new Error("values that are no list");
            if (early) early.push(message.v);
            else applyValues(message.v);
            return;
        case "login":
        case "written":
            answered(message);
            return;
        case "forget":
            closeSessionsOf(new Set(message.users));
            return;
        default:
            log(`a line of unknown kind ${JSON.stringify(message.t)} skipped`);
    }
}

function closeSessionsOf(users) {
    if (!server) return;
    for (const session of Object.values(server.engine._sessions || {})) {
        const token = session.userIdentityToken;
        if (token && users.has(token.userName)) {
            log(`the sessions of ${token.userName} closed: the user was changed or removed`);
            server.engine.closeSession(session.authenticationToken, true, "Forcing");
        }
    }
}

function connect() {
    const s = net.createConnection(socketPath);
    let buffer = "";
    s.setEncoding("utf8");
    s.on("connect", () => {
        gateway = s;
    });
    s.on("data", (chunk) => {
        buffer += chunk;
        let nl;
        while ((nl = buffer.indexOf("\n")) >= 0) {
            const line = buffer.slice(0, nl);
            buffer = buffer.slice(nl + 1);
            if (!line) continue;
            let message;
            try {
                message = JSON.parse(line);
            } catch {
                process.stderr.write(`a line from the gateway that is no JSON skipped: ${line.slice(0, 80)}\n`);
                continue;
            }
            try {
                received(message);
            } catch (err) {
                process.stderr.write(`a line from the gateway skipped: ${err.message}\n`);
            }
        }
    });
    s.on("error", () => {});
    s.on("close", () => {
        if (gateway === s) gateway = null;
        allNotConnected();
        for (const [, p] of pending) {
            clearTimeout(p.timer);
            p.resolve({ status: "BadNotConnected" });
        }
        pending.clear();
        // A gateway that comes back starts a server of its own.
        if (!server) process.exit(1);
        setTimeout(() => process.exit(0), kOrphanMs);
    });
}

async function stop() {
    if (server) await server.shutdown(0).catch(() => {});
    process.exit(0);
}
process.on("SIGTERM", stop);
process.on("SIGINT", stop);

connect();

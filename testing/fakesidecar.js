// A stand-in for the OPC UA sidecar: connects to ORVANE_OPCUA_SOCKET, sends the lines of
// ORVANE_FAKE_LINES (a JSON array of texts) as they are, appends every line it is sent to the
// file ORVANE_FAKE_OUT, and ends with exit code 3 on a "values" line that gives point 0 the
// value 42.
"use strict";
const fs = require("fs");
const net = require("net");

const out = process.env.ORVANE_FAKE_OUT;
const s = net.createConnection(process.env.ORVANE_OPCUA_SOCKET, () => {
    for (const line of JSON.parse(process.env.ORVANE_FAKE_LINES || "[]")) s.write(line + "\n");
});
let buffer = "";
s.setEncoding("utf8");
s.on("data", (d) => {
    buffer += d;
    let nl;
    while ((nl = buffer.indexOf("\n")) >= 0) {
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        fs.appendFileSync(out, line + "\n");
        const m = JSON.parse(line);
        if (m.t === "values" && m.v.some(([i, v]) => i === 0 && v === 42)) process.exit(3);
    }
});
s.on("close", () => process.exit(0));

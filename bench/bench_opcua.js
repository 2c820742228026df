// The OPC UA door's figures: a line of 1,000 points against the simulated station (no pacing),
// 10 clients each subscribed to every point; the time from a sample's request to its change at a
// client (median, p99), the sidecar's CPU and memory meanwhile, and the gateway's start to a
// client's first browse.
//   node bench/bench_opcua.js ORVANE_GATEWAY ORVANE_PLCSIM [SECONDS]
"use strict";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const f = require("../testing/opcuafixture.js");
const { opcua, hashOf, start, until, client, trusted } = f;

const [gatewayExe, plcsimExe, secondsArg] = process.argv.slice(2);
const seconds = Number(secondsArg || 20);
const kPoints = 1000;
const kClients = 10;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-bench-opcua-"));
const pki = path.join(dir, "pki");
f.place.dir = dir;
f.place.pki = pki;

const ticks = () => {
    const hz = 100; // USER_HZ on Linux
    return (pid) => {
        const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
        const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
        return (Number(fields[11]) + Number(fields[12])) / hz; // utime + stime, seconds
    };
};
const cpuSeconds = ticks();
const rssMb = (pid) => Number(fs.readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+)/)[1]) / 1024;

function percentile(sorted, p) {
    return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function startGateway() {
    const t0 = process.hrtime.bigint();
    const gateway = start(gatewayExe, [path.join(dir, "gateway.toml")], "stderr");
    const listening = await gateway.waitFor(/opcua: listening on /, 120000);
    f.place.endpoint = `opc.tcp://127.0.0.1:${listening.match(/:(\d+) /)[1]}`;
    const pid = Number(gateway.lines.find((l) => /the server runs as process/.test(l)).match(/(\d+)$/)[1]);
    return { gateway, pid, t0 };
}

async function session(cm) {
    const c = client(cm);
    await c.connect(f.place.endpoint);
    const s = await c.createSession({ type: opcua.UserTokenType.UserName, userName: "bench", password: "bench-pw" });
    return { c, s };
}

async function main() {
    fs.writeFileSync(path.join(dir, "users"), `bench:viewer:${hashOf("bench-pw")}\n`, { mode: 0o600 });
    const sim = start(plcsimExe, ["--tcp", "127.0.0.1:0", "--live", "--baud", "0"], "stdout");
    const simPort = (await sim.waitFor(/^ready /)).split(":").pop();
    fs.writeFileSync(
        path.join(dir, "gateway.toml"),
        `[[line]]\nname = "l1"\nport = "tcp://127.0.0.1:${simPort}"\npoints = ["D0:${kPoints}"]\n` +
            `[users]\nfile = "${path.join(dir, "users")}"\n` +
            `[opcua]\nlisten = "127.0.0.1:0"\npki_dir = "${pki}"\nmax_sessions = 32\n`,
    );

    // The first start makes the server's certificate; the clients' are trusted then.
    let g = await startGateway();
    const firstStart = Number(process.hrtime.bigint() - g.t0) / 1e6;
    const stores = [];
    for (let i = 0; i < kClients; ++i) stores.push(await trusted());
    g.gateway.kill("SIGTERM");
    await g.gateway.exited;

    // Start to the first browse, with the certificates in place.
    g = await startGateway();
    const first = await until(async () => {
        const { c, s } = await session(stores[0]);
        const r = await s.browse("ns=1;s=l1/00");
        await s.close();
        await c.disconnect();
        return r.references.length === kPoints;
    }, 60000, "a browse of every point");
    const startToBrowse = Number(process.hrtime.bigint() - g.t0) / 1e6;
    void first;

    const nodes = [];
    for (let i = 0; i < kPoints; ++i) nodes.push(`ns=1;s=l1/00/00:D${i}`);
    const latencies = [];
    let measuring = false;
    const sessions = [];
    for (const cm of stores) {
        const { c, s } = await session(cm);
        const sub = await s.createSubscription2({ requestedPublishingInterval: 5, publishingEnabled: true, maxNotificationsPerPublish: 0 });
        const group = await sub.monitorItems(
            nodes.map((nodeId) => ({ nodeId, attributeId: opcua.AttributeIds.Value })),
            { samplingInterval: 0, queueSize: 100, discardOldest: true },
            opcua.TimestampsToReturn.Both,
        );
        group.on("changed", (item, value) => {
            if (measuring && value.sourceTimestamp && value.statusCode.name === "Good")
                latencies.push(Date.now() - value.sourceTimestamp.getTime());
        });
        sessions.push({ c, s, sub });
    }
    // Settled, then measured.
    await new Promise((r) => setTimeout(r, 2000));
    const cpu0 = cpuSeconds(g.pid);
    const t0 = process.hrtime.bigint();
    let rssMax = 0;
    measuring = true;
    const sampler = setInterval(() => (rssMax = Math.max(rssMax, rssMb(g.pid))), 250);
    await new Promise((r) => setTimeout(r, seconds * 1000));
    measuring = false;
    clearInterval(sampler);
    const wall = Number(process.hrtime.bigint() - t0) / 1e9;
    const cpu = cpuSeconds(g.pid) - cpu0;
    const rssEnd = rssMb(g.pid);

    for (const { c, s } of sessions) {
        await s.close();
        await c.disconnect();
    }
    g.gateway.kill("SIGTERM");
    await g.gateway.exited;
    sim.stdin.write("stop\n");
    await sim.exited;
    fs.rmSync(dir, { recursive: true, force: true });

    latencies.sort((a, b) => a - b);
    console.log(`OPC UA door: ${kPoints} points, ${kClients} clients subscribed to every point, ${seconds} s`);
    console.log(`  first start to listening (certificate made): ${firstStart.toFixed(0)} ms`);
    console.log(`  start to a client's first browse of every point: ${startToBrowse.toFixed(0)} ms`);
    console.log(
        `  sample to subscribed client: ${latencies.length} changes, median ${percentile(latencies, 50)} ms, ` +
            `p99 ${percentile(latencies, 99)} ms, max ${latencies[latencies.length - 1]} ms`,
    );
    console.log(`  sidecar CPU: ${((100 * cpu) / wall).toFixed(1)} % of one core`);
    console.log(`  sidecar memory: ${rssEnd.toFixed(0)} MB at the end, ${rssMax.toFixed(0)} MB at most`);
    // For scripts/bench.sh's table; the issue sets no target for these.
    const row = (measure, figure) => console.log(`ROW|${measure}|${figure}|none set|—`);
    row("OPC UA: start to a client's first browse (1,000 points)", `${startToBrowse.toFixed(0)} ms`);
    row(
        `OPC UA: sample to ${kClients} subscribed clients (median, p99)`,
        `${percentile(latencies, 50)} ms, ${percentile(latencies, 99)} ms`,
    );
    row("OPC UA: the sidecar's CPU meanwhile", `${((100 * cpu) / wall).toFixed(1)} % of one core`);
    row("OPC UA: the sidecar's memory", `${rssEnd.toFixed(0)} MB (${rssMax.toFixed(0)} MB at most)`);
}

main().then(
    () => process.exit(0),
    (err) => {
        console.error(err);
        f.killAll();
        process.exit(1);
    },
);

// The page of a plant in headless Chromium for bench_web: node bench_web_plant.mjs URL SECONDS
// POINTS. Prints "RESULT {...}": the milliseconds from the navigation's start until the table
// shows every point and answers the filter, each time tank/level's cell was set (wall clock,
// ms), the page's JavaScript heap sampled every few seconds (bytes), and at the same times the
// whole browser's memory: every process of Chromium's tree (the browser, its zygotes, the GPU
// and network services, the renderer), their proportional set sizes summed, the anonymous and
// shared-memory part of those (what is not the program's own files), and their resident sizes
// summed (bytes), with how many processes there were; "blank" is the same with the tab still
// empty, before the page is opened; "kinds" splits the PSS by the kind of process (Chromium's
// --type: renderer, gpu-process, utility, zygote; the browser itself has none).
import { chromium } from 'playwright-core';
import { readFileSync, readdirSync } from 'node:fs';

// The processes this one started, and theirs: Chromium's whole tree, found by parent ids.
const descendants = () => {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try { stat = readFileSync(`/proc/${name}/stat`, 'utf8'); } catch { continue; }
    // The command's name is in parentheses and may hold spaces; the parent id follows it.
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(name));
  }
  const out = [];
  const todo = [process.pid];
  while (todo.length) for (const c of children.get(todo.pop()) ?? []) { out.push(c); todo.push(c); }
  return out;
};
// Pss and Rss of the tree, in bytes; a process that ended meanwhile counts nothing.
const browserMemory = () => {
  let pss = 0, anon = 0, rss = 0, processes = 0;
  const kinds = {};
  for (const pid of descendants()) {
    let text;
    try { text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'); } catch { continue; }
    const kib = (key) => Number((text.match(new RegExp('^' + key + ':\\s+(\\d+) kB', 'm')) ?? [0, 0])[1]);
    pss += kib('Pss') * 1024;
    let kind = 'browser';
    try {
      const m = readFileSync(`/proc/${pid}/cmdline`, 'utf8').match(/--type=([\w-]+)/);
      if (m) kind = m[1];
    } catch { }
    kinds[kind] = (kinds[kind] ?? 0) + kib('Pss') * 1024;
    anon += (kib('Pss_Anon') + kib('Pss_Shmem')) * 1024;
    rss += kib('Rss') * 1024;
    ++processes;
  }
  return { pss, anon, rss, processes, kinds };
};

const [url, seconds, points] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  chromiumSandbox: process.getuid() !== 0,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
const cdp = await page.context().newCDPSession(page);
await cdp.send('Performance.enable');
const result = {};
result.blank = browserMemory();
await page.goto(url);
const all = points + ' of ' + points + ' points';
await page.waitForFunction((text) => document.querySelector('#count').textContent === text, all,
  { polling: 'raf' });
result.shownMs = await page.evaluate(() => performance.now());
// Interactive: a filter typed now narrows the table at once.
result.filterMs = await page.evaluate(() => new Promise((done) => {
  const t0 = performance.now();
  const box = document.querySelector('#filter');
  box.value = 'plant/09';
  box.dispatchEvent(new Event('input'));
  requestAnimationFrame(() => done(performance.now() - t0));
}));
result.filtered = await page.textContent('#count');
await page.evaluate(() => {
  const box = document.querySelector('#filter');
  box.value = '';
  box.dispatchEvent(new Event('input'));
});
result.interactiveMs = await page.evaluate(() => performance.now());
result.heap = [];
result.memory = [];
const heap = async () => {
  result.memory.push(browserMemory());
  const m = (await cdp.send('Performance.getMetrics')).metrics;
  result.heap.push(m.find((x) => x.name === 'JSHeapUsedSize').value);
};
await heap();
const watching = page.evaluate((ms) => new Promise((done) => {
  const cell = document.querySelector('tr[data-point="tank/level"] .value');
  const seen = [];
  new MutationObserver(() => seen.push([performance.timeOrigin + performance.now(), cell.textContent]))
    .observe(cell, { childList: true, characterData: true, subtree: true });
  setTimeout(() => done(seen), ms);
}), Number(seconds) * 1000);
const sampling = setInterval(() => { heap().catch(() => {}); }, 5000);
result.changes = await watching;
clearInterval(sampling);
await heap();
await browser.close();
console.log('RESULT ' + JSON.stringify(result));

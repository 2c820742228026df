// The page of a plant in headless Chromium for bench_web: node bench_web_plant.mjs URL SECONDS
// POINTS. Prints "RESULT {...}": the milliseconds from the navigation's start until the table
// shows every point and answers the filter, each time tank/level's cell was set (wall clock,
// ms), and the page's JavaScript heap sampled every few seconds (bytes).
import { chromium } from 'playwright-core';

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
const heap = async () => {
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

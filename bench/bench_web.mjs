// The page in headless Chromium for bench_web: node bench_web.mjs URL SECONDS. Records each time
// the value of tank/level was set in the DOM (wall clock, milliseconds) and prints
// "RESULT [[ms, text], ...]".
import { chromium } from 'playwright-core';

const [url, seconds] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  chromiumSandbox: process.getuid() !== 0,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
const page = await browser.newPage();
await page.goto(url);
await page.waitForSelector('#link.live');
const changes = await page.evaluate((ms) => new Promise((done) => {
  const cell = document.querySelector('tr[data-point="tank/level"] .value');
  const seen = [];
  new MutationObserver(() => seen.push([performance.timeOrigin + performance.now(), cell.textContent]))
    .observe(cell, { childList: true, characterData: true, subtree: true });
  setTimeout(() => done(seen), ms);
}), Number(seconds) * 1000);
await browser.close();
console.log('RESULT ' + JSON.stringify(changes));

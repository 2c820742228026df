// The page's audit panel against the real gateway, in Debian's headless Chromium:
//   node brokeraudit.mjs URL
// Opens the page, prints "READY" once its event stream is live, then waits for the panel of
// writes to show a row, which the test makes by publishing a set message to the broker. Prints
// one line "RESULT {json}" with the row and whether the page was loaded again meanwhile.
import { chromium } from 'playwright-core';

const [url] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  chromiumSandbox: process.getuid() !== 0,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
const result = { navigations: 0 };
try {
  const page = await browser.newPage({ locale: 'en-US' });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('framenavigated', (f) => { if (f === page.mainFrame()) ++result.navigations; });
  result.errors = errors;
  await page.goto(url);
  await page.waitForSelector('#link.live');
  // What the page was given at its start; a reload would forget the mark.
  result.rowsAtStart = await page.$$eval('#writes li', (l) => l.length);
  await page.evaluate(() => { window.unreloaded = true; });
  console.log('READY');
  await page.waitForSelector('#writes li', { timeout: 30000 });
  result.row = await page.textContent('#writes li');
  result.rowClass = await page.getAttribute('#writes li', 'class');
  result.unreloaded = await page.evaluate(() => window.unreloaded === true);
} catch (e) {
  result.error = String(e);
}
await browser.close();
console.log('RESULT ' + JSON.stringify(result));

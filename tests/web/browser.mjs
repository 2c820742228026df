// Drives the gateway's page in Debian's headless Chromium:
//   node browser.mjs URL SHOTS PASSWORD READ_ONLY_URL
// Prints one line "RESULT {json}" with what the page showed; the test judges it.
import { chromium } from 'playwright-core';

const [url, shots, password, readOnlyUrl] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  // The sandbox needs a user other than root.
  chromiumSandbox: process.getuid() !== 0,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
const result = {};
// The outcome of a write: the page clears it when asked and shows '…' while it is on its way.
const outcome = (page) => page.waitForFunction(
  (s) => !['', '…'].includes(document.querySelector(s + ' .write-result').textContent), setpoint);
const level = 'tr[data-point="tank/level"] .value';
const setpoint = 'tr[data-point="setpoint"]';
try {
  // Every context is a fresh profile of its own.
  const en = await browser.newContext({ locale: 'en-US', viewport: { width: 1000, height: 820 } });
  // What the chart strokes: each series' path as its points, so that a bit's path can be judged
  // by its segments rather than by its pixels.
  await en.addInitScript(() => {
    window.strokes = [];
    for (const name of ['moveTo', 'lineTo']) {
      const draw = Path2D.prototype[name];
      Path2D.prototype[name] = function (x, y) {
        (this.points ||= []).push([name, x, y]);
        return draw.call(this, x, y);
      };
    }
    const stroke = CanvasRenderingContext2D.prototype.stroke;
    CanvasRenderingContext2D.prototype.stroke = function (path) {
      if (path instanceof Path2D && path.points)
        window.strokes.push({ colour: this.strokeStyle, points: path.points });
      return path === undefined ? stroke.call(this) : stroke.call(this, path);
    };
  });
  const page = await en.newPage();
  const external = [];
  page.on('request', (r) => { if (!r.url().startsWith(url)) external.push(r.url()); });
  // Script errors, files missing and refusals by the page's security policy; the statuses of
  // the write without a login, of the refused one and of the writes that cannot be read are
  // expected.
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/status of (40[03]|503)/.test(m.text())) errors.push(m.text());
  });
  result.errors = errors;
  await page.goto(url);
  await page.waitForSelector('#link.live');
  await page.waitForFunction((s) => /^\d+ %$/.test(document.querySelector(s).textContent), level);
  const first = await page.textContent(level);
  await page.waitForFunction(([s, v]) => document.querySelector(s).textContent !== v, [level, first]);
  result.levels = [first, await page.textContent(level)];
  result.loginButton = await page.textContent('#login-button');
  result.writeHiddenBeforeLogin = await page.isHidden(setpoint + ' .write-button');
  // A write without a login, as a script on the page could send it.
  result.statusWithoutLogin = await page.evaluate(() => fetch('api/write', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': 'guess' },
    body: JSON.stringify({ point: 'setpoint', value: '111' }),
  }).then((r) => r.status));

  result.userPlaceholder = await page.getAttribute('#user', 'placeholder');
  await page.fill('#user', 'operator');
  await page.fill('#password', password);
  await page.click('#login-button');
  await page.waitForSelector('#session', { state: 'visible' });
  result.sessionUser = await page.textContent('#session-user');
  result.reloadHidden = await page.isHidden('#reload-button');
  await page.fill(setpoint + ' .write-value', '123');
  await page.click(setpoint + ' .write-button');
  await page.waitForSelector('#confirm[open]');
  result.confirmText = await page.textContent('#confirm');
  await page.screenshot({ path: shots + '/web-confirm-en.png' });
  await page.click('#confirm-yes');
  await outcome(page);
  result.writeResult = await page.textContent(setpoint + ' .write-result');
  await page.waitForFunction((s) => document.querySelector(s + ' .value').textContent === '123', setpoint);
  await page.waitForSelector('#writes li');
  result.writeLog = await page.textContent('#writes li');
  // A value the point's type cannot hold is refused with the reason.
  await page.fill(setpoint + ' .write-value', '99999');
  await page.click(setpoint + ' .write-button');
  await page.click('#confirm-yes');
  await outcome(page);
  result.refusal = await page.textContent(setpoint + ' .write-result');
  // A point's own writes: the page asks the source, which keeps none here.
  await page.click(setpoint + ' .point-name');
  await page.waitForSelector('#point-writes-list li');
  result.pointWrites = await page.textContent('#point-writes');
  // A point whose writes cannot be read: the page says why rather than "none kept".
  await page.click('tr[data-point="tank/level"] .point-name');
  await page.waitForSelector('#point-writes-list li.error');
  result.writesUnread = [await page.textContent('#point-writes-title'),
    await page.textContent('#point-writes-list')];
  await page.click(setpoint + ' .point-name');
  await page.waitForSelector('#point-writes-list li:not(.error)');
  // The filter narrows the table as one types and says how many points it shows; a group folds.
  result.countAll = await page.textContent('#count');
  result.groups = await page.$$eval('tr.group', (g) => g.map((x) => x.textContent));
  await page.fill('#filter', 'SETP');
  result.countFiltered = await page.textContent('#count');
  result.rowsFiltered = await page.$$eval('#points tbody tr[data-point]:not([hidden])',
    (rows) => rows.map((r) => r.dataset.point));
  await page.fill('#filter', '');
  await page.click('tr.group button.fold');
  result.rowsFolded = await page.$$eval('#points tbody tr[data-point]:not([hidden])', (r) => r.length);
  await page.click('tr.group button.fold');
  // No trend until a point is chosen; two chosen share one chart, and the choice is in the address.
  result.canvasBeforeChoice = await page.$$eval('#chart canvas', (c) => c.length);
  result.hintBeforeChoice = await page.isVisible('#choose-hint');
  await page.check('tr[data-point="tank/level"] .choose');
  await page.check('tr[data-point$=":M0"] .choose');
  await page.click('#ranges button[data-seconds="300"]');
  await page.waitForFunction(() => document.querySelectorAll('#chart canvas').length === 1);
  result.legend = await page.$$eval('#chart .u-legend .u-series', (s) => s.map((x) => x.textContent));
  result.hash = await page.evaluate(() => location.hash);
  // The bit's last stroke, once its recorded change from 0 to 1 is in it: a segment is level
  // (the same y), upright (the same x) or a slope, and a bit's path has no slope.
  const bitColour = await page.$eval('#chart .u-legend .u-series:nth-child(3) .u-marker', (m) => {
    const c = getComputedStyle(m).borderColor.match(/\d+/g).slice(0, 3);
    return '#' + c.map((x) => Number(x).toString(16).padStart(2, '0')).join('');
  });
  result.bitPath = await page.waitForFunction((colour) => {
    // The line, not the dots uPlot marks sparse samples with.
    const mine = window.strokes.filter((s) => s.colour === colour &&
      s.points.some((p) => p[0] === 'lineTo'));
    const last = mine.length && mine[mine.length - 1].points;
    if (!last) return false;
    const ys = last.map((p) => p[2]);
    const span = Math.max(...ys) - Math.min(...ys);
    if (span <= 0) return false;
    const segments = { level: 0, upright: 0, slope: 0 };
    for (let i = 1; i < last.length; i++) {
      if (last[i][0] !== 'lineTo') continue;
      const dx = Math.abs(last[i][1] - last[i - 1][1]);
      const dy = Math.abs(last[i][2] - last[i - 1][2]);
      if (dy < 0.5) segments.level++;
      else if (dx < 0.5) segments.upright += dy > span * 0.9 ? 1 : 0;
      else segments.slope++;
    }
    return segments;
  }, bitColour).then((h) => h.jsonValue());
  // Where else a point is reached, on its row; a point with none shows nothing.
  result.reach = await page.$$eval(setpoint + ' .reach span', (s) => s.map((x) => x.textContent));
  result.reachOfM0 = await page.$$eval('tr[data-point$=":M0"] .reach', (r) => r.length);
  await page.waitForTimeout(1500);
  await page.screenshot({ path: shots + '/web-en.png', fullPage: true });
  const again = await en.newPage();
  await again.goto(url + result.hash);
  await again.waitForSelector('#link.live');
  await again.waitForFunction(() => document.querySelectorAll('#chart canvas').length === 1);
  result.chosenAgain = await again.$$eval('.choose:checked',
    (c) => c.map((x) => x.closest('tr').dataset.point));
  result.rangeAgain = await again.textContent('#ranges button.chosen');
  await again.close();
  // A row below the screen has no age drawn, though its value is, until it comes into view;
  // then it has.
  const short = await en.newPage();
  await short.setViewportSize({ width: 1000, height: 120 });
  await short.goto(url);
  await short.waitForSelector('#link.live');
  const m0 = 'tr[data-point$=":M0"]';
  await short.waitForFunction((s) => document.querySelector(s + ' .value').textContent !== '', m0);
  result.ageBelowScreen = await short.textContent(m0 + ' .age');
  await short.$eval(m0, (r) => r.scrollIntoView());
  await short.waitForFunction((s) => document.querySelector(s + ' .age').textContent !== '', m0);
  result.ageInView = await short.textContent(m0 + ' .age');
  await short.close();
  result.external = external;

  const zh = await browser.newContext({ locale: 'zh-CN', viewport: { width: 1000, height: 820 } });
  const zpage = await zh.newPage();
  await zpage.goto(url);
  await zpage.waitForSelector('#link.live');
  result.zhLoginButton = await zpage.textContent('#login-button');
  await zpage.fill('#password', password);
  await zpage.click('#login-button');
  await zpage.waitForSelector('#session', { state: 'visible' });
  result.zhHeader = await zpage.textContent('#points thead');
  result.zhReach = await zpage.$$eval(setpoint + ' .reach span', (s) => s.map((x) => x.textContent));
  await zpage.fill(setpoint + ' .write-value', '45');
  await zpage.click(setpoint + ' .write-button');
  await zpage.waitForSelector('#confirm[open]');
  result.zhConfirmText = await zpage.textContent('#confirm');
  await zpage.screenshot({ path: shots + '/web-zh.png', fullPage: true });
  // Cancelled: nothing is sent.
  await zpage.click('#confirm-no');
  result.zhCancelled = await zpage.textContent(setpoint + ' .write-result');
  await zpage.click('tr[data-point="tank/level"] .point-name');
  await zpage.waitForSelector('#point-writes-list li.error');
  result.zhWritesUnread = await zpage.textContent('#point-writes-list');
  await zpage.screenshot({ path: shots + '/web-zh-unread.png', fullPage: true });

  // A page that may not write says why and offers no login.
  const ro = await en.newPage();
  await ro.goto(readOnlyUrl);
  await ro.waitForSelector('#link.live');
  result.readOnlyNote = await ro.textContent('#readonly');
  result.readOnlyLoginHidden = await ro.isHidden('#login');
} catch (e) {
  result.error = String(e);
}
await browser.close();
console.log('RESULT ' + JSON.stringify(result));

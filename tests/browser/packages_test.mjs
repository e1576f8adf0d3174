// The package chooser in Debian's Chromium against the real test executable:
// the packages the program finds in the usual folders, newest first, with
// product, version, size, date and folder; a pick, a file from the browser,
// and a cancel.
//
// Usage: node packages_test.mjs <shot-dir> <server command...>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makeHome, openPage, pageTestKit, shooter, startServer, testArgs, runPageTest } from './lib.mjs';

const { shotDir, serverCmd } = testArgs('packages_test.mjs');
const shot = shooter(shotDir);

const { home, conf } = makeHome();
const downloads = path.join(home, 'Downloads');
fs.mkdirSync(downloads);
const put = (name, bytes, ageSeconds) => {
  const p = path.join(downloads, name);
  fs.writeFileSync(p, bytes);
  const t = new Date(Date.now() - ageSeconds * 1000);
  fs.utimesSync(p, t, t);
  return p;
};
const report = put('ondrix-report-2.3.0.zip', 'PK'.padEnd(2048, 'x'), 60);
const wall = put('ondrix-wall.zip', 'PK wall', 3600);
const renamed = put('ondrix-datalink-1.3.0 (1).zip', 'PK copy', 7200);
// Not found by the search (its name is no package name), but pickable by hand.
const other = put('my-build.zip', 'PK other', 10);

const server = await startServer(serverCmd, { home, conf });
const { base, token } = server;
const { browser, steps, say, errors } = await pageTestKit();
let page = null;

await runPageTest('packages', { steps, errors, shot, shotDir, server, home, browser, page: () => page }, async () => {
  page = await openPage(browser, errors);
  await page.goto(`${base}/?t=${token}`);
  await page.locator('#version', { hasText: '版本 2.2.1' }).waitFor();
  const open = () => page.evaluate(() => { window.picked = choosePackage(); });
  const picked = () => page.evaluate(() => window.picked);

  say('the packages found, newest first, with product, version, size, date and folder');
  await open();
  const rows = page.locator('.pkg-dialog .pkg-item');
  await rows.first().waitFor();
  assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.dataset.path)), [report, wall, renamed]);
  assert.deepEqual(await page.locator('.pkg-dialog .pkg-item .pn').allTextContents(),
    ['OndrixReport', 'OndrixWall', 'ondrix-datalink-1.3.0 (1).zip']);
  assert.deepEqual(await page.locator('.pkg-dialog .pkg-item .pv').allTextContents(),
    ['版本 2.3.0', '版本未知', '不认识的文件名']);
  const first = await page.locator('.pkg-dialog .pkg-item .pf').first().textContent();
  const when = await page.evaluate((s) => fmtTime(s), Math.floor(fs.statSync(report).mtimeMs / 1000));
  assert.equal(first, ['2 KB', when, downloads].join(' · '));
  await shot(page, 'packages-chooser');

  say('a row picked and used');
  assert.ok(await page.locator('.pkg-dialog button', { hasText: '使用这个安装包' }).isDisabled());
  await rows.nth(1).click();
  await page.locator('.pkg-dialog button', { hasText: '使用这个安装包' }).click();
  assert.equal(await picked(), wall);
  assert.equal(await page.locator('.pkg-dialog').count(), 0);

  say('another file through the file browser');
  await open();
  await rows.first().waitFor();
  await page.locator('.pkg-dialog button', { hasText: '浏览其他文件夹…' }).click();
  const entry = page.locator('.fs-dialog .fs-entry.file', { hasText: 'my-build.zip' });
  await entry.dblclick();
  assert.equal(await picked(), other);
  assert.equal(await page.locator('.overlay').count(), 0);

  say('cancelled');
  await open();
  await rows.first().waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await picked(), null);

  // Drags a file made in the page (`size` bytes of a repeated pattern, or
  // the given bytes) over the chooser and drops it on its drop zone.
  const drop = (name, { b64 = '', size = 0, only = ['dragenter', 'dragover', 'drop'] } = {}) => page.evaluate(({ name, b64, size, only }) => {
    const bytes = b64 ? Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)) : new Uint8Array(size).map((_, i) => i % 251);
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], name, { type: 'application/zip' }));
    const zone = document.querySelector('.pkg-dialog #pkg-drop');
    for (const type of only) zone.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
  }, { name, b64, size, only });
  const uploads = path.join(conf, 'uploads');

  say('a zip dropped on the chooser is uploaded and then used by its saved path');
  const zip = Buffer.concat([Buffer.from('PK\x03\x04'), Buffer.alloc(300 * 1024, 7)]);
  await open();
  await rows.first().waitFor();
  await drop('ondrix-wall-2.1.0.zip', { b64: zip.toString('base64'), only: ['dragenter', 'dragover'] });
  assert.match(await page.locator('#pkg-drop').getAttribute('class'), /\bover\b/);
  await shot(page, 'packages-drag-over');
  await page.locator('#pkg-drop').dispatchEvent('dragleave', {});
  await drop('ondrix-wall-2.1.0.zip', { b64: zip.toString('base64') });
  // The chooser closes once the upload is saved and picked.
  await page.locator('.pkg-dialog').waitFor({ state: 'detached' });
  const saved = path.join(fs.realpathSync(uploads), 'ondrix-wall-2.1.0.zip');
  assert.equal(await picked(), saved);
  assert.ok(fs.readFileSync(saved).equals(zip), 'the saved file differs from the dropped one');
  assert.equal(await page.locator('.pkg-dialog').count(), 0);

  say('the uploaded package is listed the next time, first');
  await open();
  await rows.first().waitFor();
  assert.equal(await rows.first().getAttribute('data-path'), saved);

  say('a file that is no package is refused before anything is sent');
  let sent = 0;
  page.on('request', (rq) => { if (new URL(rq.url()).pathname === '/api/upload') sent++; });
  await drop('notes.txt', { size: 10 });
  await page.locator('.pkg-dialog .err-text', { hasText: '只能上传 .zip 或 .jar 安装包：notes.txt' }).waitFor();
  assert.equal(sent, 0);

  say('a slow upload shows its speed and time left, and 取消上传 stops it');
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 2 * 1024 * 1024 });
  await drop('ondrix-report-9.9.9.zip', { size: 40 * 1024 * 1024 });
  const sub = page.locator('#pkg-drop .prog-sub');
  await sub.filter({ hasText: /\/s · 剩余 \d+:\d\d/ }).waitFor({ timeout: 15000 });
  assert.match(await page.locator('#pkg-drop .prog-label').textContent(), /^上传 ondrix-report-9\.9\.9\.zip$/);
  assert.match(await sub.textContent(), /^[\d.]+ (KB|MB) \/ 40\.0 MB · [\d.]+ (KB|MB)\/s · 剩余 \d+:\d\d$/);
  await shot(page, 'packages-uploading');
  await page.locator('#pkg-drop').getByRole('button', { name: '取消上传' }).click();
  await page.locator('.pkg-dialog .err-text', { hasText: '已取消上传' }).waitFor();
  await page.locator('#pkg-drop .drop-main').waitFor();
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  assert.ok(!fs.existsSync(path.join(uploads, 'ondrix-report-9.9.9.zip')), 'a cancelled upload was kept as a package');
  await page.keyboard.press('Escape');
  assert.equal(await picked(), null);
});

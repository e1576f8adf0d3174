// 官网版本 in Debian's Chromium against the real test executable and a
// download site of the test's own (the bench's nginx with TLS): the newest
// versions, "下载" of a package, the assistant's own update with its how-to
// lines and "在文件夹中显示" (a stand-in xdg-open records what it was asked
// to open), and the newest version beside an installed one.
//
// Usage: node online_test.mjs <shot-dir> <site script> <server command...>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { makeHome, openPage, pageTestKit, shooter, startServer, testArgs, runPageTest } from './lib.mjs';

const { shotDir, named: [siteScript], serverCmd } = testArgs('online_test.mjs', ['site script']);
const shot = shooter(shotDir);

const { home, conf } = makeHome();
const downloads = path.join(home, 'Downloads');
fs.mkdirSync(downloads);
// Outside the home folder, which the test removes before the site is down.
const siteRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'ondrix-site-'));
const siteDir = path.join(siteRoot, 'site');
const site = JSON.parse(execFileSync(siteScript, ['up', siteDir, '--tls'], { encoding: 'utf8' }));

// The site's files: a real package zip of OndrixReport and the assistant.
const pkgDir = path.join(home, 'pkg', 'ondrix-report-2.0.80');
fs.mkdirSync(pkgDir, { recursive: true });
fs.writeFileSync(path.join(pkgDir, 'ondrix-report.jar'), 'jar bytes');
fs.writeFileSync(path.join(pkgDir, 'install.sh'), '#!/bin/sh\n');
fs.mkdirSync(path.join(siteDir, 'files'), { recursive: true });
execFileSync('zip', ['-q', '-r', path.join(siteDir, 'files', 'dl-report'), 'ondrix-report-2.0.80'],
  { cwd: path.join(home, 'pkg') });
fs.renameSync(path.join(siteDir, 'files', 'dl-report.zip'), path.join(siteDir, 'files', 'dl-report'));
fs.writeFileSync(path.join(siteDir, 'files', 'dl-deploy-win'), Buffer.alloc(70000, 7));
fs.writeFileSync(path.join(siteDir, 'catalogue.json'), JSON.stringify([
  { id: 'dl-report', version: '2.0.80', localFile: true, fileName: 'ondrix-report-2.0.80.zip',
    fileSize: '0.1 MB', updatedAt: '2026-11-02', baiduPanUrl: 'https://pan.example/s/1', baiduPanCode: 'ab12' },
  { id: 'dl-deploy-win', version: '2.3.0', localFile: true, fileName: 'ondrix-deploy-2.3.0-windows-x64.exe',
    fileSize: '0.1 MB' },
]));

const bin = path.join(home, 'bin');
const said = path.join(home, 'said.txt');
fs.mkdirSync(bin);
fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" > '${said}.tmp' && mv '${said}.tmp' '${said}'\n`,
  { mode: 0o755 });
Object.assign(process.env, {
  PATH: `${bin}:${process.env.PATH}`,
  ONDRIX_DEPLOY_SITE: site.https_url,
  ONDRIX_DEPLOY_TEST_CA: site.ca,
  ONDRIX_DEPLOY_TEST_GITHUB: site.https_url + '/downloads/file/gh',
  ONDRIX_DEPLOY_PLATFORM: 'windows-x64',
});

const server = await startServer(serverCmd, { home, conf });
const { base, token } = server;
const { browser, steps, say, errors } = await pageTestKit();
let page = null;

try {
  await runPageTest('online', { steps, errors, shot, shotDir, server, home, browser, page: () => page }, async () => {
    page = await openPage(browser, errors);
    await page.goto(`${base}/?t=${token}`);

    say('the check at start marks the new version of the assistant');
    await page.locator('#online-dot').waitFor({ state: 'visible' });

    say('官网版本 lists the newest versions');
    await page.locator('#btn-online').click();
    const dlg = page.locator('.online-dialog');
    await dlg.locator('#online-tool', { hasText: '有新版本 2.3.0' }).waitFor();
    assert.equal(await dlg.locator('#online-tool .muted').first().textContent(), '（当前 2.2.1）');
    const report = dlg.locator('tr[data-product="ondrix-report"]');
    assert.deepEqual(await report.locator('td').allTextContents(),
      ['OndrixReport', '2.0.80', '0.1 MB · 2026-11-02', '百度网盘 提取码 ab12', '下载']);
    assert.equal(await dlg.locator('tr[data-product="ondrix-wall"] td').nth(1).textContent(),
      '官网下载中心里还没有这个产品的安装包');
    assert.match(await dlg.locator('.muted').last().textContent(), /^来源：官网 · 查询于 \d{4}-\d\d-\d\d \d\d:\d\d$/);
    await shot(page, 'online-dialog');

    say('下载 of a package: the job fetches, checks and reports it');
    await report.locator('button', { hasText: '下载' }).click();
    assert.equal(await page.locator('.online-dialog').count(), 0);
    await page.locator('#outcome .outcome.ok').waitFor();
    assert.equal(await page.locator('#outcome .outcome.ok > div > div').first().textContent(),
      '安装包已下载：ondrix-report-2.0.80.zip（' + await page.evaluate(() => humanSize(S.offeredPackage.size)) + '）');
    const saved = path.join(conf, 'uploads', 'ondrix-report-2.0.80.zip');
    assert.deepEqual(fs.readFileSync(saved), fs.readFileSync(path.join(siteDir, 'files', 'dl-report')));
    assert.equal(await page.evaluate(() => S.offeredPackage.path), saved);
    await shot(page, 'online-package-downloaded');

    say('the assistant itself: how to replace it, then 在文件夹中显示');
    await page.locator('#btn-online').click();
    await page.locator('#btn-download-tool').click();
    await page.locator('#outcome .outcome.ok .howto').waitFor();
    const exe = path.join(downloads, 'ondrix-deploy-2.3.0-windows-x64.exe');
    assert.equal(fs.statSync(exe).size, 70000);
    assert.deepEqual(await page.locator('#outcome .howto li').allTextContents(), [
      '先退出当前的部署助手（界面左下角「退出程序」，或右下角通知区图标右键 → 退出）',
      '再双击新下载的 exe 运行；旧版本的 exe 可以删除',
    ]);
    await shot(page, 'online-tool-downloaded');
    await page.locator('#btn-reveal').click();
    for (let i = 0; i < 100 && !fs.existsSync(said); i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal(fs.readFileSync(said, 'utf8'), downloads + '\n');

    say('beside an installed version: the site\'s newest, and 下载 when it is newer');
    const bits = await page.evaluate(() => [latestBits('ondrix-report', '2.0.71'), latestBits('ondrix-report', '2.0.80'),
      latestBits('ondrix-wall', '2.0.71')].map((b) => (b || []).filter(Boolean).map((el) => el.textContent)));
    assert.deepEqual(bits, [['官网新版 2.0.80', '下载'], ['官网最新 2.0.80'], []]);
  });
} finally {
  try { execFileSync(siteScript, ['down', siteDir]); } finally { fs.rmSync(siteRoot, { recursive: true, force: true }); }
}

// The JDK file question in Debian's Chromium against the real test
// executable: the archives the program finds are listed first, newest
// first, with version and architecture from their release files; the ones
// that cannot serve the server (another architecture, too old, unreadable)
// are marked, for an x86_64 and for an aarch64 server; a click fills the
// path, a double-click answers; the download addresses are links.
//
// Usage: node jdk_test.mjs <shot-dir> <server command...>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { makeHome, openPage, pageTestKit, shooter, startServer, testArgs, runPageTest } from './lib.mjs';

const { shotDir, serverCmd } = testArgs('jdk_test.mjs');
const shot = shooter(shotDir);

const { home, conf } = makeHome();
const downloads = path.join(home, 'Downloads');
const desktop = path.join(home, 'Desktop');
fs.mkdirSync(downloads);
fs.mkdirSync(desktop);
const age = (p, seconds) => {
  const t = new Date(Date.now() - seconds * 1000);
  fs.utimesSync(p, t, t);
  return p;
};
// A tar.gz holding <top>/release (unless release is null) and <top>/bin/java.
const jdk = (dir, name, top, release, seconds) => {
  const st = fs.mkdtempSync(path.join(home, 'st-'));
  fs.mkdirSync(path.join(st, top, 'bin'), { recursive: true });
  fs.writeFileSync(path.join(st, top, 'bin', 'java'), '\x7fELF', { mode: 0o755 });
  if (release) {
    fs.writeFileSync(path.join(st, top, 'release'), Object.entries(release).map(([k, v]) => `${k}="${v}"`).join('\n') + '\n');
  }
  const p = path.join(dir, name);
  execFileSync('tar', ['-czf', p, '-C', st, top]);
  fs.rmSync(st, { recursive: true });
  return age(p, seconds);
};
const rel = (v, arch) => ({ IMPLEMENTOR: 'Eclipse Adoptium', JAVA_VERSION: v, OS_ARCH: arch, OS_NAME: 'Linux' });
const good = jdk(downloads, 'OpenJDK21U-jdk_x64_linux_hotspot_21.0.5_11.tar.gz', 'jdk-21.0.5+11', rel('21.0.5', 'x86_64'), 10);
const arm = jdk(downloads, 'OpenJDK21U-jdk_aarch64_linux_hotspot_21.0.5_11.tar.gz', 'jdk-21.0.5+11', rel('21.0.5', 'aarch64'), 20);
const old = jdk(downloads, 'OpenJDK8U-jdk_x64_linux_hotspot_8u392b08.tar.gz', 'jdk8u392-b08', rel('1.8.0_392', 'amd64'), 30);
const broken = path.join(downloads, 'jdk-21-broken.tar.gz');
fs.writeFileSync(broken, 'not a tar');
age(broken, 40);
const amd = jdk(desktop, 'jdk-21-amd64.tgz', 'jdk-21', rel('21.0.1', 'amd64'), 50);

const server = await startServer(serverCmd, { home, conf });
const { base, token, api } = server;
const { browser, steps, say, errors } = await pageTestKit();
let page = null;

await runPageTest('jdk', { steps, errors, shot, shotDir, server, home, browser, page: () => page }, async () => {
  page = await openPage(browser, errors);
  await page.goto(`${base}/?t=${token}`);
  await page.locator('#version', { hasText: '版本 2.2.1' }).waitFor();

  // Starts the question for a server of `arch` from the page; the card once
  // its list is there, and the job's id.
  const ask = async (arch) => {
    await page.evaluate((a) => { window.finished = startJob('test_jdk_question', { arch: a }); }, arch);
    const q = page.locator('#question .q[data-kind="file"]');
    await q.locator('.jdk-item').first().waitFor();
    return { q, id: await page.evaluate(() => S.job.id) };
  };
  const rows = (q) => q.locator('.jdk-item');
  const marks = (q) => rows(q).evaluateAll((els) => els.map((e) => {
    const t = e.querySelector('.tag');
    return [e.dataset.path, t ? t.textContent : ''];
  }));
  // The job's result once it has ended (the events poll waits up to 1 s).
  const result = async (id) => {
    for (let i = 0; i < 15; i++) {
      const snap = (await api('GET', `/api/jobs/${id}/events?since=0`)).data;
      if (snap.done) {
        assert.equal(snap.ok, true, JSON.stringify(snap));
        return snap.result;
      }
    }
    throw new Error('the job did not end');
  };

  say('an x86_64 server: the archives found, newest first, the unfit ones marked');
  let { q, id } = await ask('x86_64');
  assert.deepEqual(await marks(q), [
    [good, ''],
    [arm, '架构不符（服务器是 x86_64）'],
    [old, '版本太低（需要 21+）'],
    [broken, '无法读取'],
    [amd, ''],
  ]);
  assert.deepEqual(await q.locator('.jdk-item .pv').allTextContents(),
    ['Java 21.0.5 · x86_64', 'Java 21.0.5 · aarch64', 'Java 1.8.0_392 · amd64', '无法读取', 'Java 21.0.1 · amd64']);
  assert.equal(await q.locator('.jdk-item .pf').first().textContent(),
    [await page.evaluate((n) => humanSize(n), fs.statSync(good).size),
      await page.evaluate((s) => fmtTime(s), Math.floor(fs.statSync(good).mtimeMs / 1000)), downloads].join(' · '));
  // The download addresses of the question's detail as links.
  assert.deepEqual(await q.locator('.jdk-links a').evaluateAll((as) => as.map((a) => [a.textContent, a.href])), [
    ['Eclipse Temurin', 'https://adoptium.net/zh-CN/temurin/releases/?version=21&os=linux&arch=x64'],
    ['国内镜像', 'https://mirrors.tuna.tsinghua.edu.cn/Adoptium/21/jdk/x64/linux/'],
  ]);
  await shot(page, 'jdk-question');

  say('a click fills the path, the answer is that archive');
  await rows(q).nth(4).click();
  assert.equal(await q.locator('input[name=path]').inputValue(), amd);
  await rows(q).first().click();
  assert.equal(await q.locator('input[name=path]').inputValue(), good);
  await q.locator('button[type=submit]').click();
  assert.deepEqual(await result(id), { file: good });

  say('an aarch64 server: the marks follow its architecture; a double-click answers');
  ({ q, id } = await ask('aarch64'));
  assert.deepEqual((await marks(q)).map(([, m]) => m),
    ['架构不符（服务器是 aarch64）', '', '架构不符（服务器是 aarch64）', '无法读取', '架构不符（服务器是 aarch64）']);
  await rows(q).nth(1).dblclick();
  assert.deepEqual(await result(id), { file: arm });
});

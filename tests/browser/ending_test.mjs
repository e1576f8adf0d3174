// How the page shows things ending, in Debian's Chromium against the real
// test executable: a job's step keeps its running dot only while the job
// works on it (stopped, failed, cut off by the program's exit), and a page
// whose program has exited says so within seconds, with a job running and
// with none.
//
// Usage: node ending_test.mjs <shot-dir> <server command...>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { freePort, makeHome, openPage, pageTestKit, shooter, startServer, stepDots, testArgs, runPageTest, transitionsDone } from './lib.mjs';

const { shotDir, serverCmd } = testArgs('ending_test.mjs');
const shot = shooter(shotDir);

// Far below the 60 s of the heartbeat, far above the few seconds the page
// needs: the banner must come from the page watching, not from a later click.
const BANNER_WITHIN_MS = 20000;
const GONE = '部署助手已退出';

// One server whose SSH port has nothing listening (a port of loopback that
// was free a moment ago), so that 测试连接 fails at once without leaving
// this machine.
const { home, conf } = makeHome();
const closedPort = await freePort();
fs.writeFileSync(path.join(conf, 'hosts.json'), JSON.stringify({
  version: 1,
  hosts: { gamma: { host: '127.0.0.1', port: closedPort, user: 'root', auth: 'password', last_used: '2026-12-01 10:00' } },
}, null, 2));

const servers = [await startServer(serverCmd, { home, conf })];
const { browser, steps, say, errors } = await pageTestKit();
let page = null;

await runPageTest('ending', { steps, errors, shot, shotDir, server: servers, home, browser, page: () => page }, async () => {
  page = await openPage(browser, errors);
  let server = servers[0];

  const lastDot = async () => (await stepDots(page)).at(-1);
  // Opens the page on a job started through the API, attached as a running one.
  async function attachRunning(srv, kind, params) {
    const r = await srv.api('POST', '/api/jobs', { kind, params });
    assert.equal(r.status, 200, JSON.stringify(r.data));
    await page.goto(`${srv.base}/?t=${srv.token}`);
    await page.locator(`#job[data-job="${r.data.job_id}"]:not(.closed) .tl-step`).waitFor();
    return r.data.job_id;
  }
  // Kills the program and waits for the banner; returns how long it took.
  async function killAndWaitBanner(srv, signal) {
    const exited = new Promise((resolve) => srv.proc.once('exit', resolve));
    const t0 = Date.now();
    srv.proc.kill(signal);
    await exited;
    await page.locator('#gone', { hasText: GONE }).waitFor({ state: 'visible', timeout: BANNER_WITHIN_MS });
    return Date.now() - t0;
  }
  // The banner spans the window and pushes the page down instead of hiding its
  // top; nothing runs off the side; 退出程序 is still on screen.
  async function assertBannerFits(width, height, name) {
    await page.setViewportSize({ width, height });
    await transitionsDone(page); // the panel's slide
    const box = await page.locator('#gone').boundingBox();
    assert.ok(box.x <= 0 && box.width >= width - 1 && box.y <= 0, `${width}px: banner at ${JSON.stringify(box)}`);
    const below = await page.evaluate((bottom) => [...document.querySelectorAll('.app, .job')]
      .filter((el) => el.getBoundingClientRect().top < bottom - 1).map((el) => el.className), box.y + box.height);
    assert.deepEqual(below, [], `${width}px: under the banner`);
    assert.equal(await page.evaluate(() => document.querySelector('#gone').scrollWidth <= window.innerWidth), true);
    const quitBox = await page.locator('#btn-quit').boundingBox();
    assert.ok(quitBox.y + quitBox.height <= height, `${width}px: 退出程序 off screen at ${JSON.stringify(quitBox)}`);
    await shot(page, name);
  }

  say('a running step pulses; stopped, its dot ends grey');
  await attachRunning(server, 'test_sleep', { secs: 120 });
  assert.deepEqual(await lastDot(), { text: '等待', colour: 'accent', pulsing: true });
  await page.click('#job-stop');
  await page.locator('#outcome .outcome.cancelled').waitFor();
  assert.deepEqual(await lastDot(), { text: '等待', colour: 'muted', pulsing: false });

  say('a failed job: its step ends red');
  await page.click('.host-item[data-name="gamma"]');
  await page.click('#btn-test');
  await page.locator('#outcome .outcome.fail').waitFor();
  assert.ok((await page.locator('#outcome').textContent()).includes(`127.0.0.1:${closedPort}`));
  assert.deepEqual(await lastDot(), { text: '测试连接', colour: 'fail', pulsing: false });
  await shot(page, 'ending-failed');

  say('the program killed while a job runs: the banner, and the job stops showing as running');
  await attachRunning(server, 'test_sleep', { secs: 120 });
  let took = await killAndWaitBanner(server, 'SIGKILL');
  console.log(`banner ${took} ms after the kill (job running)`);
  assert.equal(await page.locator('#job-state').textContent(), GONE);
  assert.ok(await page.locator('#job-stop').isHidden(), '停止 still offered');
  assert.deepEqual(await lastDot(), { text: '等待', colour: 'muted', pulsing: false });
  await assertBannerFits(1360, 860, 'ending-gone-wide');
  await assertBannerFits(400, 760, 'ending-gone-narrow');
  await page.click('#job-close');
  assert.ok(await page.locator('#job-pill').isHidden(), 'the pill still says the job runs');

  say('the program ended with no job running: the banner all the same');
  server = await startServer(serverCmd, { home, conf });
  servers.push(server);
  await page.setViewportSize({ width: 1360, height: 860 });
  await page.goto(`${server.base}/?t=${server.token}`);
  await page.locator('.host-item[data-name="gamma"]').waitFor();
  assert.ok(await page.locator('#gone').isHidden());
  took = await killAndWaitBanner(server, 'SIGTERM');
  console.log(`banner ${took} ms after the end (no job)`);
  await shot(page, 'ending-gone-idle');
});

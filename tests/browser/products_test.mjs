// A product card's controls in a real browser against a real bench host:
// 日志 in its own view with a copy button, 实时日志 following new lines
// (every line once, in order; the auto-scroll pausing while the operator
// reads further up; closing the view stops the job), 停止 and 重启 asking
// first, 启动 waiting until the product answers again.
//
// Usage: node products_test.mjs <shot-dir> <host.json> <server command...>
import assert from 'node:assert/strict';
import { addBenchHost, benchTestArgs, framesPassed, recordJobStarts, makeHome, openPage, pageTestKit, runJobFrom, shooter, startServer, runPageTest } from './lib.mjs';

const args = benchTestArgs('products_test.mjs', ['host.json']);
const { shotDir, serverCmd, hosts: [bench], bench: benchCmd } = args;
const onHost = (script) => args.onHost(bench, script);
const shot = shooter(shotDir);
const { home, conf } = makeHome();
const DIR = '/opt/ondrix-report';
const LOG = `${DIR}/logs/ondrix-data-info.log`;
const health = () => fetch(`http://${bench.addr}:9091/api/health`).then((x) => x.ok, () => false);

// A running OndrixReport placed by the bench, not by the assistant.
benchCmd('products', 'place', bench.name, 'ondrix-report', DIR, '--mode', 'process');
for (let i = 0; i < 100 && !(await health()); i++) await new Promise((r) => setTimeout(r, 200));

const server = await startServer(serverCmd, { home, conf });
const { browser, steps, say, errors } = await pageTestKit();
let page = null;

await runPageTest('products', { steps, errors, shot, shotDir, server, home, browser, page: () => page }, async () => {
  await addBenchHost(server, bench, '产品服务器');
  page = await openPage(browser, errors, { timeout: 15000, clipboard: server.base });
  const jobStarts = recordJobStarts(page);
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
  await page.goto(`${server.base}/?t=${server.token}`);

  say('刷新: the installed product gets its controls');
  await runJobFrom(page, () => page.click('#btn-refresh'));
  const card = page.locator('.pcard[data-product="ondrix-report"]');
  assert.deepEqual(await card.locator('.pcard-actions button').allTextContents(), ['启动', '停止', '重启', '日志', '实时日志', '升级', '回滚']);
  await shot(page, 'products-card');

  say('实时日志: every new line once and in order, the newest in view');
  await card.locator('[data-act="实时日志"]').click();
  const live = page.locator('.live-dialog');
  const view = live.locator('pre.logview');
  await live.locator('.live-bar', { hasText: '正在跟随新的日志行' }).waitFor();
  // The follow may start after the dialog: probe until its lines arrive.
  for (let i = 1; !(await view.textContent()).includes('probe line'); i++) {
    assert.ok(i < 60, 'the live log never showed a line written on the server');
    onHost(`echo "probe line ${i}" >> ${LOG}`);
    await page.waitForTimeout(250);
  }
  onHost(`for i in $(seq 1 300); do echo "live line $i" >> ${LOG}; done`);
  await view.getByText('live line 300').waitFor();
  const liveLines = () => view.evaluate((pre) => pre.textContent.split('\n').filter((l) => /^(live|later) line /.test(l)));
  assert.deepEqual(await liveLines(), Array.from({ length: 300 }, (_, i) => `live line ${i + 1}`));
  const scroll = () => view.evaluate((pre) => ({ top: pre.scrollTop, max: pre.scrollHeight - pre.clientHeight }));
  let pos = await scroll();
  assert.ok(pos.max > 0 && pos.max - pos.top < 24, `not at the newest line: ${JSON.stringify(pos)}`);
  assert.match(await view.evaluate((pre) => getComputedStyle(pre).fontFamily), /mono/i);
  await shot(page, 'products-live');

  say('实时日志: scrolled up, new lines arrive without moving the view; 回到最新 follows again');
  await view.evaluate((pre) => { pre.scrollTop = 0; });
  await framesPassed(page); // the page has heard of the scroll
  onHost(`for i in $(seq 1 50); do echo "later line $i" >> ${LOG}; done`);
  await view.getByText('later line 50').waitFor();
  await live.locator('.jump').waitFor();
  assert.equal((await scroll()).top, 0, 'the view moved while the operator read further up');
  await shot(page, 'products-live-paused');
  await live.locator('.jump').click();
  pos = await scroll();
  assert.ok(pos.max - pos.top < 24, `回到最新 did not reach the end: ${JSON.stringify(pos)}`);
  assert.ok(await live.locator('.jump').isHidden());
  const lines = await liveLines();
  assert.equal(lines.length, 350);
  await live.locator('button.copy').click();
  assert.ok((await clipboard()).includes('live line 1\nlive line 2\n'), 'copy lacks the lines');

  say('实时日志: a rotated log file is one marked line where it happened, then the new file');
  const ROTATED = '（日志文件已轮转，从新文件开头继续）';
  const RECONNECT = '与服务器的连接中断，正在重连 …';
  const viewLines = () => view.evaluate((pre) => pre.textContent.split('\n'));
  const notes = () => view.locator('.note').evaluateAll((els) => els.map((e) => [e.className, e.textContent]));
  onHost(`mv ${LOG} ${LOG}.1 && for i in $(seq 1 20); do echo "rotated line $i" >> ${LOG}; done`);
  await view.getByText('rotated line 20').waitFor();
  let all = await viewLines();
  let at = all.indexOf(ROTATED);
  assert.ok(at > 0, 'no rotation line in the live log');
  assert.deepEqual(all.slice(at - 1, at + 3), ['later line 50', ROTATED, 'rotated line 1', 'rotated line 2']);
  assert.deepEqual(await notes(), [['note info', ROTATED]]);

  say('实时日志: a cut connection is one marked line, then the lines written meanwhile, each once');
  benchCmd('host', 'fault', bench.name, 'cut-ssh');
  onHost(`for i in $(seq 1 20); do echo "after cut line $i" >> ${LOG}; done`);
  await view.getByText('after cut line 20').waitFor();
  all = await viewLines();
  at = all.indexOf(RECONNECT);
  assert.ok(at > all.indexOf('rotated line 20'), `no reconnection line after the rotated ones:\n${all.slice(-30).join('\n')}`);
  assert.deepEqual(all.slice(all.indexOf('rotated line 20')).filter((l) => l && !/^重连失败/.test(l)),
    ['rotated line 20', RECONNECT, ...Array.from({ length: 20 }, (_, i) => `after cut line ${i + 1}`)]);
  const marks = (await notes()).filter(([, t]) => !/^重连失败/.test(t));
  assert.deepEqual(marks, [['note info', ROTATED], ['note warn', RECONNECT]]);
  // The job's own events say the same: one rotation, nothing dropped.
  const liveId = await page.locator('#job').getAttribute('data-job');
  const sofar = (await server.api('GET', `/api/jobs/${liveId}/events?since=0`)).data;
  assert.equal(sofar.skipped, 0);
  assert.equal(sofar.events.filter((e) => e.t === 'info' && e.text === ROTATED).length, 1);
  assert.equal(await view.locator('.skip').count(), 0);
  await shot(page, 'products-live-rotated');

  say('closing the live log stops its job, which ends well');
  const followId = await page.locator('#job').getAttribute('data-job');
  await live.getByRole('button', { name: '关闭' }).click();
  await page.locator('#outcome .outcome.ok', { hasText: '已停止跟随实时日志' }).waitFor();
  const followed = (await server.api('GET', `/api/jobs/${followId}/events?since=0`)).data;
  assert.equal(followed.done, true);
  assert.equal(followed.ok, true);

  say('日志: the recent-log text in a scrollable monospace view, copied whole');
  await runJobFrom(page, () => card.locator('[data-act="日志"]').click());
  const logs = page.locator('.logs-dialog');
  const text = await logs.locator('pre.logview').textContent();
  assert.ok(text.startsWith('===== ') && text.includes('after cut line 20'), text.slice(0, 300));
  assert.deepEqual(jobStarts.at(-1), { kind: 'logs', params: { host: '产品服务器', product: 'ondrix-report', lines: 200 } });
  await logs.locator('button.copy').click();
  assert.equal(await clipboard(), text);
  await shot(page, 'products-logs');
  await logs.locator('select[name=lines]').selectOption('1000');
  await runJobFrom(page, () => logs.getByRole('button', { name: '重新读取' }).click());
  assert.equal(jobStarts.at(-1).params.lines, 1000);
  await page.locator('.logs-dialog').getByRole('button', { name: '关闭' }).click();

  say('停止 asks first; a cancel starts nothing');
  const before = jobStarts.length;
  await card.locator('[data-act="停止"]').click();
  const ask = page.locator('.confirm-dialog');
  await ask.getByText('停止后 OndrixReport 无法访问').waitFor();
  await shot(page, 'products-stop-confirm');
  await ask.getByRole('button', { name: '取消' }).click();
  assert.equal(jobStarts.length, before);
  assert.ok(await health(), 'the product stopped without a confirmation');

  say('停止, confirmed');
  let r = await runJobFrom(page, async () => {
    await card.locator('[data-act="停止"]').click();
    await page.locator('.confirm-dialog').getByRole('button', { name: '停止' }).click();
  });
  assert.ok(r.timeline.includes('停止 OndrixReport') && r.timeline.includes('已停止'), r.timeline);
  assert.deepEqual(jobStarts.at(-1).params, { host: '产品服务器', product: 'ondrix-report', action: 'stop' });
  assert.equal(await health(), false);
  await card.locator('.pcard-note.fresh', { hasText: '已停止 OndrixReport' }).waitFor();

  say('启动 needs no confirmation and waits until the product answers');
  r = await runJobFrom(page, () => card.locator('[data-act="启动"]').click(), 120000);
  assert.ok(await health(), 'the product does not answer after 启动');
  assert.ok(r.text.includes('已启动 OndrixReport'), r.text);

  say('重启, confirmed');
  r = await runJobFrom(page, async () => {
    await card.locator('[data-act="重启"]').click();
    await page.locator('.confirm-dialog').getByRole('button', { name: '重启' }).click();
  }, 120000);
  assert.ok(await health());
  assert.deepEqual(jobStarts.map((j) => j.kind), ['status', 'follow_logs', 'logs', 'logs', 'service', 'service', 'service']);
  await shot(page, 'products-restarted');

  say('刷新 clears the note');
  await runJobFrom(page, () => page.click('#btn-refresh'));
  assert.equal(await card.locator('.pcard-note.fresh').count(), 0);
});

// A server behind a jump host, in a real browser against the bench: the jump
// host asks a one-time code after the password, the server is reachable only
// through it. Add it with "通过跳板机连接", answer the code on the page, see the
// chain in the list, test it (each hop said to work), change its passwords
// with a new code, delete it.
//
// Usage: node jump_test.mjs <shot-dir> <jump-host.json> <target.json> <server command...>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { cleanup, makeHome, openPage, pageTestKit, runJobFrom, shooter, startServer, testArgs, runPageTest } from './lib.mjs';

const { shotDir, named: [jumpJson, targetJson], serverCmd } = testArgs('jump_test.mjs', ['jump-host.json', 'target.json']);
const jump = JSON.parse(fs.readFileSync(jumpJson, 'utf8'));
const target = JSON.parse(fs.readFileSync(targetJson, 'utf8'));
const behind = target.behind[jump.name];
const shot = shooter(shotDir);
const { home, conf } = makeHome();
// Every request goes into the session log with its answer, which a failure
// prints: whether the page sent the code, and what became of it.
const server = await startServer(serverCmd, { home, conf, env: { ONDRIX_DEPLOY_DEBUG: '1' } });
const { browser, steps, say, errors } = await pageTestKit();
let page = null;
const codes = [];

// The jump host's next one-time code, written into it from outside.
function setCode(code) {
  codes.push(code);
  execFileSync(process.env.ONDRIX_BENCH, ['host', 'exec', jump.name, '--', 'sh', '-c', `echo ${code} > /etc/bench-otp/code`]);
}

// What became of the page's next answer to job `id`: its reply, how the
// request failed, or that none was sent within 15 s.
function answerSent(id) {
  return new Promise((resolve) => {
    const mine = (r) => r.method() === 'POST' && r.url().endsWith(`/api/jobs/${id}/answer`);
    const done = (text) => {
      page.off('response', onReply);
      page.off('requestfailed', onFailed);
      clearTimeout(timer);
      resolve(text);
    };
    const onReply = (r) => { if (mine(r.request())) r.text().then((t) => done(`${r.status()} ${t}`), (e) => done(`${r.status()} ${e.message}`)); };
    const onFailed = (r) => { if (mine(r)) done('failed: ' + (r.failure() || {}).errorText); };
    const timer = setTimeout(() => done('no answer sent within 15 s'), 15000);
    page.on('response', onReply);
    page.on('requestfailed', onFailed);
  });
}

// Runs one job from a page control, answering the one-time code question
// when `code` is given; returns the timeline's text.
async function runJob(start, code) {
  const answer = async () => {
    const q = page.locator('#question .q[data-kind="secret"]');
    await q.waitFor({ timeout: 20000 });
    assert.ok((await q.textContent()).includes(`登录跳板机 root@${jump.host}：Verification code:`), await q.textContent());
    await shot(page, 'jump-code-question');
    await q.locator('input').fill(code);
    // The click must send the answer, and the program must take it.
    const sent = answerSent(await page.locator('#job').getAttribute('data-job'));
    await q.locator('button[type=submit]').click();
    assert.equal(await sent, '200 {"ok":true}', 'the answer to the code question');
  };
  return (await runJobFrom(page, start, 30000, code ? answer : null)).timeline;
}

await runPageTest('jump', { steps, errors, shot, shotDir, server, home, browser, page: () => page }, async () => {
  page = await openPage(browser, errors);
  await page.goto(`${server.base}/?t=${server.token}`);

  say('添加服务器 通过跳板机连接, the code answered on the page');
  setCode('864209');
  let tl = await runJob(async () => {
    await page.locator('.empty').getByRole('button', { name: '添加服务器' }).click();
    const form = page.locator('#add-host-form');
    await form.locator('input[name=host]').fill(behind);
    await form.locator('input[name=password]').fill(target.accounts.root.password);
    await form.locator('input[name=name]').fill('堡垒机后面');
    assert.ok(await page.locator('#jump-hops').isHidden());
    await page.check('#via-jump');
    await form.locator('input[name=jump1_host]').fill(jump.host);
    await form.locator('.hop').getByRole('button', { name: '键盘交互' }).click();
    await form.locator('input[name=jump1_password]').fill(jump.accounts.root.password);
    // A second hop can be added and taken away again.
    await page.click('#btn-add-hop');
    assert.equal(await form.locator('.hop').count(), 2);
    await page.click('#btn-drop-hop');
    assert.equal(await form.locator('.hop').count(), 1);
    await shot(page, 'jump-add-form');
    await page.click('button[form=add-host-form]');
  }, '864209');
  assert.ok(tl.includes(`经跳板机 root@${jump.host} ➜ ${behind}`), tl);
  assert.ok(tl.includes(`首次连接跳板机 ${jump.host}，指纹 ${jump.host_key_fp}`), tl);
  assert.ok(tl.includes('已保存为「堡垒机后面」'), tl);

  say('the list and the header show the chain');
  const route = `经 root@${jump.host} ➜ root@${behind}:22`;
  await page.locator('.host-item[data-name="堡垒机后面"] .a', { hasText: route }).waitFor();
  await page.locator('#host-route', { hasText: route }).waitFor();
  const stateHost = (await server.api('GET', '/api/state')).data.hosts.find((x) => x.name === '堡垒机后面');
  assert.deepEqual(stateHost.jump, [{ host: jump.host, port: 22, user: 'root', auth: 'keyboard-interactive' }]);
  await shot(page, 'jump-added');

  say('测试连接 says each hop works');
  setCode('135790');
  tl = await runJob(() => page.click('#btn-test'), '135790');
  assert.ok(tl.includes(`跳板机 root@${jump.host} 连接正常`), tl);
  assert.ok(tl.includes('连接正常（root）'), tl);

  say('修改密码 with the jump host password field');
  setCode('246801');
  tl = await runJob(async () => {
    await page.click('#btn-edit');
    await page.fill('#edit-host-form input[name=password]', target.accounts.root.password);
    await page.fill('#edit-host-form input[name=jump1_secret]', jump.accounts.root.password);
    await shot(page, 'jump-edit');
    await page.click('button[form=edit-host-form]');
  }, '246801');
  assert.ok(tl.includes('已更新并验证通过'), tl);

  say('the jobs the page remembers for the tab keep no jump host password');
  const remembered = await page.evaluate(() => sessionStorage.getItem('od_jobs') || '');
  assert.ok(remembered.includes('"jump"'), remembered);
  for (const secret of [jump.accounts.root.password, target.accounts.root.password, ...codes])
    assert.ok(!remembered.includes(secret), 'secret in sessionStorage: ' + remembered);

  say('no password and no code in the clear on disk');
  for (const f of fs.readdirSync(conf, { recursive: true })) {
    const p = path.join(conf, f);
    if (!fs.statSync(p).isFile()) continue;
    const text = fs.readFileSync(p, 'latin1');
    for (const secret of [jump.accounts.root.password, target.accounts.root.password, ...codes])
      assert.ok(!text.includes(secret), `secret in ${f}`);
  }

  say('删除');
  await page.click('#job-close');
  await page.click('#btn-delete');
  await page.locator('.overlay').getByRole('button', { name: '删除', exact: true }).click();
  await page.locator('.host-item[data-name="堡垒机后面"]').waitFor({ state: 'detached' });
});

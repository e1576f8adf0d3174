// The server views in a real browser against a real sshd host of the bench:
// a failing add keeps the form, add a server by password, test it, change its password, query its status,
// add a second one by a key file picked in the page's file browser, delete
// the first. Everything goes through the page's own controls.
//
// Usage: node hosts_test.mjs <shot-dir> <host.json> <server command...>
// Exits 77 (skipped) when the program does not know the host jobs yet.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { cleanup, freePort, makeHome, openPage, pageTestKit, recordJobStarts, runJobFrom, shooter, startServer, stepDots, testArgs, runPageTest } from './lib.mjs';

const { shotDir, named: [hostJson], serverCmd } = testArgs('hosts_test.mjs', ['host.json']);
const bench = JSON.parse(fs.readFileSync(hostJson, 'utf8'));
const shot = shooter(shotDir);
const { home, conf } = makeHome();
// The key the file browser must find under the ".ssh" shortcut.
fs.mkdirSync(path.join(home, '.ssh'), { mode: 0o700 });
const keyPath = path.join(home, '.ssh', 'id_ed25519');
fs.copyFileSync(bench.keys.ed25519, keyPath);
fs.chmodSync(keyPath, 0o600);

const server = await startServer(serverCmd, { home, conf });
const probe = await server.api('POST', '/api/jobs', { kind: 'add_host', params: {} });
if (probe.status === 400 && probe.data.error === '未知任务：add_host') {
  console.log('skipped: this build has no add_host job yet');
  cleanup(server, home);
  process.exit(77);
}
// The probe was refused for its empty form ("请填写服务器地址"); let it end.
for (let i = 0; i < 50 && (await server.api('POST', '/api/heartbeat', {})).data.busy; i++) {
  await new Promise((r) => setTimeout(r, 100));
}

const { browser, steps, say, errors } = await pageTestKit();
let page = null;
const rootPw = bench.accounts.root.password;

// Runs one job from a page control and waits for its end; returns the
// outcome element's text and the timeline's text.
const runJob = (start) => runJobFrom(page, start);

await runPageTest('hosts', { steps, errors, shot, shotDir, server, home, browser, page: () => page }, async () => {
  page = await openPage(browser, errors);
  await page.goto(`${server.base}/?t=${server.token}`);

  say('an empty list invites to add the first server');
  await page.getByRole('heading', { name: '添加第一台服务器' }).waitFor();
  const jobStarts = recordJobStarts(page, (body) => body.kind);
  const form = page.locator('#add-host-form');
  const formValues = () => form.evaluate((f) => Object.fromEntries([...f.querySelectorAll('input')].map((i) => [i.name, i.value])));

  say('添加服务器 without an address: refused beside the form, no job started');
  await page.locator('.empty').getByRole('button', { name: '添加服务器' }).click();
  await page.fill('#add-host-form input[name=password]', rootPw);
  await page.click('button[form=add-host-form]');
  await page.locator('#add-host-error', { hasText: '请填写服务器地址' }).waitFor();
  assert.equal(await page.locator('#add-host-error').textContent(), '请填写服务器地址');
  assert.deepEqual(jobStarts, [], 'a job was started for an empty address');
  assert.equal(await page.evaluate(() => document.activeElement.name), 'host');
  await shot(page, 'hosts-add-no-address');

  say('添加服务器 on a wrong port: the job fails, the form comes back with every value and the error');
  // The bench host's address on a port where nothing listens.
  let wrongPort = await freePort();
  if (wrongPort === bench.port) wrongPort++;
  await page.fill('#add-host-form input[name=host]', bench.host);
  await page.fill('#add-host-form input[name=port]', String(wrongPort));
  await page.fill('#add-host-form input[name=user]', 'root');
  await page.fill('#add-host-form input[name=name]', '测试服务器');
  const typed = await formValues();
  await page.click('button[form=add-host-form]');
  await page.locator('#outcome .outcome.fail').waitFor({ timeout: 30000 });
  assert.deepEqual(jobStarts, ['add_host']);
  const failedId = await page.locator('#job').getAttribute('data-job');
  const failed = (await server.api('GET', `/api/jobs/${failedId}/events?since=0`)).data;
  assert.ok(failed.error.includes(`${bench.host}:${wrongPort}`), failed.error);
  await page.locator('#add-host-error', { hasText: failed.error }).waitFor();
  assert.equal(await page.locator('#add-host-error').textContent(), failed.error + (failed.hint || ''));
  assert.deepEqual(await formValues(), typed);
  assert.deepEqual((await stepDots(page)).map((d) => d.colour), ['fail'], 'the failed step still shows as running');
  await shot(page, 'hosts-add-failed');
  await page.setViewportSize({ width: 400, height: 760 });
  assert.ok(await form.evaluate((f) => f.closest('.dialog').getBoundingClientRect().right <= window.innerWidth));
  await shot(page, 'hosts-add-failed-narrow');
  await page.setViewportSize({ width: 1360, height: 860 });

  say('添加服务器 by password, from the kept form with the port put right');
  let r = await runJob(async () => {
    await page.fill('#add-host-form input[name=port]', String(bench.port));
    await page.click('button[form=add-host-form]');
  });
  assert.ok(r.timeline.includes('已保存为「测试服务器」'), r.timeline);
  assert.ok(r.timeline.includes(bench.host_key_fp), 'first connection shows no fingerprint: ' + r.timeline);
  assert.ok(r.text.includes('已添加服务器「测试服务器」'));
  await page.locator('.host-item.on[data-name="测试服务器"]').waitFor();
  await page.locator('.host-meta', { hasText: `root@${bench.host}:${bench.port}` }).waitFor();
  await shot(page, 'hosts-added');

  say('测试连接');
  r = await runJob(() => page.click('#btn-test'));
  assert.ok(r.timeline.includes('连接正常（root）'), r.timeline);

  if (process.env.ONDRIX_BENCH) {
    say('a changed host key asks to type 继续, shown as a dangerous step');
    const fresh = JSON.parse(execFileSync(process.env.ONDRIX_BENCH, ['host', 'fault', bench.name, 'rekey'], { encoding: 'utf8' }));
    assert.notEqual(fresh.host_key_fp, bench.host_key_fp);
    r = await runJob(async () => {
      await page.click('#btn-test');
      const q = page.locator('#question .q[data-kind="typed"]');
      await q.waitFor({ timeout: 20000 });
      assert.match(await q.getAttribute('class'), /danger/);
      assert.ok((await q.textContent()).includes('确认是服务器重装导致、继续连接'));
      const tl = await page.locator('#tl').textContent();
      assert.ok(tl.includes('的身份指纹和上次不一样！') && tl.includes('这次：' + fresh.host_key_fp), tl);
      await shot(page, 'hosts-host-key');
      await q.locator('input').fill('继续');
      await q.locator('button[type=submit]').click();
    });
    assert.ok(r.timeline.includes('连接正常（root）'), r.timeline);
  }

  say('修改密码');
  r = await runJob(async () => {
    await page.click('#btn-edit');
    await page.fill('#edit-host-form input[name=password]', rootPw);
    await page.click('button[form=edit-host-form]');
  });
  assert.ok(r.timeline.includes('已更新并验证通过'), r.timeline);

  say('刷新 fills one card per product');
  // Two running products placed by the bench (not by the assistant): a
  // report in a cluster, and a data integration waiting for its database,
  // so that every optional member of the status result comes along. The
  // wall product is absent.
  const placed = {};
  if (process.env.ONDRIX_BENCH) {
    const place = async (key, port, behaviour) => {
      const out = execFileSync(process.env.ONDRIX_BENCH,
        ['products', 'place', bench.name, key, `/opt/${key}`, '--mode', 'process', '--behaviour', behaviour], { encoding: 'utf8' });
      placed[key] = { version: out.match(/placed \S+ (\S+) in/)[1], port };
      for (let i = 0; i < 100; i++) {
        const up = await fetch(`http://${bench.addr}:${port}/api/health`).then((x) => x.ok, () => false);
        if (up) break;
        await new Promise((res) => setTimeout(res, 200));
      }
    };
    await place('ondrix-report', 9091, 'cluster_nodes=3');
    await place('ondrix-datalink', 18680, 'waiting=true');
  }
  const state = (await server.api('GET', '/api/state')).data;
  await runJob(() => page.click('#btn-refresh'));
  const cards = page.locator('.pcard');
  assert.deepEqual(await cards.evaluateAll((els) => els.map((el) => el.dataset.product)), Object.keys(state.products));
  await page.locator('.os-line', { hasText: 'Linux' }).waitFor();
  for (const [key, prod] of Object.entries(state.products)) {
    const card = page.locator(`.pcard[data-product="${key}"]`);
    assert.equal(await card.locator('h3').textContent(), prod.name);
    if (placed[key]) continue;
    await card.getByText('未安装').waitFor();
  }
  // Every member of an installed product's status item that holds a value
  // shows on its card: what it must show, per member. A member the table
  // does not know fails the test, so a new one cannot go unseen.
  const shows = {
    product: null, name: null, installed: null, service: (v) => (v === 'systemd' ? '系统服务' : '后台进程'), active: (v) => v,
    version: (v) => '版本 ' + v, dir: (v) => v, owner: (v) => v, port: (v) => '端口 ' + v, url: (v) => v,
    running: (v) => (v ? '运行中' : '未运行'), healthy: (v) => (v ? '健康' : null),
    bootstrapped: (v) => (v ? '初始化已完成' : '初始化尚未完成'),
    db_reachable: (v) => (v ? '数据库连接正常' : '数据库连接连不上'),
    reachable: (v) => (v ? '本机访问可以访问' : '本机访问本机连不上这个端口'),
    java: (v) => v, db: (v) => v, db_kind: (v) => ({ none: '未配置', h2: '内嵌 H2', external: '外部数据库' })[v],
    disk_free: () => '剩余空间', backups: (v) => (v ? v + ' 份' : '备份暂无'), last_backup: (v) => v,
    cluster_nodes: (v) => '集群节点' + v, mode: (v) => '运行模式' + ({ setup: '待初始化', waiting: '等待元数据库', normal: '正常' })[v],
    admin_initialized: (v) => (v ? '管理员已初始化' : '管理员尚未初始化'), setup_url: (v) => v,
  };
  const jobId = await page.locator('#job').getAttribute('data-job');
  const result = (await server.api('GET', `/api/jobs/${jobId}/events?since=0`)).data.result;
  for (const item of result.products.filter((x) => x.installed)) {
    const text = await page.locator(`.pcard[data-product="${item.product}"]`).textContent();
    for (const [member, value] of Object.entries(item)) {
      assert.ok(member in shows, `status member ${member} has no place on the card`);
      if (!shows[member] || value === null || value === '') continue;
      const want = shows[member](value);
      if (want) assert.ok(text.includes(want), `${item.product} card lacks ${member} (${want}): ${text}`);
    }
  }
  if (process.env.ONDRIX_BENCH) {
    const report = result.products.find((x) => x.product === 'ondrix-report');
    const datalink = result.products.find((x) => x.product === 'ondrix-datalink');
    assert.equal(report.cluster_nodes, 3);
    assert.equal(datalink.mode, 'waiting');
    assert.equal(datalink.db_reachable, false);
    assert.ok(datalink.setup_url);
    const card = page.locator('.pcard[data-product="ondrix-report"]');
    const text = await card.textContent();
    for (const want of ['版本 ' + placed['ondrix-report'].version, '/opt/ondrix-report', `http://${bench.host}:9091/`]) {
      assert.ok(text.includes(want), `report card lacks ${want}: ${text}`);
    }
    // What the status job recorded comes back with the state.
    const rec = (await server.api('GET', '/api/state')).data.hosts.find((x) => x.name === '测试服务器').products['ondrix-report'];
    assert.equal(rec.install_dir, '/opt/ondrix-report');
  }
  await shot(page, 'hosts-status');

  say('添加服务器 with a key file picked in the file browser');
  r = await runJob(async () => {
    await page.click('#btn-add-host');
    await page.fill('#add-host-form input[name=host]', bench.host);
    await page.fill('#add-host-form input[name=user]', 'nopass');
    await page.getByRole('button', { name: '密钥文件' }).click();
    await page.locator('#add-host-form').getByRole('button', { name: '浏览…' }).click();
    const fsDialog = page.locator('.fs-dialog');
    await fsDialog.locator('.fs-short button', { hasText: '.ssh' }).click();
    await fsDialog.locator('.fs-entry', { hasText: 'id_ed25519' }).click();
    await shot(page, 'hosts-key-browser');
    await fsDialog.getByRole('button', { name: '选择', exact: true }).click();
    assert.equal(await page.inputValue('#add-host-form input[name=key_file]'), keyPath);
    await page.click('button[form=add-host-form]');
  });
  const keyName = `nopass@${bench.host}`;
  await page.locator(`.host-item.on[data-name="${keyName}"]`).waitFor();
  r = await runJob(() => page.click('#btn-test'));
  assert.ok(r.timeline.includes('连接正常（sudo 账号）'), r.timeline);
  // Both were used within the same minute, so either order is "most recent first".
  assert.deepEqual((await page.locator('.host-item .n').allTextContents()).sort(), [keyName, '测试服务器'].sort());

  say('删除');
  await page.click('#job-close');
  await page.click('.host-item[data-name="测试服务器"]');
  await page.click('#btn-delete');
  await page.locator('.overlay').getByRole('button', { name: '删除', exact: true }).click();
  await page.locator('.host-item[data-name="测试服务器"]').waitFor({ state: 'detached' });
  assert.deepEqual((await server.api('GET', '/api/state')).data.hosts.map((x) => x.name), [keyName]);

  say('no password in the clear on disk');
  for (const f of fs.readdirSync(conf, { recursive: true })) {
    const p = path.join(conf, f);
    if (fs.statSync(p).isFile()) assert.ok(!fs.readFileSync(p, 'latin1').includes(rootPw), 'password in ' + f);
  }
});

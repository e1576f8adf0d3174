// A first installation through the page alone, as an operator does it, on a
// real bench host with systemd: add the server, 刷新, 安装 on the card, drop
// the package on the chooser, answer the job's form and plan, and read the
// address and the setup token at the end. The token is the one the product
// printed, it is copied whole, and the session log holds only its mask.
// Then 回滚: the backup list (empty; then a backup made on the server), a
// full rollback whose task lines reach the timeline as the server writes
// them, the snapshot it leaves; 升级 with a newer package. Last, with the
// package chosen first, a second server without gzip: its checklist's
// blocking line in red, the job's refusal, nothing installed.
//
// Usage: node install_test.mjs <shot-dir> <host.json> <host-without-gzip.json> <server command...>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { addBenchHost, benchTestArgs, recordJobStarts, makeHome, openPage, pageTestKit, runJobFrom, shooter, startServer, runPageTest } from './lib.mjs';

const args = benchTestArgs('install_test.mjs', ['host.json', 'host-without-gzip.json']);
const { shotDir, serverCmd, hosts: [bench, bench2], bench: benchCmd } = args;
const onHost = (script) => args.onHost(bench, script);
const shot = shooter(shotDir);
const { home, conf } = makeHome();

// The package: the bench's Ondrix DodaDivu with a file large enough for the
// upload to the server to report its progress.
const pkgDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ondrix-pkgs-'));
benchCmd('products', 'build', pkgDir, '--version', 'ondrix-datalink=1.3.0', '--version', 'ondrix-datalink=1.3.1');
const zipName = 'ondrix-datalink-1.3.0.zip';
execFileSync('python3', ['-c', `
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'a') as z:
    z.writestr('ondrix-datalink-1.3.0/lib/payload.bin', os.urandom(3 * 1024 * 1024))
`, path.join(pkgDir, zipName)]);
const zipBytes = fs.readFileSync(path.join(pkgDir, zipName));

const server = await startServer(serverCmd, { home, conf });
const { browser, steps, say, errors } = await pageTestKit();
let page = null;

await runPageTest('install', { steps, errors, shot, shotDir, server, home, browser, page: () => page }, async () => {
  page = await openPage(browser, errors, { width: 1440, height: 900, timeout: 15000, clipboard: server.base });
  const jobStarts = recordJobStarts(page);
  await page.goto(`${server.base}/?t=${server.token}`);

  say('添加服务器 through the form');
  await runJobFrom(page, async () => {
    await page.locator('.empty').getByRole('button', { name: '添加服务器' }).click();
    await page.fill('#add-host-form input[name=host]', bench.host);
    await page.fill('#add-host-form input[name=port]', String(bench.port));
    await page.fill('#add-host-form input[name=user]', 'root');
    await page.fill('#add-host-form input[name=password]', bench.accounts.root.password);
    await page.fill('#add-host-form input[name=name]', '新服务器');
    await page.click('button[form=add-host-form]');
  });

  say('刷新: nothing installed; the card offers 安装');
  await runJobFrom(page, () => page.click('#btn-refresh'));
  const card = page.locator('.pcard[data-product="ondrix-datalink"]');
  await card.getByText('未安装').waitFor();

  say('安装: the wizard takes the server, and the package dropped on the chooser');
  await card.locator('[data-act="安装"]').click();
  const wizard = page.locator('.wizard-dialog');
  assert.equal(await wizard.locator('h2').textContent(), '安装 Ondrix DodaDivu');
  assert.deepEqual(await wizard.locator('.host-checks input:checked').evaluateAll((els) => els.map((e) => e.value)), ['新服务器']);
  assert.ok(await wizard.locator('#wiz-start').isDisabled());
  await wizard.getByRole('button', { name: '选择安装包…' }).click();
  await page.locator('.pkg-dialog #pkg-drop').waitFor();
  await page.evaluate(({ name, b64 }) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], name, { type: 'application/zip' }));
    const zone = document.querySelector('.pkg-dialog #pkg-drop');
    for (const type of ['dragenter', 'dragover', 'drop']) zone.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
  }, { name: zipName, b64: zipBytes.toString('base64') });
  await page.locator('.pkg-dialog').waitFor({ state: 'detached' });
  const uploaded = path.join(fs.realpathSync(path.join(conf, 'uploads')), zipName);
  await wizard.locator('#wiz-package', { hasText: 'Ondrix DodaDivu 1.3.0' }).waitFor();
  assert.ok((await wizard.locator('#wiz-package').textContent()).includes(uploaded));
  await shot(page, 'install-wizard');

  say('开始: the job asks for the location and port, then for the plan');
  await wizard.locator('#wiz-start').click();
  assert.deepEqual(jobStarts.at(-1), { kind: 'deploy', params: { hosts: ['新服务器'], package: uploaded, product: 'ondrix-datalink' } });
  const stages = () => page.locator('#stages .stage').evaluateAll((els) => els.map((e) => e.textContent + ':' + (e.className.replace('stage', '').trim() || 'todo')));
  const form = page.locator('#question .q[data-kind="form"]');
  await form.waitFor({ timeout: 30000 });
  assert.deepEqual(await form.locator('input').evaluateAll((els) => els.map((e) => [e.name, e.value])),
    [['dir', '/opt/ondrix-datalink'], ['port', '18680'], ['xmx', '']]);
  assert.deepEqual(await stages(), ['连接服务器:done', '安装位置:on', '环境检查:todo', '确认计划:todo', '上传:todo', '安装:todo', '启动:todo', '完成:todo']);
  await shot(page, 'install-form');
  await form.locator('button[type=submit]').click();

  const plan = page.locator('#question .q[data-kind="confirm"]', { hasText: '开始安装？' });
  await plan.waitFor({ timeout: 30000 });
  assert.deepEqual((await stages()).slice(0, 4), ['连接服务器:done', '安装位置:done', '环境检查:done', '确认计划:on']);
  // The checklist: each line with its state.
  const checklist = Object.fromEntries(await page.locator('#tl .tl-line:has(.ck)').evaluateAll((els) => els.map((e) =>
    [e.querySelector('.ck-k').textContent, [e.className.split(' ')[1], e.querySelector('.ck-k + span').textContent]])));
  assert.deepEqual(Object.keys(checklist), ['系统', 'systemd', 'Java', '内存', '磁盘', '端口']);
  assert.deepEqual(checklist.systemd, ['ok', '可用（将注册为开机自启服务）']);
  assert.match(checklist.Java.join(' '), /^ok 21\./);
  assert.deepEqual(checklist['端口'], ['ok', '18680 空闲']);
  await page.locator('#tl .kv', { hasText: '安装计划' }).waitFor();
  await shot(page, 'install-plan');

  say('a reload while the job asks: the wizard comes back as it was');
  const before = await stages();
  const jobId = await page.locator('#job').getAttribute('data-job');
  await page.reload();
  await page.locator(`#job[data-job="${jobId}"]:not(.closed)`).waitFor();
  assert.equal(await page.locator('#job-title').textContent(), '安装 / 升级');
  await plan.waitFor();
  assert.deepEqual(await stages(), before);
  assert.ok(!(await page.evaluate(() => sessionStorage.getItem('od_jobs'))).includes(bench.accounts.root.password),
    'a password among the jobs the page remembers');
  await plan.getByRole('button', { name: '是' }).click();

  say('the upload, the installation, the start: the address and the setup token at the end');
  const outcome = page.locator('#outcome .outcome');
  await outcome.waitFor({ timeout: 120000 });
  const timeline = await page.locator('#tl').textContent();
  assert.match(await outcome.getAttribute('class'), /\bok\b/, (await outcome.textContent()) + '\n' + timeline);
  assert.ok(await page.locator('#question .q').count() === 0);
  const bar = page.locator('#tl .prog', { hasText: 'payload.bin' });
  assert.match(await bar.locator('.prog-sub').textContent(), /3\.0 MB \/ 3\.0 MB · 完成/);
  assert.deepEqual(await stages(), ['连接服务器', '安装位置', '环境检查', '确认计划', '上传', '安装', '启动', '完成'].map((s) => s + ':done'));
  const result = outcome.locator('.result[data-host="新服务器"]');
  const link = result.locator('a.addr');
  assert.equal(await link.getAttribute('href'), `http://${bench.host}:18680/`);
  assert.equal(await link.textContent(), `http://${bench.host}:18680/`);
  const info = await fetch(`http://${bench.addr}:18680/api/fake/info`).then((x) => x.json());
  assert.match(info.setupToken, /^[A-Za-z0-9]{24}$/);
  const tokenRow = result.locator('.kv tr', { hasText: '初始化令牌' });
  assert.equal(await tokenRow.locator('td.v').textContent(), info.setupToken);
  await tokenRow.locator('button.copy').click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), info.setupToken);
  assert.equal(await result.locator('.badge').textContent(), '完成');
  await shot(page, 'install-done');
  assert.equal(await fetch(await link.getAttribute('href')).then((x) => x.status), 200);

  say('the token reached the page and nowhere else');
  const logs = fs.readdirSync(path.join(conf, 'logs')).map((f) => fs.readFileSync(path.join(conf, 'logs', f), 'utf8')).join('');
  assert.ok(logs.includes('  [初始化令牌] ***（已显示在界面上，日志里不记录）'), 'no masked token line in the session log');
  assert.ok(!logs.includes(info.setupToken), 'the setup token is in the session log');
  for (const f of fs.readdirSync(conf, { recursive: true })) {
    const p = path.join(conf, f);
    if (fs.statSync(p).isFile()) assert.ok(!fs.readFileSync(p, 'latin1').includes(info.setupToken), 'setup token in ' + f);
  }

  say('the card shows what was done; 刷新 finds the installation');
  await page.click('#job-close');
  await card.locator('.pcard-note.fresh', { hasText: '安装完成' }).waitFor();
  await runJobFrom(page, () => page.click('#btn-refresh'));
  await card.getByText('/opt/ondrix-datalink').waitFor();
  await card.locator('.badge', { hasText: '运行中' }).waitFor();
  assert.deepEqual(jobStarts.map((j) => j.kind), ['add_host', 'status', 'deploy', 'status']);

  say('回滚 before any backup: the list is empty and names the backup folder');
  await runJobFrom(page, () => card.locator('[data-act="回滚"]').click());
  const rb = page.locator('.rollback-dialog');
  await rb.getByText('还没有备份').waitFor();
  const bdir = (await rb.locator('.help.mono').textContent()).replace(/^备份目录 /, '');
  assert.match(bdir, /^\/\S+$/);
  assert.ok(await rb.locator('#rollback-go').isDisabled());
  await rb.getByRole('button', { name: '取消' }).click();

  say('a backup made on the server (with its metadata), then data/ changed');
  const D = '/opt/ondrix-datalink';
  const bfile = `${bdir}/ondrix-datalink-1.3.0-20260101-120000.tar.gz`;
  // Enough data that the snapshot takes a moment between its task lines.
  onHost(`set -e; echo before > ${D}/data/notes.txt; head -c 64M /dev/urandom > ${D}/data/bulk.bin
    mkdir -p ${bdir}; tar czf ${bfile} -C ${D} --exclude=./logs .
    echo '{"product":"ondrix-datalink","version":"1.3.0","schema_version":"1"}' > ${bfile}.json
    echo after > ${D}/data/notes.txt`);

  say('回滚: the backup with version, time, size and schema version; 程序 + 数据');
  await runJobFrom(page, () => card.locator('[data-act="回滚"]').click());
  assert.ok((await rb.locator('.dialog-head p').textContent()).includes('当前版本 1.3.0 · 数据库结构版本 1'));
  const item = rb.locator('.bk-item');
  assert.equal(await item.count(), 1);
  assert.equal(await item.locator('.pn').textContent(), '版本 1.3.0');
  assert.equal(await item.locator('.pv').textContent(), '2026-01-01 12:00');
  assert.match(await item.locator('.pf').textContent(), new RegExp(`^6\\d\\.\\d MB · 数据库结构版本 1 · ${bfile}$`));
  await item.click();
  assert.equal(await rb.locator('#rollback-go').textContent(), '回滚到 1.3.0（仅程序）');
  await rb.getByText('程序 + 数据', { exact: true }).click();
  assert.equal(await rb.locator('#rollback-go').textContent(), '回滚到 1.3.0（程序 + 数据）');
  await shot(page, 'install-rollback-choice');
  // When each timeline line first shows.
  await page.evaluate(() => {
    window.seen = [];
    new MutationObserver(() => {
      for (const el of document.querySelectorAll('#tl .tl-line')) {
        if (!window.seen.some((x) => x.el === el)) window.seen.push({ el, text: el.textContent, at: performance.now(), done: !!document.querySelector('#outcome .outcome') });
      }
    }).observe(document.querySelector('#job-body'), { childList: true, subtree: true });
  });
  let r = await runJobFrom(page, () => rb.locator('#rollback-go').click(), 120000);
  assert.deepEqual(jobStarts.at(-1), { kind: 'rollback', params: { host: '新服务器', product: 'ondrix-datalink', file: bfile, full: true } });
  assert.ok(r.timeline.includes('已回滚到 1.3.0') && r.timeline.includes('回滚前的状态已另存为'), r.timeline);
  const seen = await page.evaluate(() => window.seen.map(({ text, at, done }) => ({ text, at, done })));
  const at = (start) => { const x = seen.find((y) => y.text.startsWith('·' + start)); assert.ok(x, `no line ${start}: ${JSON.stringify(seen)}`); return x; };
  const saving = at('先把当前状态另存一份：');
  const restoring = at('从备份恢复 …');
  assert.ok(!saving.done && !restoring.done, 'task lines came only with the end of the job');
  assert.ok(restoring.at - saving.at > 300, `the snapshot's lines came together (${restoring.at - saving.at} ms apart)`);
  assert.equal(onHost(`cat ${D}/data/notes.txt`).trim(), 'before');
  await card.locator('.pcard-note.fresh', { hasText: '已回滚（程序 + 数据）' }).waitFor();
  await shot(page, 'install-rolled-back');

  say('the snapshot of the full rollback is listed first, without schema version');
  await runJobFrom(page, () => card.locator('[data-act="回滚"]').click());
  assert.equal(await item.count(), 2);
  assert.match(await item.first().locator('.pf').textContent(), /数据库结构版本 未记录/);
  assert.equal(await item.nth(1).getAttribute('data-file'), bfile);
  await rb.getByRole('button', { name: '取消' }).click();

  say('升级 with a newer package');
  await card.locator('[data-act="升级"]').click();
  assert.equal(await wizard.locator('h2').textContent(), '升级 Ondrix DodaDivu');
  await wizard.getByRole('button', { name: '选择安装包…' }).click();
  await page.locator('.pkg-dialog .pkg-item').first().waitFor();
  await page.locator('.pkg-dialog').getByRole('button', { name: '浏览其他文件夹…' }).click();
  const fsDialog = page.locator('.fs-dialog');
  await fsDialog.locator('.fs-bar input').fill(pkgDir);
  await fsDialog.locator('.fs-bar').getByRole('button', { name: '前往' }).click();
  await fsDialog.locator('.fs-entry', { hasText: 'ondrix-datalink-1.3.1.zip' }).dblclick();
  await wizard.locator('#wiz-package', { hasText: 'Ondrix DodaDivu 1.3.1' }).waitFor();
  // The panel still shows the backup list's outcome until the new job is in it.
  const panelJob = await page.locator('#job').getAttribute('data-job');
  await wizard.locator('#wiz-start').click();
  await page.waitForFunction((b) => document.querySelector('#job').dataset.job !== b, panelJob);
  const answered = [];
  const upgraded = page.locator('#outcome .outcome');
  for (let i = 0; i < 20; i++) {
    const q = page.locator('#question .q');
    await Promise.race([q.waitFor({ timeout: 120000 }), upgraded.waitFor({ timeout: 120000 })]);
    if (await upgraded.count()) break;
    const kind = await q.getAttribute('data-kind');
    answered.push(kind + ' ' + (await q.locator('h3').textContent()));
    if (kind === 'confirm') await q.locator('button[data-focus]').click();
    else if (kind === 'form') await q.locator('button[type=submit]').click();
    else assert.fail('an upgrade question the test does not answer: ' + answered.at(-1));
    await q.waitFor({ state: 'detached' });
  }
  const upText = await upgraded.textContent();
  assert.match(await upgraded.getAttribute('class'), /\bok\b/, upText + '\n' + (await page.locator('#tl').textContent()));
  assert.ok(answered.includes('confirm 开始升级？'), JSON.stringify(answered));
  assert.deepEqual(await stages(), ['连接服务器', '升级检查', '确认计划', '上传', '升级', '启动', '完成'].map((x) => x + ':done'));
  await page.locator('#tl .kv', { hasText: '升级计划' }).waitFor();
  await shot(page, 'install-upgraded');
  await runJobFrom(page, () => page.click('#btn-refresh'));
  await card.getByText('版本 1.3.1').waitFor();

  say('安装 / 升级… with the package chosen first, on a server without gzip: blocked, in red');
  await addBenchHost(server, bench2, '缺 gzip 的服务器');
  await page.reload();
  await page.click('.host-item[data-name="缺 gzip 的服务器"]');
  await page.click('#btn-deploy');
  assert.equal(await wizard.locator('h2').textContent(), '安装 / 升级');
  await wizard.getByRole('button', { name: '选择安装包…' }).click();
  // The package uploaded before is listed first now.
  const row = page.locator('.pkg-dialog .pkg-item').first();
  assert.equal(await row.getAttribute('data-path'), uploaded);
  await row.dblclick();
  await wizard.locator('#wiz-start').click();
  assert.deepEqual(jobStarts.at(-1), { kind: 'deploy', params: { hosts: ['缺 gzip 的服务器'], package: uploaded } });
  await page.locator('#question .q[data-kind="form"]').waitFor({ timeout: 30000 });
  await page.locator('#question .q[data-kind="form"] button[type=submit]').click();
  const failed = page.locator('#outcome .outcome.fail');
  await failed.waitFor({ timeout: 30000 });
  assert.equal(await failed.locator('.err').textContent(), '环境不满足：缺少 gzip');
  const blocking = page.locator('#tl .tl-line.fail', { hasText: '缺少命令 gzip' });
  const red = await page.evaluate(() => { const i = document.createElement('i'); i.style.color = 'var(--fail)'; document.body.append(i); const c = getComputedStyle(i).color; i.remove(); return c; });
  assert.equal(await blocking.evaluate((e) => getComputedStyle(e).color), red);
  assert.deepEqual((await stages()).slice(0, 3), ['连接服务器:done', '安装位置:done', '环境检查:failed']);
  await shot(page, 'install-blocked');
  assert.equal(await fetch(`http://${bench2.addr}:18680/api/health`).then(() => 'answers', () => 'nothing'), 'nothing');
});
fs.rmSync(pkgDir, { recursive: true, force: true });

// The install / upgrade wizard over two real bench hosts, through the page
// alone: one deploy job for both servers (the cluster confirmation first,
// each server's questions under its own stage strip), and at the end each
// server's address with either its setup token (copyable, from the job's
// own table) or the warning why there is none. Then 升级 of both in one job,
// where the first server's new version reports another version: the
// rollback offer (default yes) puts the old one back, the operator goes on
// with the second, which upgrades; the summary and each card say which is
// which. Last, a package older than the installed one: typed 降级 first,
// and a declined plan leaves the server as it was.
//
// Usage: node deploy_test.mjs <shot-dir> <host-a.json> <host-b.json> <server command...>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { addBenchHost, benchTestArgs, recordJobStarts, makeHome, openPage, pageTestKit, shooter, startServer, runPageTest } from './lib.mjs';

const { shotDir, serverCmd, hosts: [benchA, benchB], bench: benchCmd, onHost } =
  benchTestArgs('deploy_test.mjs', ['host-a.json', 'host-b.json']);
const shot = shooter(shotDir);
const { home, conf } = makeHome();
const A = '服务器甲';
const B = '服务器乙';
const D = '/opt/ondrix-datalink';

// The packages where the chooser finds them by itself: the uploads folder.
const uploads = path.join(conf, 'uploads');
fs.mkdirSync(uploads, { recursive: true });
benchCmd('products', 'build', uploads, '--version', 'ondrix-datalink=1.3.0', '--version', 'ondrix-datalink=1.3.1');
const pkg130 = path.join(fs.realpathSync(uploads), 'ondrix-datalink-1.3.0.zip');
const pkg131 = path.join(fs.realpathSync(uploads), 'ondrix-datalink-1.3.1.zip');
const fakeInfo = (b) => fetch(`http://${b.addr}:18680/api/fake/info`).then((x) => x.json());

// Server 乙's product prints a value too short to be a token where the token
// goes (data/ is kept by the installation, so its behaviour file counts).
onHost(benchB, `mkdir -p ${D}/data && echo setup_token=abc123 > ${D}/data/fake-behaviour.properties`);

const server = await startServer(serverCmd, { home, conf });
const { browser, steps, say, errors } = await pageTestKit();
let page = null;

await runPageTest('deploy', { steps, errors, shot, shotDir, server, home, browser, page: () => page }, async () => {
  await addBenchHost(server, benchA, A);
  await addBenchHost(server, benchB, B);
  page = await openPage(browser, errors, { width: 1440, height: 900, timeout: 15000, clipboard: server.base });
  const jobStarts = recordJobStarts(page);
  await page.goto(`${server.base}/?t=${server.token}`);

  const stages = () => page.locator('#stages .stage').evaluateAll((els) => els.map((e) => e.textContent + ':' + (e.className.replace('stage', '').trim() || 'todo')));
  const stageHost = () => page.locator('#stages .stage-host').textContent();
  const outcome = page.locator('#outcome .outcome');
  // The job's next question, which must have this kind and title; a job that
  // ends instead fails the test with its outcome and timeline.
  const nextQuestion = async (kind, title, timeout = 60000) => {
    const q = page.locator('#question .q');
    await Promise.race([q.waitFor({ timeout }), outcome.waitFor({ timeout })]);
    if (await outcome.count()) assert.fail(`the job ended before "${title}": ${await outcome.textContent()}\n${await page.locator('#tl').textContent()}`);
    // This question's own card: the next one takes its place once answered.
    const card = page.locator(`#question .q[data-qid="${await q.getAttribute('data-qid')}"]`);
    assert.equal(await card.getAttribute('data-kind'), kind);
    assert.equal(await card.locator('h3').textContent(), title);
    return card;
  };
  const answered = (card) => card.waitFor({ state: 'detached' });
  // Starts the wizard's job and waits until the panel follows it, not the
  // job before it.
  const startWizard = async (wizard) => {
    const before = await page.locator('#job').getAttribute('data-job');
    await wizard.locator('#wiz-start').click();
    await page.waitForFunction((b) => document.querySelector('#job').dataset.job !== b, before);
  };
  const wizard = page.locator('.wizard-dialog');

  say('安装 / 升级…: both servers, the package from the chooser');
  await page.click('#btn-deploy');
  assert.deepEqual(await wizard.locator('.host-checks input:checked').evaluateAll((els) => els.map((e) => e.value)), [A]);
  await wizard.locator(`.host-checks input[value="${B}"]`).check();
  await wizard.getByRole('button', { name: '选择安装包…' }).click();
  await page.locator(`.pkg-dialog .pkg-item[data-path="${pkg130}"]`).dblclick();
  await wizard.locator('#wiz-package', { hasText: 'Ondrix DodaDivu 1.3.0' }).waitFor();
  await startWizard(wizard);
  assert.deepEqual(jobStarts.at(-1), { kind: 'deploy', params: { hosts: [A, B], package: pkg130 } });

  say('the cluster confirmation comes first, dangerous, its default no');
  let q = await nextQuestion('confirm', '已按集群升级的顺序准备好，继续依次处理 2 台？');
  assert.match(await q.getAttribute('class'), /\bdanger\b/);
  assert.equal(await q.locator('.q-kind').textContent(), '危险操作 · 请确认');
  assert.ok((await q.locator('.q-detail').textContent()).includes('1. 先把所有服务器上的 Ondrix DodaDivu 全部停止；'));
  assert.equal(await q.locator('button[data-focus]').textContent(), '否');
  await page.locator('#tl .tl-line.warn', { hasText: '不能边运行边逐台升级' }).waitFor();
  await shot(page, 'deploy-cluster-confirm');
  await q.getByRole('button', { name: '是' }).click();
  await answered(q);

  // Each server: its stage strip from the start, the form, the plan.
  for (const [i, name] of [A, B].entries()) {
    say(`第 ${i + 1}/2 台: the form and the plan under the server's own stages`);
    const b = i ? benchB : benchA;
    q = await nextQuestion('form', `安装 Ondrix DodaDivu 1.3.0 到 ${name}（root@${b.host}）`);
    assert.equal(await stageHost(), `第 ${i + 1}/2 台：${name}`);
    assert.deepEqual((await stages()).slice(0, 3), ['连接服务器:done', '安装位置:on', '环境检查:todo']);
    if (i === 1) await shot(page, 'deploy-second-server');
    await q.locator('button[type=submit]').click();
    await answered(q);
    q = await nextQuestion('confirm', '开始安装？');
    assert.deepEqual((await stages()).slice(0, 4), ['连接服务器:done', '安装位置:done', '环境检查:done', '确认计划:on']);
    await q.getByRole('button', { name: '是' }).click();
    await answered(q);
  }

  say('the end: each server with its address, 甲 with its token, 乙 with the warning why there is none');
  await outcome.waitFor({ timeout: 120000 });
  const timeline = await page.locator('#tl').textContent();
  assert.match(await outcome.getAttribute('class'), /\bok\b/, (await outcome.textContent()) + '\n' + timeline);
  assert.deepEqual(await stages(), ['连接服务器', '安装位置', '环境检查', '确认计划', '上传', '安装', '启动', '完成'].map((s) => s + ':done'));
  assert.equal(await stageHost(), `第 2/2 台：${B}`);
  // The summary: one line per server.
  assert.deepEqual(await page.locator('#tl .tl-line.ok .ck').evaluateAll((els) => els.map((e) => e.textContent)).then((l) => l.filter((t) => /完成$/.test(t))),
    [`${A}完成`, `${B}完成`]);
  const resA = outcome.locator(`.result[data-host="${A}"]`);
  const resB = outcome.locator(`.result[data-host="${B}"]`);
  for (const [res, b] of [[resA, benchA], [resB, benchB]]) {
    assert.equal(await res.locator('.badge').textContent(), '完成');
    const url = await res.locator('a.addr').getAttribute('href');
    assert.match(url, new RegExp(`^http://${b.host.replace(/\./g, '\\.')}:18680/`));
  }
  const infoA = await fetch(`http://${benchA.addr}:18680/api/fake/info`).then((x) => x.json());
  assert.match(infoA.setupToken, /^[A-Za-z0-9]{24}$/);
  const tokenRow = resA.locator('.kv tr', { hasText: '初始化令牌' });
  assert.equal(await tokenRow.locator('td.v').textContent(), infoA.setupToken);
  await tokenRow.locator('button.copy').click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), infoA.setupToken);
  assert.equal(await resA.locator('.tok-hint').count(), 0);
  // 乙's token line held no token: no table, and the warning says what it held.
  assert.equal(await resB.locator('.kv').count(), 0);
  assert.equal(await resB.locator('.tok-hint.warn').textContent(), '初始化令牌没有打印在日志里：abc123');
  assert.ok(timeline.includes('初始化令牌没有打印在日志里：abc123'), timeline);
  await shot(page, 'deploy-done');

  say('the token reached the page and nowhere else');
  const logs = fs.readdirSync(path.join(conf, 'logs')).map((f) => fs.readFileSync(path.join(conf, 'logs', f), 'utf8')).join('');
  assert.ok(!logs.includes(infoA.setupToken), 'the setup token is in the session log');
  assert.ok(!(await page.evaluate(() => JSON.stringify(sessionStorage))).includes(infoA.setupToken), 'the setup token in the tab\'s storage');

  say('both cards say what was done');
  await page.click('#job-close');
  const card = page.locator('.pcard[data-product="ondrix-datalink"]');
  const cardNote = async (name, text) => {
    await page.click(`.host-item[data-name="${name}"]`);
    await card.locator('.pcard-note.fresh', { hasText: text }).waitFor();
  };
  for (const name of [A, B]) await cardNote(name, '安装完成');
  assert.deepEqual(jobStarts.map((j) => j.kind), ['deploy']);

  say('升级 from 甲\'s card, both servers; 甲\'s new version will report another version');
  onHost(benchA, `echo version@1.3.1=1.3.9 >> ${D}/data/fake-behaviour.properties`);
  await page.click(`.host-item[data-name="${A}"]`);
  await card.locator('[data-act="升级"]').click();
  assert.equal(await wizard.locator('h2').textContent(), '升级 Ondrix DodaDivu');
  await wizard.locator(`.host-checks input[value="${B}"]`).check();
  await wizard.getByRole('button', { name: '选择安装包…' }).click();
  await page.locator(`.pkg-dialog .pkg-item[data-path="${pkg131}"]`).dblclick();
  await wizard.locator('#wiz-package', { hasText: 'Ondrix DodaDivu 1.3.1' }).waitFor();
  await startWizard(wizard);
  assert.deepEqual(jobStarts.at(-1), { kind: 'deploy', params: { hosts: [A, B], package: pkg131, product: 'ondrix-datalink' } });
  q = await nextQuestion('confirm', '已按集群升级的顺序准备好，继续依次处理 2 台？');
  await q.getByRole('button', { name: '是' }).click();
  await answered(q);

  say('第 1/2 台: the plan, then the rollback offer, its default yes');
  q = await nextQuestion('confirm', '开始升级？');
  assert.equal(await stageHost(), `第 1/2 台：${A}`);
  assert.deepEqual((await stages()).slice(0, 3), ['连接服务器:done', '升级检查:done', '确认计划:on']);
  await page.locator('#tl .kv', { hasText: '升级计划' }).waitFor();
  await q.getByRole('button', { name: '是' }).click();
  await answered(q);
  q = await nextQuestion('confirm', '新版本没有正常运行，回滚到升级前？', 120000);
  await page.locator('#tl .tl-line.warn', { hasText: '服务报告的版本是 1.3.9，预期 1.3.1' }).waitFor();
  assert.equal(await q.locator('button[data-focus]').textContent(), '是');
  assert.doesNotMatch(await q.getAttribute('class'), /\bdanger\b/);
  const offer = await q.locator('.q-detail').textContent();
  assert.ok(offer.includes('将用升级前的备份恢复程序和数据（data/），服务恢复到 1.3.0。') && offer.includes('备份文件：/'), offer);
  assert.deepEqual(await stages(), ['连接服务器', '升级检查', '确认计划', '上传', '升级'].map((x) => x + ':done').concat(['启动:on', '完成:todo']));
  await shot(page, 'deploy-rollback-offer');
  await q.getByRole('button', { name: '是' }).click();
  await answered(q);

  say('甲 rolled back; going on with 乙 is the operator\'s choice, its default no');
  q = await nextQuestion('confirm', `${A} 没有成功，继续处理剩下的 1 台？`, 120000);
  await page.locator('#tl .tl-line.fail', { hasText: `${A}：升级失败，已回滚到 1.3.0` }).waitFor();
  assert.equal(await q.locator('button[data-focus]').textContent(), '否');
  assert.equal((await fakeInfo(benchA)).version, '1.3.0');
  await q.getByRole('button', { name: '是' }).click();
  await answered(q);

  say('第 2/2 台: its own stages from the start, the plan, the upgrade');
  q = await nextQuestion('confirm', '开始升级？');
  assert.equal(await stageHost(), `第 2/2 台：${B}`);
  assert.deepEqual((await stages()).slice(0, 4), ['连接服务器:done', '升级检查:done', '确认计划:on', '上传:todo']);
  await q.getByRole('button', { name: '是' }).click();
  await answered(q);
  await outcome.waitFor({ timeout: 120000 });
  assert.match(await outcome.getAttribute('class'), /\bfail\b/);
  assert.equal(await outcome.locator('.err').textContent(), '有 1 台没有完成');
  assert.equal(await outcome.locator('.hint').textContent(), '看上方时间线里对应服务器的说明');
  await page.locator('#tl .tl-line.fail', { hasText: `${A}失败` }).waitFor();
  await page.locator('#tl .tl-line.ok', { hasText: `${B}完成` }).waitFor();
  // The strip is 乙's, which finished, though the job failed for 甲.
  assert.deepEqual(await stages(), ['连接服务器', '升级检查', '确认计划', '上传', '升级', '启动', '完成'].map((x) => x + ':done'));
  assert.equal((await fakeInfo(benchB)).version, '1.3.1');
  assert.equal((await fakeInfo(benchA)).version, '1.3.0');
  await shot(page, 'deploy-upgrade-summary');
  await page.click('#job-close');
  await cardNote(A, '升级没有完成');
  await cardNote(B, '升级完成');

  say('降级: 乙 runs 1.3.1, the package is 1.3.0: typed 降级 before anything else');
  await card.locator('[data-act="升级"]').click();
  assert.deepEqual(await wizard.locator('.host-checks input:checked').evaluateAll((els) => els.map((e) => e.value)), [B]);
  await wizard.getByRole('button', { name: '选择安装包…' }).click();
  await page.locator(`.pkg-dialog .pkg-item[data-path="${pkg130}"]`).dblclick();
  await wizard.locator('#wiz-package', { hasText: 'Ondrix DodaDivu 1.3.0' }).waitFor();
  await startWizard(wizard);
  q = await nextQuestion('typed', '仍然要降级到 1.3.0？');
  await page.locator('#tl .tl-line.fail', { hasText: '你选的版本 1.3.0 比服务器上的 1.3.1 更旧（降级）' }).waitFor();
  assert.match(await q.getAttribute('class'), /\bdanger\b/);
  assert.equal(await q.locator('.word').textContent(), '降级');
  assert.ok((await q.locator('.q-detail').textContent()).includes('推荐的做法是用「回滚」恢复升级前的备份'));
  const typedOk = q.locator('button[type=submit]');
  assert.ok(await typedOk.isDisabled());
  await q.locator('input').fill('升级');
  assert.ok(await typedOk.isDisabled(), 'another word opens the downgrade');
  await q.locator('input').fill('降级');
  assert.ok(await typedOk.isEnabled());
  await shot(page, 'deploy-typed-downgrade');
  await typedOk.click();
  await answered(q);
  q = await nextQuestion('confirm', '开始升级？');
  await q.getByRole('button', { name: '否' }).click();
  await page.locator('#outcome .outcome.cancelled').waitFor({ timeout: 30000 });
  assert.equal((await fakeInfo(benchB)).version, '1.3.1');
  assert.deepEqual(jobStarts.map((j) => j.kind), ['deploy', 'deploy', 'deploy']);
});

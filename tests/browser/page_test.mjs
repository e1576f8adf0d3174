// Drives web/index.html in Debian's Chromium against the real test executable:
// the page attaches to a running job that emits every event kind and asks every
// question kind, answers everything through its own controls, and handles the
// refusals (403, 409, 400) with the program's texts.
//
// Usage: node page_test.mjs <shot-dir> <server command...>
// The server is started as `<command> --no-browser --port N` (N a free port;
// 0 would mean the default ports) with a fresh ONDRIX_DEPLOY_HOME and HOME;
// its console line gives the address and token.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { cleanup, makeHome, noteFailedRequests, pageTestKit, shooter, startServer, stepDots, testArgs, runPageTest } from './lib.mjs';

const { shotDir, serverCmd } = testArgs('page_test.mjs');
const shot = shooter(shotDir);

const QUIT_REFUSED = '有任务正在执行，请等它结束（或先在任务面板点「停止」）再退出';
const START_REFUSED = '有任务正在执行，请等它结束';
const DELETE_REFUSED = '有任务正在执行，请稍后再删';
const INVALID = '会话已失效，请重新打开 Ondrix 部署助手';

// A home of its own: the store with two servers (the second one used more
// recently, so it must be listed first) and a file for the file question.
const { home, conf } = makeHome();
fs.writeFileSync(path.join(conf, 'hosts.json'), JSON.stringify({
  version: 1,
  hosts: {
    alpha: { host: '127.0.0.1', port: 22, user: 'root', auth: 'password', last_used: '2026-12-01 10:00',
      products: { 'ondrix-report': { install_dir: '/srv/report-a', port: 9191, version: '2.3.0' } } },
    beta: { host: '127.0.0.2', port: 2222, user: 'deploy', auth: 'key', last_used: '2026-12-05 10:00' },
  },
}, null, 2));
const downloads = path.join(home, 'Downloads');
fs.mkdirSync(downloads);
const pickedFile = path.join(downloads, 'openjdk-21-test.tar.gz');
fs.writeFileSync(pickedFile, 'x');
// Not a JDK archive: a browser opened with the question's kind "jdk" hides it.
fs.writeFileSync(path.join(downloads, 'notes.txt'), 'x');

const server = await startServer(serverCmd, { home, conf });
const { base, token, api } = server;

const { browser, steps, say, errors } = await pageTestKit();
let page = null;

await runPageTest('page', { steps, errors, shot, shotDir, server, home, browser, page: () => page }, async () => {
  const context = await browser.newContext({ viewport: { width: 1360, height: 860 }, locale: 'zh-CN' });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  // Timers run as usual; the heartbeat step jumps the page's clock ahead.
  await context.clock.install();
  page = await context.newPage();
  page.on('pageerror', (e) => errors.push(e.message));
  noteFailedRequests(page);
  page.setDefaultTimeout(15000);
  const untokened = [];
  let apiCalls = 0;
  page.on('request', (rq) => {
    if (!new URL(rq.url()).pathname.startsWith('/api/')) return;
    apiCalls++;
    if (rq.headers()['x-token'] !== token) untokened.push(rq.method() + ' ' + rq.url());
  });

  say('the state loads; the token leaves the address bar');
  await page.goto(`${base}/?t=${token}`);
  await page.locator('#version', { hasText: '版本 2.2.1' }).waitFor();
  assert.ok(!page.url().includes('t='), 'token still in the address: ' + page.url());
  assert.deepEqual(await page.locator('.host-item .n').allTextContents(), ['beta', 'alpha']);
  await page.click('.host-item[data-name="alpha"]');
  const recorded = page.locator('.pcard[data-product="ondrix-report"]');
  await recorded.getByText('/srv/report-a').waitFor();
  await recorded.getByText('版本 2.3.0').waitFor();
  assert.equal(await page.locator('.pcard').count(), 3);
  await shot(page, 'page-servers');

  // At a given window size nothing in the server view runs off its side,
  // and 退出程序 sits at the lower left of the window.
  async function assertFits(width, height, name) {
    await page.setViewportSize({ width, height });
    // A fixed wait: this page runs on Playwright's clock, whose timers
    // (requestAnimationFrame included) the frame-counting wait would use.
    await page.waitForTimeout(250); // the panel's slide
    const over = await page.evaluate(() => [...document.querySelectorAll('.main, .main .card, .host-head')]
      .filter((el) => el.scrollWidth > el.clientWidth + 1 || el.getBoundingClientRect().right > document.querySelector('.main').getBoundingClientRect().right + 1)
      .map((el) => el.className));
    assert.deepEqual(over, [], `${width}px: wider than the view`);
    const quitBox = await page.locator('#btn-quit').boundingBox();
    assert.ok(quitBox.x < width / 2 && quitBox.y + quitBox.height > height - 90, `${width}px: 退出程序 at ${JSON.stringify(quitBox)}`);
    await shot(page, name);
    await page.setViewportSize({ width: 1360, height: 860 });
  }
  say('a narrow window: one column, servers in a row, 退出程序 at the lower left');
  await assertFits(400, 760, 'page-narrow');

  say('a job started elsewhere is attached after a reload without ?t=');
  const started = await api('POST', '/api/jobs', { kind: 'test_events', params: {} });
  assert.equal(started.status, 200, JSON.stringify(started.data));
  const jobId = started.data.job_id;
  await page.reload();
  const q = page.locator('#question .q');
  await q.waitFor();

  // The pending question as the program poses it, and a check that the card
  // shows every part of it: title, detail lines, defaults, placeholders, help.
  async function assertShown(kind) {
    await page.locator(`#question .q[data-kind="${kind}"]`).waitFor();
    const rec = (await api('GET', `/api/jobs/${jobId}/events?since=0`)).data.question;
    assert.equal(rec.kind, kind);
    assert.equal(await q.getAttribute('data-qid'), rec.qid);
    const text = await q.textContent();
    const lines = rec.detail === undefined ? [] : [].concat(rec.detail);
    for (const want of [rec.title, ...lines]) assert.ok(text.includes(want), `${kind}: "${want}" not shown`);
    if (kind === 'ask') {
      assert.equal(await q.locator('input').inputValue(), rec.default);
      assert.equal(await q.locator('input').getAttribute('placeholder'), rec.placeholder);
    }
    if (kind === 'choose') {
      for (const o of rec.options) assert.ok(text.includes(o.label) && text.includes(o.desc));
      assert.ok(await q.locator('.opt input').nth(rec.default).isChecked(), 'default option not selected');
    }
    if (kind === 'form') {
      for (const f of rec.fields) {
        const inp = q.locator(`input[name="${f.key}"]`);
        assert.ok(text.includes(f.label));
        if (f.help) assert.ok(text.includes(f.help), 'help not shown: ' + f.help);
        if (f.placeholder) assert.equal(await inp.getAttribute('placeholder'), f.placeholder);
        if (f.type === 'checkbox') assert.equal(await inp.isChecked(), /^(1|true|yes|on)$/i.test(f.default));
        else assert.equal(await inp.inputValue(), f.default);
        if (f.type === 'number') assert.equal(await inp.getAttribute('type'), 'number');
      }
      if (rec.error) assert.ok(text.includes(rec.error), 'form error not shown');
    }
    if (kind === 'typed') assert.equal(await q.locator('.word').textContent(), rec.word);
    return rec;
  }

  say('live lines: one per id with its last text; an empty text removes it');
  const early = (await api('GET', `/api/jobs/${jobId}/events?since=0`)).data.events;
  const lastLive = new Map();
  for (const e of early.filter((x) => x.t === 'live')) lastLive.set(e.id, e.text);
  assert.ok(lastLive.size > 0, 'no live event before the first question');
  const lives = await page.locator('#lives .live-line').evaluateAll((els) => els.map((el) => [el.dataset.id, el.textContent]));
  assert.deepEqual(lives, [...lastLive].filter(([, t]) => t));

  say('ask: the validator refuses once and the page shows its error');
  const askErrors = [];
  let askAnswer = '';
  for (let i = 0; i < 3 && (await q.getAttribute('data-kind')) === 'ask'; i++) {
    const qid = (await assertShown('ask')).qid;
    const err = q.locator('.err-text');
    if (await err.count()) askErrors.push(await err.textContent());
    if (i === 0) {
      await shot(page, 'page-job-ask');
      // The panel beside the view leaves it little room on a window just over 1100 px.
      await assertFits(1140, 800, 'page-job-beside');
    }
    askAnswer = `answer-${i}`;
    await q.locator('input').fill(askAnswer);
    await q.locator('button[type=submit]').click();
    await page.waitForFunction((old) => {
      const c = document.querySelector('#question .q');
      return c && c.dataset.qid !== old;
    }, qid);
  }
  assert.equal(askErrors.length, 1, 'the ask validator error is shown once: ' + JSON.stringify(askErrors));

  say('the timeline shows every event kind so far');
  assert.ok(await page.locator('#tl .tl-step').count() >= 1);
  for (const k of ['ok', 'warn', 'fail', 'info']) {
    assert.ok(await page.locator(`#tl .tl-line.${k}`).count() >= 1, 'no ' + k + ' line');
  }
  await page.locator('#tl .prog .bar > i').first().waitFor();
  const progText = await page.locator('#tl .prog .prog-sub').first().textContent();
  assert.match(progText, /\d+(\.\d)? (B|KB|MB|GB) \/ \d+(\.\d)? (B|KB|MB|GB)/);

  say('secret: hidden input');
  await assertShown('secret');
  assert.equal(await q.locator('input').getAttribute('type'), 'password');
  const secret = ' s3cret pass ';
  await q.locator('input').fill(secret);
  await q.locator('button[type=submit]').click();

  say('confirm: shown as a dangerous step');
  await assertShown('confirm');
  assert.match(await q.getAttribute('class'), /danger/);
  await shot(page, 'page-job-confirm');
  // "否": a page that sent the text "false" instead of a boolean would be read as yes.
  await q.getByRole('button', { name: '否', exact: true }).click();

  say('typed: the word must be typed');
  await assertShown('typed');
  const word = await q.locator('.word').textContent();
  const confirmBtn = q.locator('button[type=submit]');
  assert.ok(await confirmBtn.isDisabled(), 'typed confirm enabled before typing');
  await q.locator('input').fill(word);
  await confirmBtn.click();

  say('choose: the third option');
  await assertShown('choose');
  const options = q.locator('.opt');
  assert.equal(await options.count(), 3);
  await options.nth(2).click();
  await q.locator('button[type=submit]').click();

  say('form: text, number and checkbox; the validation error is shown with the entered values');
  await assertShown('form');
  const formSecret = 'db-pass-word';
  const fillForm = async () => {
    await q.locator('input[type=text]').first().fill('表单文字');
    await q.locator('input[type=password]').first().fill(formSecret);
    await q.locator('input[type=number]').first().fill('42');
    const cb = q.locator('input[type=checkbox]').first();
    if (!(await cb.isChecked())) await cb.check();
  };
  await fillForm();
  let formQid = await q.getAttribute('data-qid');
  await q.locator('button[type=submit]').click();
  await page.waitForFunction((old) => {
    const c = document.querySelector('#question .q');
    return c && c.dataset.qid !== old;
  }, formQid);
  assert.ok((await assertShown('form')).error, 'the form is asked again with its validation error');
  assert.equal(await q.locator('input[type=number]').first().inputValue(), '42');
  await shot(page, 'page-job-form');
  await fillForm();
  await q.locator('button[type=submit]').click();

  say('file: picked in the local file browser');
  await assertShown('file');
  const fsRoute = await api('GET', '/api/fs?kind=any&dir=');
  await q.getByRole('button', { name: '浏览…' }).click();
  const fsDialog = page.locator('.fs-dialog');
  if (fsRoute.status === 404) {
    // A program without the file browser route: the dialog says so and the
    // typed path still answers the question.
    console.log('note: /api/fs is not routed; answering with a typed path');
    await fsDialog.locator('.err-text').waitFor();
    await fsDialog.getByRole('button', { name: '取消', exact: true }).click();
    await q.locator('input').fill(pickedFile);
  } else {
    await fsDialog.locator('.fs-entry', { hasText: 'openjdk-21-test.tar.gz' }).waitFor();
    assert.equal(await fsDialog.locator('.fs-entry', { hasText: 'notes.txt' }).count(), 0, 'kind jdk not applied');
    // Up to the home folder and back down into Downloads.
    await fsDialog.getByRole('button', { name: '上一级', exact: true }).click();
    await fsDialog.locator('.fs-entry.dir', { hasText: 'Downloads' }).click();
    await fsDialog.locator('.fs-entry', { hasText: 'openjdk-21-test.tar.gz' }).click();
    assert.equal(await fsDialog.locator('.fs-bar input').inputValue(), downloads);
    await shot(page, 'page-file-browser');
    await fsDialog.getByRole('button', { name: '选择', exact: true }).click();
    assert.equal(await q.locator('input').inputValue(), pickedFile);
  }
  // A slow reply to this answer: the job goes on meanwhile, and its next
  // line reaches the page before the reply does.
  await page.route('**/answer', async (route) => {
    const reply = await route.fetch();
    await new Promise((r) => setTimeout(r, 1500));
    await route.fulfill({ response: reply });
  });
  // Playwright's own fetch of the held request can be slow on a loaded
  // machine; its failure is reported where it is awaited, after the outcome,
  // not as a crash of the test while the outcome is still awaited.
  const fileAnswered = page.waitForResponse('**/answer', { timeout: 60000 });
  fileAnswered.catch(() => {});
  await q.locator('button[type=submit]').click();

  say('the job ends; the page shows the result and the API has the answers');
  await page.locator('#outcome .outcome.ok').waitFor({ timeout: 15000 });
  // Every step has ended with the job, the last one included.
  const dots = await stepDots(page);
  assert.ok(dots.length >= 2 && dots.every((d) => d.colour === 'ok' && !d.pulsing), JSON.stringify(dots));
  const snap = (await api('GET', `/api/jobs/${jobId}/events?since=0`)).data;
  assert.equal(snap.ok, true, JSON.stringify(snap));
  // The answers as the job read them: the values the page sent in the form
  // each question kind needs (a boolean for confirm, an index for choose, a
  // boolean checkbox that the form turns into "True", the secret untrimmed).
  assert.deepEqual(snap.result, {
    ask: askAnswer, secret_len: secret.length, confirm: false, typed: true, choose: 'none',
    form: { host: '表单文字', port: '42', db_password_len: formSecret.length, backup: 'True' },
    file: pickedFile,
  });
  const evs = snap.events;
  // Each answer sits in the timeline before what the job printed after it.
  const tl = await page.locator('#tl > *').allTextContents();
  const answered = tl.findIndex((t) => t.startsWith('›选择 JDK 压缩包 — '));
  const after = tl.findIndex((t) => t.includes('全部问题已回答'));
  assert.ok(answered >= 0 && answered < after, 'the file answer is not before the line that follows it: ' + JSON.stringify(tl.slice(-4)));
  // Unrouting while the slow reply is still held makes the browser fail the
  // page's other requests meanwhile; let it arrive first.
  await fileAnswered;
  await page.unrouteAll();
  for (const t of ['step', 'ok', 'warn', 'fail', 'info', 'log', 'kv', 'live', 'progress']) {
    assert.ok(evs.some((e) => e.t === t), 'test job emitted no ' + t);
  }

  say('kv values are copied to the clipboard');
  const kvEv = evs.find((e) => e.t === 'kv');
  const [, kvValue] = kvEv.items[kvEv.items.length - 1];
  const row = page.locator('#tl .kv tr', { has: page.locator('td.v', { hasText: kvValue }) }).first();
  await row.locator('button.copy').click();
  await row.getByText('已复制').waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), kvValue);

  say('server output holds the log lines');
  await page.click('#output summary');
  const outText = await page.locator('#output-text').textContent();
  for (const e of evs.filter((x) => x.t === 'log')) assert.ok(outText.includes(e.text), 'missing log line ' + e.text);
  await shot(page, 'page-job-done');

  say('refusals while a job runs: start (409), delete (409), quit (409)');
  const second = await api('POST', '/api/jobs', { kind: 'test_sleep', params: { secs: 60 } });
  assert.equal(second.status, 200);
  await page.click('#job-close');
  // The page must show the program's own refusal: 409 while busy, or 400 for
  // a program that does not know the kind yet.
  const refusal = (await api('POST', '/api/jobs', { kind: 'add_host', params: { host: '10.9.9.9', password: 'pw' } })).data.error;
  assert.ok(refusal === START_REFUSED || refusal === '未知任务：add_host', refusal);
  await page.click('#btn-add-host');
  await page.fill('#add-host-form input[name=host]', '10.9.9.9');
  await page.fill('#add-host-form input[name=password]', 'pw');
  await page.click('button[form=add-host-form]');
  // The refusal comes back beside the form, which keeps what was typed.
  await page.locator('#add-host-error', { hasText: refusal }).waitFor();
  assert.equal(await page.inputValue('#add-host-form input[name=host]'), '10.9.9.9');
  assert.equal(await page.inputValue('#add-host-form input[name=password]'), 'pw');
  await page.keyboard.press('Escape');
  await page.click('#btn-delete');
  await page.locator('.overlay').getByRole('button', { name: '删除', exact: true }).click();
  await page.locator('.overlay .err-text', { hasText: DELETE_REFUSED }).waitFor();
  await page.keyboard.press('Escape');
  await page.click('#btn-quit');
  await page.locator('.toast', { hasText: QUIT_REFUSED }).waitFor();
  await shot(page, 'page-refused');

  say('the heartbeat finds the running job; "停止" stops it');
  const beat = page.waitForRequest((rq) => rq.url().endsWith('/api/heartbeat') && rq.method() === 'POST');
  await page.clock.fastForward(61000);
  assert.ok((await beat).headers()['x-token'] === token, 'heartbeat without the token');
  await page.locator(`#job[data-job="${second.data.job_id}"]:not(.closed)`).waitFor();
  await page.click('#job-stop');
  await page.locator('#outcome .outcome.cancelled').waitFor();
  assert.equal((await api('GET', `/api/jobs/${second.data.job_id}/events?since=0`)).data.cancelled, true);

  say('a page that comes late to 10 000 lines: the dropped ones are marked, the kept ones shown');
  const burst = await api('POST', '/api/jobs', { kind: 'test_log_burst', params: { count: 10000 } });
  assert.equal(burst.status, 200);
  let kept;
  for (let i = 0; i < 100; i++) {
    kept = (await api('GET', `/api/jobs/${burst.data.job_id}/events?since=0`)).data;
    if (kept.next === 10001) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  const dropped = kept.next - kept.events.length;
  assert.ok(dropped > 0 && kept.events.length === 10001 - dropped, `next ${kept.next}, ${kept.events.length} kept`);
  assert.equal(kept.skipped, dropped, 'the snapshot counts the dropped events otherwise than its numbering');
  await page.reload();
  await page.locator(`#job[data-job="${burst.data.job_id}"]:not(.closed)`).waitFor();
  await page.locator('#output-count', { hasText: `（${kept.events.length} 行）` }).waitFor();
  await page.locator('#tl .tl-line.warn.skipped', { hasText: `页面没来得及取到 ${dropped} 条输出` }).waitFor();
  await page.click('#output summary');
  const shownOut = await page.locator('#output-text').evaluate((pre) => ({
    first: pre.firstChild.textContent, lines: pre.textContent.split('\n').filter(Boolean),
  }));
  assert.equal(shownOut.first, `…… 这里跳过了 ${dropped} 条输出 ……`);
  assert.equal(shownOut.lines[1], `burst line ${dropped}`);  // event 0 was the step
  assert.equal(shownOut.lines.at(-1), 'burst line 10000');
  assert.equal(await page.locator('#output-last').textContent(), 'burst line 10000');
  await shot(page, 'page-skipped-lines');
  await page.click('#job-stop');
  await page.locator('#outcome .outcome.ok').waitFor();

  say('settings: the refusal text, then a saved value');
  await page.click('#job-close');
  await page.click('#btn-settings');
  await page.fill('#settings-form input[name=keep_backups]', '0');
  await page.click('button[form=settings-form]');
  await page.locator('#settings-error', { hasText: '备份保留份数请填 1~50' }).waitFor();
  await page.fill('#settings-form input[name=keep_backups]', '7');
  await page.uncheck('#auto-check');
  await shot(page, 'page-settings');
  assert.equal(await page.inputValue('#settings-form input[name=jdk_vendor_site]'), 'https://adoptium.net');
  assert.equal(await page.inputValue('#settings-form input[name=jdk_mirror_site]'), 'https://mirrors.tuna.tsinghua.edu.cn');
  await page.fill('#settings-form input[name=jdk_mirror_site]', 'https://mirror.example.cn/Adoptium');
  await page.click('button[form=settings-form]');
  await page.locator('#settings-error', { hasText: 'JDK 下载站请填 http:// 或 https:// 开头的地址，只写到主机名（例如 https://adoptium.net）' }).waitFor();
  await page.fill('#settings-form input[name=jdk_mirror_site]', ' https://mirror.example.cn/ ');
  await page.click('button[form=settings-form]');
  await page.locator('.toast', { hasText: '设置已保存' }).waitFor();
  const st = (await api('GET', '/api/state')).data;
  assert.deepEqual(st.settings, { keep_backups: 7, health_timeout: 300, auto_check: false,
    jdk_vendor_site: 'https://adoptium.net', jdk_mirror_site: 'https://mirror.example.cn' });

  say('the JDK file question links to the sites of the settings');
  const jdkJob = await api('POST', '/api/jobs', { kind: 'test_jdk_question', params: {} });
  await page.click('#btn-settings');
  assert.equal(await page.inputValue('#settings-form input[name=jdk_mirror_site]'), 'https://mirror.example.cn');
  await page.keyboard.press('Escape');
  await page.reload();
  const jdkQ = page.locator('#question .q[data-kind="file"]');
  await jdkQ.waitFor();
  assert.deepEqual(await jdkQ.locator('.jdk-links a').evaluateAll((as) => as.map((a) => a.href)), [
    'https://adoptium.net/zh-CN/temurin/releases/?version=21&os=linux&arch=x64',
    'https://mirror.example.cn/Adoptium/21/jdk/x64/linux/']);
  await api('POST', `/api/jobs/${jdkJob.data.job_id}/cancel`, {});
  await page.locator('#outcome .outcome.cancelled').waitFor();

  say('deleting a server');
  await page.click('.host-item[data-name="alpha"]');
  await page.click('#btn-delete');
  await page.locator('.overlay').getByRole('button', { name: '删除', exact: true }).click();
  await page.locator('.host-item[data-name="alpha"]').waitFor({ state: 'detached' });
  assert.deepEqual((await api('GET', '/api/state')).data.hosts.map((x) => x.name), ['beta']);

  assert.ok(apiCalls > 20 && !untokened.length, `API calls without the token: ${untokened}`);

  say('a wrong token in the page gives the invalid-session text');
  const bad = await context.newPage();
  bad.on('pageerror', (e) => errors.push(e.message));
  await bad.addInitScript(() => sessionStorage.setItem('od_token', 'not-the-token'));
  await bad.goto(base + '/'); // the cookie lets the page itself load
  await bad.locator('#cover', { hasText: INVALID }).waitFor();
  await shot(bad, 'page-invalid');
  await bad.close();

  say('quit');
  const exited = new Promise((resolve) => server.proc.once('exit', resolve));
  await page.click('#btn-quit');
  await page.locator('#cover', { hasText: '部署助手已退出' }).waitFor();
  const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r('still running'), 5000))]);
  assert.equal(code, 0, 'the program did not exit after 退出程序');
});

// What the browser tests share: the program in a home of its own, the API as
// the page uses it, Debian's Chromium, screenshots and step logging.
import { execFileSync, spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

// The arguments of a browser test: <shot-dir> <named...> <server command...>,
// `names` naming the ones between. Exits 2 on wrong usage. Returns the shot
// folder, the named arguments in order and the server command.
export function testArgs(script, names = []) {
  const [shotDir, ...rest] = process.argv.slice(2);
  const named = rest.slice(0, names.length);
  const serverCmd = rest.slice(names.length);
  if (!shotDir || named.length < names.length || !serverCmd.length) {
    console.error(`usage: node ${script} <shot-dir> ${names.map((n) => `<${n}> `).join('')}<server command...>`);
    process.exit(2);
  }
  return { shotDir, named, serverCmd };
}

// The arguments of a browser test that drives bench hosts:
// <shot-dir> <host.json>... <server command...>, `hosts` naming the host
// files in order. Exits 2 on wrong usage and 77 (skipped) without the bench.
// Returns the shot folder, the hosts' records, the server command, `bench`
// (runs the bench command, returns its output) and `onHost` (a bash script
// run on a host, returns its output).
export function benchTestArgs(script, hosts) {
  const { shotDir, named: files, serverCmd } = testArgs(script, hosts);
  if (!process.env.ONDRIX_BENCH) {
    console.log('skipped: needs the bench');
    process.exit(77);
  }
  const bench = (...a) => execFileSync(process.env.ONDRIX_BENCH, a, { encoding: 'utf8' });
  return {
    shotDir,
    serverCmd,
    hosts: files.map((f) => JSON.parse(fs.readFileSync(f, 'utf8'))),
    bench,
    onHost: (host, code) => bench('host', 'exec', host.name, '--', 'bash', '-c', code),
  };
}

// A fresh home folder with its configuration folder; removed by cleanup().
export function makeHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ondrix-page-'));
  const conf = path.join(home, '.ondrix-deploy');
  fs.mkdirSync(conf, { recursive: true });
  return { home, conf };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
  });
}

// Starts `<cmd> --no-browser --port N` (N a free port: 0 would mean the
// default ports) and reads the page address with its token from the console.
// `env` adds to the program's environment.
export async function startServer(cmd, { home, conf, env = {} }) {
  const port = await freePort();
  const proc = spawn(cmd[0], [...cmd.slice(1), '--no-browser', '--port', String(port)], {
    env: { ...process.env, HOME: home, ONDRIX_DEPLOY_HOME: conf, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const server = { proc, out: '', base: '', token: '' };
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no address line within 15 s:\n' + server.out)), 15000);
    const onData = (d) => {
      server.out += d;
      const m = server.out.match(/http:\/\/127\.0\.0\.1:(\d+)\/\?t=([A-Za-z0-9_-]+)/);
      if (m && !server.base) {
        clearTimeout(timer);
        server.base = `http://127.0.0.1:${m[1]}`;
        server.token = m[2];
        resolve();
      }
    };
    proc.stdout.on('data', onData);
    proc.stderr.on('data', onData);
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`server exited (${code}):\n${server.out}`)); });
  });
  server.api = async (method, p, body) => {
    const res = await fetch(server.base + p, {
      method, headers: { 'X-Token': server.token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: res.status, data: await res.json() };
  };
  return server;
}

// Waits until the program's current job has ended (null: nothing runs).
export async function waitIdle(server, ms = 30000) {
  for (const t0 = Date.now(); Date.now() - t0 < ms;) {
    if (!(await server.api('POST', '/api/heartbeat', {})).data.busy) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the program is still busy after ' + ms + ' ms');
}

// Stores a bench host as `name` (root by password) through the add_host job,
// the way the add-server form does; for tests about other views.
export async function addBenchHost(server, bench, name) {
  const params = { host: bench.host, port: String(bench.port), user: 'root', auth: 'password', password: bench.accounts.root.password, name };
  const r = await server.api('POST', '/api/jobs', { kind: 'add_host', params });
  assert.equal(r.status, 200, JSON.stringify(r.data));
  await waitIdle(server);
  const done = (await server.api('GET', `/api/jobs/${r.data.job_id}/events?since=0`)).data;
  assert.equal(done.ok, true, `add_host failed: ${done.error} ${done.hint}`);
}

// Runs one job from a page control and waits for its end, which must be a
// success; `during`, when given, acts once the panel follows the job (answers
// a question). Returns the outcome's text and the timeline's text.
export async function runJobFrom(page, start, timeout = 30000, during = null) {
  const before = await page.locator('#job').getAttribute('data-job');
  await start();
  await page.waitForFunction((old) => {
    const id = document.querySelector('#job').dataset.job;
    return id && id !== old;
  }, before);
  if (during) await during();
  const outcome = page.locator('#outcome .outcome');
  await outcome.waitFor({ timeout });
  const cls = await outcome.getAttribute('class');
  const text = await outcome.textContent();
  const timeline = await page.locator('#tl').textContent();
  assert.match(cls, /\bok\b/, `job failed: ${text}\n${timeline}`);
  return { text, timeline };
}

// The look of each step's dot in the job panel's timeline, its colour named
// by the page's own colour variable (accent: the step being worked on; ok,
// fail, muted: a step that has ended).
export function stepDots(page) {
  return page.evaluate(() => {
    const root = getComputedStyle(document.documentElement);
    const probe = document.createElement('i');
    document.body.append(probe);
    const names = {};
    for (const n of ['accent', 'ok', 'fail', 'muted']) {
      probe.style.color = root.getPropertyValue('--' + n).trim();
      names[getComputedStyle(probe).color] = n;
    }
    probe.remove();
    return [...document.querySelectorAll('#tl .tl-step')].map((el) => {
      const dot = getComputedStyle(el, '::before');
      return { text: el.textContent, colour: names[dot.backgroundColor] || dot.backgroundColor, pulsing: dot.animationName !== 'none' };
    });
  });
}

// What a page test holds besides its server: Chromium, the step log (`say`
// names and logs a step) and the list the page's errors go to.
export async function pageTestKit() {
  const browser = await launchBrowser();
  const steps = stepper();
  return { browser, steps, say: steps.say, errors: [] };
}

// The requests of the test's pages that failed without an answer (refused,
// reset, aborted), for the report of a failing test: a page that believes
// the program gone, or an answer that never arrived, shows up here.
const failedRequests = [];
export function noteFailedRequests(page) {
  const t0 = Date.now();
  page.on('requestfailed', (r) => failedRequests.push(
    `${((Date.now() - t0) / 1000).toFixed(1)}s ${r.method()} ${new URL(r.url()).pathname} ${(r.failure() || {}).errorText}`));
}

// A page in a context of its own (zh-CN, this viewport), its errors going to
// `errors`, `timeout` the default of every wait (room for a loaded machine);
// with `clipboard` (an origin) the page may read and write the clipboard there.
export async function openPage(browser, errors, { width = 1360, height = 860, timeout = 15000, clipboard = null } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, locale: 'zh-CN' });
  if (clipboard) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: clipboard });
  const page = await context.newPage();
  page.on('pageerror', (e) => errors.push(e.message));
  noteFailedRequests(page);
  page.setDefaultTimeout(timeout);
  return page;
}

// The jobs the page starts (the bodies of its POST /api/jobs, each through
// `pick`), in order, filled as the requests go out.
export function recordJobStarts(page, pick = (body) => body) {
  const starts = [];
  page.on('request', (rq) => {
    if (rq.method() === 'POST' && new URL(rq.url()).pathname === '/api/jobs') starts.push(pick(rq.postDataJSON()));
  });
  return starts;
}

// Waits for two frames: what a change leaves for the next frame (scroll
// events, resize observers) has then been delivered.
export function framesPassed(page) {
  return page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// Waits until the page has taken in a change of the window (two frames) and
// no CSS transition runs any more (the panel's slide, the margin that
// follows it), however slowly a loaded machine draws them. getAnimations()
// brings styles up to date first, so a transition just started is counted.
export async function transitionsDone(page) {
  await framesPassed(page);
  await page.waitForFunction(() => !document.getAnimations().some((a) => a instanceof CSSTransition));
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
}

// Step logging with the time since start; `current` names the step that failed.
export function stepper() {
  const t0 = Date.now();
  const s = {
    current: 'start',
    say(text) { s.current = text; console.log(`[${s.elapsed()}s] ${text}`); },
    elapsed() { return ((Date.now() - t0) / 1000).toFixed(1); },
  };
  return s;
}

export function shooter(dir) {
  fs.mkdirSync(dir, { recursive: true });
  return (page, name) => page.screenshot({ path: path.join(dir, name + '.png'), animations: 'disabled' });
}

export function cleanup(server, home) {
  if (server && server.proc.exitCode === null && server.proc.signalCode === null) server.proc.kill('SIGTERM');
  if (home) fs.rmSync(home, { recursive: true, force: true });
}

// Runs a browser test's body and reports it: success once the page raised no
// errors, otherwise the failing step with a screenshot, the page's errors,
// the server's output and the end of its session log. The browser and the
// server always end. `server` may be a list that the body adds further
// servers to.
export async function runPageTest(name, { steps, errors, shot, shotDir, server, home, browser, page }, body) {
  const servers = Array.isArray(server) ? server : [server];
  try {
    await body();
    assert.deepEqual(errors, [], 'errors in the page');
    console.log(`ok: ${name} test passed in ${steps.elapsed()} s; screenshots in ${shotDir}`);
  } catch (e) {
    console.error(`FAILED at step "${steps.current}":`, e);
    const p = page();
    if (p) await shot(p, name + '-failure').catch(() => {});
    if (errors.length) console.error('page errors:', errors);
    if (failedRequests.length) console.error('requests that failed:\n' + failedRequests.join('\n'));
    for (const srv of servers) console.error('server output:\n' + srv.out);
    // The program's session log says what it did with the page's requests
    // (it never holds a secret).
    const logs = home ? path.join(home, '.ondrix-deploy', 'logs') : '';
    for (const f of logs && fs.existsSync(logs) ? fs.readdirSync(logs) : []) {
      const lines = fs.readFileSync(path.join(logs, f), 'utf8').split('\n');
      console.error(`session log ${f} (last 60 lines):\n` + lines.slice(-60).join('\n'));
    }
    process.exitCode = 1;
  } finally {
    await browser.close();
    for (const srv of servers) cleanup(srv, null);
    cleanup(null, home);
  }
}

// The session token stays with the page's own origin. Cookies ignore the
// port, so whatever cookie the page sets reaches every other server on
// 127.0.0.1 that the browser visits; a second loopback server here records
// everything it is sent, and none of it may open the API. The page keeps the
// token in its sessionStorage (scoped to its origin, port included), so a
// reload without ?t= still works.
//
// Usage: node token_test.mjs <shot-dir> <server command...>
import assert from 'node:assert/strict';
import http from 'node:http';
import { makeHome, pageTestKit, shooter, startServer, testArgs, runPageTest } from './lib.mjs';

const { shotDir, serverCmd } = testArgs('token_test.mjs');
const shot = shooter(shotDir);
const INVALID = '会话已失效，请重新打开 Ondrix 部署助手';

const { home, conf } = makeHome();
const server = await startServer(serverCmd, { home, conf });
const { base, token } = server;

// Another program on this computer, on a port of its own: it records every
// request it gets and answers a small page.
const received = [];
const other = http.createServer((req, res) => {
  received.push({ url: req.url, headers: req.headers });
  res.setHeader('Content-Type', 'text/html; charset=utf-8');
  res.end('<!DOCTYPE html><title>other</title><p>another local program</p>');
});
await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
const otherBase = `http://127.0.0.1:${other.address().port}`;

const { browser, steps, say, errors } = await pageTestKit();
let page = null;

// Every value a request carried, cut into the pieces a token could be.
function candidateValues(requests) {
  const found = new Set();
  for (const r of requests) {
    for (const text of [r.url, ...Object.values(r.headers).flat()]) {
      for (const piece of String(text).split(/[^A-Za-z0-9_-]+/)) if (piece.length >= 16) found.add(piece);
    }
  }
  return [...found];
}

async function apiStatusWith(value) {
  const res = await fetch(base + '/api/state', { headers: { 'X-Token': value } });
  return res.status;
}

await runPageTest('token', { steps, errors, shot, shotDir, server, home, browser, page: () => page }, async () => {
  try {
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, locale: 'zh-CN' });
    page = await context.newPage();
    page.on('pageerror', (e) => errors.push(e.message));
    page.setDefaultTimeout(15000);

    say('the page opened from the console address keeps the token in its sessionStorage only');
    await page.goto(`${base}/?t=${token}`);
    await page.locator('#version', { hasText: '版本 2.2.1' }).waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('od_token')), token);
    assert.equal(await page.evaluate(() => JSON.stringify(localStorage)), '{}');
    const cookies = await context.cookies();
    const pageCookie = cookies.find((c) => c.name === 'od_token');
    assert.ok(pageCookie, 'the page sets its cookie: ' + JSON.stringify(cookies));
    for (const c of cookies) assert.ok(!c.value.includes(token), `cookie ${c.name} holds the token`);
    assert.equal(await apiStatusWith(pageCookie.value), 403, 'the cookie value opens the API');

    say('another server on 127.0.0.1 gets the cookie, and nothing in it opens the API');
    await page.goto(otherBase + '/visited-in-the-same-tab');
    const second = await context.newPage();
    await second.goto(otherBase + '/opened-in-a-new-tab');
    assert.equal(await second.evaluate(() => JSON.stringify(sessionStorage)), '{}');
    await shot(second, 'token-other-server');
    await second.close();
    assert.ok(received.length >= 2, 'the other server was visited: ' + JSON.stringify(received));
    assert.ok(received.some((r) => String(r.headers.cookie || '').includes('od_token=' + pageCookie.value)),
      'cookies reach other ports (else this test shows nothing): ' + JSON.stringify(received));
    const values = candidateValues(received);
    assert.ok(values.includes(pageCookie.value));
    for (const v of values) {
      assert.ok(!v.includes(token), 'the other server got the token in: ' + v);
      assert.equal(await apiStatusWith(v), 403, 'the other server got a value that opens the API: ' + v);
    }

    say('back on the page without ?t=: the token still comes from sessionStorage');
    await page.goto(base + '/');
    await page.locator('#version', { hasText: '版本 2.2.1' }).waitFor();
    await page.reload();
    await page.locator('#version', { hasText: '版本 2.2.1' }).waitFor();
    assert.equal(await page.locator('#cover').count(), 0);
    await shot(page, 'token-reloaded');

    say('a new tab with only the cookie opens the page but not the API');
    const fresh = await context.newPage();
    fresh.on('pageerror', (e) => errors.push(e.message));
    const statuses = [];
    fresh.on('response', (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) statuses.push(r.status()); });
    const res = await fresh.goto(base + '/');
    assert.equal(res.status(), 200, 'the cookie opens the page');
    await fresh.locator('#cover', { hasText: INVALID }).waitFor();
    assert.ok(statuses.every((s) => s === 403), 'an API call got through: ' + statuses);
    await fresh.close();
  } finally {
    other.close();
  }
});

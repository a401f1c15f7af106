'use strict';
// Drives the inspector page in headless Chromium: opening with the secret's
// address, the status pill, pending rows, live list, detail, replay, edit
// and replay to another host, filters (the endpoint's slug), keyboard,
// clear, the toolbar after scrolling, and hostile bodies that must stay
// text. Saves screenshots of the list and the detail.
//   node inspector_page_test.js OUT_FOLDER CHROMIUM PAGE_SERVER
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const assert = require('node:assert/strict');
const { launchChromium, waitRows, runMain } = require('./page_helpers');

const [outFolder, chromium, serverBinary] = process.argv.slice(2);
const WAIT = 10000;

function startServer() {
  const child = spawn(serverBinary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    for (const w of [...waiters]) if (w.test(line)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line); }
  });
  const waitLine = (pred) => {
    const seen = lines.find(pred);
    if (seen) { lines.splice(lines.indexOf(seen), 1); return Promise.resolve(seen); }
    return new Promise((resolve, reject) => {
      const w = { test: pred, resolve: (l) => { clearTimeout(t); lines.splice(lines.indexOf(l), 1); resolve(l); } };
      const t = setTimeout(() => reject(new Error('no line from the page server matching ' + pred)), WAIT);
      waiters.push(w);
    });
  };
  const send = (obj) => child.stdin.write(JSON.stringify(obj) + '\n');
  const add = async (delivery) => {
    child.stdin.write(JSON.stringify(delivery) + '\n');
    const line = await waitLine((l) => l.startsWith('added '));
    return Number(line.split(' ')[1]);
  };
  return { child, waitLine, add, send };
}

const b64 = (s) => Buffer.from(s, 'utf8').toString('base64');

async function rowCount(page) { return page.$$eval('#rows tr', (rows) => rows.length); }
async function rowTexts(page) {
  return page.$$eval('#rows tr', (rows) => rows.map((r) => Array.from(r.cells, (c) => c.textContent)));
}
async function openRow(page, id) {
  await page.click(`#rows tr[data-id="${id}"]`);
  await page.waitForFunction((want) => document.querySelector('#d-meta dd')?.textContent === '#' + want ||
    document.querySelector('#d-meta dd')?.textContent.startsWith('#' + want + ' '), { timeout: WAIT }, id);
}

async function main() {
  const server = startServer();
  const url = (await server.waitLine((l) => l.startsWith('url '))).slice(4);
  const browser = await launchChromium(chromium);
  const problems = [];
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1400, height: 900 });
    page.on('pageerror', (e) => problems.push('page error: ' + e.message));
    // The one 401 is the test's own request without the cookie, below.
    page.on('console', (m) => {
      if (m.type() === 'error' && !m.text().includes('status of 401')) problems.push('console: ' + m.text());
    });
    const origin = new URL(url).origin;
    page.on('request', (r) => { if (!r.url().startsWith(origin) && !r.url().startsWith('blob:')) problems.push('outside fetch: ' + r.url()); });

    // Without the secret: a page that says how to open it, nothing else.
    await page.goto(origin + '/', { waitUntil: 'load' });
    assert.ok((await page.content()).includes('zendrova inspect --open'));
    assert.equal(await page.$('#rows'), null);

    // The opening address: the secret becomes a cookie and leaves the address bar.
    const started = Date.now();
    await page.goto(url, { waitUntil: 'load' });
    assert.equal(page.url(), origin + '/', 'the secret is gone from the address');
    const cookies = await page.cookies();
    assert.equal(cookies.length, 1);
    assert.ok(cookies[0].httpOnly && cookies[0].sameSite === 'Strict' && cookies[0].path === '/', JSON.stringify(cookies));
    assert.equal(await page.evaluate(() => document.cookie), '', 'the script cannot read it');
    await page.waitForFunction(() => document.getElementById('conn').textContent.startsWith('connected as test-daemon since '),
      { timeout: WAIT });
    console.log(`page connected after ${Date.now() - started} ms`);
    assert.ok(await page.$eval('#empty', (e) => !e.hidden), 'nothing received yet');

    // The pill follows the tunnel.
    server.send({ op: 'state', state: 'reconnecting', error: 'dial tcp: connection refused' });
    await page.waitForFunction(() => /^reconnecting in \d+ s: dial tcp/.test(document.getElementById('conn').textContent), { timeout: WAIT });
    server.send({ op: 'state', state: 'connected', name: 'test-daemon' });
    await page.waitForFunction(() => document.getElementById('conn').className.includes('connected'), { timeout: WAIT });

    // A delivery in flight shows at once with a running time, and its row
    // completes in place.
    server.send({ op: 'receive', method: 'POST', path: '/slow', endpoint: 'shop' });
    await page.waitForSelector('#rows tr.pending', { timeout: WAIT });
    const t1 = await page.$eval('#rows tr.pending', (r) => r.cells[5].textContent);
    await new Promise((r) => setTimeout(r, 1200));
    const t2 = await page.$eval('#rows tr.pending', (r) => r.cells[5].textContent);
    assert.notEqual(t1, t2, 'the running time moves');
    assert.match(t2, /^\d\.\d s$/);
    const key = Number((await server.waitLine((l) => l.startsWith('pending '))).split(' ')[1]);
    server.send({ op: 'settle', key, delivery_id: 'dlv_slow', status: 201 });
    await page.waitForFunction(() => document.querySelector('#rows tr.pending')?.cells[0].textContent === '201', { timeout: WAIT });
    const slow = await server.add({ delivery_id: 'dlv_slow', method: 'POST', path: '/slow', status: 201, duration_ms: 0.4 });
    await page.waitForFunction((id) => document.querySelector('#rows tr')?.dataset.id === String(id), { timeout: WAIT }, slow);
    assert.equal(await page.$$eval('#rows tr', (r) => r.length), 1, 'the pending row became the delivery');
    assert.equal(await page.$eval('#rows tr', (r) => r.cells[5].textContent), '<1 ms');

    // Live: deliveries appear without a reload.
    const first = await server.add({
      method: 'POST', path: '/orders', endpoint: 'shop', status: 200,
      headers: { 'Content-Type': 'application/json', 'Stripe-Signature': 't=1,v1=secret' },
      body: JSON.stringify({ order: 1, note: '<img src=x onerror="window.__pwned=1">' }),
    });
    await waitRows(page, 2, WAIT);
    const hostile = await server.add({
      method: 'POST', path: '/hooks/<img src=x onerror="window.__pwned=2">', endpoint: 'crm', status: 500,
      headers: { 'Content-Type': 'text/html' },
      body: '<img src=x onerror="window.__pwned=3"><script>window.__pwned=4</script>',
      response_body: '<img src=x onerror="window.__pwned=5">',
    });
    const broken = await server.add({
      method: 'POST', path: '/broken', endpoint: 'shop', status: 404,
      headers: { 'Content-Type': 'application/json' }, body: '{"a": 1,\n "b": }',
    });
    const form = await server.add({
      method: 'POST', path: '/form', endpoint: 'shop', status: 0, error: 'connection refused',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: 'name=Ada+L&city=%3Cb%3EParis',
    });
    await waitRows(page, 5, WAIT);
    const texts = await rowTexts(page);
    assert.equal(texts[0][0], 'failed', 'a delivery without an answer shows as failed (Status comes first)');
    assert.equal(texts[2][3], '/hooks/<img src=x onerror="window.__pwned=2">', 'the path is shown as text');
    await page.screenshot({ path: path.join(outFolder, 'inspector-list.png') });

    // Detail of the hostile delivery: bodies are text, nothing ran.
    await openRow(page, hostile);
    const reqBody = await page.$eval('#d-req-body pre', (e) => e.textContent);
    assert.ok(reqBody.includes('<script>window.__pwned=4</script>'), reqBody);
    assert.equal(await page.$$eval('img, #detail script', (n) => n.length), 0, 'no element came from a body');
    assert.equal(await page.evaluate(() => window.__pwned), undefined, 'nothing from a body ran');

    // Detail views: JSON with the place of the error, form fields, redacted secrets.
    await openRow(page, broken);
    const note = await page.$eval('#d-req-body .note.error', (e) => e.textContent);
    assert.match(note, /not valid JSON: line 2, column \d+/);
    await openRow(page, form);
    const fields = await page.$$eval('#d-req-body table.fields tr', (rows) => rows.map((r) => r.textContent));
    assert.deepEqual(fields, ['nameAda L', 'city<b>Paris']);
    await openRow(page, first);
    const headers = await page.$$eval('#d-req-headers tr', (rows) => rows.map((r) => r.textContent));
    assert.ok(headers.includes('Stripe-Signature[redacted]'), headers.join('|'));
    const pretty = await page.$eval('#d-req-body pre', (e) => e.textContent);
    assert.ok(pretty.includes('\n  "order": 1'), 'JSON is indented: ' + pretty);
    await page.screenshot({ path: path.join(outFolder, 'inspector-detail.png') });

    // Replay: the local server gets the same request again, and the new row appears.
    await page.click('#replay');
    const sent = await server.waitLine((l) => l.startsWith('sent '));
    assert.equal(sent, `sent POST /orders ${b64(JSON.stringify({ order: 1, note: '<img src=x onerror="window.__pwned=1">' }))} 2 http://127.0.0.1:3000`);
    await waitRows(page, 6, WAIT);
    await page.waitForFunction(() => /Replayed #\d+ as #\d+: 200/.test(document.getElementById('notice').textContent), { timeout: WAIT });

    // Edit and replay: method, path, headers and body as edited; the redacted signature is sent as recorded.
    await page.click('#edit');
    assert.equal(await page.$eval('#e-to', (e) => e.value), 'http://127.0.0.1:3000', 'Target is the base URL');
    await page.$eval('#e-to', (e) => { e.value = 'http://127.0.0.2:3999'; });
    await page.$eval('#e-method', (e) => { e.value = ''; });
    await page.type('#e-method', 'PUT');
    await page.$eval('#e-path', (e) => { e.value = ''; });
    await page.type('#e-path', '/orders/edited');
    await page.$eval('#e-headers', (e) => { e.value += '\nX-Edited: yes'; });
    await page.$eval('#e-body', (e) => { e.value = '{"edited":true}'; });
    await page.click('#e-send');
    const edited = await server.waitLine((l) => l.startsWith('sent '));
    assert.equal(edited, `sent PUT /orders/edited ${b64('{"edited":true}')} 3 http://127.0.0.2:3999`,
      'another host, the path as edited and nothing added to it');
    await waitRows(page, 7, WAIT);

    // Another host alone keeps the recorded path.
    await openRow(page, first);
    await page.click('#edit');
    await page.$eval('#e-to', (e) => { e.value = 'http://127.0.0.3:4000'; });
    await page.click('#e-send');
    assert.match(await server.waitLine((l) => l.startsWith('sent ')), /^sent POST \/orders \S+ \d+ http:\/\/127\.0\.0\.3:4000$/);
    await waitRows(page, 8, WAIT);

    // Keyboard: j and k move through the list.
    await page.click('#d-title');
    const selected = () => page.$eval('#rows tr.selected', (r) => Number(r.dataset.id));
    const before = await selected();
    // The oldest row is selected: k moves up to a newer one, j back down.
    await page.keyboard.press('k');
    await page.waitForFunction((b) => Number(document.querySelector('#rows tr.selected').dataset.id) !== b, { timeout: WAIT }, before);
    await page.keyboard.press('j');
    await page.waitForFunction((b) => Number(document.querySelector('#rows tr.selected').dataset.id) === b, { timeout: WAIT }, before);

    // Filter: status class, path text, text in a body.
    await page.select('#f-status', '5xx');
    await waitRows(page, 1, WAIT);
    await page.select('#f-status', '');
    await page.type('#f-path', 'orders');
    await waitRows(page, 4, WAIT);
    await page.$eval('#f-path', (e) => { e.value = ''; });
    await page.type('#f-q', 'edited');
    await waitRows(page, 1, WAIT);
    // A live delivery that does not match the filter stays out of the list.
    await page.$eval('#f-q', (e) => { e.value = ''; });
    await page.type('#f-path', 'orders');
    await waitRows(page, 4, WAIT);
    await server.add({ method: 'POST', path: '/other', status: 200 });
    await server.add({ method: 'POST', path: '/orders/late', status: 200 });
    await waitRows(page, 5, WAIT);
    await page.$eval('#f-path', (e) => { e.value = ''; e.dispatchEvent(new Event('input')); });
    await waitRows(page, 10, WAIT);

    // The endpoint by its slug, its name in any case, or its ID's beginning
    // (a bare prefix of a name is not enough); a list that the filters empty
    // says so and offers to clear them.
    await server.add({ method: 'POST', path: '/gh', endpoint: 'GitHub Webhooks', endpoint_id: 'ep_9f8e7d', status: 200 });
    await waitRows(page, 11, WAIT);
    for (const [text, n] of [['github', 1], ['github webhooks', 1], ['ep_9F8', 1], ['SHOP', 9], ['git', 0]]) {
      await page.$eval('#f-endpoint', (e) => { e.value = ''; });
      await page.type('#f-endpoint', text);
      await waitRows(page, n, WAIT);
    }
    await page.$eval('#f-endpoint', (e) => { e.value = ''; });
    await page.type('#f-endpoint', 'nothing-like-it');
    await waitRows(page, 0, WAIT);
    assert.ok(await page.$eval('#no-match', (e) => !e.hidden) && await page.$eval('#empty', (e) => e.hidden));
    await page.click('#reset-filters');
    await waitRows(page, 11, WAIT);

    // Invisible and reordering characters show as escapes.
    await server.add({ method: 'POST', path: '/a\u200Bb\u202Ec', status: 200 });
    await waitRows(page, 12, WAIT);
    assert.equal(await page.$eval('#rows tr', (r) => r.cells[3].textContent), '/a\\u200Bb\\u202Ec');

    // A body cut at 1 MiB is shown as text, not as broken JSON; a very long
    // header name wraps instead of pushing the values out of view.
    const cut = await server.add({
      method: 'POST', path: '/cut', status: 200, request_truncated: true, request_size: 2097152,
      headers: { 'Content-Type': 'application/json', ['X-' + 'Long'.repeat(1500)]: 'visible-value' },
      body: '{"items": [1, 2, 3',
    });
    await waitRows(page, 13, WAIT);
    await openRow(page, cut);
    const notes = await page.$$eval('#d-req-body .note', (n) => n.map((x) => x.textContent));
    assert.ok(notes.includes('cut at 1 MiB; shown as text'), notes.join('|'));
    assert.equal(await page.$$eval('#d-req-body .note.error', (n) => n.length), 0, 'no JSON error for a cut body');
    const fits = await page.$$eval('#d-req-headers tr', (rows) => rows.every((r) => {
      const pane = document.getElementById('detail').getBoundingClientRect();
      const v = r.cells[1].getBoundingClientRect();
      return v.left >= pane.left && v.right <= pane.right + 1;
    }));
    assert.ok(fits, 'every header value stays inside the detail pane');

    // Without the cookie the API refuses, even from the page's own origin.
    const refused = await page.evaluate(async () => (await fetch('/api/deliveries', { method: 'DELETE', credentials: 'omit' })).status);
    assert.equal(refused, 401);

    // Clear asks for a second click.
    await page.click('#clear');
    assert.equal(await rowCount(page), 13);
    await page.click('#clear');
    await waitRows(page, 0, WAIT);

    assert.equal(await page.evaluate(() => window.__pwned), undefined, 'nothing from a body ran');
    assert.deepEqual(problems, []);
    await page.close();

    // First paint with 1,000 rows.
    for (let i = 0; i < 1000; i++) server.child.stdin.write(JSON.stringify({ method: 'POST', path: '/bulk/' + i }) + '\n');
    for (let i = 0; i < 1000; i++) await server.waitLine((l) => l.startsWith('added '));
    const big = await browser.newPage();
    const t0 = Date.now();
    await big.goto(origin + '/', { waitUntil: 'load' });
    await big.waitForFunction(() => document.querySelectorAll('#rows tr').length === 1000, { timeout: WAIT });
    const timing = await big.evaluate(() => ({
      shown: performance.getEntriesByName('zv-list-shown')[0].startTime,
      paint: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? -1,
    }));
    console.log(`1,000 rows: list drawn at ${timing.shown.toFixed(0)} ms after navigation start ` +
      `(first contentful paint ${timing.paint.toFixed(0)} ms; ${Date.now() - t0} ms wall until the test saw them)`);
    await big.screenshot({ path: path.join(outFolder, 'inspector-1000-rows.png') });

    // Scrolled down, the toolbar and the column headings stay on top and take clicks.
    await big.$eval('#list-pane', (e) => { e.scrollTop = e.scrollHeight; });
    for (const sel of ['#f-status', '#f-endpoint', '#clear', '#list thead th']) {
      const hit = await big.$eval(sel, (e) => {
        const r = e.getBoundingClientRect();
        const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return top === e || e.contains(top);
      });
      assert.ok(hit, sel + ' is covered after scrolling');
    }
    await big.select('#f-status', '5xx');
    await waitRows(big, 0, WAIT);
    assert.ok(await big.$eval('#no-match', (e) => !e.hidden));
    console.log('inspector page: all checks passed');
  } finally {
    await browser.close();
    server.child.stdin.end();
    server.child.kill();
  }
}

runMain(main);

'use strict';
// The inspector page against the real programs: zendrova-relay serving the
// demo endpoints, `zendrova listen` with its inspector, and a local server
// in this process that records what it receives. Webhooks go in through the
// relay's public entrance; the page, opened with `zendrova inspect --open`'s
// address, shows them live (pending while the local server works), replays
// them as they were, as edited and to another host, filters them (the
// endpoint by its slug), keeps hostile bodies as text, shows rows that
// `zendrova replay` adds from outside, and recovers by itself when
// `listen` stops and starts again.
//   node inspector_e2e_test.js OUT_FOLDER CHROMIUM ZENDROVA ZENDROVA_RELAY
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert/strict');
const { launchChromium, waitRows } = require('./page_helpers');

const [outFolder, chromium, zendrova, relayBinary] = process.argv.slice(2);
const WAIT = 15000;
const WHOLE_RUN = 150000;

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zv-inspector-e2e-'));
// `zendrova inspect --open` runs xdg-open: a stand-in on PATH writes down
// the address it was given instead of starting a browser.
const fakeBin = path.join(work, 'bin');
const openedFile = path.join(work, 'opened-url');
const env = { ...process.env, HOME: path.join(work, 'home'), LOCALAPPDATA: path.join(work, 'localappdata'), NO_COLOR: '1',
  PATH: fakeBin + path.delimiter + process.env.PATH };
for (const dir of [env.HOME, env.LOCALAPPDATA, fakeBin]) fs.mkdirSync(dir, { mode: 0o700 });
fs.writeFileSync(path.join(fakeBin, 'xdg-open'), `#!/bin/sh\nprintf '%s' "$1" > '${openedFile}'\n`, { mode: 0o700 });

// ---- programs, all stopped at the end whatever happens ----
const children = [];
let browser = null;
let localServer = null;

function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('timed out: ' + what)), ms); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

function start(name, binary, args, input) {
  const child = spawn(binary, args, { env, stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'] });
  const proc = { name, child, out: '', exited: null };
  child.stdout.on('data', (b) => { proc.out += b.toString(); });
  child.stderr.on('data', (b) => { proc.out += b.toString(); });
  proc.exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  child.on('error', (e) => { proc.out += `\n(could not start: ${e.message})`; });
  if (input !== undefined) child.stdin.end(input);
  children.push(proc);
  return proc;
}

// Waits until the program's output (without colours) matches; returns the match.
async function outputMatching(proc, pattern) {
  const deadline = Date.now() + WAIT;
  for (;;) {
    const m = proc.out.replace(/\x1b\[[0-9;]*m/g, '').match(pattern);
    if (m) return m;
    if (proc.child.exitCode !== null || Date.now() > deadline) {
      throw new Error(`${proc.name}: no output matching ${pattern}; it printed:\n${proc.out}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function stopAll() {
  if (browser) await withTimeout(browser.close(), 10000, 'closing the browser').catch(() => browser.process()?.kill('SIGKILL'));
  browser = null;
  for (const p of children) if (p.child.exitCode === null && p.child.signalCode === null) p.child.kill('SIGTERM');
  await Promise.all(children.map((p) => withTimeout(p.exited, 5000, p.name + ' stopping').catch(() => p.child.kill('SIGKILL'))));
  if (localServer) { localServer.closeAllConnections(); localServer.close(); localServer = null; }
  fs.rmSync(work, { recursive: true, force: true });
}
// Last resort when the run is cut short: nothing may outlive the test.
process.on('exit', () => {
  for (const p of children) if (p.child.exitCode === null) p.child.kill('SIGKILL');
  browser?.process()?.kill('SIGKILL');
});
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => { console.error(`stopped by ${signal}`); stopAll().finally(() => process.exit(1)); });
}

// ---- the local server: records every request it gets ----
function startLocalServer() {
  const received = [];
  const waiters = [];
  localServer = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const r = { method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks).toString('utf8') };
      received.push(r);
      for (const w of [...waiters]) if (w.test(r)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(r); }
      if (req.url.startsWith('/fail')) {
        res.writeHead(500, { 'Content-Type': 'application/json' });
        res.end('{"error":"the local server failed on purpose"}');
      } else if (req.url.startsWith('/slow')) {
        setTimeout(() => { res.writeHead(202, { 'Content-Type': 'text/plain' }); res.end('slow'); }, 2500);
      } else if (req.url.startsWith('/hostile')) {
        // The answer comes back into the page too.
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end(r.body);
      } else {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ received: true, path: req.url }));
      }
    });
  });
  // Requests that came since the last call and match, oldest first.
  let seen = 0;
  const next = (test, what) => {
    const found = received.slice(seen).find(test);
    if (found) { seen = received.indexOf(found) + 1; return Promise.resolve(found); }
    return withTimeout(new Promise((resolve) => waiters.push({ test, resolve: (r) => { seen = received.indexOf(r) + 1; resolve(r); } })),
      WAIT, 'the local server receiving ' + what);
  };
  return new Promise((resolve, reject) => {
    localServer.on('error', reject);
    localServer.listen(0, '127.0.0.1', () => resolve({ port: localServer.address().port, received, next }));
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// Sends a webhook to the relay's public entrance; resolves with the answer's status.
function sendWebhook(relayUrl, method, hookPath, headers, body) {
  const url = new URL(relayUrl + hookPath);
  return withTimeout(new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers: { 'Content-Length': Buffer.byteLength(body), ...headers } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end(body);
  }), WAIT, `${method} ${hookPath} through the relay`);
}

// ---- the page ----
async function rowCells(page) {
  return page.$$eval('#rows tr:not(.pending)', (rows) => rows.map((r) => ({ id: Number(r.dataset.id), cells: Array.from(r.cells, (c) => c.textContent) })));
}
async function openRow(page, id) {
  await page.click(`#rows tr[data-id="${id}"]`);
  await page.waitForFunction((want) => /^#(\d+)/.exec(document.querySelector('#d-meta dd')?.textContent ?? '')?.[1] === String(want),
    { timeout: WAIT }, id);
}
async function setField(page, selector, value) {
  await page.$eval(selector, (e, v) => { e.value = v; e.dispatchEvent(new Event('input')); }, value);
}

async function main() {
  // The relay with its demo user and endpoints, and a login against it.
  const relay = start('zendrova-relay', relayBinary, ['serve', '--demo', '--data', path.join(work, 'relay'), '--listen', '127.0.0.1:0']);
  const relayUrl = (await outputMatching(relay, /^Listening on (\S+)$/m))[1];
  await outputMatching(relay, /password-stdin </);
  const password = fs.readFileSync(path.join(work, 'relay', 'demo-password'));
  const login = start('zendrova login', zendrova, ['login', '--server', relayUrl, '--email', 'demo@example.com', '--password-stdin'], password);
  const loggedIn = await withTimeout(login.exited, WAIT, 'zendrova login');
  assert.equal(loggedIn.code, 0, 'zendrova login failed:\n' + login.out);

  const local = await startLocalServer();
  const inspectPort = await freePort();
  const listenArgs = ['listen', '--forward-to', `http://127.0.0.1:${local.port}`, '--name', 'e2e',
    '--inspect-addr', `127.0.0.1:${inspectPort}`];
  let listen = start('zendrova listen', zendrova, listenArgs);
  const pageUrl = (await outputMatching(listen, /^Inspector: (\S+)$/m))[1];
  assert.equal(new URL(pageUrl).port, String(inspectPort), 'the inspector uses the port asked for');
  assert.equal(new URL(pageUrl).search, '', 'not on a terminal: the printed address carries no secret');
  await outputMatching(listen, /\[connected\]/);

  // `zendrova inspect --open` hands the browser the address with the secret.
  const inspect = start('zendrova inspect --open', zendrova, ['inspect', '--open']);
  assert.equal((await withTimeout(inspect.exited, WAIT, 'zendrova inspect --open')).code, 0, inspect.out);
  const openingUrl = fs.readFileSync(openedFile, 'utf8');
  assert.match(openingUrl, new RegExp('^' + pageUrl.replace(/[.]/g, '\\.') + '\\?secret=[0-9a-f]{64}$'));
  assert.ok(!inspect.out.includes(openingUrl.split('=')[1]), 'the secret is not printed');

  browser = await withTimeout(launchChromium(chromium), WAIT, 'starting Chromium');
  const problems = [];
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 900 });
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  // While listen restarts, the page's requests fail for a moment: that is expected.
  let restarting = false;
  page.on('console', (m) => { if (m.type() === 'error' && !restarting) problems.push('console: ' + m.text()); });
  page.on('request', (r) => { if (!r.url().startsWith(pageUrl) && !r.url().startsWith('blob:')) problems.push('outside fetch: ' + r.url()); });
  page.on('dialog', (d) => { problems.push('dialog: ' + d.message()); d.dismiss(); });
  await page.goto(openingUrl, { waitUntil: 'load', timeout: WAIT });
  assert.equal(page.url(), pageUrl, 'the secret left the address bar');
  const pill = () => page.$eval('#conn', (e) => e.textContent);
  await page.waitForFunction(() => document.getElementById('conn').textContent.startsWith('connected as e2e since '), { timeout: WAIT });
  await waitRows(page, 0, WAIT);

  // A webhook through the relay's entrance reaches the local server and shows up live.
  const order = JSON.stringify({ action: 'created', order: { id: 1042, total: 42.5, currency: 'EUR' }, items: ['book', 'pen'] });
  assert.equal(await sendWebhook(relayUrl, 'POST', '/hooks/github/orders?source=shop',
    { 'Content-Type': 'application/json', 'X-GitHub-Event': 'push', 'X-Hub-Signature-256': 'sha256=0123abcd' }, order), 200);
  const delivered = await local.next((r) => r.url === '/orders?source=shop', 'the first webhook');
  assert.equal(delivered.body, order);
  await waitRows(page, 1, WAIT);
  const [firstRow] = await rowCells(page);
  assert.deepEqual([firstRow.cells[0], ...firstRow.cells.slice(2, 5)], ['200', 'POST', '/orders?source=shop', 'GitHub webhooks']);
  const orderId = firstRow.id;

  // More traffic: a failing local answer, and bodies that must stay text.
  assert.equal(await sendWebhook(relayUrl, 'POST', '/hooks/github/fail', { 'Content-Type': 'application/json' }, '{"retry":true}'), 500);
  const hostileBody = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';
  assert.equal(await sendWebhook(relayUrl, 'POST', '/hooks/github/hostile', { 'Content-Type': 'text/html' }, hostileBody), 200);
  assert.equal(await sendWebhook(relayUrl, 'PUT', '/hooks/github/issues/7',
    { 'Content-Type': 'application/json', 'X-GitHub-Event': 'issues' }, '{"action":"edited","issue":7}'), 200);
  await waitRows(page, 4, WAIT);
  const rows = await rowCells(page);
  assert.deepEqual(rows.map((r) => r.cells[3]), ['/issues/7', '/hostile', '/fail', '/orders?source=shop'], 'newest first');
  assert.equal(rows[2].cells[0], '500');
  const hostileId = rows[1].id;
  await page.screenshot({ path: path.join(outFolder, 'inspector-e2e-list.png') });

  // The hostile delivery: request and answer bodies are text, nothing ran.
  await openRow(page, hostileId);
  assert.equal(await page.$eval('#d-req-body pre', (e) => e.textContent), hostileBody);
  assert.equal(await page.$eval('#d-res-body pre', (e) => e.textContent), hostileBody);
  assert.equal(await page.$$eval('img, main script', (n) => n.length), 0, 'no element came from a body');
  assert.equal(await page.evaluate(() => window.__pwned), undefined, 'nothing from a body ran');

  // Detail of the first webhook: as the local server got it, secrets redacted.
  await openRow(page, orderId);
  assert.ok((await page.$eval('#d-req-body pre', (e) => e.textContent)).includes('"currency": "EUR"'));
  const headers = await page.$$eval('#d-req-headers tr', (r) => r.map((x) => Array.from(x.cells, (c) => c.textContent)));
  assert.ok(headers.some(([n, v]) => n === 'X-Github-Event' && v === 'push'), JSON.stringify(headers));
  assert.ok(headers.some(([n, v]) => n === 'X-Hub-Signature-256' && v === '[redacted]'), JSON.stringify(headers));
  assert.ok((await page.$eval('#d-res-body pre', (e) => e.textContent)).includes('"received": true'));

  // Replay: the local server gets the same request again, and the replay becomes a row.
  await page.click('#replay');
  const replayed = await local.next((r) => r.url === '/orders?source=shop', 'the replay');
  assert.equal(replayed.method, 'POST');
  assert.equal(replayed.body, order);
  assert.equal(replayed.headers['x-github-event'], 'push');
  assert.equal(replayed.headers['x-hub-signature-256'], 'sha256=0123abcd', 'the stored signature is sent, not the mask');
  await waitRows(page, 5, WAIT);
  await page.waitForFunction((id) => new RegExp(`^Replayed #${id} as #\\d+: 200`).test(document.getElementById('notice').textContent),
    { timeout: WAIT }, orderId);
  const [replayRow] = await rowCells(page);
  assert.equal(replayRow.cells[0], '200 ↻');
  // The new row's highlight fades out first.
  await page.waitForFunction(() => document.getAnimations().length === 0, { timeout: WAIT });
  await page.screenshot({ path: path.join(outFolder, 'inspector-e2e-detail.png') });

  // Edit and replay: path, a header and the body changed in the editor.
  await page.click('#edit');
  await page.waitForSelector('#editor:not([hidden])', { timeout: WAIT });
  await page.$eval('#e-path', (e) => { e.value = ''; });
  await page.type('#e-path', '/orders/edited');
  await page.$eval('#e-headers', (e) => { e.value = e.value.replace(/^X-Github-Event: push$/m, 'X-Github-Event: release') + '\nX-Edited: yes'; });
  await page.$eval('#e-body', (e) => { e.value = ''; });
  await page.type('#e-body', '{"edited":true,"note":"typed in the page"}');
  await page.click('#e-send');
  const edited = await local.next((r) => r.url === '/orders/edited', 'the edited replay');
  assert.equal(edited.method, 'POST');
  assert.equal(edited.body, '{"edited":true,"note":"typed in the page"}');
  assert.equal(edited.headers['x-edited'], 'yes');
  assert.equal(edited.headers['x-github-event'], 'release');
  assert.equal(edited.headers['x-hub-signature-256'], 'sha256=0123abcd');
  await waitRows(page, 6, WAIT);
  assert.equal(await page.$eval('#editor', (e) => e.hidden), true, 'the editor closes after sending');

  // To another host: Target is the base URL, and the recorded path stays.
  await openRow(page, orderId);
  await page.click('#edit');
  assert.equal(await page.$eval('#e-to', (e) => e.value), `http://127.0.0.1:${local.port}`);
  await page.$eval('#e-to', (e, port) => { e.value = `http://localhost:${port}`; }, local.port);
  await page.click('#e-send');
  const moved = await local.next((r) => r.headers.host === `localhost:${local.port}`, 'the replay to another host');
  assert.equal(moved.url, '/orders?source=shop', 'the path is kept, not doubled');
  await waitRows(page, 7, WAIT);

  // Filters: status class, path, text in bodies; then everything again.
  await page.select('#f-status', '5xx');
  await waitRows(page, 1, WAIT);
  assert.equal((await rowCells(page))[0].cells[3], '/fail');
  await page.select('#f-status', '');
  await page.select('#f-method', 'PUT');
  await waitRows(page, 1, WAIT);
  await page.select('#f-method', '');
  await page.type('#f-path', 'orders');
  await waitRows(page, 4, WAIT);
  await setField(page, '#f-path', '');
  await page.type('#f-q', 'typed in the page');
  await waitRows(page, 1, WAIT);
  assert.equal((await rowCells(page))[0].cells[3], '/orders/edited');
  // A live webhook that misses the filter stays out; one that matches comes in.
  await setField(page, '#f-q', '');
  await page.type('#f-path', 'orders');
  await waitRows(page, 4, WAIT);
  assert.equal(await sendWebhook(relayUrl, 'POST', '/hooks/github/other', { 'Content-Type': 'application/json' }, '{}'), 200);
  assert.equal(await sendWebhook(relayUrl, 'POST', '/hooks/github/orders/late', { 'Content-Type': 'application/json' }, '{}'), 200);
  await local.next((r) => r.url === '/orders/late', 'the late webhook');
  await waitRows(page, 5, WAIT);
  await setField(page, '#f-path', '');
  await waitRows(page, 9, WAIT);

  // The endpoint by its slug.
  await page.type('#f-endpoint', 'github');
  await waitRows(page, 9, WAIT);
  await setField(page, '#f-endpoint', 'gitlab');
  await waitRows(page, 0, WAIT);
  assert.ok(await page.$eval('#no-match', (e) => !e.hidden), 'an empty filtered list says so');
  await setField(page, '#f-endpoint', '');
  await waitRows(page, 9, WAIT);

  // A slow local server: the delivery shows as pending with a running
  // time, then completes in place.
  const slowSent = sendWebhook(relayUrl, 'POST', '/hooks/github/slow', { 'Content-Type': 'application/json' }, '{}');
  await page.waitForSelector('#rows tr.pending', { timeout: WAIT });
  assert.equal(await page.$eval('#rows tr.pending', (r) => r.cells[3].textContent), '/slow');
  await page.waitForFunction(() => /^[12]\.\d s$/.test(document.querySelector('#rows tr.pending')?.cells[5].textContent ?? ''),
    { timeout: WAIT });
  assert.equal(await slowSent, 202);
  await page.waitForFunction(() => !document.querySelector('#rows tr.pending') &&
    document.querySelector('#rows tr')?.cells[0].textContent === '202', { timeout: WAIT });
  await waitRows(page, 10, WAIT);
  assert.match((await rowCells(page))[0].cells[5], /^2\.\d s$/);

  // A replay from a terminal shows up without a reload.
  const replayCli = start('zendrova replay', zendrova, ['replay', String(orderId)]);
  assert.equal((await withTimeout(replayCli.exited, WAIT, 'zendrova replay')).code, 0, replayCli.out);
  await waitRows(page, 11, WAIT);

  // listen stops: the pill and a banner say so; it starts again: the page
  // goes on by itself, with the same secret.
  restarting = true;
  listen.child.kill('SIGTERM');
  await withTimeout(listen.exited, WAIT, 'listen stopping');
  await page.waitForFunction(() => document.getElementById('conn').textContent === 'page offline' &&
    !document.getElementById('banner').hidden, { timeout: WAIT });
  await page.screenshot({ path: path.join(outFolder, 'inspector-e2e-offline.png') });
  listen = start('zendrova listen (again)', zendrova, listenArgs);
  await outputMatching(listen, /\[connected\]/);
  await page.waitForFunction(() => document.getElementById('conn').textContent.startsWith('connected as e2e since ') &&
    document.getElementById('banner').hidden, { timeout: WAIT });
  restarting = false;
  assert.equal(await sendWebhook(relayUrl, 'POST', '/hooks/github/after-restart', { 'Content-Type': 'application/json' }, '{}'), 200);
  await waitRows(page, 12, WAIT);
  assert.equal((await rowCells(page))[0].cells[3], '/after-restart');
  console.log('pill after the restart: ' + await pill());

  assert.equal(await page.evaluate(() => window.__pwned), undefined, 'nothing from a body ran');
  assert.deepEqual(problems, []);
  console.log('inspector page against zendrova listen and zendrova-relay: all checks passed');
}

const watchdog = setTimeout(() => {
  console.error(`the run took more than ${WHOLE_RUN / 1000} s`);
  for (const p of children) console.error(`--- ${p.name}:\n${p.out}`);
  stopAll().finally(() => process.exit(1));
}, WHOLE_RUN);

main().then(
  () => stopAll().then(() => { clearTimeout(watchdog); }),
  (e) => {
    console.error(e);
    for (const p of children) console.error(`--- ${p.name}:\n${p.out}`);
    return stopAll().finally(() => { clearTimeout(watchdog); process.exitCode = 1; });
  });

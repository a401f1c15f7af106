'use strict';
// How soon the inspector page shows 1,000 deliveries in headless Chromium.
// The page server (tests/browser) is fed the deliveries; each run opens the
// page in a fresh browser context and reads the browser's own clocks, all
// in milliseconds after navigation start:
//   first contentful paint  the bar and the empty table
//   list shown              the page's own mark once the rows are built
//   rows in DOM             the tbody holds every row (a MutationObserver)
//   rows painted            the first frame after that has been presented
//   node page_paint_bench.js PAGE_SERVER CHROMIUM [runs] [rows]
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const { launchChromium, runMain } = require('../tests/browser/page_helpers');

const [serverBinary, chromium, runsArg, rowsArg] = process.argv.slice(2);
const RUNS = Number(runsArg || 10);
const ROWS = Number(rowsArg || 1000);
const WAIT = 30000;

function startServer() {
  const child = spawn(serverBinary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  let added = 0;
  let url = null;
  const waiters = [];
  const check = () => { for (const w of [...waiters]) if (w()) waiters.splice(waiters.indexOf(w), 1); };
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    if (line.startsWith('url ')) url = line.slice(4);
    else if (line.startsWith('added ')) added++;
    check();
  });
  const until = (pred, what) => new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('page server: timed out waiting for ' + what)), WAIT);
    const w = () => { if (!pred()) return false; clearTimeout(t); resolve(); return true; };
    if (!w()) waiters.push(w);
  });
  return { child, until, url: () => url, added: () => added };
}

// Deliveries like a busy afternoon: a few endpoints, paths, statuses and
// JSON bodies of a few hundred bytes.
function delivery(i) {
  const endpoints = ['github', 'stripe', 'shop', 'crm'];
  const statuses = [200, 200, 200, 201, 204, 302, 404, 500, 0];
  const status = statuses[i % statuses.length];
  return {
    method: ['POST', 'POST', 'PUT', 'DELETE'][i % 4],
    path: `/hooks/${endpoints[i % 4]}/events/${i}?attempt=${1 + (i % 3)}`,
    endpoint: endpoints[i % 4],
    status,
    error: status === 0 ? 'connection refused' : '',
    duration_ms: 0.4 + (i % 37) * 3.1,
    headers: { 'Content-Type': 'application/json', 'X-Request-Id': 'req_' + i, 'Stripe-Signature': 't=1,v1=abc' },
    body: JSON.stringify({ id: 'evt_' + i, type: 'order.updated', data: { order: i, items: Array.from({ length: 8 }, (_, k) => ({ sku: 'sku-' + k, qty: k })) } }),
  };
}

function stats(values) {
  const s = [...values].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { min: s[0], median: at(0.5), max: s[s.length - 1] };
}

async function main() {
  const server = startServer();
  await server.until(() => server.url(), 'its address');
  for (let i = 0; i < ROWS; i++) server.child.stdin.write(JSON.stringify(delivery(i)) + '\n');
  await server.until(() => server.added() === ROWS, `${ROWS} deliveries added`);

  const browser = await launchChromium(chromium);
  try {
    console.log(`${await browser.version()}, ${ROWS} rows, ${RUNS} runs after one warm-up, viewport 1400x900`);
    const figures = { fcp: [], shown: [], dom: [], painted: [] };
    for (let run = 0; run <= RUNS; run++) {
      const context = await browser.createBrowserContext();
      const page = await context.newPage();
      await page.setViewport({ width: 1400, height: 900 });
      await page.evaluateOnNewDocument((want) => {
        window.__zvTiming = {};
        const seen = () => {
          const rows = document.getElementById('rows');
          if (!rows || rows.children.length < want || window.__zvTiming.dom) return;
          window.__zvTiming.dom = performance.now();
          // The frame that draws the rows runs its callbacks, paints, then
          // the message posted from them is delivered.
          requestAnimationFrame(() => {
            const ch = new MessageChannel();
            ch.port1.onmessage = () => { window.__zvTiming.painted = performance.now(); };
            ch.port2.postMessage(0);
          });
        };
        new MutationObserver(seen).observe(document, { childList: true, subtree: true });
      }, ROWS);
      await page.goto(server.url(), { waitUntil: 'load', timeout: WAIT });
      // Paint entries are reported a little after the frame they time.
      await page.waitForFunction(() => window.__zvTiming.painted !== undefined &&
        performance.getEntriesByName('first-contentful-paint').length > 0, { timeout: WAIT });
      const t = await page.evaluate(() => ({
        fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
        shown: performance.getEntriesByName('zv-list-shown')[0]?.startTime ?? NaN,
        dom: window.__zvTiming.dom,
        painted: window.__zvTiming.painted,
        rows: document.querySelectorAll('#rows tr').length,
      }));
      await context.close();
      if (t.rows !== ROWS) throw new Error(`the page shows ${t.rows} rows, not ${ROWS}`);
      const line = `first contentful paint ${t.fcp.toFixed(1)} ms, list shown ${t.shown.toFixed(1)} ms, ` +
        `rows in DOM ${t.dom.toFixed(1)} ms, rows painted ${t.painted.toFixed(1)} ms`;
      if (run === 0) { console.log(`warm-up: ${line}`); continue; }
      console.log(`run ${run}: ${line}`);
      for (const k of Object.keys(figures)) figures[k].push(t[k]);
    }
    const names = { fcp: 'first contentful paint', shown: 'list shown', dom: 'rows in DOM', painted: `${ROWS} rows painted` };
    for (const [k, label] of Object.entries(names)) {
      const s = stats(figures[k]);
      console.log(`${label.padEnd(24)} median ${s.median.toFixed(1)} ms  (min ${s.min.toFixed(1)}, max ${s.max.toFixed(1)})`);
    }
  } finally {
    await browser.close();
    server.child.stdin.end();
    server.child.kill();
  }
}

runMain(main);

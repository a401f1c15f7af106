'use strict';
// Opening a delivery on the inspector page while webhooks keep coming: the
// page server (tests/browser) is fed RATE deliveries a second for SECONDS;
// every half second the test clicks a row and times, in the page, from the
// click until the detail shows that row. Prints the figures and the page's
// row and DOM node counts at the end (the page keeps at most 1,000 rows).
//   node page_detail_bench.js PAGE_SERVER CHROMIUM [rate=400] [seconds=60]
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const { launchChromium, runMain } = require('../tests/browser/page_helpers');

const [serverBinary, chromium, rateArg, secondsArg] = process.argv.slice(2);
const RATE = Number(rateArg || 400);
const SECONDS = Number(secondsArg || 60);

function delivery(i) {
  const endpoints = ['github', 'stripe', 'shop', 'crm'];
  return {
    method: 'POST', path: `/hooks/${endpoints[i % 4]}/events/${i}`, endpoint: endpoints[i % 4], status: [200, 201, 404, 500][i % 4],
    headers: { 'Content-Type': 'application/json', 'X-Request-Id': 'req_' + i },
    body: JSON.stringify({ id: 'evt_' + i, data: { order: i, items: Array.from({ length: 8 }, (_, k) => ({ sku: 'sku-' + k, qty: k })) } }),
  };
}

async function main() {
  const child = spawn(serverBinary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  let url = null;
  let added = 0;
  readline.createInterface({ input: child.stdout }).on('line', (l) => { if (l.startsWith('url ')) url = l.slice(4); else if (l.startsWith('added ')) added++; });
  while (!url) await new Promise((r) => setTimeout(r, 20));
  const browser = await launchChromium(chromium);
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1400, height: 900 });
    await page.goto(url, { waitUntil: 'load' });
    let sent = 0;
    const started = Date.now();
    // Deliveries at the rate, in batches every 50 ms.
    const feeder = setInterval(() => {
      const due = Math.floor(((Date.now() - started) / 1000) * RATE);
      let text = '';
      while (sent < due) text += JSON.stringify(delivery(sent++)) + '\n';
      if (text) child.stdin.write(text);
    }, 50);
    const times = [];
    while (Date.now() - started < SECONDS * 1000) {
      await new Promise((r) => setTimeout(r, 500));
      const ms = await page.evaluate(async () => {
        const rows = document.querySelectorAll('#rows tr:not(.pending)');
        if (rows.length < 20) return null;
        const tr = rows[Math.floor(Math.random() * 20)];
        const id = tr.dataset.id;
        const t0 = performance.now();
        tr.click();
        for (;;) {
          const dd = document.querySelector('#d-meta dd');
          if (dd && dd.textContent.startsWith('#' + id)) return performance.now() - t0;
          await new Promise((r) => requestAnimationFrame(r));
          if (performance.now() - t0 > 10000) return 10000;
        }
      });
      if (ms !== null) times.push(ms);
    }
    clearInterval(feeder);
    const counts = await page.evaluate(() => ({ rows: document.querySelectorAll('#rows tr').length, nodes: document.getElementsByTagName('*').length }));
    const s = [...times].sort((a, b) => a - b);
    const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
    console.log(`${await browser.version()}, ${sent} deliveries in ${SECONDS} s (${(sent / SECONDS).toFixed(0)}/s; ${added} recorded by the page server)`);
    console.log(`opening a delivery, ${s.length} times: median ${at(0.5).toFixed(1)} ms, p90 ${at(0.9).toFixed(1)} ms, max ${s[s.length - 1].toFixed(1)} ms`);
    console.log(`at the end: ${counts.rows} rows, ${counts.nodes} elements in the page`);
  } finally {
    await browser.close();
    child.stdin.end();
    child.kill();
  }
}

runMain(main);

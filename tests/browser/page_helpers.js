'use strict';
// What the inspector page's browser scripts (tests and benchmark) share:
// starting headless Chromium, waiting for the list's rows, and running a
// script's main function.
const puppeteer = require('puppeteer-core');

function launchChromium(executablePath) {
  const args = ['--disable-gpu', '--disable-dev-shm-usage', '--disable-quic'];
  // Chromium refuses to start its sandbox as root; everyone else keeps it.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return puppeteer.launch({ executablePath, headless: true, args });
}

// Waits until the list holds `n` rows (pending ones aside); on a timeout the error names the
// rows it has and the page's notice.
async function waitRows(page, n, timeout) {
  try {
    await page.waitForFunction((want) => document.querySelectorAll('#rows tr:not(.pending)').length === want, { timeout }, n);
  } catch (e) {
    const rows = await page.$$eval('#rows tr', (r) => r.map((x) => x.textContent));
    throw new Error(`expected ${n} rows, have ${rows.length}: ${rows.join(' | ')}; notice: ` +
      (await page.$eval('#notice', (x) => x.textContent)));
  }
}

// Runs `main` and exits 1 with the error when it fails.
function runMain(main) {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

module.exports = { launchChromium, waitRows, runMain };

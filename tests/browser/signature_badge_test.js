'use strict';
// The signature verdict on the inspector page: a badge beside the status in
// the list and a paragraph in the detail, as text, for a failed check and
// one that passed; one that could not be made has its paragraph only.
//   node signature_badge_test.js OUT_FOLDER CHROMIUM PAGE_SERVER
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const assert = require('node:assert/strict');
const { launchChromium, waitRows, runMain } = require('./page_helpers');

const [, chromium, serverBinary] = process.argv.slice(2);
const WAIT = 10000;

async function main() {
  const child = spawn(serverBinary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const next = async () => (await lines.next()).value;
  const url = (await next()).slice(4);
  const add = async (d) => {
    child.stdin.write(JSON.stringify(d) + '\n');
    return Number((await next()).split(' ')[1]);
  };
  const browser = await launchChromium(chromium);
  try {
    const page = await browser.newPage();
    await page.goto(url, { waitUntil: 'load' });
    await page.waitForFunction(() => document.getElementById('conn').textContent.startsWith('connected'), { timeout: WAIT });
    const hostile = 'Stripe-Signature does not match the secret of <b>shop</b>';
    const bad = await add({ path: '/bad', endpoint: 'shop',
      signature: { verdict: 'mismatch', scheme: 'stripe', message: hostile } });
    const good = await add({ path: '/good', endpoint: 'shop',
      signature: { verdict: 'verified', scheme: 'stripe', message: 'Stripe-Signature verified with the secret of shop' } });
    const unset = await add({ path: '/unset', endpoint: 'crm',
      signature: { verdict: 'not_checked', scheme: 'github', message: 'not checked: no secret for crm' } });
    await add({ path: '/plain', endpoint: 'crm' });
    await waitRows(page, 4, WAIT);

    const badge = (id) => page.$eval(`#rows tr[data-id="${id}"]`, (tr) => {
      const b = tr.querySelector('.sig');
      return b ? { text: b.textContent, cls: b.className, title: b.title } : null;
    });
    assert.deepEqual(await badge(bad), { text: 'bad signature', cls: 'sig sig-mismatch', title: hostile });
    assert.equal((await badge(good)).text, 'signed');
    assert.equal(await badge(unset), null);
    const plainRow = await page.$eval('#rows tr:first-child', (tr) => tr.dataset.id);
    assert.equal(await badge(plainRow), null);
    // The status cell (the first) still begins with the status.
    assert.match(await page.$eval(`#rows tr[data-id="${bad}"]`, (tr) => tr.cells[0].textContent), /^200 bad signature$/);

    const detail = async (id) => {
      await page.click(`#rows tr[data-id="${id}"]`);
      await page.waitForFunction((want) => document.querySelector('#d-meta dd')?.textContent === '#' + want,
        { timeout: WAIT }, id);
      return page.$eval('#d-signature', (p) => (p.hidden ? null : p.textContent));
    };
    assert.equal(await detail(bad), 'Signature (stripe): ' + hostile + '. zendrova verify ' + bad +
      ' explains it; Replay signs it again with a fresh timestamp.');
    assert.equal(await detail(unset), "Signature (github): not checked: no secret for crm. Set the endpoint's " +
      'secret to check it: zendrova secrets set crm --scheme github --secret-stdin');
    assert.equal(await detail(Number(plainRow)), null);
    // Text, never markup.
    assert.equal(await page.$$eval('#d-signature b, #rows .sig b', (n) => n.length), 0);
    console.log('signature badges and paragraphs as expected');
  } finally {
    await browser.close();
    child.kill('SIGTERM');
  }
}

runMain(main);

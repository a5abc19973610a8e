// The fleet page in headless chromium (see browser-test.sh): each page loads
// without a console error, the searches and the timeline filter give the
// expected rows, a removed record's history shows its Add and Delete, hostile
// texts stay text, and a screenshot of each page is written to $OUT.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require(process.env.PLAYWRIGHT_CORE);

const base = process.env.FLEET_URL.replace(/\/$/, '');
const out = process.env.OUT;
let passed = 0;
let failed = 0;

function check(name, actual, expected) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a === e) {
    passed++;
  } else {
    failed++;
    console.log(`FAILED: ${name}: got ${a}, expected ${e}`);
  }
}

async function column(page, table, n) {
  return (await page.$$eval(`table#${table} > tbody > tr > td:nth-child(${n})`, (cells) =>
    cells.map((c) => c.textContent.trim()).filter((t) => t !== ''))).sort();
}

(async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'fleet-page-chromium-'));
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM, headless: true, args, viewport: { width: 1280, height: 900 } });
  const errors = [];
  const page = context.pages()[0] || await context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') errors.push(`${page.url()}: ${m.text()}`); });
  page.on('pageerror', (e) => errors.push(`${page.url()}: ${e.message}`));
  page.on('response', (r) => { if (r.status() >= 400) errors.push(`${r.url()}: HTTP ${r.status()}`); });
  try {
    // Machines: the search.
    await page.goto(`${base}/machines`);
    check('every machine', (await column(page, 'machines', 1)).length, 6);
    await page.screenshot({ path: path.join(out, 'machines.png'), fullPage: true });
    await page.fill('input[name=q]', 'host-t5');
    await Promise.all([page.waitForNavigation(), page.click('form.search button')]);
    check('machine search', await column(page, 'machines', 1), ['t5']);
    await page.fill('input[name=q]', '10.0.0.');
    await Promise.all([page.waitForNavigation(), page.click('form.search button')]);
    check('address search', await column(page, 'machines', 1), ['t1', 't2', 't3', 't4']);

    // Hostile texts: shown, never run or parsed as markup.
    await page.goto(`${base}/machines?q=t-hostile`);
    check('hostile host name as text', await column(page, 'machines', 2),
          ['<img id="pwned" src=x onerror="document.title=\'pwned\'">&"\'U+FFFE']);
    check('no injected element', await page.$$eval('#pwned, #pwned-script', (e) => e.length), 0);
    await page.goto(`${base}/machine?t=t-hostile`);
    check('hostile package as text', (await page.$$eval('#kind-software td:first-child',
      (cells) => cells.map((c) => c.textContent))).filter((t) => t.startsWith('<script')).length, 1);
    check('title kept', await page.title(), 'Machine <img id="pwned" src=x onerror="document.title=\'pwned\'">&"\'U+FFFE - cvnhost fleet');

    // A machine: every kind as a table, the history of a removed record on a click.
    await page.goto(`${base}/machine?t=t3`);
    check('kinds of t3', await page.$$eval('section.kind', (s) => s.map((e) => e.id)),
          ['kind-software', 'kind-base', 'kind-accounts']);
    await page.click('#kind-software tr.record.removed');
    await page.waitForSelector('tr.history tr.change');
    check('history of hello', await page.$$eval('tr.history tr.change td:nth-child(2)', (c) => c.map((e) => e.textContent)),
          ['Add', 'Delete', 'Add', 'Delete']);
    await page.screenshot({ path: path.join(out, 'machine.png'), fullPage: true });

    // Software: a name and a version range, then the machines of it.
    await page.goto(`${base}/software`);
    await page.fill('input[name=name]', 'openssl');
    await page.fill('input[name=below]', '3.0.10');
    await Promise.all([page.waitForNavigation(), page.click('form.search button')]);
    check('versions below 3.0.10', await column(page, 'software', 2), ['3.0.2-0ubuntu1']);
    check('machines with it', await page.$$eval('table#software td:nth-child(3)', (c) => c.map((e) => e.textContent)),
          ['4']);
    await page.check('input[name=exact]');
    await Promise.all([page.waitForNavigation(), page.click('form.search button')]);
    check('machines below 3.0.10', await column(page, 'software-machines', 1), ['t-hostile', 't1', 't3', 't4']);
    await page.goto(`${base}/software?name=openssl&min=3.0.10`);
    check('versions from 3.0.10', await column(page, 'software', 2), ['3.0.11-1~deb12u2']);
    await page.goto(`${base}/software`);
    await page.screenshot({ path: path.join(out, 'software.png'), fullPage: true });

    // Changes: the timeline and its filter (the kind applies on a change, by the page's script).
    await page.goto(`${base}/changes`);
    check('days on the timeline', await page.$$eval('svg.timeline a', (a) => a.length), 7);
    await page.screenshot({ path: path.join(out, 'changes.png'), fullPage: true });
    await Promise.all([page.waitForNavigation(), page.selectOption('select[name=kind]', 'accounts')]);
    check('accounts changes', await column(page, 'changes', 3), ['accounts', 'accounts', 'accounts', 'accounts',
                                                                   'accounts', 'accounts', 'accounts']);
    await page.fill('input[name=t]', 't1');
    await Promise.all([page.waitForNavigation(), page.click('form.search button')]);
    check("t1's account changes", await column(page, 'changes', 4), ['Add', 'Delete', 'Update']);
    check("t1's days", await page.$$eval('svg.timeline rect.bar', (r) => r.map((e) => e.dataset.day)),
          ['2026-01-01', '2026-01-03', '2026-01-04']);
    await page.click('svg.timeline a >> nth=1');
    await page.waitForURL(/day=2026-01-03/);
    check('one day of it', await column(page, 'changes', 4), ['Update']);
    await page.goto(`${base}/changes?page=10000`);
    check('page 10,000 is the last page', await page.$eval('.pager', (p) => p.textContent.includes('page 1 of 1')), true);
  } catch (e) {
    failed++;
    console.log(`FAILED: ${e.stack || e}`);
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  check('console errors', errors, []);
  console.log(`screenshots in ${out}`);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
})();

#!/usr/bin/env node
// How the main page feels with many hits: the release build serves the page, Chromium shows it.
//
//   node bench/page.mjs [--files N]      (default 10,000 files that all match the query)
//
// Builds N small files that all contain the query, indexes them with the command line, then in a
// real browser measures (median of 7): Enter to the first page drawn, moving to the next page
// (its snippets fetched), moving to the last page, and an arrow key to the next hit's preview.
// Prints the figures; record them in bench/results.md.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const require = createRequire(path.join(ROOT, 'tests', 'e2e', 'package.json'));
const { chromium } = require('playwright-core');
const BIN = path.join(ROOT, 'build', 'release', 'quarvel');
const files = Number(process.argv[process.argv.indexOf('--files') + 1]) || 10000;

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kelmora-page-bench-'));
const docs = path.join(home, 'docs');
fs.writeFileSync(path.join(home, 'quarvel.ini'),
  `[index]\nupdate_on_start = いいえ\nauto_update_min = 0\n[search]\nmax_results = 20000\n`);
for (let i = 0; i < files; i++) {
  const dir = path.join(docs, String(Math.floor(i / 1000)));
  if (i % 1000 === 0) fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, `報告_${i}.txt`), `第 ${i} 回の報告です。\n` + '売上と在庫の記録。'.repeat(20) + `\n報告の終わり ${i}\n`);
}
const env = { ...process.env, QUARVEL_HOME: home };
execFileSync(BIN, ['add-folder', docs], { env, stdio: 'ignore' });

const server = spawn(BIN, ['--serve'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
const address = await new Promise((resolve) => {
  let out = '';
  server.stdout.on('data', (d) => { out += d; const m = out.match(/http:\/\/\S+token=[0-9a-f]+/); if (m) resolve(m[0]); });
});
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--headless=new', '--no-sandbox', '--disable-gpu'] });
const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
await page.goto(address);
await page.waitForSelector('#kinds label');

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
async function timed(action, done, arg) {
  const t0 = performance.now();
  await action();
  await page.waitForFunction(done, arg);
  return performance.now() - t0;
}
const figures = { search: [], next: [], last: [], arrow: [] };  // last = page 3 by click + PageDown
for (let r = 0; r < 7; r++) {
  await page.fill('#q', '');
  await page.evaluate(() => { document.querySelector('#hits').replaceChildren(); });
  figures.search.push(await timed(async () => { await page.fill('#q', '報告'); await page.press('#q', 'Enter'); },
    () => document.querySelector('#results').getAttribute('aria-busy') === 'false' && document.querySelectorAll('#hits .hit .snip mark').length > 0));
  figures.next.push(await timed(() => page.click('#next-page'),
    () => /^2 \//.test(document.querySelector('#page-info').textContent) && document.querySelectorAll('#hits .hit .snip mark').length > 0));
  figures.last.push(await timed(async () => {
    await page.locator('#hits .hit').first().click();
    await page.keyboard.press('PageDown');
  }, () => /^3 \//.test(document.querySelector('#page-info').textContent) && document.querySelectorAll('#hits .hit .snip mark').length > 0));
  const shown = await page.textContent('#pv-title');
  figures.arrow.push(await timed(() => page.keyboard.press('ArrowDown'),
    (t) => document.querySelector('#pv-title').textContent !== t && document.querySelector('#pv-body mark') !== null, shown));
}
const total = await page.textContent('#summary');
console.log(`files: ${files}; summary: ${total.split('当たった')[0].trim()}`);
for (const [k, xs] of Object.entries(figures)) console.log(`${k.padEnd(7)} median ${median(xs).toFixed(0)} ms  (${xs.map((x) => x.toFixed(0)).join(', ')})`);
await browser.close();
server.kill('SIGTERM');
fs.rmSync(home, { recursive: true, force: true });

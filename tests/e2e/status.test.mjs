// The page is told of changes to the index instead of asking for them: over `quarvel --serve` in
// a real browser (Debian's chromium through playwright-core), a run still shows its progress and
// then its end, a file changed in a watched folder still reaches the list, and a page with nothing
// to do sends nothing. QUARVEL_BIN names the program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const BIN = process.env.QUARVEL_BIN;

let home, docs, server, browser, page;
const calls = []; // [time, operation] of every call the page made
const pageErrors = [];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function write(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

function startServer() {
  return new Promise((resolve, reject) => {
    server = spawn(BIN, ['--serve'], { env: { ...process.env, QUARVEL_HOME: home }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    server.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+/);
      if (m) resolve(m[0]);
    });
    server.stderr.on('data', (d) => process.stderr.write(d));
    server.on('exit', (code) => reject(new Error('quarvel --serve ended: ' + code + '\n' + out)));
  });
}

before(async () => {
  assert.ok(BIN, 'QUARVEL_BIN must name the program');
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'kelmora-status-'));
  docs = path.join(home, '資料');
  // Enough files that a run lasts long enough to be seen; no periodic update, only watching.
  for (let i = 0; i < 1500; i++) write(path.join(docs, 'たくさん', `f${i}.txt`), `在庫の記録 ${i}。\n`);
  write(path.join(home, 'quarvel.ini'),
    `[index]\nupdate_on_start = いいえ\nauto_update_min = 0\nlive_update = はい\n[folders]\n1 = ${docs}\n`);
  const address = await startServer();
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  page = await browser.newPage({ viewport: { width: 1280, height: 800 }, locale: 'ja-JP' });
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('request', (r) => {
    const m = new URL(r.url()).pathname.match(/^\/api\/(.+)$/);
    if (m) calls.push([Date.now(), decodeURIComponent(m[1])]);
  });
  await page.goto(address);
  await page.waitForFunction(() => document.querySelector('#root').options.length > 1);
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.kill('SIGTERM');
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test('a run shows its progress as it goes and its end when it is over', async () => {
  await page.click('#update-btn');
  await page.waitForSelector('#progress.on', { timeout: 20000 });
  // The counts move while the run goes on: the page keeps looking during a run.
  const first = await page.textContent('#pg-count');
  await page.waitForFunction((was) => {
    const p = document.querySelector('#progress');
    return !p.classList.contains('on') || document.querySelector('#pg-count').textContent !== was;
  }, first, { timeout: 60000 });
  const moved = await page.evaluate(() => document.querySelector('#progress').classList.contains('on'));
  const seen = moved ? await page.textContent('#pg-count') : '';
  if (moved) assert.notEqual(seen, first);
  await page.waitForFunction(() => !document.querySelector('#progress').classList.contains('on'), null, { timeout: 180000 });
  assert.match(await page.textContent('#status-msg'), /索引を更新しました（追加 1500／/);
  assert.equal(await page.isHidden('#stop-btn'), true);
});

test('a file changed in a watched folder reaches the list and the status line without a reload', async () => {
  await page.fill('#q', '珍しい言葉');
  await page.press('#q', 'Enter');
  await page.waitForSelector('#results[aria-busy="false"]', { state: 'attached' });
  assert.equal(await page.locator('#results .hit').count(), 0);
  write(path.join(docs, '新しい.txt'), 'ここに珍しい言葉があります。\n');
  await page.waitForFunction(() => document.querySelector('#results').textContent.includes('新しい.txt'), null, { timeout: 30000 });
  await page.waitForFunction(() => document.querySelector('#status-msg').textContent.includes('変更を反映しました'), null, { timeout: 10000 });
});

test('the folder screen says how the run an added folder began ended, not that it began', async () => {
  const more = path.join(home, '追加');
  for (let i = 0; i < 300; i++) write(path.join(more, `g${i}.txt`), `追加の記録 ${i}。\n`);
  await page.click('#folders-btn');
  await page.fill('#folder-path', more);
  await page.click('#folder-add');
  await page.waitForFunction(() => document.querySelector('#folder-result').textContent.includes('登録しました'));
  await page.waitForFunction(() => !document.querySelector('#progress').classList.contains('on')
    && document.querySelector('#folder-result').textContent.includes('索引を更新しました'), null, { timeout: 120000 });
  const text = await page.textContent('#folder-result');
  assert.ok(text.startsWith('登録しました: ' + more), text);
  assert.doesNotMatch(text, /索引を作り始めました/);
  assert.match(text, /索引を更新しました（追加 300／/);
  await page.keyboard.press('Escape');
});

test('a page with nothing to do sends nothing, and is told at once when something starts', async () => {
  // What the last change set off settles first: the watching loop takes up the folder added above
  // (told of it by the adding), and tells the page once. A page that kept asking would never fall
  // quiet for 3 s afterwards.
  const settled = Date.now() + 30000;
  while ((await page.evaluate(async () => (await window.kelmora.api.index_status()).watch_folders)) < 3) {
    assert.ok(Date.now() < settled, 'the added folder was never watched');
    await sleep(500);
  }
  while (Date.now() - calls[calls.length - 1][0] < 3000) {
    assert.ok(Date.now() < settled, 'the page never fell quiet: ' + JSON.stringify(calls.slice(-5)));
    await sleep(250);
  }
  const from = Date.now();
  await sleep(6000);
  const during = calls.filter(([t]) => t >= from);
  assert.deepEqual(during, [], 'calls made while idle');
  // The waiting call it left with the program answers as soon as a run starts elsewhere than in
  // the page: here a watched change, so no click of the page's own.
  write(path.join(docs, 'もうひとつ.txt'), 'もうひとつの珍しい言葉。\n');
  await page.waitForFunction(() => document.querySelector('#results').textContent.includes('もうひとつ.txt'), null, { timeout: 30000 });
  assert.deepEqual(pageErrors, []);
});

// The main page in a real browser (Debian's chromium through playwright-core) against
// `quarvel --serve` over a real temporary folder. QUARVEL_BIN names the program; with
// KELMORA_SHOTS set to a folder, screenshots of the main states are written there.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const BIN = process.env.QUARVEL_BIN;
const SHOTS = process.env.KELMORA_SHOTS || '';
const OFFICE = path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'data', 'office');
const XSS_NAME = '<img src=x onerror=alert(1)>.txt';
// Long names as real folders hold them: Japanese and a long run of Latin without a space.
const LONG_TEXT = '2026年度_第3四半期_取引先別_見通しと実績の比較_部門まとめ_最終版_quarterly-outlook-and-results-reviewed.txt';
const GUIDE = 'kernel_module_guide.txt';
const LONG_PDF = '2026年度_第3四半期_取引先別_見通しと実績の比較_部門まとめ_最終版_scanned-copy-from-the-meeting-room.pdf';

let home, docs, server, address, browser, page;
const dialogs = [];
const pageErrors = [];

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

async function shot(name) {
  if (!SHOTS) return;
  await page.evaluate(() => { document.getElementById('toast').className = ''; });
  await page.screenshot({ path: path.join(SHOTS, name + '.png') });
}

async function searched() {
  await page.waitForSelector('#results[aria-busy="false"]', { state: 'attached' });
}
async function search(q) {
  await page.fill('#q', q);
  await page.press('#q', 'Enter');
  await searched();
}
const idle = () => page.waitForFunction(() => !document.querySelector('#progress').classList.contains('on'), null, { timeout: 180000 });

before(async () => {
  assert.ok(BIN, 'QUARVEL_BIN must name the program');
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'kelmora-e2e-'));
  docs = path.join(home, '資料');
  // No update at start and none on a timer: the tests start every run themselves.
  write(path.join(home, 'quarvel.ini'), '[index]\nupdate_on_start = いいえ\nauto_update_min = 0\n[search]\npage_size = 20\n');
  for (let i = 1; i <= 45; i++) {
    write(path.join(docs, `見積書_${String(i).padStart(2, '0')}.txt`),
      `案件 ${i} の見積です。\n単価と数量を確かめてください。\n` + '前置きの文。'.repeat(i) + `\n最後にもう一度、見積の金額 ${i * 1000} 円。\n`);
  }
  write(path.join(docs, '議事録.md'), '# 週次の議事録\n売上の報告: 進捗は順調。\n');
  write(path.join(docs, XSS_NAME), '<script>alert(2)</script> 危険な名前のファイル。見積とは関係ない。\n');
  write(path.join(docs, '壊れた.docx'), 'これは Word の形ではありません');
  fs.copyFileSync(path.join(OFFICE, 'report.docx'), path.join(docs, 'report.docx'));
  write(path.join(docs, '営業', '2024_計画.txt'), '来期の計画の下書き。\n');
  write(path.join(docs, '部門', LONG_TEXT), '四半期の outlook と実績。\n差は outlook の読み違いによる。\n');
  write(path.join(docs, '部門', LONG_PDF), 'this is not a pdf');
  // A long text: 4,000 lines, every eighth naming the kernel module (two hits), 1,000 hits in all.
  write(path.join(docs, GUIDE), Array.from({ length: 4000 }, (_, i) => (i % 8 === 0
    ? `${i}: load the kernel module で設定を読み込みます。` : `${i}: ただの説明の行です。設定の値と既定の振る舞い。`)).join('\n') + '\n');
  // Enough files that a run lasts long enough to be watched.
  for (let i = 0; i < 2500; i++) write(path.join(docs, 'たくさん', `f${i}.txt`), `まとめて置いたファイル ${i}。在庫の記録。\n`);

  address = await startServer();
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  page = await browser.newPage({ viewport: { width: 1440, height: 900 }, locale: 'ja-JP' });
  page.on('dialog', async (d) => { dialogs.push(d.type() + ': ' + d.message()); await d.accept(); });
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(address);
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.kill('SIGTERM');
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test('an empty program asks for a folder first', async () => {
  await page.waitForSelector('text=まず、探したいフォルダを足してください');
  assert.equal(await page.locator('#kinds label').count(), 7);
  assert.deepEqual(await page.locator('#kinds label').allTextContents(), ['テキスト', 'Word', 'Excel', 'PowerPoint', 'PDF', '画像', 'その他']);
  await shot('empty');
  // Searching anyway says what is missing instead of asking for other words.
  await search('見積');
  assert.match(await page.textContent('#hits'), /対象フォルダがまだありません/);
  assert.doesNotMatch(await page.textContent('#hits'), /言葉を変える/);
  await page.click('#hits button:has-text("［対象フォルダ］を開く")');
  await page.waitForSelector('#folders-screen:not([hidden])');
  await page.keyboard.press('Escape');
  await page.fill('#q', '');
});

test('the page has no browser dialogs of its own', async () => {
  const html = await page.evaluate(() => fetch(location.href).then((r) => r.text()));
  const script = html.slice(html.indexOf('<script>'));
  assert.doesNotMatch(script, /\b(confirm|alert|prompt)\s*\(/);
  // Nor have the FAQ screen and the setup page.
  const root = path.join(path.dirname(new URL(import.meta.url).pathname), '..', '..');
  for (const file of ['src/faq/faq_ui.html', 'src/installer/installer_ui.html']) {
    const text = fs.readFileSync(path.join(root, file), 'utf8');
    assert.doesNotMatch(text.slice(text.indexOf('<script>')), /\b(confirm|alert|prompt)\s*\(/, file);
  }
});

test('adding a folder by its path starts an update with visible progress, and it can be stopped', async () => {
  await page.click('#folders-btn');
  await page.waitForSelector('#folders-screen:not([hidden])');
  await page.fill('#folder-path', '  ' + path.join(home, 'nowhere') + '  ');
  await page.click('#folder-add');
  await page.waitForSelector('#folder-result.bad');
  assert.match(await page.textContent('#folder-result'), /フォルダが見つかりません/);

  await page.fill('#folder-path', docs);
  await page.press('#folder-path', 'Enter');
  await page.waitForSelector('#folder-result.ok');
  assert.match(await page.textContent('#folder-result'), /登録しました/);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#progress.on', { timeout: 20000 });
  await page.waitForFunction(() => /見た|読んだ/.test(document.querySelector('#pg-count').textContent));
  assert.equal(await page.isVisible('#stop-btn'), true);
  await shot('progress');
  await page.click('#stop-btn');
  await idle();
  assert.match(await page.textContent('#status-msg'), /止め/);

  // F5 brings the index up to date again, to the end this time.
  await page.locator('body').press('F5');
  await page.waitForSelector('#progress.on', { timeout: 20000 });
  await idle();
  assert.doesNotMatch(await page.textContent('#status-msg'), /止め/);
  assert.match(await page.textContent('#status-msg'), /\S/);
});

test('a search shows ranked hits with the terms marked, and later pages fetch their snippets', async () => {
  await search('見積');
  const summary = await page.textContent('#summary');
  assert.match(summary, /^46 件/);
  assert.equal(await page.locator('#hits .hit').count(), 20);
  const first = page.locator('#hits .hit').first();
  assert.ok((await first.locator('.name mark').count()) >= 1, 'name marked');
  assert.ok((await first.locator('.snip mark').count()) >= 1, 'snippet marked');
  assert.equal(await first.locator('.snip mark').first().textContent(), '見積');
  assert.match(await page.textContent('#page-info'), /1 \/ 3 ページ/);
  await shot('results');

  await page.click('#next-page');
  await page.waitForFunction(() => /2 \/ 3 ページ/.test(document.querySelector('#page-info').textContent));
  const second = page.locator('#hits .hit');
  assert.equal(await second.count(), 20);
  for (let i = 0; i < 20; i += 7) {
    assert.ok((await second.nth(i).locator('.snip mark').count()) >= 1, `snippet of hit ${i} on page 2`);
  }
  await page.keyboard.press('PageDown');
  await page.waitForFunction(() => /3 \/ 3 ページ/.test(document.querySelector('#page-info').textContent));
  assert.equal(await page.locator('#hits .hit').count(), 6);
});

// The progress line with a known time left, as the program reports it while a run reads.
test('the progress line shows the clock time of the end and never breaks inside a word', async () => {
  await page.setViewportSize({ width: 760, height: 700 });
  const running = {
    running: true, phase: '読んでいます', scanned: 11356, todo_done: 4210, todo_total: 11356, added: 4000, updated: 0,
    errors: 3, eta: 754, eta_at: '14:05', current: '/home/me/' + 'とても長いフォルダの名前/'.repeat(12) + '見積.xlsx',
  };
  await page.route('**/api/index_status', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(running) }));
  await page.evaluate(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'F5' })));
  await page.waitForFunction(() => document.querySelector('#progress').classList.contains('on'));
  await page.waitForFunction(() => document.querySelector('#pg-eta').textContent !== '');
  assert.equal(await page.textContent('#pg-eta'), '残り 約 12 分 34 秒（14:05 ごろ）');
  for (const id of ['#pg-phase', '#pg-count', '#pg-eta', '#status-msg']) {
    const lines = await page.$eval(id, (n) => { const r = document.createRange(); r.selectNodeContents(n); return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size; });
    assert.equal(lines, 1, id + ' stays on one line');
  }
  await page.unroute('**/api/index_status');
  await idle();
  await page.setViewportSize({ width: 1440, height: 900 });
});

test('the preview shows the text with every hit marked and jumps between them', async () => {
  await search('見積 金額');
  await page.locator('#hits .hit').first().click();
  await page.waitForFunction(() => document.querySelectorAll('#pv-body mark').length > 0);
  const marks = await page.locator('#pv-body mark').allTextContents();
  assert.ok(marks.includes('見積') && marks.includes('金額'), marks.join(','));
  assert.match(await page.textContent('#pv-count'), /1 \/ \d+ か所/);
  await page.click('#pv-next');
  assert.match(await page.textContent('#pv-count'), /2 \/ \d+ か所/);
  assert.equal(await page.locator('#pv-body mark.now').count(), 1);
  assert.equal(await page.isEnabled('#pv-open'), true);
  // Arrows move through the hits and the preview follows.
  const before = await page.textContent('#pv-title');
  await page.keyboard.press('ArrowDown');
  await page.waitForFunction((t) => document.querySelector('#pv-title').textContent !== t, before);
});

test('a long preview draws only what is near the view, yet counts, reaches and marks every hit', async () => {
  await search('kernel module');
  await page.locator('#hits .hit', { hasText: GUIDE }).first().click();
  await page.waitForFunction((name) => document.querySelector('#pv-title').textContent === name
    && document.querySelector('#pv-body mark.now') !== null, GUIDE);
  assert.equal(await page.textContent('#pv-count'), '当たり 1 / 1,000 か所');
  const drawn = await page.locator('#pv-body mark').count();
  assert.ok(drawn > 0 && drawn < 300, `${drawn} marks drawn`);
  // Every hit in turn, as ▼ moves: one current hit, in view, the right word at the right line.
  const bad = await page.evaluate(() => {
    const body = document.querySelector('#pv-body'), next = document.querySelector('#pv-next');
    const wrong = [];
    for (let k = 1; k <= 1000; k++) {
      if (k > 1) next.click();
      const now = body.querySelectorAll('mark.now');
      const count = document.querySelector('#pv-count').textContent;
      if (now.length !== 1 || count !== `当たり ${k.toLocaleString('ja-JP')} / 1,000 か所`) { wrong.push(`${k}: ${now.length} ${count}`); continue; }
      const m = now[0], box = m.getBoundingClientRect(), view = body.getBoundingClientRect();
      if (box.top < view.top || box.bottom > view.bottom) wrong.push(`${k}: out of view`);
      const line = 8 * Math.floor((k - 1) / 2);
      const before = k % 2 ? m.previousSibling.textContent : m.previousSibling.previousSibling.previousSibling.textContent;
      const word = k % 2 ? 'kernel' : 'module';
      if (m.textContent !== word || !before.endsWith(`${line}: load the `)) wrong.push(`${k}: ${m.textContent} after ${before.slice(-20)}`);
    }
    return wrong;
  });
  assert.deepEqual(bad.slice(0, 5), []);
  // F3 goes on from the last hit to the first, Shift+F3 back to the last.
  await page.keyboard.press('F3');
  assert.equal(await page.textContent('#pv-count'), '当たり 1 / 1,000 か所');
  await page.keyboard.press('Shift+F3');
  assert.equal(await page.textContent('#pv-count'), '当たり 1,000 / 1,000 か所');
  // Pieces drawn above the view keep what is seen in place: scrolling up moves the current hit
  // down by exactly as much.
  const moved = await page.evaluate(async () => {
    const body = document.querySelector('#pv-body');
    for (let k = 0; k < 500; k++) document.querySelector('#pv-next').click();
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    await frame();
    const at = () => body.querySelector('mark.now').getBoundingClientRect().top;
    const before = at();
    body.scrollBy(0, -1500);
    await frame();
    return at() - before;
  });
  assert.ok(Math.abs(moved - 1500) < 1, `moved ${moved}`);
  // The end of the text is there at the bottom, and so is the start at the top.
  const ends = await page.evaluate(async () => {
    const body = document.querySelector('#pv-body');
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const seen = () => {
      const view = body.getBoundingClientRect();
      return [...body.querySelectorAll('.pv-piece')].filter((p) => { const b = p.getBoundingClientRect(); return b.bottom > view.top && b.top < view.bottom; })
        .map((p) => p.textContent).join('');
    };
    body.scrollTop = body.scrollHeight;
    await frame();
    const bottom = seen();
    body.scrollTop = 0;
    await frame();
    return { bottom, top: seen() };
  });
  assert.match(ends.bottom, /3999: ただの説明の行です。設定の値と既定の振る舞い。\n$/);
  assert.match(ends.top, /^0: load the kernel module/);
});

test('a long list of hits works when scrolled far: choosing, the preview and the arrows', async () => {
  const ini = path.join(home, 'quarvel.ini');
  const text = fs.readFileSync(ini, 'utf8');
  fs.writeFileSync(ini, text.replace('page_size = 20', 'page_size = 1000'));
  try {
    await search('まとめて');
    assert.equal(await page.locator('#hits .hit').count(), 1000);
    await page.$eval('#hits', (n) => { n.scrollTop = n.scrollHeight; });
    await page.waitForFunction(() => {
      const box = document.querySelector('#hits').getBoundingClientRect();
      const at = document.elementFromPoint(box.left + 40, box.bottom - 30);
      return at && at.closest('.hit') && Number(at.closest('.hit').dataset.index) === 999;
    });
    const last = page.locator('#hits .hit[data-index="999"]');
    await last.click();
    const name = await last.locator('.name').textContent();
    await page.waitForFunction((n) => document.querySelector('#pv-title').textContent === n, name);
    assert.equal(await page.getAttribute('#hits .hit.sel', 'data-index'), '999');
    await page.keyboard.press('ArrowUp');
    await page.waitForFunction(() => document.querySelector('#hits .hit.sel').dataset.index === '998');
    const inView = await page.$eval('#hits .hit.sel', (n) => {
      const b = n.getBoundingClientRect(), v = document.querySelector('#hits').getBoundingClientRect();
      return b.top >= v.top && b.bottom <= v.bottom;
    });
    assert.ok(inView, 'the chosen hit is in view');
    assert.match(await page.textContent('#hits .hit.sel .snip'), /まとめて/);
    // Back to the top with the first hit's snippet drawn.
    await page.$eval('#hits', (n) => { n.scrollTop = 0; });
    assert.match(await page.textContent('#hits .hit[data-index="0"] .snip'), /まとめて/);
  } finally {
    fs.writeFileSync(ini, fs.readFileSync(ini, 'utf8').replace('page_size = 1000', 'page_size = 20'));
  }
});

test('no hits or an empty query leave no preview of an earlier file', async () => {
  const empty = async () => {
    assert.equal(await page.textContent('#pv-title'), 'プレビュー');
    assert.equal(await page.locator('#pv-body mark').count(), 0);
    assert.equal(await page.textContent('#pv-info'), '');
    assert.equal(await page.isDisabled('#pv-open'), true);
    assert.equal(await page.isDisabled('#pv-next'), true);
  };
  await search('見積');
  await page.waitForFunction(() => document.querySelectorAll('#pv-body mark').length > 0);
  await search('どこにもない言葉ぞろい');
  assert.match(await page.textContent('#summary'), /^0 件/);
  await empty();
  await search('見積');
  await page.waitForFunction(() => document.querySelectorAll('#pv-body mark').length > 0);
  await search('');
  await empty();
});

test('an update keeps the page, the chosen hit and its preview', async () => {
  await search('見積');
  await page.click('#next-page');
  await page.waitForFunction(() => /^2 \/ 3 ページ/.test(document.querySelector('#page-info').textContent));
  await page.locator('#hits .hit').nth(3).click();
  await page.waitForFunction(() => document.querySelectorAll('#pv-body mark').length > 0);
  const chosen = await page.textContent('#hits .hit.sel .name');
  const title = await page.textContent('#pv-title');
  await page.click('#pv-next');
  const place = await page.textContent('#pv-count');
  write(path.join(docs, '見積書_追加.txt'), '追加の見積。\n');
  await page.locator('#hits .hit.sel').press('F5');
  await page.waitForFunction(() => /^47 件/.test(document.querySelector('#summary').textContent), null, { timeout: 60000 });
  assert.match(await page.textContent('#page-info'), /^2 \/ 3 ページ/);
  assert.equal(await page.textContent('#hits .hit.sel .name'), chosen);
  assert.equal(await page.textContent('#pv-title'), title);
  assert.equal(await page.textContent('#pv-count'), place, 'the preview was not reloaded');
});

test('listings without words have snippets on every page', async () => {
  await page.fill('#q', '');
  await page.check('#kinds input[value="text"]');
  await page.waitForFunction(() => /1 \/ \d+ ページ/.test(document.querySelector('#page-info').textContent));
  await page.click('#next-page');
  await page.waitForFunction(() => /^2 \/ /.test(document.querySelector('#page-info').textContent));
  const hits = page.locator('#hits .hit');
  assert.equal(await hits.count(), 20);
  for (let i = 0; i < 20; i += 6) assert.match(await hits.nth(i).locator('.snip').first().textContent(), /\S/, `hit ${i} on page 2`);
  await page.uncheck('#kinds input[value="text"]');
  // A query that only excludes lists the rest, with their opening text on later pages too.
  await search('-在庫');
  await page.click('#next-page');
  await page.waitForFunction(() => /^2 \/ /.test(document.querySelector('#page-info').textContent));
  assert.match(await page.locator('#hits .hit .snip').first().textContent(), /\S/);
});

test('the examples the page shows work as shown', async () => {
  const example = (await page.getAttribute('#path-filter', 'placeholder')).replace(/^例: /, '');
  await page.fill('#q', '');
  await page.fill('#path-filter', example);
  await page.press('#path-filter', 'Enter');
  try {
    await page.waitForFunction(() => document.querySelectorAll('#hits .hit').length === 1);
    assert.equal(await page.textContent('#hits .hit .name'), '2024_計画.txt');
  } finally {
    await page.fill('#path-filter', '');
    await page.press('#path-filter', 'Enter');
    await searched();
  }
  const totals = {};
  for (const code of await page.locator('#syntax code').allTextContents()) {
    await search(code);
    const summary = await page.textContent('#summary');
    assert.match(summary, /^[\d,]+ 件/, code + ': ' + summary);
    totals[code] = Number(summary.match(/^([\d,]+)/)[1].replace(/,/g, ''));
  }
  const alternatives = Object.keys(totals).filter((c) => / OR | \| /.test(c));
  assert.ok(alternatives.length >= 2, Object.keys(totals).join(','));
  for (const c of alternatives) assert.ok(totals[c] > 0 && totals[c] === totals[alternatives[0]], JSON.stringify(totals));
});

test('a hit has its own menu on right click, and nothing else has one', async () => {
  await search('見積');
  const hit = page.locator('#hits .hit').nth(2);
  await hit.click({ button: 'right' });
  await page.waitForSelector('#menu:not([hidden])');
  assert.deepEqual(await page.locator('#menu button').allTextContents(), ['開く', 'フォルダを表示', 'パスをコピー']);
  assert.equal(await page.getAttribute('#hits .hit.sel', 'data-index'), '2', 'the hit right-clicked is the one chosen');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#menu', { state: 'hidden' });
  const prevented = await page.evaluate(() => {
    const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 10, clientY: 10 });
    document.querySelector('#summary').dispatchEvent(ev);
    return ev.defaultPrevented;
  });
  assert.equal(prevented, true, 'no browser menu beside the hits');
  assert.equal(await page.isHidden('#menu'), true);
});

test('Esc closes what lies on top, then stops the update, then clears the query; paging and the hit menu work from the search line', async () => {
  await search('見積');
  const pageInfo = (n) => page.waitForFunction((re) => new RegExp(re).test(document.querySelector('#page-info').textContent), `^${n} / 3 ページ`);
  await page.focus('#q');
  await page.keyboard.press('PageDown');
  await pageInfo(2);
  await page.focus('#q');
  await page.keyboard.press('PageUp');
  await pageInfo(1);
  // The menu key in the search line offers the chosen hit's menu; Esc closes it and goes back.
  await page.focus('#q');
  await page.keyboard.press('ContextMenu');
  await page.waitForSelector('#menu:not([hidden])');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.act), 'open');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#menu', { state: 'hidden' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'q');
  assert.equal(await page.inputValue('#q'), '見積');

  // An update that reads until it is stopped.
  let running = true;
  let cancels = 0;
  const reply = (route, body) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(body) });
  // The program's own status with a run laid over it, so that the page, once the run is over, sees
  // the same last run and version as the program will tell it later (no run that ended unseen).
  // The run laid over is the one F5 starts: the last real run may have been a watched change's.
  await page.route('**/api/index_status', async (route) => {
    const real = await (await route.fetch()).json();
    return reply(route, running
      ? { ...real, running: true, reason: '手動', phase: '読んでいます', scanned: 10, todo_done: 1, todo_total: 10 }
      : { ...real, running: false, message: '止めました' });
  });
  await page.route('**/api/index_start', (route) => reply(route, { ok: true, message: '' }));
  await page.route('**/api/index_cancel', (route) => { cancels++; running = false; return reply(route, { ok: true }); });
  try {
    await page.keyboard.press('F5');
    await page.waitForSelector('#progress.on');
    // 索引を作り直す asks in the page's box, over the folder screen.
    await page.click('#folders-btn');
    await page.click('#rebuild-btn');
    await page.waitForSelector('#ask:not([hidden])');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#ask', { state: 'hidden' });
    assert.equal(await page.isVisible('#folders-screen'), true, 'the first Esc closes the box only');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#folders-screen', { state: 'hidden' });
    assert.equal(cancels, 0);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'q');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('#progress').classList.contains('on'));
    assert.equal(cancels, 1, 'the next stops the update');
    assert.equal(await page.inputValue('#q'), '見積', 'and keeps the words');
    await page.keyboard.press('Escape');
    assert.equal(await page.inputValue('#q'), '', 'only then are the words cleared');
    assert.equal(cancels, 1);
  } finally {
    for (const op of ['index_status', 'index_start', 'index_cancel']) await page.unroute('**/api/' + op);
  }
});

test('the list follows the typing: one quiet search per pause, only the latest answer, one log line per settled query, Enter at once', async () => {
  await search('');
  const logLines = (q) => fs.readFileSync(path.join(home, 'quarvel.log'), 'utf8').split('\n').filter((l) => l.includes(`[search] "${q}" →`)).length;
  const before = { one: logLines('見積'), two: logLines('見積 金額'), three: logLines('見積 金額 単価') };
  const asked = [];
  // The first query's answer is held back, so that it arrives after the next one's.
  await page.route('**/api/search', async (route) => {
    const [q, opts] = route.request().postDataJSON();
    asked.push({ q, quiet: !!(opts && opts.quiet) });
    if (q === '見積') await new Promise((r) => setTimeout(r, 900));
    await route.continue();
  });
  try {
    await page.focus('#q');
    await page.keyboard.type('見積', { delay: 40 });
    await page.waitForFunction(() => document.querySelector('#results').getAttribute('aria-busy') === 'true');
    await page.keyboard.type(' 金額', { delay: 40 });
    await page.waitForFunction(() => /当たった語: 見積、金額/.test(document.querySelector('#summary').textContent));
    const shown = await page.textContent('#summary');
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(await page.textContent('#summary'), shown, 'the older answer, arriving last, was dropped');
    assert.deepEqual(asked, [{ q: '見積', quiet: true }, { q: '見積 金額', quiet: true }], 'one search per pause, not per key');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'q', 'the focus stays in the search line');
    // Settled: one line for the query that stayed, none for the one passed through.
    await new Promise((r) => setTimeout(r, 1200));
    assert.equal(logLines('見積 金額') - before.two, 1);
    assert.equal(logLines('見積') - before.one, 0);

    // Enter searches at once, and no quiet search follows it.
    await page.keyboard.type(' 単価');
    await page.keyboard.press('Enter');
    await searched();
    await page.waitForFunction(() => /当たった語: 見積、金額、単価/.test(document.querySelector('#summary').textContent));
    await new Promise((r) => setTimeout(r, 400));
    assert.deepEqual(asked.slice(2), [{ q: '見積 金額 単価', quiet: false }]);
    assert.equal(logLines('見積 金額 単価') - before.three, 1);

    // Turned off in the settings file, the list waits for Enter.
    const ini = path.join(home, 'quarvel.ini');
    const kept = fs.readFileSync(ini, 'utf8');
    fs.writeFileSync(ini, kept.replace('[search]\n', '[search]\nsearch_as_you_type = いいえ\n'));
    try {
      const read = page.waitForResponse('**/api/get_settings');
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await read;
      await page.fill('#q', '議事録');
      await new Promise((r) => setTimeout(r, 600));
      assert.equal(asked.length, 3, 'no search while typing');
      await page.press('#q', 'Enter');
      await page.waitForFunction(() => /^1 件/.test(document.querySelector('#summary').textContent));
    } finally {
      fs.writeFileSync(ini, kept);
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    }
  } finally {
    await page.unroute('**/api/search');
  }
});

test('filters narrow the hits by kind and by path', async () => {
  await search('売上');
  assert.equal(await page.locator('#hits .hit').count(), 2, 'the minutes and the Word report both mention it');
  await page.check('#kinds input[value="word"]');
  await page.waitForFunction(() => document.querySelectorAll('#hits .hit').length === 1);
  assert.equal(await page.locator('#hits .hit .name').textContent(), 'report.docx');
  await page.uncheck('#kinds input[value="word"]');
  // Each change searches again: wait for its answer before the next one, or the list may still be
  // the previous filter's when it is read.
  await page.waitForFunction(() => document.querySelectorAll('#hits .hit').length === 2);
  await page.fill('#path-filter', '議事');
  await page.press('#path-filter', 'Enter');
  await page.waitForFunction(() => document.querySelectorAll('#hits .hit').length === 1 &&
    document.querySelector('#hits .hit .name').textContent === '議事録.md');
  await page.fill('#path-filter', '');
  await page.press('#path-filter', 'Enter');
  // Filters alone list every file they allow.
  await page.fill('#q', '');
  await page.check('#kinds input[value="word"]');
  await page.waitForFunction(() => document.querySelectorAll('#hits .hit').length === 2);
  await page.uncheck('#kinds input[value="word"]');
});

test('names and contents with markup are shown as text and never run', async () => {
  await search('危険');
  const name = page.locator('#hits .hit .name').first();
  assert.equal(await name.textContent(), XSS_NAME);
  assert.equal(await page.locator('#hits img, #pv-body img, #hits script').count(), 0);
  await page.locator('#hits .hit').first().click();
  await page.waitForFunction(() => /alert\(2\)/.test(document.querySelector('#pv-body').textContent));
  assert.equal(await page.locator('#pv-body script, #pv-body img').count(), 0);
  assert.deepEqual(dialogs, []);
});

test('the problem list names the files that could not be read', async () => {
  await page.click('#problems-btn');
  await page.waitForSelector('#problems-screen:not([hidden])');
  await page.waitForFunction(() => document.querySelectorAll('#problems-table tbody tr').length > 0);
  const text = await page.textContent('#problems-table');
  assert.match(text, /壊れた\.docx/);
  assert.match(text, /読めない/);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#problems-screen', { state: 'hidden' });
});

// How many lines the text of each element matching `selector` takes.
const lineCounts = (selector) => page.$$eval(selector, (nodes) => nodes.map((n) => {
  const r = document.createRange();
  r.selectNodeContents(n);
  return new Set([...r.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.top))).size;
}));

test('long names stay on one line, cut with … and whole on hover; the problem list fills the window and says why in Japanese', async () => {
  await search('outlook');
  await page.locator('#hits .hit').first().click();
  await page.waitForFunction(() => document.querySelectorAll('#pv-body mark').length > 0);
  const head = await page.$eval('#pv-title', (n) => ({ text: n.textContent, title: n.title, cut: n.scrollWidth > n.clientWidth }));
  assert.deepEqual(head, { text: LONG_TEXT, title: LONG_TEXT, cut: true });
  assert.deepEqual(await lineCounts('#pv-title, #pv-info > span'), [1, 1, 1, 1, 1]);
  assert.equal(await page.getAttribute('#pv-info > span.cut', 'title'), path.join(docs, '部門', LONG_TEXT));
  await shot('preview');

  await page.click('#problems-btn');
  await page.waitForFunction(() => document.querySelectorAll('#problems-table tbody tr').length >= 2);
  const width = await page.$eval('#problems-screen .dialog', (n) => n.getBoundingClientRect().width);
  assert.ok(width >= 1300, 'the list takes the wide window: ' + width);
  assert.ok((await lineCounts('#problems-table th')).every((n) => n <= 1), 'headings on one line');
  const row = page.locator('#problems-table tbody tr', { hasText: 'scanned-copy' });
  assert.equal(await row.locator('td.path').getAttribute('title'), path.join(docs, '部門', LONG_PDF));
  assert.equal(await row.locator('td.path a').evaluate((n) => n.scrollWidth > n.clientWidth), true, 'the long name is cut');
  assert.ok((await lineCounts('#problems-table td.nowrap, #problems-table td.num, #problems-table td.path > *')).every((n) => n === 1),
    'status, size, time, name and folder each on one line');
  assert.equal(await row.locator('td:nth-child(2)').textContent(), '読めない');
  // The reader's own English stays a detail beside the Japanese reason.
  assert.equal(await row.locator('.reason').textContent(), 'PDF を開けません（パスワード付き・壊れている可能性）');
  assert.match(await row.locator('.detail').textContent(), /^詳細: [\x20-\x7e]+$/);
  await shot('problems');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#problems-screen', { state: 'hidden' });

  // A note with no Japanese at all gets the reason of its status in front.
  const row2 = { path: '/srv/共有/broken.bin', status: 'error', note: 'no objects found', size: 10, mtime: 0 };
  await page.route('**/api/problems', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, rows: [row2], total: 1 }) }));
  try {
    await page.click('#problems-btn');
    await page.waitForSelector('#problems-table .detail');
    assert.equal(await page.textContent('#problems-table .reason'), '中身を読めませんでした（壊れているか、この形式として読めません）');
    assert.equal(await page.textContent('#problems-table .detail'), '詳細: no objects found');
  } finally {
    await page.unroute('**/api/problems');
  }
  await page.keyboard.press('Escape');
  await page.waitForSelector('#problems-screen', { state: 'hidden' });
});

test('the problem list and the help screen say why a file is or is not found', async () => {
  await page.click('#problems-btn');
  await page.waitForSelector('#problems-screen:not([hidden])');
  const row = page.locator('#problems-table tbody tr', { hasText: '壊れた.docx' });
  await row.locator('button', { hasText: 'なぜ？' }).click();
  await page.waitForFunction(() => /読めなかったので、ファイル名だけで当たります/.test(document.querySelector('#problems-why').textContent));
  await page.click('#problems-screen [data-close]');
  await page.waitForSelector('#problems-screen', { state: 'hidden' });

  write(path.join(docs, 'node_modules', 'x.js'), 'never indexed');
  await page.keyboard.press('F1');
  await page.waitForSelector('#help-screen:not([hidden])');
  await page.click('[data-tab="tab-use"]');
  await page.fill('#why-path', path.join(docs, '議事録.md'));
  await page.click('#why-btn');
  await page.waitForFunction(() => /索引にあります（ID \d+・テキスト・/.test(document.querySelector('#why-result').textContent));
  await page.fill('#why-path', path.join(docs, 'node_modules', 'x.js'));
  await page.press('#why-path', 'Enter');
  await page.waitForFunction(() => /除外するフォルダ「node_modules」の中にあります/.test(document.querySelector('#why-result').textContent));
  await shot('why');
  await page.click('#help-screen [data-close]');
  await page.waitForSelector('#help-screen', { state: 'hidden' });
});

test('the help screen shows the about text, an empty FAQ and the feedback form state', async () => {
  await page.keyboard.press('F1');
  await page.waitForSelector('#help-screen:not([hidden])');
  await page.click('[data-tab="tab-about"]');
  await page.waitForFunction(() => /Kelmora v1\.1\.1/.test(document.querySelector('#about-text').textContent));
  assert.match(await page.textContent('#about-text'), /■ 設定・記録の場所/);
  await shot('help');
  await page.click('[data-tab="tab-faq"]');
  assert.equal(await page.locator('#faq-container').count(), 1);
  await page.click('[data-tab="tab-feedback"]');
  // Without feedback.ini nothing is ready: both channels are off and say why.
  await page.waitForSelector('#fb-kind [role="tab"]');
  assert.deepEqual(await page.locator('#fb-kind [role="tab"]').allTextContents(), ['問合せ', '要望', '不具合']);
  assert.equal(await page.isDisabled('#fb-mail'), true);
  assert.equal(await page.textContent('#fb-mail-note'), '（宛先（mail_to）が未設定です）');
  assert.equal(await page.isDisabled('#fb-teams'), true);
  assert.equal(await page.isEnabled('#fb-config'), true);
  await page.keyboard.press('Escape');
});

test('a malformed call fails with a message the page can show, and no call works without the token', async () => {
  const error = await page.evaluate(() => window.kelmora.api.preview('not a number').then(() => '', (e) => e.message));
  assert.match(error, /^ArgumentError: /);
  const status = await page.evaluate(() => fetch('/api/folders', { method: 'POST', body: '[]' }).then((r) => r.status));
  assert.equal(status, 403);
});

// Relative luminance and contrast ratio of two CSS colours (WCAG 2).
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/[\d.]+/g).slice(0, 3).map(Number).map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

test('the page follows a dark desktop with readable contrast, and fits the narrowest window', async () => {
  for (const scheme of ['light', 'dark']) {
    const other = await browser.newPage({ viewport: { width: 760, height: 560 }, locale: 'ja-JP', colorScheme: scheme });
    try {
      await other.goto(address);
      await other.waitForSelector('#kinds label');
      const colours = await other.evaluate(() => {
        const cs = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
        return {
          bg: cs('html', 'backgroundColor'), text: cs('html', 'color'), panel: cs('header', 'backgroundColor'),
          muted: cs('#summary', 'color'), primary: cs('#search-btn', 'color'), primaryBg: cs('#search-btn', 'backgroundColor'),
        };
      });
      const dark = contrast(colours.bg, 'rgb(0,0,0)') < 2;
      assert.equal(dark, scheme === 'dark', JSON.stringify(colours));
      assert.ok(contrast(colours.text, colours.bg) >= 7, scheme + ' text ' + JSON.stringify(colours));
      assert.ok(contrast(colours.text, colours.panel) >= 7, scheme + ' panel');
      assert.ok(contrast(colours.muted, colours.panel) >= 4.5, scheme + ' muted');
      assert.ok(contrast(colours.primary, colours.primaryBg) >= 4.5, scheme + ' primary button');
      // Key caps keep their own readable face, also on a primary button (the FAQ's 保存 Ctrl+Enter).
      const cap = await other.evaluate(() => {
        const b = document.createElement('button');
        b.className = 'primary';
        b.innerHTML = '保存 <kbd>Ctrl</kbd>';
        document.body.append(b);
        const k = getComputedStyle(b.querySelector('kbd'));
        const out = { text: k.color, bg: k.backgroundColor };
        b.remove();
        return out;
      });
      assert.ok(contrast(cap.text, cap.bg) >= 4.5, scheme + ' key cap ' + JSON.stringify(cap));
      // Every control of the top bar is inside the window at its smallest width.
      for (const b of await other.locator('header button:visible').all()) {
        const box = await b.boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= 760, (await b.textContent()) + ' at ' + JSON.stringify(box));
      }
      if (scheme === 'dark' && SHOTS) {
        await other.setViewportSize({ width: 1400, height: 860 });
        await other.fill('#q', '見積');
        await other.press('#q', 'Enter');
        await other.waitForSelector('#hits .hit');
        await other.locator('#hits .hit').first().click();
        await other.waitForFunction(() => document.querySelectorAll('#pv-body mark').length > 0);
        await other.screenshot({ path: path.join(SHOTS, 'dark.png') });
      }
    } finally {
      await other.close();
    }
  }
});

test('removing a folder takes its files out of the index', async () => {
  await page.click('#folders-btn');
  await page.waitForFunction(() => document.querySelectorAll('#folder-table tbody tr button').length === 1);
  assert.match(await page.textContent('#folder-table'), /資料/);
  await shot('folders');
  // The page asks in its own box; Esc says no.
  await page.click('#folder-table tbody tr button');
  await page.waitForSelector('#ask:not([hidden])');
  assert.match(await page.textContent('#ask-text'), /対象から外しますか？/);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#ask', { state: 'hidden' });
  assert.equal(await page.locator('#folder-table tbody tr button').count(), 1);
  // Enter takes the default button, which has the focus.
  await page.click('#folder-table tbody tr button');
  await page.waitForSelector('#ask:not([hidden])');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ask-ok');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#folder-result.ok');
  assert.match(await page.textContent('#folder-result'), /対象から外し/);
  assert.deepEqual(dialogs, [], 'no browser dialog');
  await page.keyboard.press('Escape');
  await search('見積');
  assert.match(await page.textContent('#summary'), /^0 件/);
  assert.deepEqual(pageErrors, []);
});

test('plain quarvel without a display offers the page to a browser and keeps the key out of the log', async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kelmora-nodisplay-'));
  const env = { ...process.env, QUARVEL_HOME: profile };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  try {
    const out = await new Promise((resolve, reject) => {
      let text = '';
      child.stdout.on('data', (d) => { text += d; if (/token=[0-9a-f]+\n/.test(text)) resolve(text); });
      child.on('exit', (code) => reject(new Error('ended: ' + code + '\n' + text)));
    });
    assert.match(out, /画面（ディスプレイ）が見つからないので、ブラウザで使う形で始めます。/);
    const url = out.match(/http:\/\/127\.0\.0\.1:\d+\/\?token=([0-9a-f]+)/);
    assert.ok(url, out);
    const other = await browser.newPage();
    await other.goto(url[0]);
    await other.waitForSelector('text=まず、探したいフォルダを足してください');
    await other.close();
    const logText = fs.readFileSync(path.join(profile, 'quarvel.log'), 'utf8');
    assert.match(logText, /\[start\] v1\.1\.1/);
    assert.ok(!logText.includes(url[1]), 'the key is never logged');
  } finally {
    child.kill('SIGTERM');
    fs.rmSync(profile, { recursive: true, force: true });
  }
});

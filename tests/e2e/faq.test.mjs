// The FAQ tab of the help screen in a real browser (Debian's chromium through playwright-core)
// against `quarvel --serve` with a fresh program folder: the seed, adding, finding, reordering,
// exporting and importing, and answers that try to run script. QUARVEL_BIN names the program;
// with KELMORA_SHOTS set to a folder, a screenshot of the FAQ tab is written there.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const BIN = process.env.QUARVEL_BIN;
const SHOTS = process.env.KELMORA_SHOTS || '';
const SEED = path.join(path.dirname(new URL(import.meta.url).pathname), '..', '..', 'src', 'faq', '初期FAQ.md');
const SEED_QUESTIONS = fs.readFileSync(SEED, 'utf8').split('\n').filter((l) => /^##\s\S/.test(l)).map((l) => l.slice(3).trim());

let home, browser;
const servers = [];
const dialogs = [];
const pageErrors = [];

function startServer(dir, bin = BIN) {
  return new Promise((resolve, reject) => {
    const server = spawn(bin, ['--serve'], { env: { ...process.env, QUARVEL_HOME: dir }, stdio: ['ignore', 'pipe', 'pipe'] });
    servers.push(server);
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

async function openPage(address) {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 }, locale: 'ja-JP' });
  page.on('dialog', async (d) => { dialogs.push(d.type() + ': ' + d.message()); await d.accept(); });
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(address);
  return page;
}

async function openFaq(page) {
  await page.keyboard.press('F1');
  await page.waitForSelector('#help-screen:not([hidden])');
  await page.click('[data-tab="tab-faq"]');
}

const shown = (page) => page.$$eval('#faq-list .faq-item .faq-q', (qs) => qs.map((q) => q.textContent));
const listing = (page) => page.evaluate(() => window.kelmora.api.faq_list('', ''));
async function waitShown(page, expected) {
  await page.waitForFunction((want) => JSON.stringify([...document.querySelectorAll('#faq-list .faq-item .faq-q')].map((q) => q.textContent)) === want,
    JSON.stringify(expected), { timeout: 20000 }).catch(async (e) => {
    throw new Error(e.message + '\nshown: ' + JSON.stringify(await shown(page)));
  });
}

before(async () => {
  assert.ok(BIN, 'QUARVEL_BIN must name the program');
  assert.ok(SEED_QUESTIONS.length >= 8, 'the seed holds a real FAQ');
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'kelmora-faq-'));
  fs.writeFileSync(path.join(home, 'quarvel.ini'), '[index]\nupdate_on_start = いいえ\nauto_update_min = 0\n');
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
});

after(async () => {
  if (browser) await browser.close();
  for (const s of servers) s.kill('SIGTERM');
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test('the FAQ tab: seed, add, find, reorder, export and import into an empty store, safe answers', async () => {
  const page = await openPage(await startServer(home));
  await openFaq(page);
  await waitShown(page, SEED_QUESTIONS);
  assert.match(await page.textContent('#faq-count'), new RegExp(`^${SEED_QUESTIONS.length} 件`));
  assert.match(fs.readFileSync(path.join(home, 'quarvel.log'), 'utf8'), /\[faq\] 初期FAQを取り込みました（\d+件）: .*初期FAQ\.md/);

  // Opening an answer renders its Markdown: the table of the query syntax becomes a table.
  await page.click('#faq-list .faq-q >> text=検索の書き方を教えてください');
  await page.waitForSelector('#faq-list .faq-a:not([hidden]) table th >> text=書き方');
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'faq.png') });
  // Nothing below moves the dialog: answers opening, entries added, saved and moved.
  const dialogAt = () => page.$eval('#help-screen .dialog', (n) => JSON.stringify(n.getBoundingClientRect()));
  const placed = await dialogAt();

  // Add an entry whose answer tries every way to run script.
  await page.click('#faq-add');
  await page.fill('#faq-e-q', 'E2E で足した質問');
  await page.fill('#faq-e-cat', 'テスト用');
  await page.fill('#faq-e-a', [
    '答えの本文です。**太字** と `code`。',
    '<script>window.__ran = "script"</script>',
    '<img src=x onerror="window.__ran = \'onerror\'">',
    '[押してみる](javascript:window.__ran=\'link\')',
    '![壊れた](nowhere.png)',
  ].join('\n'));
  await page.keyboard.press('Control+Enter');
  await page.waitForSelector('#faq-msg.ok >> text=登録しました');
  assert.equal(await dialogAt(), placed, 'saving leaves the dialog where it was');
  const added = '#faq-list .faq-item:last-child';
  await page.waitForSelector(`${added} .faq-a:not([hidden])`);
  await page.waitForSelector(`${added} .faq-a >> text=画像が見つかりません`);
  const answer = page.locator(`${added} .faq-a`);
  assert.match(await answer.textContent(), /<script>window\.__ran = "script"<\/script>/);
  assert.equal(await answer.locator('script, [onerror], iframe, object').count(), 0);
  assert.equal(await answer.locator('strong').textContent(), '太字');
  await answer.locator('a >> text=押してみる').click();
  await page.waitForSelector('#faq-msg.bad >> text=開けるリンクではありません');
  await page.waitForTimeout(500);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  await waitShown(page, [...SEED_QUESTIONS, 'E2E で足した質問']);

  // Find it by search, then by category.
  await page.fill('#faq-q', 'e2e で');
  await waitShown(page, ['E2E で足した質問']);
  assert.match(await page.textContent('#faq-count'), /1 件 ／ 全 \d+ 件/);
  await page.fill('#faq-q', '');
  await page.press('#faq-q', 'Enter');
  await waitShown(page, [...SEED_QUESTIONS, 'E2E で足した質問']);
  await page.selectOption('#faq-cat', 'テスト用');
  await waitShown(page, ['E2E で足した質問']);
  assert.equal(await dialogAt(), placed, 'a shorter list leaves the dialog where it was');
  await page.selectOption('#faq-cat', '');
  await waitShown(page, [...SEED_QUESTIONS, 'E2E で足した質問']);

  // Reorder: one place up with its button, then down again from the keyboard.
  await page.click(`${added} button[aria-label="上へ"]`);
  const up = [...SEED_QUESTIONS.slice(0, -1), 'E2E で足した質問', SEED_QUESTIONS.at(-1)];
  await waitShown(page, up);
  const sorts = (await listing(page)).items.map((i) => i.sort);
  assert.deepEqual(sorts, sorts.map((_, i) => i + 1));
  await page.keyboard.press('Alt+ArrowDown');
  await waitShown(page, [...SEED_QUESTIONS, 'E2E で足した質問']);
  await page.click(`${added} button[aria-label="上へ"]`);
  await waitShown(page, up);
  assert.equal(await dialogAt(), placed, 'moving entries leaves the dialog where it was');

  // Export: without a window there is no save dialog, so the screen asks for the file.
  const before = (await listing(page)).items;
  const out = path.join(home, '書き出し', 'faq.md');
  fs.mkdirSync(path.dirname(out));
  await page.click('#faq-export');
  await page.waitForSelector('#faq-path:not([hidden])');
  await page.fill('#faq-path-input', out);
  await page.press('#faq-path-input', 'Enter');
  await page.waitForSelector(`#faq-msg.ok >> text=${before.length}件を書き出しました`);
  const md = fs.readFileSync(out, 'utf8');
  assert.ok(md.startsWith('# FAQ（Kelmora）\n\n<!-- 「## 」で始まる行が質問です。'));
  assert.ok(md.endsWith('\n') && !md.endsWith('\n\n'));

  // Empty the store, then read the file back in.
  const r = await page.evaluate((ids) => window.kelmora.api.faq_delete(ids), before.map((i) => i.id));
  assert.equal(r.count, before.length);
  await page.fill('#faq-q', '');
  await page.press('#faq-q', 'Enter');
  await page.waitForSelector('#faq-list >> text=よくある質問はまだありません');
  await page.click('#faq-import');
  await page.waitForSelector('#faq-path:not([hidden])');
  await page.fill('#faq-path-input', out);
  await page.click('#faq-path-go');
  await page.waitForSelector(`#faq-msg.ok >> text=${before.length}件を追加しました`);
  const back = (await listing(page)).items;
  const pick = (items) => items.map(({ question, category, answer }) => ({ question, category, answer }));
  assert.deepEqual(pick(back), pick(before));
  await waitShown(page, up);

  // A second import of the same file skips every question.
  await page.click('#faq-import');
  await page.fill('#faq-path-input', out);
  await page.click('#faq-path-go');
  await page.waitForSelector(`#faq-msg.ok >> text=0件を追加しました／${before.length}件は同じ質問があるので飛ばしました`);
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test('deleting a question asks in the screen\'s own box: Esc keeps it, Enter takes the default button', async () => {
  const dir = path.join(home, 'delete');
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'quarvel.ini'), '[index]\nupdate_on_start = いいえ\nauto_update_min = 0\n');
  const page = await openPage(await startServer(dir));
  await openFaq(page);
  await waitShown(page, SEED_QUESTIONS);
  const remove = () => page.click('#faq-list .faq-item:first-child .faq-tools button[title="消す"]');
  await remove();
  await page.waitForSelector('#faq-ask:not([hidden])');
  assert.equal(await page.textContent('#faq-ask-text'), `この質問を消しますか？\n${SEED_QUESTIONS[0]}`);
  assert.equal(await page.textContent('#faq-ask-ok'), '消す');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'faq-ask-ok', 'the default button has the focus');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#faq-ask', { state: 'hidden' });
  assert.equal(await page.isVisible('#help-screen'), true, 'Esc closed the question, not the help screen');
  await waitShown(page, SEED_QUESTIONS);
  await remove();
  await page.waitForSelector('#faq-ask:not([hidden])');
  await page.keyboard.press('Enter');
  await waitShown(page, SEED_QUESTIONS.slice(1));
  assert.deepEqual(dialogs, [], 'no browser dialog');
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test('a missing FAQ screen is reported, and the tab tries again the next time it opens', async () => {
  // A program folder of its own, without the shipped data files: only the page and the program's
  // modules beside the program.
  const dir = path.join(home, 'bare');
  const builtData = path.join(path.dirname(BIN), '_internal');
  fs.mkdirSync(dir);
  fs.copyFileSync(BIN, path.join(dir, 'quarvel'));
  fs.chmodSync(path.join(dir, 'quarvel'), 0o755);
  for (const name of fs.readdirSync(builtData).filter((n) => n.endsWith('.so'))) {
    fs.copyFileSync(path.join(builtData, name), path.join(dir, name));
  }
  fs.copyFileSync(path.join(builtData, 'quarvel.html'), path.join(dir, 'quarvel.html'));
  fs.writeFileSync(path.join(dir, 'quarvel.ini'), '[index]\nupdate_on_start = いいえ\nauto_update_min = 0\n');
  const page = await openPage(await startServer(dir, path.join(dir, 'quarvel')));
  await openFaq(page);
  await page.waitForSelector('#faq-container .result.bad');
  assert.equal(await page.textContent('#faq-container'), 'faq_ui.html が見つかりません。このアプリと同じフォルダに置いてください。');
  fs.copyFileSync(path.join(builtData, 'faq_ui.html'), path.join(dir, 'faq_ui.html'));
  await page.click('[data-tab="tab-about"]');
  await page.click('[data-tab="tab-faq"]');
  // No seed file there: the store is empty and the screen says how to add a question.
  await page.waitForSelector('#faq-list >> text=よくある質問はまだありません');
  assert.deepEqual(pageErrors, []);
  await page.close();
});

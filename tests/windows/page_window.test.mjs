// quarvel.exe started plainly under Wine, on a virtual display: it opens its page in Edge's
// application window (a recording stand-in registered where Edge is looked for), with the token;
// a real browser (Debian's chromium) uses that page; a second start hands over to the first and
// ends; and the program ends once the page is closed.
//
// Run by tests/windows/e2e through tests/windows/on-display, with QUARVEL_EXE and RECORDER naming
// the built quarvel.exe and browser_recorder.exe. KELMORA_SHOTS, when set, names a folder for a
// screenshot of the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from '../e2e/node_modules/playwright-core/index.mjs';
import { APP_PATHS, sleep, timeout, until, win } from './helpers.mjs';

const EXE = process.env.QUARVEL_EXE;

let scratch, home, docs, record, first, firstEnded, browser, page, address;

function reg(...args) {
  return spawnSync('wine', ['reg', ...args], { stdio: 'ignore', env: wineEnv() }).status;
}

function wineEnv() {
  return { ...process.env, WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml,winemenubuilder.exe=d', QUARVEL_HOME: win(home) };
}

// Starts quarvel.exe; the promise it carries settles with its exit code.
function start(args = []) {
  const child = spawn('wine', [EXE, ...args], { env: wineEnv(), stdio: ['ignore', 'ignore', 'ignore'] });
  child.ended = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return child;
}

function lines() {
  return fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split(/\r?\n/).filter(Boolean) : [];
}


// The process id of a (Wine) process whose command line matches both patterns.
function processWith(program, argument) {
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    let line = '';
    try {
      line = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ');
    } catch {
      continue;
    }
    if (program.test(line) && argument.test(line)) return Number(pid);
  }
  return 0;
}

before(async () => {
  assert.ok(EXE && process.env.RECORDER, 'QUARVEL_EXE and RECORDER must name the programs');
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kelmora-win-page-'));
  home = path.join(scratch, 'home');
  docs = path.join(scratch, '資料');
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(docs, { recursive: true });
  fs.writeFileSync(path.join(docs, '議事録.txt'), '次回の打ち合わせは木曜日です。\n');
  fs.writeFileSync(path.join(home, 'quarvel.ini'), `[index]\nupdate_on_start = はい\n[folders]\n1 = ${win(docs)}\n`);
  // The stand-in is copied, so that what it records belongs to this run.
  const stand_in = path.join(scratch, 'browser', 'msedge.exe');
  fs.mkdirSync(path.dirname(stand_in), { recursive: true });
  fs.copyFileSync(process.env.RECORDER, stand_in);
  record = path.join(path.dirname(stand_in), 'opened.txt');
  assert.equal(reg('add', APP_PATHS, '/ve', '/d', win(stand_in), '/f'), 0);
});

after(async () => {
  if (browser) await browser.close();
  if (first && first.exitCode === null) first.kill();
  reg('delete', APP_PATHS, '/f');
  reg('delete', 'HKCR\\.eml', '/f');
  reg('delete', 'HKCR\\KelmoraTestMail', '/f');
  fs.rmSync(scratch, { recursive: true, force: true });
});

test('the first start opens its page with the token in an application window of its own profile', async () => {
  first = start();
  firstEnded = first.ended;
  const line = await until('the browser to be started', () => lines()[0], 90);
  address = line.match(/--app=(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64})/);
  assert.ok(address, line);
  assert.match(line, new RegExp('--user-data-dir=' + win(home).replaceAll('\\', '\\\\') + '\\\\WebView2'));
  assert.match(line, /--window-size=\d+,\d+/);

  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  page = await browser.newPage({ viewport: { width: 1200, height: 760 }, locale: 'ja-JP' });
  await page.goto(address[1]);
  await page.waitForFunction(() => window.kelmora && window.kelmora.api);
  // The title a later start finds the window by: the program's, with its blanks made one.
  await until('the title that finds the window', async () => /^Kelmora 1\.\d/.test(await page.title()), 10);
});

test('the page searches the index of quarvel.exe, and a file saved in a watched folder is found', async () => {
  // The update on start has read the folder: the page searches the index of quarvel.exe.
  const found = await until('the file to be found', async () => {
    const r = await page.evaluate(() => window.kelmora.api.search('打ち合わせ', {}));
    return r.total === 1 && r;
  }, 90);
  assert.match(JSON.stringify(found), /議事録\.txt/);
  if (process.env.KELMORA_SHOTS) {
    await page.fill('#q', '打ち合わせ').catch(() => {});
    await sleep(1500);
    await page.screenshot({ path: path.join(process.env.KELMORA_SHOTS, 'windows-page-under-wine.png') });
  }

  // A file saved in the watched folder is found within seconds, without an update being asked for.
  fs.writeFileSync(path.join(docs, '追加メモ.txt'), '新しい倉庫の鍵は受付にあります。\n');
  const saved = Date.now();
  await until('the saved file to be found', async () => {
    const r = await page.evaluate(() => window.kelmora.api.search('倉庫の鍵', {}));
    return r.total === 1;
  }, 60);
  console.log(`a saved file was found after ${((Date.now() - saved) / 1000).toFixed(1)} s`);

});

test('the settings file opens in the editor the settings name, else in Notepad', async () => {
  const ini = path.join(home, 'quarvel.ini');
  const plain = fs.readFileSync(ini, 'utf8');
  const editor = path.join(scratch, 'editor', 'editor.exe');
  fs.mkdirSync(path.dirname(editor), { recursive: true });
  fs.copyFileSync(process.env.RECORDER, editor);
  fs.writeFileSync(ini, plain + `[window]\neditor = ${win(editor)}\n`);
  let opened = await page.evaluate(() => window.kelmora.api.open_ini());
  assert.equal(opened.ok, true, JSON.stringify(opened));
  const edited = path.join(path.dirname(editor), 'opened.txt');
  await until('the editor to be started', () => fs.existsSync(edited), 30);
  assert.match(fs.readFileSync(edited, 'utf8'), /quarvel\.ini/i);
  fs.writeFileSync(ini, plain);
  opened = await page.evaluate(() => window.kelmora.api.open_ini());
  assert.equal(opened.ok, true, JSON.stringify(opened));
  const notepad = await until('Notepad with the settings file', () => processWith(/notepad\.exe/i, /quarvel\.ini/i), 30);
  process.kill(notepad);

});

// On a PC without Outlook, a report by mail is a message file handed to the program registered for
// .eml (a recording stand-in), through the shell.
test('a report by mail opens its message file in the mail program', async () => {
  const mailer = path.join(scratch, 'mail', 'mail.exe');
  fs.mkdirSync(path.dirname(mailer), { recursive: true });
  fs.copyFileSync(process.env.RECORDER, mailer);
  assert.equal(reg('add', 'HKCR\\.eml', '/ve', '/d', 'KelmoraTestMail', '/f'), 0);
  assert.equal(reg('add', 'HKCR\\KelmoraTestMail\\shell\\open\\command', '/ve', '/d',
    `"${win(mailer)}" "%1"`, '/f'), 0);
  fs.writeFileSync(path.join(home, 'feedback.ini'), '[settings]\nmail_method = 下書き\nmail_to = desk@example.jp\nteams_url =\n');
  await page.keyboard.press('F1');
  await page.click('[data-tab="tab-feedback"]');
  await page.waitForSelector('#fb-kind [role="tab"]');
  await page.fill('#fb-feature', '検索');
  await page.fill('#fb-title', 'Wine からの問い合わせ');
  if (await page.isChecked('#fb-teams')) await page.uncheck('#fb-teams');
  await page.click('#fb-send');
  await page.waitForSelector('#fb-result.ok, #fb-result.bad');
  assert.match(await page.textContent('#fb-result'), /問合せ\.eml/, await page.textContent('#fb-result'));
  const mailed = path.join(path.dirname(mailer), 'opened.txt');
  await until('the message file to be opened', () => fs.existsSync(mailed), 30);
  const message = fs.readFileSync(mailed, 'utf8').match(/"?([A-Z]:\\[^"\r\n]*問合せ\.eml)"?/i);
  assert.ok(message, fs.readFileSync(mailed, 'utf8'));
  const eml = fs.readFileSync(spawnSync('winepath', ['-u', message[1]], { env: wineEnv() }).stdout.toString().trim(), 'utf8');
  assert.match(eml, /^To: desk@example\.jp/m);
  assert.match(eml, /^X-Unsent: 1/m);

});

test('a second start hands over to the first and ends', async () => {
  // The page stays, so the program does: longer than a page may take to say goodbye.
  assert.equal(await Promise.race([firstEnded, timeout(15000)]), 'timeout', 'the program ended while its page was open');

  // A second start hands over to the first (which opens the page again, there being no window of
  // its own to bring forward) and ends.
  const second = start();
  assert.equal(await Promise.race([second.ended, timeout(60000)]), 0, 'the second start did not end');
  await until('the page to be opened again', () => lines().length === 2, 30);
  assert.equal(lines()[1].match(/--app=(\S+)/)[1], address[1], 'the same address, the same token');
  assert.equal(first.exitCode, null, 'the first start runs on');

});

test('closing the page ends the program', async () => {
  await page.close({ runBeforeUnload: true });
  assert.equal(await Promise.race([firstEnded, timeout(45000)]), 0, 'the program did not end after its page closed');
  const log = fs.readFileSync(path.join(home, 'quarvel.log'), 'utf8');
  assert.match(log, /ページが閉じられました。終わります/);
  assert.doesNotMatch(log, /token=/, 'the address with its token stays out of the log');
});

// quarvel-setup.exe started plainly under Wine, on a virtual display: it serves its page on
// 127.0.0.1 and opens it with its token in Edge's application window (a recording stand-in
// registered where Edge is looked for); a real browser (Debian's chromium) installs through that
// page, the install's log and progress reaching the page while it runs; the page's start button
// starts the installed program and closes the setup program. A second start removes it again
// through its page, and its close button ends it.
//
// Run by tests/windows/e2e through tests/windows/on-display, with SETUP_EXE and RECORDER naming the
// built quarvel-setup.exe and browser_recorder.exe. KELMORA_SHOTS, when set, names a folder for a
// screenshot of the finished install.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from '../e2e/node_modules/playwright-core/index.mjs';
import { APP_PATHS, sleep, timeout, until, win } from './helpers.mjs';

const SETUP = process.env.SETUP_EXE;
const wineEnv = { ...process.env, WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml,winemenubuilder.exe=d' };
delete wineEnv.QUARVEL_HOME;

let scratch, target, record, browser;

const reg = (...args) => spawnSync('wine', ['reg', ...args], { stdio: 'ignore', env: wineEnv }).status;
const lines = () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split(/\r?\n/).filter(Boolean) : []);


// Starts the setup program without arguments and waits for the address it opens as the
// recorder's line number `n` (from 0); the promise `ended` settles with its exit code.
async function startSetup(n) {
  const child = spawn('wine', [SETUP], { env: wineEnv, stdio: ['ignore', 'ignore', 'ignore'] });
  child.ended = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const line = await until('the setup page to be opened', () => lines()[n], 120);
  const address = line.match(/--app=(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64})/);
  assert.ok(address, line);
  assert.match(line, /--user-data-dir=[A-Z]:\\\S*quarvel-setup\S*\\WebView2/i, 'a profile in the setup run\'s own folder');
  const page = await browser.newPage({ viewport: { width: 640, height: 660 }, locale: 'ja-JP' });
  await page.goto(address[1]);
  // The page is ready once it has its configuration (its title) from the program.
  await until('the page to be ready', async () => (await page.title()) === 'Kelmora セットアップ' && page.isEnabled('#install'), 30);
  return { child, page };
}

// Ends the processes of a (Wine) program whose command line names `pattern`.
function killProcesses(pattern) {
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (pattern.test(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'))) process.kill(Number(pid));
    } catch { /* gone, or not ours */ }
  }
}

before(async () => {
  assert.ok(SETUP && process.env.RECORDER, 'SETUP_EXE and RECORDER must name the programs');
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kelmora-win-setup-'));
  target = path.join(scratch, 'プログラム', 'Kelmora');
  const stand_in = path.join(scratch, 'browser', 'msedge.exe');
  fs.mkdirSync(path.dirname(stand_in), { recursive: true });
  fs.copyFileSync(process.env.RECORDER, stand_in);
  record = path.join(path.dirname(stand_in), 'opened.txt');
  assert.equal(reg('add', APP_PATHS, '/ve', '/d', win(stand_in), '/f'), 0);
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
});

after(async () => {
  if (browser) await browser.close();
  killProcesses(/quarvel-setup\.exe/i);
  killProcesses(/プログラム.Kelmora.quarvel\.exe/);
  reg('delete', APP_PATHS, '/f');
  fs.rmSync(scratch, { recursive: true, force: true });
});

test('the setup page installs through its page, and its start button starts the program and ends setup', async () => {
  const { child, page } = await startSetup(0);
  await page.fill('#dir', win(target));
  // No shortcuts: they would go to the desktop and menus Wine shares with this machine.
  for (const box of await page.$$('#options input')) await box.setChecked(false);
  await page.click('#install');
  await page.waitForSelector('#message.ok:has-text("完了しました")', { timeout: 120000 });
  // The install's own lines and its progress came to the page through the program's queue.
  const log = await page.textContent('#log');
  assert.match(log, /インストール先: .*Kelmora/, log);
  assert.match(log, /ファイルを \d+ 個コピーしました/, log);
  assert.equal(await page.$eval('#bar', (bar) => bar.style.width), '100%');
  for (const file of ['quarvel.exe', '_internal/quarvel.html', '_internal/初期FAQ.md']) {
    assert.ok(fs.existsSync(path.join(target, file)), 'installed: ' + file);
  }
  if (process.env.KELMORA_SHOTS) {
    await page.screenshot({ path: path.join(process.env.KELMORA_SHOTS, 'windows-setup-under-wine.png') });
  }

  await page.click('#launch');
  // The installed program opens its own page (the recorder's next line), and the setup program ends.
  const opened = await until('the installed program to open its page', () => lines()[1], 90);
  assert.match(opened, /--app=http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}/);
  assert.match(opened, /プログラム\\Kelmora\\WebView2/, 'the installed program\'s own profile');
  assert.equal(await Promise.race([child.ended, timeout(30000)]), 0, 'the setup program did not end');
  // The page closed itself, or says that it may be closed where the browser keeps it.
  if (!page.isClosed()) await until('the page to say setup is over', async () => /セットアップを終えました/.test(await page.textContent('body')), 10);
  killProcesses(/プログラム.Kelmora.quarvel\.exe/);
  await sleep(2000);
});

test('a second start removes the program through its page, and its close button ends it', async () => {
  const { child, page } = await startSetup(2);
  await page.fill('#dir', win(target));
  await page.click('#uninstall');
  await page.waitForSelector('dialog#ask[open]');
  assert.match(await page.textContent('#ask-kept'), /quarvel\.ini/);
  await page.click('#ask-ok');
  await page.waitForSelector('#message.ok:has-text("削除しました")', { timeout: 60000 });
  assert.ok(!fs.existsSync(path.join(target, 'quarvel.exe')), 'the program was removed');
  assert.ok(fs.existsSync(path.join(target, 'quarvel.ini')), 'the settings are kept');
  await page.click('#close');
  assert.equal(await Promise.race([child.ended, timeout(30000)]), 0, 'the setup program did not end');
});

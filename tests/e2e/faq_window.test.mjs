// The FAQ tab in the real window under Xvfb: the help screen opens, the FAQ screen's own script
// runs inside the window's page, the seeded entries are there (copied as text to the X clipboard)
// and an entry added from the keyboard reaches the store through the window's bridge.
// QUARVEL_BIN names the program; KELMORA_SHOTS, when set, receives the screenshot.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const BIN = process.env.QUARVEL_BIN;
const SHOTS = process.env.KELMORA_SHOTS || '';
const TITLE = 'Kelmora  1.1.1.014_20261030_234722';
const SEED = path.join(path.dirname(new URL(import.meta.url).pathname), '..', '..', 'src', 'faq', '初期FAQ.md');
const SEED_QUESTIONS = fs.readFileSync(SEED, 'utf8').split('\n').filter((l) => /^##\s\S/.test(l)).map((l) => l.slice(3).trim());

let home, xvfb, env, child;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, check, seconds) {
  let last = '';
  for (let waited = 0; waited < seconds * 1000; waited += 200) {
    try {
      const value = check();
      if (value) return value;
    } catch (e) {
      last = ': ' + e.message;
    }
    await sleep(200);
  }
  throw new Error('timed out waiting for ' + what + last);
}
const log = () => { try { return fs.readFileSync(path.join(home, 'quarvel.log'), 'utf8'); } catch { return ''; } };
const x = (cmd, ...args) => execFileSync(cmd, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
const clip = () => { try { return x('xclip', '-selection', 'clipboard', '-o'); } catch { return ''; } };

// Where the FAQ tab lies in the page at the window's size: the same page laid out by a browser
// with the help screen open (the window offers no way to ask its page).
async function faqTabCentre(width, height) {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    const page = await browser.newPage({ viewport: { width, height }, locale: 'ja-JP' });
    await page.goto('file://' + path.join(path.dirname(BIN), '_internal', 'quarvel.html'));
    await page.keyboard.press('F1');
    await page.waitForSelector('#help-screen:not([hidden])');
    const box = await page.locator('[data-tab="tab-faq"]').boundingBox();
    return { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
  } finally {
    await browser.close();
  }
}

before(async () => {
  assert.ok(BIN, 'QUARVEL_BIN must name the program');
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'kelmora-faq-window-'));
  fs.mkdirSync(path.join(home, 'runtime'), { mode: 0o700 });
  fs.writeFileSync(path.join(home, 'quarvel.ini'), '[index]\nupdate_on_start = いいえ\nauto_update_min = 0\n');
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = ':' + (await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => { text += d; if (text.includes('\n')) resolve(text.trim()); });
    xvfb.on('exit', (code) => reject(new Error('Xvfb ended: ' + code)));
  }));
  env = {
    ...process.env, DISPLAY: display, QUARVEL_HOME: home, XDG_RUNTIME_DIR: path.join(home, 'runtime'),
    HOME: home, NO_AT_BRIDGE: '1', WEBKIT_DISABLE_COMPOSITING_MODE: '1',
  };
  delete env.WAYLAND_DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
});

after(() => {
  if (child && child.exitCode === null) child.kill('SIGKILL');
  if (xvfb) xvfb.kill();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test('the FAQ tab in the window lists the seed and adds an entry', async () => {
  child = spawn(BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  await until('the bridge self-test in the log', () => /\[start\] '2\/object\/\d+'/.test(log()), 90);
  assert.match(log(), /\[faq\] 初期FAQを取り込みました（\d+件）/);
  const row = x('xwininfo', '-root', '-tree').split('\n').find((l) => l.includes('"' + TITLE + '"'));
  assert.ok(row, 'the window is listed');
  const id = row.trim().split(/\s+/)[0];
  const [, w, h, left, top] = row.match(/(\d+)x(\d+)\+(\d+)\+(\d+)/).map(Number);
  const tab = await faqTabCentre(w, h);

  await until('the focus on the window', () => { x('xdotool', 'windowfocus', '--sync', id); return true; }, 20);
  x('xdotool', 'key', 'F1');
  await sleep(800);
  x('xdotool', 'mousemove', '--sync', String(left + tab.x), String(top + tab.y), 'click', '1');
  // The screen focuses its search box once its first listing is in; Tab three times reaches
  // "文字でコピー", which copies the visible entries through the window's clipboard.
  await sleep(2500);
  x('xdotool', 'key', 'Tab', 'Tab', 'Tab', 'Return');
  const text = await until('the FAQ on the clipboard', () => clip().startsWith('FAQ（') && clip(), 20);
  assert.ok(text.startsWith(`FAQ（${SEED_QUESTIONS.length}件）\n\n1. ${SEED_QUESTIONS[0]}`), text.slice(0, 200));
  for (const q of SEED_QUESTIONS) assert.ok(text.includes(q), q);

  // Alt+N opens the editor; Ctrl+Enter saves through the bridge, which logs the save.
  x('xdotool', 'key', '--clearmodifiers', 'alt+n');
  await sleep(500);
  x('xdotool', 'type', '--delay', '40', 'window-faq-entry');
  x('xdotool', 'key', 'Tab', 'Tab');
  x('xdotool', 'type', '--delay', '20', 'answer from the window');
  x('xdotool', 'key', '--clearmodifiers', 'ctrl+Return');
  await until('the save in the log', () => log().includes('[faq] 登録しました: window-faq-entry'), 20);
  await sleep(1500);
  const shot = path.join(SHOTS || home, 'faq_window.png');
  x('import', '-window', 'root', shot);
  assert.ok(fs.statSync(shot).size > 20000, 'a screenshot with something on it');
  assert.equal(child.exitCode, null, output);
});

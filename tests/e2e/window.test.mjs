// The real window under Xvfb: it starts, the bridge self-test reaches the log, a screenshot is
// taken; a second start raises the first and ends, a start over another program folder runs on
// its own; a lock left by a killed instance is replaced;
// closing the window during an update stops it, ends the program and leaves a usable index; a hit
// has our own menu, the zoom is kept across starts, a file no program opens says so, and the
// feedback form's screenshot shows the window without the form.
// QUARVEL_BIN names the program; KELMORA_SHOTS, when set, receives the screenshot.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { chromium } from 'playwright-core';

const BIN = process.env.QUARVEL_BIN;
const SHOTS = process.env.KELMORA_SHOTS || '';
const TITLE = 'Kelmora  1.1.1.014_20261030_234722';

let home, xvfb, display, env;
const running = [];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, check, seconds) {
  let last = '';
  for (let waited = 0; waited < seconds * 1000; waited += 200) {
    try {
      const value = check();
      if (value) return value;
    } catch (e) {
      last = ': ' + e.message; // a tool that could not answer yet; ask again
    }
    await sleep(200);
  }
  throw new Error('timed out waiting for ' + what + last);
}
const log = () => { try { return fs.readFileSync(path.join(home, 'quarvel.log'), 'utf8'); } catch { return ''; } };
const x = (cmd, ...args) => execFileSync(cmd, args, { env, encoding: 'utf8' });
function windows() {
  // Top-level windows with our title, as the X server lists them.
  return x('xwininfo', '-root', '-tree').split('\n').filter((l) => l.includes('"' + TITLE + '"'));
}
// Focus a window before typing into it; a window the server lists may not be viewable yet.
const focus = (id) => until('the focus on ' + id, () => { x('xdotool', 'windowfocus', '--sync', id); return true; }, 20);
function start() {
  const child = spawn(BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  running.push(child);
  return child;
}

before(async () => {
  assert.ok(BIN, 'QUARVEL_BIN must name the program');
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'kelmora-window-'));
  fs.mkdirSync(path.join(home, 'runtime'), { mode: 0o700 });
  fs.mkdirSync(path.join(home, 'docs'));
  fs.writeFileSync(path.join(home, 'docs', '見積.txt'), '見積の本文\n');
  fs.writeFileSync(path.join(home, 'docs', 'zzq見積.zzq'), Buffer.from([1, 2, 3, 4, 0, 0x62, 0x69, 0x6e]));
  // Reports are kept as copies (with their screenshots) and go out as a message file.
  fs.writeFileSync(path.join(home, 'feedback.ini'), ['[settings]', 'mail_method = eml', 'mail_to = desk@example.jp',
    'mail_from = me@example.jp', `save_dir = ${path.join(home, 'copies')}`, ''].join('\n'));
  fs.writeFileSync(path.join(home, 'quarvel.ini'),
    `[index]\nupdate_on_start = いいえ\nauto_update_min = 0\ntext_exts = .txt,.zzq\n[folders]\n1 = ${path.join(home, 'docs')}\n`);
  // Xvfb picks a free display and tells us its number. Without -noreset the server resets
  // when its last client goes, and refuses connections for a moment: the killed-instance test
  // leaves it with no client at all.
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  display = ':' + (await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => { text += d; if (text.includes('\n')) resolve(text.trim()); });
    xvfb.on('exit', (code) => reject(new Error('Xvfb ended: ' + code)));
  }));
  env = {
    ...process.env, DISPLAY: display, QUARVEL_HOME: home, XDG_RUNTIME_DIR: path.join(home, 'runtime'),
    HOME: home, NO_AT_BRIDGE: '1', WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    // No browser stands in for a missing program: a file nothing opens must fail visibly.
    BROWSER: 'false',
  };
  delete env.WAYLAND_DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
});

after(() => {
  for (const c of running) if (c.exitCode === null) c.kill('SIGKILL');
  if (xvfb) xvfb.kill();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test('the window starts with its title, the page and a working bridge', async () => {
  const first = start();
  const line = await until('the bridge self-test in the log', () => log().match(/\[start\] '([^']*)'（公開メソッド (\d+)）/), 90);
  const [, value, count] = line;
  assert.equal(value, `2/object/${count}`, 'scripts run, the namespace is an object and offers every operation');
  assert.ok(Number(count) >= 23);
  assert.match(log(), /\[start\] v1\.1\.1（1\.1\.1\.014_20261030_234722） .* html=.*quarvel\.html/);
  assert.match(log(), /\[window\] 作業領域=\{"cm":38,"height":1000,"left":0,"top":0,"width":1600\} → \{"height":900,"width":1440,"x":38,"y":38\}/);
  const rows = windows();
  assert.equal(rows.length, 1, rows.join('\n'));
  assert.match(rows[0], /1440x900\+38\+38/);
  // The icon reaches the window.
  const id = rows[0].trim().split(/\s+/)[0];
  await until('the window icon', () => x('xprop', '-id', id, '_NET_WM_ICON').includes('Icon ('), 15);
  // The class the launchers' StartupWMClass names, so docks match the window to its icon.
  assert.equal(x('xprop', '-id', id, 'WM_CLASS').trim(), 'WM_CLASS(STRING) = "kelmora", "kelmora"');
  // F5 in the window goes through the page and the bridge to an update run.
  await focus(id);
  x('xdotool', 'key', 'F5');
  await until('the update run started from the page', () => /\[index\] 索引を更新しました/.test(log()), 30);
  // Typing a query, choosing the hit and copying its path: the reply of every call comes back
  // through the window, and the text lands on the X clipboard.
  x('xdotool', 'type', '--delay', '40', 'txt');
  x('xdotool', 'key', 'Return');
  await until('the search from the window', () => log().includes('[search] "txt" → 1 件'), 20);
  await sleep(500);
  x('xdotool', 'key', 'Down');
  await sleep(300);
  x('xdotool', 'key', '--clearmodifiers', 'ctrl+shift+c');
  const clip = () => { try { return x('xclip', '-selection', 'clipboard', '-o'); } catch { return ''; } };
  assert.equal(await until('the path on the clipboard', clip, 20), path.join(home, 'docs', '見積.txt'));
  // Let the page draw, then photograph the screen.
  await sleep(1500);
  const shot = path.join(SHOTS || home, 'window.png');
  x('import', '-window', 'root', shot);
  assert.ok(fs.statSync(shot).size > 20000, 'a screenshot with something on it');
  // Both periodic updates are off here, and the folders are watched all the same.
  fs.writeFileSync(path.join(home, 'docs', 'live.txt'), 'ライブ確認\n');
  await until('the watched change in the index', () => log().includes('[live] 変更を反映しました'), 30);
  assert.equal(first.exitCode, null, first.output);
});

test('a folder chosen in the folder dialog is registered', async () => {
  const chosen = path.join(home, 'more');
  fs.mkdirSync(chosen);
  const id = windows()[0].trim().split(/\s+/)[0];
  await focus(id);
  x('xdotool', 'key', '--clearmodifiers', 'ctrl+d');
  await sleep(500);
  x('xdotool', 'key', 'Tab');
  x('xdotool', 'key', 'Return');
  const dialogs = () => { try { return x('xdotool', 'search', '--name', '対象にするフォルダを選んでください').trim(); } catch { return ''; } };
  const dialog = (await until('the folder dialog', dialogs, 20)).split('\n')[0];
  await focus(dialog);
  await sleep(500);
  x('xdotool', 'key', '--clearmodifiers', 'ctrl+l');
  x('xdotool', 'type', '--delay', '20', chosen);
  await sleep(300);
  x('xdotool', 'key', 'Return');
  await until('the dialog to close', () => !dialogs(), 10);
  await until('the chosen folder in the settings', () => fs.readFileSync(path.join(home, 'quarvel.ini'), 'utf8').includes(chosen), 20);
  await until('its update run', () => log().includes('[index] 索引を更新しました') && log().split('[index] 索引を更新しました').length > 2, 30);
});

// Where the first hit of the list is drawn in the window (the page's layout at zoom 1).
function hitPoint(id) {
  const geo = x('xdotool', 'getwindowgeometry', id);
  const [, left, top] = geo.match(/Position: (\d+),(\d+)/).map(Number);
  return [left + 160, top + 190];
}

test('a hit has our own menu on right click, and its entry copies the path', async () => {
  const id = windows()[0].trim().split(/\s+/)[0];
  await focus(id);
  // The folder screen of the test before is still open: Esc closes it.
  x('xdotool', 'key', 'Escape');
  await sleep(300);
  x('xdotool', 'key', '--clearmodifiers', 'ctrl+l');
  x('xdotool', 'type', '--delay', '40', '見積');
  x('xdotool', 'key', 'Return');
  await until('the search', () => log().includes('[search] "見積" → 2 件'), 20);
  await sleep(800);
  // A text of our own on the clipboard first. xclip stays to serve it, so it must not hold our pipes.
  execFileSync('xclip', ['-selection', 'clipboard', '-i'], { env, input: 'vorher', stdio: ['pipe', 'ignore', 'ignore'] });
  const [px, py] = hitPoint(id);
  x('xdotool', 'mousemove', String(px), String(py), 'click', '3');
  await sleep(500);
  // Our menu has focus on its first entry: down twice to ［パスをコピー］.
  x('xdotool', 'key', 'Down', 'Down', 'Return');
  const clip = () => { try { return x('xclip', '-selection', 'clipboard', '-o'); } catch { return ''; } };
  const copied = await until('the path copied from our menu', () => { const c = clip(); return c !== 'vorher' && c; }, 20);
  assert.ok(copied.startsWith(path.join(home, 'docs')), copied);

  // The menu key in the search line offers the chosen hit's menu too, not the editing one.
  execFileSync('xclip', ['-selection', 'clipboard', '-i'], { env, input: 'vorher', stdio: ['pipe', 'ignore', 'ignore'] });
  x('xdotool', 'key', '--clearmodifiers', 'ctrl+l');
  await sleep(300);
  x('xdotool', 'key', 'Menu');
  await sleep(500);
  x('xdotool', 'key', 'Down', 'Down', 'Return');
  assert.equal(await until('the path copied from the menu of the search line', () => { const c = clip(); return c !== 'vorher' && c; }, 20), copied);
});

test('a file that no program opens says so, naming its type', async () => {
  const id = windows()[0].trim().split(/\s+/)[0];
  await focus(id);
  x('xdotool', 'key', '--clearmodifiers', 'ctrl+l');
  x('xdotool', 'type', '--delay', '40', 'zzq');
  x('xdotool', 'key', 'Return');
  await until('the search', () => log().includes('[search] "zzq" → 1 件'), 20);
  await sleep(800);
  const [px, py] = hitPoint(id);
  x('xdotool', 'mousemove', String(px), String(py), 'click', '--repeat', '2', '--delay', '80', '1');
  const line = await until('the failure in the log', () => log().match(/\[js\] 開けません: (.*)/), 30);
  assert.equal(line[1], '「.zzq」のファイル（application/octet-stream）を開くプログラムが決まっていません。デスクトップの設定で、この種類を開くプログラムを選んでください');
  await sleep(300);
  if (SHOTS) x('import', '-window', 'root', path.join(SHOTS, 'open-failed.png'));
});

// The pixels of a PNG as the program writes it (8-bit RGB, rows without a filter).
function decodePng(buf) {
  const width = buf.readUInt32BE(16), height = buf.readUInt32BE(20);
  const parts = [];
  for (let at = 8; at < buf.length;) {
    const len = buf.readUInt32BE(at);
    if (buf.toString('latin1', at + 4, at + 8) === 'IDAT') parts.push(buf.subarray(at + 8, at + 8 + len));
    at += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(parts));
  const stride = 1 + width * 3;
  return {
    width, height,
    pixel: (px, py) => { assert.equal(raw[py * stride], 0); const o = py * stride + 1 + px * 3; return [raw[o], raw[o + 1], raw[o + 2]]; },
  };
}
function findFile(dir, pattern) {
  if (!fs.existsSync(dir)) return '';
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    const found = e.isDirectory() ? findFile(p, pattern) : (pattern.test(e.name) ? p : '');
    if (found) return found;
  }
  return '';
}

// Where the feedback tab, its capture button and its title field lie in the page at the window's
// size: the same page laid out by a browser, with a bridge that answers as a fresh program does
// (the window offers no way to ask its page).
async function feedbackPlaces(width, height) {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    const page = await browser.newPage({ viewport: { width, height }, locale: 'ja-JP' });
    await page.addInitScript(() => {
      const answers = {
        get_settings: { folders: [], kinds: {}, search_as_you_type: true },
        index_status: { running: false },
        fb_info: { kinds: ['問合せ', '要望', '不具合'], templates: {}, mail_ready: true, send_mail: true, mail_to: 'desk@example.jp', mail_method_label: 'eml' },
      };
      window.kelmora = { api: new Proxy({}, { get: (_, op) => async () => answers[op] || { ok: true } }) };
    });
    await page.goto('file://' + path.join(path.dirname(BIN), '_internal', 'quarvel.html'));
    await page.keyboard.press('F1');
    await page.waitForSelector('#help-screen:not([hidden])');
    const centre = async (sel) => { const b = await page.locator(sel).boundingBox(); return [Math.round(b.x + b.width / 2), Math.round(b.y + b.height / 2)]; };
    const tab = await centre('[data-tab="tab-feedback"]');
    await page.click('[data-tab="tab-feedback"]');
    await page.waitForSelector('#fb-kind [role="tab"]');
    return { tab, capture: await centre('#fb-capture'), title: await centre('#fb-title') };
  } finally {
    await browser.close();
  }
}

test('the feedback form steps aside while ［この画面を撮る］ takes the window', async () => {
  const id = windows()[0].trim().split(/\s+/)[0];
  await focus(id);
  const [, left, top] = x('xdotool', 'getwindowgeometry', id).match(/Position: (\d+),(\d+)/).map(Number);
  const [, width, height] = x('xdotool', 'getwindowgeometry', id).match(/Geometry: (\d+)x(\d+)/).map(Number);
  const places = await feedbackPlaces(width, height);
  const click = ([px, py]) => x('xdotool', 'mousemove', String(left + px), String(top + py), 'click', '1');
  x('xdotool', 'key', 'F1');
  await sleep(800);
  click(places.tab);
  await sleep(1500);
  click(places.capture);
  await sleep(2000);
  click(places.title);
  x('xdotool', 'type', '--delay', '40', 'shot');
  x('xdotool', 'key', 'Return');
  const file = await until('the screenshot in the kept copy of the report', () => findFile(path.join(home, 'copies'), /^01_画面_.*\.png$/), 30);
  const png = decodePng(fs.readFileSync(file));
  // Beside the dialog's place the page itself is in the picture, not the shade that lies over
  // it while the form is open.
  const [dx, dy] = png.width === 1440 ? [0, 0] : [left, top];
  for (const [px, py] of [[60, 450], [100, 700], [1380, 450]]) {
    const rgb = png.pixel(dx + px, dy + py);
    assert.ok(Math.min(...rgb) > 215, `pixel ${px},${py} is ${rgb}: the form's shade was captured`);
  }
  x('xdotool', 'key', 'Escape');
  await sleep(300);
});

test('a second start raises the first window and ends', async () => {
  const second = start();
  const { code } = await Promise.race([second.exited, sleep(20000).then(() => ({ code: 'still running' }))]);
  assert.equal(code, 0, second.output);
  assert.match(log(), /もう一度起動されたので、この窓を前に出しました/);
  assert.equal(windows().length, 1);
});

test('a start over another program folder runs a window of its own, and a second start of it hands over to it', async () => {
  // A second program folder, reached through a link: its instance is keyed by the real folder.
  const other = fs.mkdtempSync(path.join(os.tmpdir(), 'kelmora-other-'));
  const link = path.join(home, 'other-link');
  fs.symlinkSync(other, link);
  fs.mkdirSync(path.join(other, 'docs'));
  fs.writeFileSync(path.join(other, 'quarvel.ini'), `[index]\nupdate_on_start = いいえ\nauto_update_min = 0\n[folders]\n1 = ${path.join(other, 'docs')}\n`);
  const otherLog = () => { try { return fs.readFileSync(path.join(other, 'quarvel.log'), 'utf8'); } catch { return ''; } };
  const startIn = (folder) => {
    const child = spawn(BIN, [], { env: { ...env, QUARVEL_HOME: folder }, stdio: ['ignore', 'pipe', 'pipe'] });
    child.output = '';
    child.stdout.on('data', (d) => { child.output += d; });
    child.stderr.on('data', (d) => { child.output += d; });
    child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    running.push(child);
    return child;
  };
  try {
    const raisedBefore = log().split('もう一度起動されたので').length;
    const own = startIn(other);
    await until('a second window', () => windows().length === 2, 90);
    await until('the bridge self-test of the second window', () => /（公開メソッド \d+）/.test(otherLog()), 90);
    assert.equal(own.exitCode, null, own.output);
    assert.equal(log().split('もう一度起動されたので').length, raisedBefore, 'the first window was not asked to come forward');
    const socks = fs.readdirSync(path.join(home, 'runtime')).filter((f) => /^vornhald\.Q17\.Dunmarrow-[0-9a-f]{16}\.sock$/.test(f));
    assert.equal(socks.length, 2, 'a lock per program folder: ' + socks.join(' '));

    // The same folder again, by its link: the second window comes forward, no third one opens.
    const again = startIn(link);
    const { code } = await Promise.race([again.exited, sleep(20000).then(() => ({ code: 'still running' }))]);
    assert.equal(code, 0, again.output);
    assert.match(otherLog(), /もう一度起動されたので、この窓を前に出しました/);
    assert.equal(windows().length, 2);
    own.kill('SIGTERM');
    await own.exited;
    await until('the second window to go', () => windows().length === 1, 20);
  } finally {
    fs.rmSync(other, { recursive: true, force: true });
  }
});

test('a lock left by a killed instance is replaced, and closing the window during an update ends the program with the index intact', async () => {
  running[0].kill('SIGKILL');
  await running[0].exited;
  await until('the window to go', () => windows().length === 0, 10);
  const locks = fs.readdirSync(path.join(home, 'runtime')).filter((f) => /^vornhald\.Q17\.Dunmarrow-[0-9a-f]{16}\.sock$/.test(f));
  assert.ok(locks.length >= 1, 'the killed instance left its lock');

  // Enough files that the next update is still reading when the window closes.
  const FILES = 20000;
  fs.mkdirSync(path.join(home, 'docs', 'many'));
  for (let i = 0; i < FILES; i++) fs.writeFileSync(path.join(home, 'docs', 'many', `m${i}.txt`), `帳簿 ${i} 番 zyxwords\n`);
  const count = (text) => log().split(text).length - 1;
  const handshakes = count('（公開メソッド');
  const shownWidths = [...log().matchAll(/\[window\] 画面の幅/g)].length;
  const counted = count('[index] 数え終わり');
  const finished = count('[index] 索引を更新しました');

  const again = start();
  await until('a new window', () => windows().length === 1, 90);
  const id = windows()[0].trim().split(/\s+/)[0];
  await until('the page of the new window', () => count('（公開メソッド') > handshakes, 90);
  await focus(id);
  // Ctrl+plus zooms the page and the zoom is kept for the next start.
  const widths = () => [...log().matchAll(/\[window\] 画面の幅 (\d+) px/g)].map((m) => Number(m[1]));
  await until('the width of the new page', () => widths().length > shownWidths, 30);
  assert.equal(widths().at(-1), 1440);
  x('xdotool', 'key', '--clearmodifiers', 'ctrl+plus');
  const kept = path.join(home, 'WebView2', 'window.json');
  await until('the zoom in the window settings', () => fs.existsSync(kept) && JSON.parse(fs.readFileSync(kept, 'utf8')).zoom === 1.1, 20);
  x('xdotool', 'key', 'F5');
  await until('the update to start reading', () => count('[index] 数え終わり') > counted, 60);
  // Closing with Ctrl+Q, as a user would, while the run reads.
  x('xdotool', 'key', '--clearmodifiers', 'ctrl+q');
  const { code } = await Promise.race([again.exited, sleep(20000).then(() => ({ code: 'still running' }))]);
  assert.equal(code, 0, again.output);
  assert.equal(count('[index] 索引を更新しました'), finished, 'the run was stopped, not finished');

  // The index the stopped run left opens, and the next update completes it.
  const cli = (...args) => execFileSync(BIN, args, { env: { ...env, DISPLAY: '' }, encoding: 'utf8' });
  const before = JSON.parse(cli('search', 'zyxwords', '--json'));
  assert.ok(before.ok && before.total < FILES, JSON.stringify(before).slice(0, 300));
  cli('index');
  const after = JSON.parse(cli('search', 'zyxwords', '--json'));
  assert.equal(after.total, FILES);

  // The next start shows the page at the kept zoom.
  const third = start();
  await until('the page of the third window', () => widths().length > shownWidths + 1, 90);
  assert.ok(Math.abs(widths().at(-1) - 1440 / 1.1) <= 1, String(widths()));
  third.kill('SIGTERM');
  await third.exited;
});

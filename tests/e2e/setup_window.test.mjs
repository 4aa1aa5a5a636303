// The setup window under Xvfb: quarvel-setup opens its page, installs into a scratch home through
// the page (Enter on the focused install button), and the page's start button launches the
// installed program, which closes the setup window. SETUP_BIN names the setup program;
// KELMORA_SHOTS, when set, receives a screenshot of the finished install.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const BIN = process.env.SETUP_BIN;
const SHOTS = process.env.KELMORA_SHOTS || '';
const TITLE = 'Kelmora セットアップ';

let home, xvfb, env;
const running = [];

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
const x = (cmd, ...args) => execFileSync(cmd, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
const windowIds = (title) => x('xwininfo', '-root', '-tree').split('\n')
  .filter((l) => l.includes('"' + title)).map((l) => l.trim().split(' ')[0]);
const focus = (id) => until('the focus on ' + id, () => { x('xdotool', 'windowfocus', '--sync', id); return true; }, 20);
// Presses Enter in the window until `done` holds: a press that comes before the page is ready
// (or before it has moved the focus) does nothing, and the next one is tried.
async function pressEnterUntil(child, id, what, done, seconds) {
  for (let tries = 0; tries < 8; ++tries) {
    if (done()) return true;
    if (child.exitCode !== null) throw new Error('the setup program ended early: ' + child.output);
    try {
      await focus(id);
      x('xdotool', 'key', '--window', id, 'Return');
    } catch { /* the window may just have closed */ }
    try { return await until(what, done, seconds); } catch { /* not yet: press again */ }
  }
  throw new Error('timed out waiting for ' + what);
}
// Processes whose program is `exe`, found through /proc as the setup program itself does.
function pidsOf(exe) {
  const out = [];
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try { if (fs.readlinkSync(`/proc/${pid}/exe`) === exe) out.push(Number(pid)); } catch { /* gone or not ours */ }
  }
  return out;
}

before(async () => {
  assert.ok(BIN, 'SETUP_BIN must name the setup program');
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'kelmora-setup-window-'));
  fs.mkdirSync(path.join(home, 'runtime'), { mode: 0o700 });
  fs.mkdirSync(path.join(home, 'tmp'));
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = ':' + (await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => { text += d; if (text.includes('\n')) resolve(text.trim()); });
    xvfb.on('exit', (code) => reject(new Error('Xvfb ended: ' + code)));
  }));
  env = {
    ...process.env, DISPLAY: display, HOME: home, TMPDIR: path.join(home, 'tmp'),
    XDG_RUNTIME_DIR: path.join(home, 'runtime'), NO_AT_BRIDGE: '1', WEBKIT_DISABLE_COMPOSITING_MODE: '1',
  };
  for (const v of ['WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'QUARVEL_HOME', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME']) delete env[v];
});

after(() => {
  for (const c of running) if (c.exitCode === null) c.kill('SIGKILL');
  if (home) for (const pid of pidsOf(path.join(home, '.local/share/Kelmora/quarvel'))) process.kill(pid, 'SIGKILL');
  if (xvfb) xvfb.kill();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test('the setup window installs through its page and starts the installed program', { timeout: 240000 }, async () => {
  const app = path.join(home, '.local/share/Kelmora');
  const exe = path.join(app, 'quarvel');
  const child = spawn(BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  running.push(child);

  const [id] = await until('the setup window', () => windowIds(TITLE).length && windowIds(TITLE), 90);
  // The page puts the focus on its install button once it has loaded.
  await pressEnterUntil(child, id, 'the install to begin', () => fs.existsSync(app), 15);
  await until('the installed program', () => fs.existsSync(exe) && fs.existsSync(path.join(app, '_internal', 'quarvel.html')), 120);
  await until('the start-menu entry', () => fs.existsSync(path.join(home, '.local/share/applications/Kelmora.desktop')), 60);
  // The page offers the start button, focused, once the install reported back; Enter presses it.
  await sleep(2000);
  if (SHOTS) x('import', '-window', 'root', path.join(SHOTS, 'setup-window-installed.png'));
  await pressEnterUntil(child, id, 'the setup program to end', () => child.exitCode !== null, 10);

  assert.equal(await exited, 0, child.output);
  // The installed program runs from its own folder and opens its window there.
  const [pid] = await until('the installed program running', () => pidsOf(exe).length && pidsOf(exe), 60);
  assert.equal(fs.readlinkSync(`/proc/${pid}/cwd`), app);
  await until('the installed program started', () => {
    try { return fs.readFileSync(path.join(app, 'quarvel.log'), 'utf8').includes('[start]'); } catch { return false; }
  }, 120);
  // The setup program's temporary folder went with it, or, when the web engine still held it, it
  // waits in the pending-delete list for the next start.
  for (const d of fs.readdirSync(path.join(home, 'tmp'))) {
    const parent = path.join(home, 'tmp', d);
    const pending = fs.readFileSync(path.join(parent, '_あとで消す.txt'), 'utf8');
    for (const run of fs.readdirSync(parent).filter((n) => n.startsWith('run-'))) {
      assert.ok(pending.split('\n').includes(path.join(parent, run)), run + ' left and not listed:\n' + pending);
    }
  }
});

// Keys pressed in the window, each after the focus is back on it.
async function keys(id, ...names) {
  for (const name of names) {
    await focus(id);
    x('xdotool', 'key', '--window', id, name);
    await sleep(400);
  }
}

test('removal asks in the page and removes the user\'s data only when that is ticked', { timeout: 300000 }, async () => {
  const app = path.join(home, '.local/share/Kelmora');
  const exe = path.join(app, 'quarvel');
  for (const pid of pidsOf(exe)) process.kill(pid, 'SIGKILL');
  await until('the installed program to end', () => pidsOf(exe).length === 0, 30);
  fs.writeFileSync(path.join(app, 'quarvel.db'), Buffer.alloc(300 * 1024, 1));
  fs.writeFileSync(path.join(app, 'notes.txt'), 'the user\'s own');

  const child = spawn(BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  running.push(child);
  const [id] = await until('the setup window', () => windowIds(TITLE).length && windowIds(TITLE), 90);
  await sleep(3000);  // the page loads and focuses its install button

  // Shift+Tab reaches the removal button; its question box is the page's own, and Esc leaves it.
  await keys(id, 'shift+Tab', 'Return');
  await sleep(1000);
  if (SHOTS) x('import', '-window', 'root', path.join(SHOTS, 'setup-window-removal.png'));
  await keys(id, 'Escape');
  await sleep(2000);
  assert.ok(fs.existsSync(exe), 'Esc removed the program');

  // Enter takes the default button: the program goes, the index and settings stay.
  await keys(id, 'Return', 'Return');
  await until('the program removed', () => !fs.existsSync(exe), 60);
  assert.ok(fs.existsSync(path.join(app, 'quarvel.db')), 'the index went without being asked');
  assert.ok(fs.existsSync(path.join(app, 'quarvel.ini')), 'the settings went without being asked');

  // Installed again (Tab to the install button), then removed with the data box ticked (Space).
  await keys(id, 'Tab', 'Return');
  await until('the program installed again', () => fs.existsSync(exe), 120);
  await sleep(2000);  // the page focuses its start button
  await keys(id, 'shift+Tab', 'Return', 'shift+Tab', 'space', 'Return');
  await until('the user\'s data removed', () => !fs.existsSync(exe) && !fs.existsSync(path.join(app, 'quarvel.db')), 60);
  assert.ok(!fs.existsSync(path.join(app, 'quarvel.ini')), 'the settings stayed though removal was asked for');
  assert.equal(fs.readFileSync(path.join(app, 'notes.txt'), 'utf8'), 'the user\'s own');
  x('xdotool', 'key', '--window', id, 'Escape');
  child.kill('SIGTERM');
});

// The help screen's feedback form in a real browser against `quarvel --serve`, sending a report
// with a screenshot (taken from a virtual X display) to a real SMTP server and a real webhook, both
// on 127.0.0.1 (tests/feedback/peers.py). QUARVEL_BIN names the program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const BIN = process.env.QUARVEL_BIN;
const PEERS = path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'feedback', 'peers.py');

let home, xvfb, smtp, web, server, browser, page;
const pageErrors = [];

// Starts a child and resolves with the first match of `pattern` in its output.
function started(child, pattern, stream = 'stdout') {
  return new Promise((resolve, reject) => {
    let out = '';
    child[stream].on('data', (d) => {
      out += d;
      const m = out.match(pattern);
      if (m) resolve(m);
    });
    child.on('exit', (code) => reject(new Error(`${child.spawnfile} ended: ${code}\n${out}`)));
  });
}

function peer(...args) {
  const child = spawn('/usr/bin/python3', [PEERS, ...args], { stdio: ['ignore', 'pipe', 'inherit'], detached: true });
  return { child, ready: started(child, /READY (\d+)/).then((m) => Number(m[1])) };
}

function stop(child) {
  if (child && child.exitCode === null) {
    try { process.kill(-child.pid, 'SIGTERM'); } catch { child.kill('SIGTERM'); }
  }
}

function records(file, count) {
  const deadline = Date.now() + 30000;
  for (;;) {
    const lines = fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter((l) => l) : [];
    if (lines.length >= count || Date.now() > deadline) return lines.map((l) => JSON.parse(l));
    spawnSync('sleep', ['0.1']);
  }
}

before(async () => {
  assert.ok(BIN, 'QUARVEL_BIN must name the program');
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'kelmora-fb-e2e-'));
  fs.writeFileSync(path.join(home, 'quarvel.ini'), '[index]\nupdate_on_start = いいえ\nauto_update_min = 0\n');

  xvfb = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '640x400x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'pipe', 'ignore'], detached: true });
  const display = ':' + (await started(xvfb, /^(\d+)\n/))[1];

  const s = peer('smtp', path.join(home, 'mails.jsonl'));
  const w = peer('web', path.join(home, 'posts.jsonl'));
  smtp = s.child;
  web = w.child;
  const [smtpPort, webPort] = await Promise.all([s.ready, w.ready]);
  fs.writeFileSync(path.join(home, 'feedback.ini'), [
    '[settings]', 'mail_method = smtp', 'mail_to = 窓口 <desk@example.jp>', 'mail_from = me@example.jp',
    'smtp_server = 127.0.0.1', `smtp_port = ${smtpPort}`,
    `teams_url = http://127.0.0.1:${webPort}/workflows/token-not-to-be-shown`,
    `save_dir = ${path.join(home, 'copies')}`, '',
  ].join('\n'));

  server = spawn(BIN, ['--serve'], {
    env: { ...process.env, QUARVEL_HOME: home, DISPLAY: display, http_proxy: '', HTTP_PROXY: '' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const address = (await started(server, /http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+/))[0];
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  page = await browser.newPage({ viewport: { width: 1200, height: 860 }, locale: 'ja-JP' });
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(address);
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.kill('SIGTERM');
  stop(smtp);
  stop(web);
  stop(xvfb);
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test('the form shows what the settings make ready', async () => {
  await page.keyboard.press('F1');
  await page.click('[data-tab="tab-feedback"]');
  await page.waitForSelector('#fb-kind [role="tab"]');
  assert.equal(await page.isChecked('#fb-mail'), true);
  assert.equal(await page.textContent('#fb-mail-note'), '（SMTP で直接送信 → 窓口 <desk@example.jp>）');
  assert.equal(await page.isChecked('#fb-teams'), true);
  assert.match(await page.textContent('#fb-teams-note'), /^（127\.0\.0\.1:\d+）$/);
  assert.doesNotMatch(await page.content(), /token-not-to-be-shown/);
  assert.match(await page.inputValue('#fb-body'), /^＜どの場面ですか＞/);
  await page.click('#fb-kind [role="tab"]:has-text("不具合")');
  assert.match(await page.inputValue('#fb-body'), /^＜事象＞/, 'an untouched body takes the kind\'s template');
});

test('screenshots are taken and removed, and a refused report says why', async () => {
  // The picture is of the screen behind the form: the form is out of the way while it is taken.
  const formShownAtCapture = [];
  await page.route('**/api/fb_capture', async (route) => {
    formShownAtCapture.push(await page.evaluate(() => {
      const form = document.getElementById('fb-form');
      return form.getClientRects().length > 0 && getComputedStyle(document.getElementById('help-screen')).display !== 'none';
    }));
    await route.continue();
  });
  await page.click('#fb-capture');
  await page.waitForSelector('#fb-thumbs figure');
  assert.deepEqual(formShownAtCapture, [false]);
  assert.equal(await page.isVisible('#fb-form'), true, 'and back after');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'fb-capture');
  await page.click('#fb-capture');
  await page.waitForFunction(() => document.querySelectorAll('#fb-thumbs figure').length === 2);
  await page.unroute('**/api/fb_capture');
  assert.deepEqual(formShownAtCapture, [false, false]);
  assert.match(await page.textContent('#fb-thumbs figure figcaption'), /^画面_\d{8}_\d{6}\.png$/);
  await page.click('#fb-thumbs figure:nth-child(2) button');
  assert.equal(await page.locator('#fb-thumbs figure').count(), 1);
  await page.click('#fb-send');
  await page.waitForSelector('#fb-result.bad');
  assert.equal(await page.textContent('#fb-result'), '標題を入れてください');
  assert.equal(records(path.join(home, 'mails.jsonl'), 0).length, 0);
  // A refusal goes once its cause is gone, and not before.
  await page.fill('#fb-feature', '検索');
  assert.equal(await page.textContent('#fb-result'), '標題を入れてください');
  await page.fill('#fb-title', '仮');
  assert.equal(await page.textContent('#fb-result'), '');
  await page.uncheck('#fb-mail');
  await page.uncheck('#fb-teams');
  await page.click('#fb-send');
  await page.waitForSelector('#fb-result.bad');
  assert.equal(await page.textContent('#fb-result'), '送り先が選ばれていません');
  await page.check('#fb-teams');
  assert.equal(await page.textContent('#fb-result'), '');
  await page.check('#fb-mail');
  await page.fill('#fb-title', '');
  assert.equal(records(path.join(home, 'mails.jsonl'), 0).length, 0);
});

test('a report goes to the SMTP server with its screenshot and to the webhook', async () => {
  await page.fill('#fb-feature', '検索');
  await page.fill('#fb-title', '検索が遅い');
  await page.fill('#fb-body', '＜事象＞\n十秒かかります\n');
  await page.click('#fb-send');
  await page.waitForSelector('#fb-result.ok', { timeout: 120000 });
  const lines = await page.locator('#fb-result .line').allTextContents();
  assert.equal(lines[0], 'メールを送信しました（窓口 <desk@example.jp>）');
  assert.equal(lines[1], 'Teams へ投稿しました（adaptive）');
  assert.match(lines[2], /^控え: .*copies\/Kelmora_feedback\/\d{8}_\d{6}_不具合$/);
  assert.equal(lines.length, 3);
  assert.equal(await page.inputValue('#fb-title'), '', 'a sent report clears the title');
  assert.equal(await page.locator('#fb-thumbs figure').count(), 0);

  const [mail] = records(path.join(home, 'mails.jsonl'), 1);
  assert.equal(mail.mail_from, 'me@example.jp');
  assert.deepEqual(mail.rcpt_tos, ['desk@example.jp']);
  const parsed = JSON.parse(spawnSync('/usr/bin/python3', [PEERS, 'parse-bytes'], { input: mail.data }).stdout);
  const subject = parsed.headers.find(([k]) => k === 'Subject')[1];
  assert.match(subject, /^\[不具合\] Kelmora v1\.1\.1（画面 quarvel） 検索が遅い$/);
  assert.equal(parsed.parts.length, 2);
  const text = Buffer.from(parsed.parts[0].payload, 'base64').toString('utf8');
  assert.match(text, /【対象機能　　】検索\r\n/);
  assert.match(text, /【添付画像　　】1 枚\r\n　 1\. 画面_\d{8}_\d{6}\.png/);
  const png = Buffer.from(parsed.parts[1].payload, 'base64');
  assert.equal(parsed.parts[1].content_type, 'image/png');
  assert.deepEqual([...png.subarray(1, 4)], [...Buffer.from('PNG')]);
  assert.equal(png.readUInt32BE(16), 640, 'the whole virtual screen, since no window of the program is shown');

  const [post] = records(path.join(home, 'posts.jsonl'), 1);
  const card = JSON.parse(Buffer.from(post.body, 'base64').toString('utf8'));
  assert.equal(card.attachments[0].content.body[0].text, subject);
  assert.match(card.attachments[0].content.body[2].text, /（画像 1 枚はメールに添付しています）$/);
  assert.deepEqual(pageErrors, []);
});

#!/usr/bin/env node
// What a long preview costs the page, in the browser over the release build's `quarvel --serve`.
//
//   node bench/preview.mjs [--files N] [--rounds R] [--page HTML]
//
// Builds a folder with one long text (about 200,000 characters holding about 1,000 hits of
// `kernel module`) and N small files (default 3,000) that all hold `function`, indexes it with the
// command line, then in Debian's Chromium does as a user does, R times (default 5): Enter on
// `kernel module`, the first hit's preview (the long text) drawn with its current hit, then the
// next query `function`. It measures, from the page's own clock:
//   list     the answer of the search arriving → the first hit of the list drawn
//   preview  the preview's answer arriving → its current hit drawn
//   idle     the preview's answer → the page's processes (renderer and GPU) back to idle
//            (the end of the last 100 ms in which they used 40 % of a core or more)
//   cpu      the CPU those processes used from Enter to 3 s after the preview's answer
//   search   the own time (elapsed_ms) of the next search in the page, against `quarvel search`
//            on the command line over the same index (median of 5)
// --page serves another quarvel.html (for a before/after of the page alone). Prints medians;
// record them in bench/results.md.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const require = createRequire(path.join(ROOT, 'tests', 'e2e', 'package.json'));
const { chromium } = require('playwright-core');
const BIN = path.join(ROOT, 'build', 'release', 'quarvel');
const arg = (name, fallback) => { const i = process.argv.indexOf(name); return i > 0 ? process.argv[i + 1] : fallback; };
const files = Number(arg('--files', 3000));
const rounds = Number(arg('--rounds', 5));
const otherPage = arg('--page', '');
const TICK_MS = 10;  // /proc times are in clock ticks of 10 ms on Linux

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kelmora-preview-bench-'));
const docs = path.join(home, 'docs');
fs.mkdirSync(docs);
fs.writeFileSync(path.join(home, 'quarvel.ini'),
  '[index]\nupdate_on_start = いいえ\nauto_update_min = 0\n[search]\nsearch_as_you_type = いいえ\n');
if (otherPage) fs.copyFileSync(otherPage, path.join(home, 'quarvel.html'));
// The long text: 4,400 lines of about 45 characters, every ninth naming the kernel module (two
// marked words), so about 1,000 hits in some 200,000 characters.
const lines = [];
for (let i = 0; i < 4400; i++) {
  lines.push(i % 9 === 0
    ? `${i}: load the kernel module カーネルの設定を読み込みます。この行の続きです。`
    : `${i}: ただの説明の行です。設定の値と既定の振る舞いについて、少し詳しく書いた行。`);
}
const LONG = 'kernel_module_guide.txt';
fs.writeFileSync(path.join(docs, LONG), lines.join('\n') + '\n');
for (let i = 0; i < files; i++) {
  const dir = path.join(docs, String(Math.floor(i / 1000)));
  if (i % 1000 === 0) fs.mkdirSync(dir, { recursive: true });
  const extra = i % 50 === 0 ? ' The kernel loads a module here.' : '';
  fs.writeFileSync(path.join(dir, `note_${i}.txt`), `Note ${i}: this function returns the total.${extra}\n` + '記録の本文。'.repeat(30) + '\n');
}
const env = { ...process.env, QUARVEL_HOME: home };
execFileSync(BIN, ['add-folder', docs], { env, stdio: 'ignore' });
const chars = fs.readFileSync(path.join(docs, LONG), 'utf8').length;

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
function cliSearch(q) {
  const times = [];
  for (let i = 0; i < 5; i++) times.push(JSON.parse(execFileSync(BIN, ['search', '--json', q], { env, encoding: 'utf8' })).elapsed_ms);
  return median(times);
}

// The processes that draw the page: the renderers and the GPU process of the browser this
// script started (its descendants in /proc).
function pageProcesses() {
  const parent = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      parent.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* ended */ }
  }
  const mine = new Set([process.pid]);
  for (let grown = true; grown;) {
    grown = false;
    for (const [p, pp] of parent) if (!mine.has(p) && mine.has(pp)) { mine.add(p); grown = true; }
  }
  return [...mine].filter((p) => {
    try {
      const cmd = fs.readFileSync(`/proc/${p}/cmdline`, 'utf8');
      return cmd.includes('--type=renderer') || cmd.includes('--type=gpu-process');
    } catch { return false; }
  });
}
function ticks(pids) {
  let sum = 0;
  for (const p of pids) {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      sum += Number(f[11]) + Number(f[12]);
    } catch { /* ended */ }
  }
  return sum;
}

const server = spawn(BIN, ['--serve'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
const address = await new Promise((resolve) => {
  let out = '';
  server.stdout.on('data', (d) => { out += d; const m = out.match(/http:\/\/\S+token=[0-9a-f]+/); if (m) resolve(m[0]); });
});
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--headless=new', '--no-sandbox', '--disable-gpu'] });
const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
// The page's own moments: when an answer has arrived (its JSON read), and the first frame after
// which what it shows holds the first hit of the list and the preview's current hit.
await page.addInitScript(() => {
  window.__bench = { answers: [] };
  const fetch0 = window.fetch;
  window.fetch = async (url, opts) => {
    const r = await fetch0(url, opts);
    const op = String(url).replace('/api/', '');
    const json0 = r.json.bind(r);
    r.json = async () => {
      const v = await json0();
      window.__bench.answers.push({ op, at: Date.now(), elapsed: v && v.elapsed_ms, body: v && v.body ? v.body.length : 0 });
      return v;
    };
    return r;
  };
  // After a frame is drawn: the task the frame's callback posts runs once it is painted.
  window.__bench.watch = (name, ready) => new Promise((resolve) => {
    const look = () => requestAnimationFrame(() => {
      if (!ready()) { look(); return; }
      const ch = new MessageChannel();
      ch.port1.onmessage = () => resolve(Date.now());
      ch.port2.postMessage(0);
    });
    look();
  });
});
await page.goto(address);
await page.waitForSelector('#kinds label');
const procs = pageProcesses();

const figures = { list: [], preview: [], idle: [], cpu: [], search: [] };
let firstName = '';
for (let r = 0; r < rounds; r++) {
  // A fresh start for each round: no list and no preview from the round before.
  await page.evaluate(() => {
    window.__bench.answers = [];
    document.querySelector('#hits').replaceChildren();
    document.querySelector('#pv-body').replaceChildren();
  });
  await page.fill('#q', 'kernel module');
  await page.evaluate((name) => {
    window.__bench.list = window.__bench.watch('list', () => document.querySelector('#hits .hit') !== null);
    window.__bench.mark = window.__bench.watch('mark', () => document.querySelector('#pv-title').textContent === name
      && document.querySelector('#pv-body mark.now') !== null);
  }, LONG);
  // The page's processes sampled every 50 ms from Enter to 3 s after the preview's answer.
  const samples = [{ at: Date.now(), ticks: ticks(procs) }];
  const sampler = setInterval(() => samples.push({ at: Date.now(), ticks: ticks(procs) }), 50);
  await page.press('#q', 'Enter');
  const seen = await page.evaluate(async () => ({ list: await window.__bench.list, mark: await window.__bench.mark, answers: window.__bench.answers }));
  const search = seen.answers.find((a) => a.op === 'search');
  const preview = seen.answers.find((a) => a.op === 'preview');
  figures.list.push(seen.list - search.at);
  figures.preview.push(seen.mark - preview.at);
  firstName = await page.textContent('#pv-title');
  while (Date.now() < preview.at + 3000) await new Promise((res) => setTimeout(res, 50));
  clearInterval(sampler);
  // Idle from the end of the last 100 ms that used 40 ms or more (40 % of a core; a tick now and
  // then, the caret or a timer, is not work), counted from the preview's answer.
  let idleAt = 0;
  for (let i = 2; i < samples.length; i++) {
    if (samples[i].at > preview.at && (samples[i].ticks - samples[i - 2].ticks) * TICK_MS >= 40) idleAt = samples[i].at - preview.at;
  }
  figures.idle.push(idleAt);
  figures.cpu.push((samples[samples.length - 1].ticks - samples[0].ticks) * TICK_MS);
  // The next query, as the user types it after reading.
  await page.evaluate(() => { window.__bench.answers = []; });
  await page.fill('#q', 'function');
  await page.press('#q', 'Enter');
  await page.waitForFunction(() => window.__bench.answers.some((a) => a.op === 'search'));
  figures.search.push(await page.evaluate(() => window.__bench.answers.find((a) => a.op === 'search').elapsed));
}
const cli = cliSearch('function');
console.log(`page ${otherPage || 'src/app/quarvel.html (as built)'}; ${files} small files and ${LONG} of ${chars.toLocaleString('en')} characters; first hit shown: ${firstName}`);
console.log(`list     answer → first hit drawn          median ${median(figures.list)} ms  (${figures.list.join(', ')})`);
console.log(`preview  answer → current hit drawn        median ${median(figures.preview)} ms  (${figures.preview.join(', ')})`);
console.log(`idle     answer → renderer+GPU idle        median ${median(figures.idle)} ms  (${figures.idle.join(', ')})`);
console.log(`cpu      renderer+GPU CPU, Enter to +3 s   median ${median(figures.cpu)} ms  (${figures.cpu.join(', ')})`);
console.log(`search   "function" own time in the page   median ${median(figures.search)} ms  (${figures.search.join(', ')}); command line ${cli} ms`);
await browser.close();
server.kill('SIGTERM');
fs.rmSync(home, { recursive: true, force: true });

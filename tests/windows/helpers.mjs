// What the browser tests of the Windows programs under Wine share.

// Where Edge's setup registers it for the user: the tests put a recording stand-in there.
export const APP_PATHS = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves with 'timeout' after `ms`: raced against a program's end.
export const timeout = (ms) => new Promise((resolve) => setTimeout(() => resolve('timeout'), ms));

// Windows' name of a Linux path: Wine's Z: drive is the Linux root.
export const win = (p) => 'Z:' + p.replaceAll('/', '\\');

// The value of `check()` once it has one, tried every 200 ms for up to `seconds`.
export async function until(what, check, seconds) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out: ' + what);
    await sleep(200);
  }
}

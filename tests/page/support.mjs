// Start-up and wait helpers shared by the browser tests: the real program on a temporary data
// folder, headless Debian chromium, and waits for conditions with time-outs.
import { chromium } from 'playwright-core';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// Resolves with cond()'s first truthy value; rejects after timeoutMs.
export function until(cond, timeoutMs, what) {
  const start = Date.now();
  return new Promise((resolve, reject) => {
    const tick = async () => {
      try {
        const v = await cond();
        if (v) return resolve(v);
      } catch { /* not yet */ }
      if (Date.now() - start > timeoutMs) return reject(new Error(`timed out: ${what}`));
      setTimeout(tick, 50);
    };
    tick();
  });
}

// A named test step that records its result in `results` and rethrows a failure.
export function makeStep(results) {
  return async (name, fn) => {
    try {
      await fn();
      results.push([name, true]);
      console.log(`ok   ${name}`);
    } catch (e) {
      results.push([name, false]);
      console.log(`FAIL ${name}: ${e.stack || e}`);
      throw e;
    }
  };
}

// A new temporary APPDATA and the environment the program runs in.
export function programEnv() {
  const appdata = mkdtempSync(join(tmpdir(), 'quorvel-page-'));
  return { appdata, env: { ...process.env, APPDATA: appdata, BROWSER: '/bin/true' } };
}

export function spawnProgram(exe, env) {
  return spawn(exe, [], { env, stdio: ['ignore', 'inherit', 'inherit'] });
}

// The web port once the program wrote "port.txt".
export function waitPort(portFile, timeoutMs = 20000) {
  return until(() => existsSync(portFile) && parseInt(readFileSync(portFile, 'utf8'), 10),
               timeoutMs, 'port.txt');
}

// The chromium on PATH, headless; never a downloaded browser.
export function launchChromium() {
  const chromiumPath = execFileSync('which', ['chromium'], { encoding: 'utf8' }).trim();
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync'];
  return chromium.launch({ executablePath: chromiumPath, headless: true, args });
}

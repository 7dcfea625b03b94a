// Start-up and waits shared by the browser tests: the real program on a temporary data folder,
// headless Debian Chromium, conditions polled with a time-out, and a tally of named steps.
import { chromium } from 'playwright-core';
import { spawn, execFileSync } from 'node:child_process';
import net from 'node:net';
import dgram from 'node:dgram';
import { mkdtempSync, readFileSync, existsSync, rmSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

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

export class Steps {
  constructor() { this.results = []; this.failed = false; }

  async step(name, fn) {
    try {
      await fn();
      this.results.push([name, true]);
      console.log(`ok   ${name}`);
    } catch (e) {
      this.results.push([name, false]);
      console.log(`FAIL ${name}: ${e.stack || e}`);
      throw e;
    }
  }

  // A failure outside any step (start-up, a helper) is reported as the setup's.
  setupFailed(e) {
    this.failed = true;
    if (!this.results.length || this.results[this.results.length - 1][1]) console.log(`FAIL setup: ${e.stack || e}`);
  }

  // Prints the tally; the number of failures.
  summary() {
    const passed = this.results.filter(r => r[1]).length;
    const failed = this.results.length - passed + (this.failed && this.results.every(r => r[1]) ? 1 : 0);
    console.log(`${passed} passed, ${failed} failed`);
    return failed;
  }
}

// Closes the browser, stops the program and then what it used, and exits with the tally: failing
// when a step failed or the program did not end cleanly.
export async function finish(steps, { browser, app, before = [], after = [] }) {
  if (browser) await browser.close().catch(() => {});
  for (const f of before) await f();
  if (app) await app.stop();
  for (const f of after) await f();
  if (app) app.remove();
  process.exit(steps.summary() || (app && app.exitCode !== 0) ? 1 : 0);
}

// The program on a data folder of its own; it may be stopped and started again on that folder.
export class Program {
  constructor(exe, extraEnv = {}, prefix = 'quorvel-page-') {
    this.exe = exe;
    this.appdata = mkdtempSync(join(tmpdir(), prefix));
    this.dataDir = join(this.appdata, 'Quorvel');
    this.env = { ...process.env, APPDATA: this.appdata, BROWSER: '/bin/true', ...extraEnv };
    this.proc = null;
    this.exitCode = null;
  }

  get portFile() { return join(this.dataDir, 'port.txt'); }

  // A "midi.json" with these mappings, written before the program starts.
  writeMidi(mappings) {
    mkdirSync(this.dataDir, { recursive: true });
    writeFileSync(join(this.dataDir, 'midi.json'),
                  JSON.stringify({ version: 1, disabled_devices: [], mappings, clock: { follow: false, device: '*' } }));
  }

  start() {
    this.exitCode = null;
    this.proc = spawn(this.exe, [], { env: this.env, stdio: ['ignore', 'inherit', 'inherit'] });
    this.proc.on('exit', (code) => { this.exitCode = code; });
  }

  readPort() { return existsSync(this.portFile) && parseInt(readFileSync(this.portFile, 'utf8'), 10); }

  // Waits for the port file (and, when given, for that very port) and for a first state.
  async ready(want) {
    const port = await until(() => { const p = this.readPort(); return p && (!want || p === want) && p; },
                             20000, want ? 'restarted on the same port' : 'port.txt');
    this.port = port;
    this.base = `http://127.0.0.1:${port}`;
    await until(() => this.api('/api/state'), 10000, '/api/state');
    return port;
  }

  async api(path) { return (await fetch(`${this.base}${path}`)).json(); }

  async stop() {
    if (!this.proc || this.exitCode !== null) return;
    this.proc.kill('SIGTERM');
    await until(() => this.exitCode !== null, 5000, 'program exit').catch(() => this.proc.kill('SIGKILL'));
  }

  remove() { rmSync(this.appdata, { recursive: true, force: true }); }
}

// A MIDI mapping as "midi.json" holds it.
export const mapping = (kind, number, target, min, max, mode = 'toggle') => ({
  port: '*', kind, channel: 1, number, target, min, max, invert: false, mode,
  address: '', in_min: 0.0, in_max: 1.0,
});

// A UDP port on 127.0.0.1 that the OS just handed out and that is free again.
export function freeUdpPort() {
  return new Promise((resolve) => {
    const s = dgram.createSocket('udp4');
    s.bind(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

// Listeners on the free ports from 8830 below port, so that a program started now takes port
// itself even when another one freed a lower port meanwhile. Returns the function that lets go.
export async function holdBelow(port) {
  const held = [];
  for (let p = 8830; p < port; p++) {
    const srv = net.createServer((c) => c.destroy());
    const ok = await new Promise((resolve) => {
      srv.once('error', () => resolve(false));
      srv.listen(p, '127.0.0.1', () => resolve(true));
    });
    if (ok) held.push(srv);
  }
  return () => Promise.all(held.map(s => new Promise(r => s.close(r))));
}

export async function launchBrowser() {
  const chromiumPath = execFileSync('which', ['chromium'], { encoding: 'utf8' }).trim();
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync'];
  return chromium.launch({ executablePath: chromiumPath, headless: true, args });
}

// A JACK dummy server of the test's own and the MIDI feeder as a controller on it.
import { spawn, execFile } from 'node:child_process';
import { until } from './harness.mjs';

// jackd on the dummy back end under a name of its own; stopped with SIGTERM so that it gives its
// slot in JACK's server registry back.
export class Jack {
  constructor() {
    this.name = `brenvik-page-${process.pid}`;
    this.log = '';
    this.exitCode = null;
  }

  async start() {
    const env = { ...process.env, JACK_NO_AUDIO_RESERVATION: '1' };
    delete env.JACK_NO_START_SERVER;
    this.proc = spawn('jackd', ['--no-realtime', '-n', this.name, '-d', 'dummy', '-r', '48000', '-p', '480'],
                      { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => { this.log += d; });
    this.proc.stderr.on('data', (d) => { this.log += d; });
    this.proc.on('exit', (code, signal) => { this.exitCode = code ?? signal; });
    this.proc.on('error', (e) => { this.log += String(e); this.exitCode = -1; });
    const up = await new Promise((resolve) => {
      execFile('jack_wait', ['-s', this.name, '-w', '-t', '15'], { env: { ...process.env, JACK_NO_START_SERVER: '1' } },
               (err) => resolve(!err));
    });
    if (!up || this.exitCode !== null) throw new Error(`jackd did not start:\n${this.log}`);
  }

  async stop() {
    if (!this.proc || this.exitCode !== null) return;
    this.proc.kill('SIGTERM');
    await until(() => this.exitCode !== null, 5000, 'jackd exit').catch(() => this.proc.kill('SIGKILL'));
  }
}

// The controller: a virtual JACK output port that sends the hex lines written to it.
export class Feeder {
  constructor(exe, port, env) {
    this.proc = spawn(exe, [port, 'out'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    this.exitCode = null;
    this.output = '';
    this.proc.stdout.on('data', (d) => { this.output += d; });
    this.proc.on('exit', (code) => { this.exitCode = code; });
  }

  ready() {
    return until(() => { if (this.exitCode !== null) throw new Error('feeder ended'); return this.output.includes('ready'); },
                 10000, 'feeder ready').catch((e) => { throw new Error(`${e.message} (exit ${this.exitCode})`); });
  }

  send(...bytes) {
    this.proc.stdin.write(bytes.map(b => b.toString(16).padStart(2, '0')).join(' ') + '\n');
  }

  async stop() {
    if (this.exitCode !== null) return;
    this.proc.stdin.end();
    await until(() => this.exitCode !== null, 5000, 'feeder exit').catch(() => this.proc.kill('SIGKILL'));
  }
}

// The OSC tab in Chromium against the real program, with Node's dgram sockets on 127.0.0.1 as
// the OSC peers.
import { readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import dgram from 'node:dgram';
import { until, Steps, Program, launchBrowser, finish, freeUdpPort } from './harness.mjs';

const [exe, buildDir] = process.argv.slice(2);
const steps = new Steps();
const step = (name, fn) => steps.step(name, fn);

// Address and type tags of one OSC message; null for anything else.
function decode(buf) {
  const str = (at) => {
    const end = buf.indexOf(0, at);
    if (end < 0) return null;
    return [buf.toString('utf8', at, end), (end + 4) & ~3];
  };
  const a = str(0);
  if (!a || !a[0].startsWith('/')) return null;
  const tags = str(a[1]);
  return { address: a[0], tags: tags ? tags[0] : '' };
}

function peer() {
  const sock = dgram.createSocket('udp4');
  const seen = [];
  sock.on('message', (msg) => { const m = decode(msg); if (m) seen.push(m); });
  return new Promise((resolve) => sock.bind(0, '127.0.0.1', () => resolve({ sock, seen })));
}

const app = new Program(exe);
app.start();
const oscFile = join(app.dataDir, 'osc.json');
const readOsc = () => (existsSync(oscFile) ? readFileSync(oscFile, 'utf8') : '(none)');

let browser;
let out;
try {
  await app.ready();
  const base = app.base;
  out = await peer();

  browser = await launchBrowser();
  const pageErrors = [];
  const open = async () => {
    const p = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    p.on('pageerror', (e) => pageErrors.push(String(e)));
    await p.goto(`${base}/`);
    await p.click('[data-tab=osc]');
    return p;
  };
  const page = await open();
  const other = await open();
  let id;
  const box = () => page.locator(`.osc-dest[data-id="${id}"]`);

  await step('a destination added and enabled from the OSC tab is sent to', async () => {
    await page.click('#osc-add');
    await page.locator('.osc-dest').first().waitFor({ timeout: 5000 });
    id = await page.locator('.osc-dest').first().getAttribute('data-id');
    await box().locator('.row [data-f=host]').fill('127.0.0.1');
    await box().locator('.row [data-f=port]').fill(String(out.sock.address().port));
    await box().locator('.row [data-f=enabled]').check();
    await box().locator('.osc-dest-save').click();
    await until(() => out.seen.some(m => m.address === '/quorvel/running' && m.tags === ',i') &&
                      out.seen.some(m => m.address === '/quorvel/g1/m' && m.tags === ',f'),
                10000, 'the peer decodes /quorvel/running ,i and /quorvel/g1/m ,f');
    await until(async () => {
      const st = await box().locator('.osc-dest-status').getAttribute('data-status');
      const text = await box().locator('.osc-dest-status').textContent();
      const m = /(\d+) 件\/秒/.exec(text);
      return st === 'sending' && text.startsWith('送信中') && m && Number(m[1]) > 0;
    }, 10000, 'the row shows sending with a message rate above zero');
  });

  await step('a second open page shows the new destination', async () => {
    await other.locator(`.osc-dest[data-id="${id}"]`).waitFor({ timeout: 5000 });
  });

  await step('a route bpm -> /tempo as float sent always arrives', async () => {
    await box().locator('.osc-route-add').click();
    const row = box().locator('.osc-route').first();
    await row.locator('[data-f=key]').selectOption('bpm');
    await row.locator('[data-f=address]').fill('/tempo');
    await row.locator('[data-f=out_min]').fill('0');
    await row.locator('[data-f=out_max]').fill('1');
    await row.locator('[data-f=type]').selectOption('float');
    await row.locator('[data-f=send]').selectOption('always');
    await box().locator('.osc-dest-save').click();
    await until(() => out.seen.some(m => m.address === '/tempo' && m.tags === ',f'), 10000,
                '/tempo ,f at the peer');
    const saved = JSON.parse(readOsc()).destinations[0].routes;
    if (saved.length !== 1 || saved[0].key !== 'bpm' || saved[0].send !== 'always')
      throw new Error(JSON.stringify(saved));
  });

  await step('port 0 is refused naming port, marked, kept as typed, and nothing is saved', async () => {
    const before = readOsc();
    const portInput = box().locator('.row [data-f=port]');
    await portInput.fill('0');
    await box().locator('.osc-dest-save').click();
    await until(async () => (await box().locator('.osc-error').textContent()) === 'ポート は 1〜65535 の整数です: 0',
                5000, 'the refusal text');
    if (!(await portInput.getAttribute('class') || '').includes('bad')) throw new Error('not marked');
    if ((await portInput.inputValue()) !== '0') throw new Error('the typed value was replaced');
    if (readOsc() !== before) throw new Error('osc.json changed');
  });

  await step('receiving from 127.0.0.1 shows the last sender', async () => {
    const rx = await freeUdpPort();
    await page.check('#osc-rx-enabled');
    await page.fill('#osc-rx-port', String(rx));
    await page.fill('#osc-rx-allow', '127.0.0.1');
    await page.click('#osc-rx-save');
    await page.waitForFunction(() => document.querySelector('#osc-rx-status').dataset.status === 'listening',
                               null, { timeout: 5000 });
    const msg = Buffer.from([...Buffer.from('/probe\0\0,f\0\0'), 0x3f, 0, 0, 0]);
    out.sock.send(msg, rx, '127.0.0.1');
    await page.waitForFunction(() => document.querySelector('#osc-rx-last').textContent === '127.0.0.1',
                               null, { timeout: 5000 });
  });

  await step('status words follow the language', async () => {
    const status = box().locator('.osc-dest-status');
    // The refused edit above left the row unsaved; the status still follows the live state.
    await page.click('#btn-lang');
    await until(async () => (await status.textContent()).startsWith('Sending'), 5000, 'English word');
    await page.click('#btn-lang');
    await until(async () => (await status.textContent()).startsWith('送信中'), 5000, 'Japanese word');
  });

  await step('OSC view screenshot', async () => {
    await page.screenshot({ path: join(buildDir, 'page-osc.png'), fullPage: true });
  });

  await step('no script errors on the pages', async () => {
    if (pageErrors.length) throw new Error(pageErrors.join('\n'));
  });
} catch (e) {
  steps.setupFailed(e);
}
await finish(steps, { browser, app, before: [() => out?.sock.close()] });

// What happens outside the page, as the page shows it: another page's preset load over a pending
// edit, live overrides set over OSC, deletes that ask, a refused event stream, a restart of the
// program and another program taking its address.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import http from 'node:http';
import dgram from 'node:dgram';
import { until, Steps, Program, launchBrowser, finish, holdBelow, mapping, freeUdpPort } from './harness.mjs';

const [exe, buildDir] = process.argv.slice(2);
const steps = new Steps();
const step = (name, fn) => steps.step(name, fn);
const shots = join(buildDir, 'screenshots');
mkdirSync(shots, { recursive: true });

const app = new Program(exe, {}, 'quorvel-page-elsewhere-');
app.writeMidi([mapping('cc', 7, { type: 'group_gain', group: 1 }, -20.0, 20.0)]);
app.start();

// One OSC message with float arguments.
function oscMessage(address, ...floats) {
  const pad = (b) => Buffer.concat([b, Buffer.alloc(4 - (b.length % 4))]);
  const args = floats.map(f => { const b = Buffer.alloc(4); b.writeFloatBE(f); return b; });
  return Buffer.concat([pad(Buffer.from(address)), pad(Buffer.from(',' + 'f'.repeat(floats.length))), ...args]);
}

let browser;
let other = null;
const release = [];
try {
  await app.ready();
  const base = app.base;
  const api = (path, method = 'GET', body) => fetch(`${base}${path}`, {
    method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  }).then(r => r.json());
  browser = await launchBrowser();
  const pageErrors = [];
  const open = async (tab) => {
    const p = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    p.on('pageerror', (e) => pageErrors.push(String(e)));
    await p.goto(`${base}/`);
    await p.waitForFunction(() => document.querySelector('#status').dataset.status !== 'offline', null, { timeout: 10000 });
    if (tab) await p.click(`[data-tab=${tab}]`);
    return p;
  };
  const value = (p, sel) => p.locator(sel).inputValue();
  const waitValue = (p, sel, want) => until(async () => (await value(p, sel)) === want, 5000, `${sel} reads ${want}`)
    .catch(async (e) => { throw new Error(`${e.message}; it reads ${await value(p, sel)}`); });
  const waitText = (p, sel, want) => until(async () => (await p.locator(sel).textContent()) === want, 5000, `${sel} reads ${want}`)
    .catch(async (e) => { throw new Error(`${e.message}; it reads ${await p.locator(sel).textContent().catch(() => '?')}`); });
  const target = '[data-path="meter.target_lufs"]';
  const hold = '[data-path="bars.hold_s"]';
  const name3 = '#set-groups tbody tr[data-index="2"] [data-key=name]';
  const gain1 = '#set-groups tbody tr[data-index="0"] [data-key=gain_db]';

  // A running signal: no warning stands in for "Saved", and the cards are shown.
  await api('/api/test_signal', 'POST', { enabled: true, kind: 'sine', level_dbfs: -20 });
  const page = await open('settings');
  await page.locator(name3).waitFor({ timeout: 5000 });

  await step('a preset loaded from another page fills the fields not edited here and Save keeps it', async () => {
    await page.click('#set-save');
    await waitText(page, '#set-result', '保存しました');
    await page.fill(hold, '5');
    // The preset "Show": target -16 and group 3 renamed; the live settings go back to the old ones.
    const before = await api('/api/settings');
    const show = structuredClone(before);
    show.meter.target_lufs = -16;
    show.groups[2].name = 'Drums';
    await api('/api/settings', 'PUT', show);
    await api('/api/presets', 'POST', { name: 'Show' });
    await api('/api/settings', 'PUT', before);
    await waitValue(page, target, String(before.meter.target_lufs));
    const second = await open('control');
    await second.locator('#preset-list li', { hasText: 'Show' }).locator('button').first().click();
    await waitValue(page, target, '-16');
    await waitValue(page, name3, 'Drums');
    if ((await value(page, hold)) !== '5') throw new Error('the pending edit was replaced');
    await waitText(page, '#set-result', '');
    await page.click('#set-save');
    await waitText(page, '#set-result', '保存しました');
    const saved = await api('/api/settings');
    if (saved.meter.target_lufs !== -16 || saved.groups[2].name !== 'Drums' || saved.bars.hold_s !== 5)
      throw new Error(`saved ${JSON.stringify([saved.meter.target_lufs, saved.groups[2].name, saved.bars.hold_s])}`);
    // A field edited here keeps what was typed and says what is saved now.
    await page.fill(target, '-20');
    await api('/api/settings', 'PUT', { ...saved, meter: { ...saved.meter, target_lufs: -18 } });
    await waitText(page, `${target} ~ .saved-now`, '保存値は現在 -18');
    if ((await value(page, target)) !== '-20') throw new Error('the typed target was replaced');
    await second.close();
  });

  await step('a live override is marked on its card and beside its Settings field; a save offers to drop it', async () => {
    const rx = await freeUdpPort();
    await api('/api/osc/receive', 'POST', { enabled: true, port: rx, allow: [] });
    const sock = dgram.createSocket('udp4');
    const sendOsc = (msg) => new Promise((r) => sock.send(msg, rx, '127.0.0.1', r));
    await until(async () => {
      await sendOsc(oscMessage('/quorvel/set/g1/gain', 12));
      await sendOsc(oscMessage('/quorvel/set/meter/target_lufs', -14));
      const o = (await api('/api/state')).midi.overrides;
      return o['group_gain:1'] === 12 && o['meter:target_lufs'] === -14;
    }, 10000, 'the overrides are live');
    sock.close();
    await page.click('[data-tab=monitor]');
    await waitText(page, '.group[data-group="1"] .ov-mark', '一時値: ゲイン +12.0 dB');
    await page.screenshot({ path: join(shots, 'override-card.png') });
    await page.click('[data-tab=settings]');
    await waitText(page, `${gain1} ~ .live-now`, '一時値 12');
    await waitText(page, `${target} ~ .live-now`, '一時値 -14');
    await page.screenshot({ path: join(shots, 'override-settings.png'), fullPage: true });
    await page.fill(target, '-15');
    await page.click('#set-save');
    await waitText(page, '#set-override-text', '保存しましたが、一時値がまだ効いています: ターゲット LUFS (一時値 -14)');
    await page.click('#set-override-drop');
    await page.waitForSelector('#set-override', { state: 'hidden', timeout: 5000 });
    await until(async () => !('meter:target_lufs' in (await api('/api/state')).midi.overrides), 5000, 'the override dropped');
    if (Number((await api("/api/state")).target) !== -15) throw new Error('the saved target does not apply');
  });

  await step('deleting an OSC destination or a MIDI mapping asks first; Escape keeps it', async () => {
    await page.click('[data-tab=osc]');
    await page.click('#osc-add');
    const box = page.locator('.osc-dest').first();
    await box.waitFor({ timeout: 5000 });
    // A new route starts from an address the server takes; every edited field says it is unsaved.
    await box.locator('.osc-route-add').click();
    await box.locator('.row [data-f=name]').fill('Desk');
    if (!(await box.locator('.row [data-f=name]').getAttribute('class') || '').includes('unsaved'))
      throw new Error('the edited name is not marked unsaved');
    await box.locator('.osc-dest-save').click();
    await until(async () => Object.values((await api('/api/osc')).destinations || {}).length === 1 &&
                (await box.locator('.osc-error').textContent()) === '', 5000, 'the destination saved with its new route');
    const rows = [
      { name: 'OSC destination', tab: 'osc', button: '.osc-dest .osc-dest-del',
        count: async () => ((await api('/api/osc')).destinations || []).length },
      { name: 'MIDI mapping', tab: 'midi', button: '#midi-mappings .m-delete',
        count: async () => (await api('/api/midi')).mappings.length },
    ];
    for (const r of rows) {
      await page.click(`[data-tab=${r.tab}]`);
      await page.locator(r.button).first().click();
      await page.waitForSelector('dialog#confirm[open]', { timeout: 5000 });
      if (!(await page.evaluate(() => document.activeElement?.classList.contains('confirm-cancel'))))
        throw new Error(`${r.name}: Cancel has no focus`);
      await page.keyboard.press('Escape');
      await page.waitForSelector('dialog#confirm', { state: 'hidden', timeout: 5000 });
      if ((await r.count()) !== 1) throw new Error(`${r.name}: gone after Escape`);
      await page.locator(r.button).first().click();
      await page.click('dialog#confirm .confirm-ok');
      await until(async () => (await r.count()) === 0, 5000, `${r.name} deleted after the ask`);
    }
  });

  await step('a learnt mapping that could not be stored says so', async () => {
    await page.click('[data-tab=midi]');
    await page.locator('#midi-learn-result').waitFor({ state: 'attached', timeout: 5000 });
    // The learn block as the service reports a failed save, shown before the next event replaces it.
    const shown = await page.evaluate(async () => {
      const { parseState } = await import('/static/net.js');
      const { midiState } = await import('/static/midi.js');
      const s = parseState(await (await fetch('/api/state')).text());
      const mapping = { port: '*', kind: 'cc', channel: 1, number: 7, target: { type: 'group_gain', group: 1 } };
      s.midi.learn = { waiting: false, target: null, seq: 99,
                       result: { index: 0, mapping, duplicate: false, error: { code: 'save_failed' } } };
      midiState(s);
      const el = document.querySelector('#midi-learn-result');
      return [el.textContent, el.dataset.error];
    });
    const want = '反映しましたが保存できませんでした: 覚えた割り当て（データフォルダに書き込めませんでした）。プログラムを再起動すると元に戻ります';
    if (shown[1] !== 'save_failed' || !shown[0].startsWith('新規: ') || !shown[0].endsWith(` · ${want}`))
      throw new Error(JSON.stringify(shown));
  });

  await step('a refused event stream shows the figures as not live, says busy, and comes back by itself', async () => {
    const streams = [];
    // Every stream slot taken by readers that keep reading.
    for (;;) {
      const res = await new Promise((resolve, reject) => {
        const req = http.get(`${base}/events`, (r) => { r.on('data', () => {}); resolve(r); });
        req.on('error', reject);
        streams.push(req);
      });
      if (res.statusCode !== 200) { streams.pop().destroy(); break; }
      if (streams.length > 300) throw new Error('no stream cap');
    }
    try {
      const late = await browser.newPage();
      late.on('pageerror', (e) => pageErrors.push(String(e)));
      await late.goto(`${base}/`);
      await until(async () => (await late.locator('#offline-text').textContent()).includes('busy'), 10000, 'the busy notice');
      if ((await late.locator('#status').getAttribute('data-status')) !== 'offline') throw new Error('shown as live');
      for (const s of streams.splice(0, 4)) s.destroy();
      await late.waitForFunction(() => document.querySelector('#status').dataset.status !== 'offline', null, { timeout: 10000 });
      await late.close();
    } finally {
      for (const s of streams) s.destroy();
    }
  });

  await step('a restart is told; another program at the same address gets a banner and no say over the page', async () => {
    await page.click('[data-tab=settings]');
    const port = app.port;
    const shown = await value(page, target);
    await app.stop();
    let free = await holdBelow(port);
    app.start();
    await app.ready(port).finally(free);
    await until(async () => (await page.locator('#ident').getAttribute('data-kind')) === 'restart' &&
                !(await page.locator('#ident').isHidden()), 15000, 'the restart notice');
    await page.waitForFunction(() => document.querySelector('#status').dataset.status !== 'offline', null, { timeout: 10000 });
    await app.stop();
    other = new Program(exe, {}, 'quorvel-page-other-');
    mkdirSync(other.dataDir, { recursive: true });
    free = await holdBelow(port);
    other.start();
    await other.ready(port).finally(free);
    await until(async () => (await page.locator('#ident').getAttribute('data-kind')) === 'other', 15000, 'the other-program banner');
    await page.screenshot({ path: join(shots, 'other-program.png') });
    // The other program's target (its default) is not shown as this page's, and nothing is sent to it.
    if ((await value(page, target)) !== shown) throw new Error(`the form now reads ${await value(page, target)}`);
    const before = JSON.stringify(await other.api('/api/settings'));
    await page.click('#set-save');
    await page.click('#btn-light');
    if (JSON.stringify(await other.api('/api/settings')) !== before) throw new Error('the page changed the other program');
    if ((await page.locator('#status').getAttribute('data-status')) !== 'offline') throw new Error('shown as live');
  });

  await step('no script errors on the pages', async () => {
    if (pageErrors.length) throw new Error(pageErrors.join('\n'));
  });
} catch (e) {
  steps.setupFailed(e);
}
await finish(steps, { browser, app, after: [async () => { if (other) { await other.stop(); other.remove(); } }] });

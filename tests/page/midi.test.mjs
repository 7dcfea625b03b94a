// The MIDI tab against the real controller path: a JACK dummy server, the MIDI feeder as the
// controller, and the real program reaching both through QUORVEL_MIDI_API=jack.
import { mkdirSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { until, Steps, Program, launchBrowser, finish } from './harness.mjs';
import { Jack, Feeder } from './jack.mjs';

const [exe, buildDir, feederExe] = process.argv.slice(2);
const steps = new Steps();
const step = (name, fn) => steps.step(name, fn);
const FEEDER_PORT = 'page-pad';

const CC = 0xb0;            // control change on channel 1
const mapping = (number, target, min, max) => ({
  port: '*', kind: 'cc', channel: 1, number, target, min, max, invert: false, mode: 'toggle',
  address: '', in_min: 0.0, in_max: 1.0,
});

const jack = new Jack();
let app = null;
let feeder = null;
let browser;
try {
  await jack.start();
  const env = { JACK_DEFAULT_SERVER: jack.name, QUORVEL_MIDI_API: 'jack' };
  app = new Program(exe, env, 'quorvel-page-midi-');
  // A gain and a test-signal frequency mapping in place before the start.
  mkdirSync(app.dataDir, { recursive: true });
  writeFileSync(join(app.dataDir, 'midi.json'), JSON.stringify({
    version: 1, disabled_devices: [],
    mappings: [mapping(7, { type: 'group_gain', group: 1 }, -20.0, 20.0),
               mapping(8, { type: 'test', key: 'freq_hz' }, 20.0, 20000.0)],
    clock: { follow: false, device: '*' },
  }));
  feeder = new Feeder(feederExe, FEEDER_PORT, { ...process.env, ...env });
  await feeder.ready();
  app.start();
  await app.ready();
  const midi = () => app.api('/api/midi');
  const state = () => app.api('/api/state');

  browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(`${app.base}/`);
  await page.click('[data-tab=midi]');
  await page.waitForSelector('#midi-params tr[data-key="slot:1"]', { timeout: 10000 });

  const deviceRow = '#midi-devices tr[data-device*="' + FEEDER_PORT + '"]';
  const row = (key) => `#midi-params tr[data-key="${key}"]`;
  const mappingRow = async (pred) => {
    const list = (await midi()).mappings;
    const m = list.find(pred);
    return m && `#midi-mappings tr[data-index="${m.index}"]`;
  };
  const text = (sel) => page.textContent(sel);
  // Sends until the page shows the condition; every message is processed once the page shows it.
  let sent = 0;
  const sendUntil = async (bytes, cond, what) => {
    await until(async () => { feeder.send(...bytes(sent++)); return cond(); }, 10000, what);
  };

  await step('the feeder\'s device is listed open and lights while the feeder sends', async () => {
    // The feeder may appear after the program's first scan.
    await until(async () => {
      if (await page.$(`${deviceRow} .dev-status[data-status=open]`)) return true;
      await page.click('#midi-rescan');
      return false;
    }, 10000, 'device open on the page');
    if (await page.$(`${deviceRow} .midi-light.on`)) throw new Error('light on before anything was sent');
    // An unmapped controller, a new value each time: the last one shown means nothing is in flight.
    await sendUntil((i) => [CC + 15, 20, i % 128], () => page.$(`${deviceRow} .midi-light.on`), 'light on');
    const last = (sent - 1) % 128;
    await until(async () => (await state()).midi.last?.value === last, 5000, 'last message processed');
    await page.waitForSelector(`${deviceRow} .midi-light:not(.on)`, { timeout: 5000 });
  });

  await step('learn on slot 1 takes the next controller and reads "new"', async () => {
    await page.click(`${row('slot:1')} .p-learn`);
    await page.waitForSelector('#midi-learn[data-waiting="1"]', { timeout: 5000 });
    feeder.send(CC, 21, 0);
    await page.waitForSelector('#midi-learn-result[data-result=new]', { timeout: 5000 });
    if (!(await text('#midi-learn-result')).startsWith('新規')) throw new Error(await text('#midi-learn-result'));
    const sel = await until(() => mappingRow(m => m.number === 21 && m.key === 'slot:1'), 5000, 'slot mapping');
    await page.waitForSelector(`${sel} .m-target`, { timeout: 5000 });
    if (await text(`${sel} .m-target`) !== 'スロット 1') throw new Error(await text(`${sel} .m-target`));
  });

  await step('CC 127 sets slot 1 to 1.00 on the page and 1.0 in the state', async () => {
    feeder.send(CC, 21, 127);
    await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === '1.00',
                               `${row('slot:1')} .p-value`, { timeout: 5000 });
    await until(async () => (await state()).midi.slots[0] === 1.0, 5000, 'midi.slots[0] = 1.0');
  });

  await step('learning the same again reads "duplicate"', async () => {
    await page.click(`${row('slot:1')} .p-learn`);
    await page.waitForSelector('#midi-learn[data-waiting="1"]', { timeout: 5000 });
    feeder.send(CC, 21, 127);
    await page.waitForSelector('#midi-learn-result[data-result=duplicate]', { timeout: 5000 });
    if (!(await text('#midi-learn-result')).startsWith('重複')) throw new Error(await text('#midi-learn-result'));
    const slotMappings = (await midi()).mappings.filter(m => m.key === 'slot:1');
    if (slotMappings.length !== 1) throw new Error(`${slotMappings.length} slot mappings`);
  });

  await step('invert set from the page: "/api/midi" shows it and CC 127 gives 0.00', async () => {
    const sel = await mappingRow(m => m.key === 'slot:1');
    await page.check(`${sel} [data-field=invert]`);
    await page.click(`${sel} .m-save`);
    await until(async () => (await midi()).mappings.find(m => m.key === 'slot:1')?.invert === true, 5000,
                'invert in /api/midi');
    feeder.send(CC, 21, 127);
    await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === '0.00',
                               `${row('slot:1')} .p-value`, { timeout: 5000 });
    await until(async () => (await state()).midi.slots[0] === 0.0, 5000, 'midi.slots[0] = 0.0');
  });

  await step('a lower bound of 0 for the frequency mapping shows the refusal and keeps the old bound', async () => {
    const sel = await mappingRow(m => m.key === 'test:freq_hz');
    await page.fill(`${sel} [data-field=min]`, '0');
    await page.click(`${sel} .m-save`);
    await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === '最小 は 20〜20000 です: 0',
                               `${sel} .m-error`, { timeout: 5000 });
    // The form keeps what was typed, also after a refresh of the list.
    await page.click('#midi-rescan');
    await until(async () => (await page.inputValue(`${sel} [data-field=min]`)) === '0' &&
                            (await text(`${sel} .m-error`)) === '最小 は 20〜20000 です: 0', 5000,
                'typed value kept');
    const m = (await midi()).mappings.find(m => m.key === 'test:freq_hz');
    if (m.min !== 20) throw new Error(`min in /api/midi: ${m.min}`);
    const file = JSON.parse(readFileSync(join(app.dataDir, 'midi.json'), 'utf8'));
    const f = file.mappings.find(m => m.target.type === 'test');
    if (f.min !== 20) throw new Error(`min in midi.json: ${f.min}`);
  });

  await step('the slot mapping is deleted', async () => {
    const sel = await mappingRow(m => m.key === 'slot:1');
    await page.click(`${sel} .m-delete`);
    // Asked first, like a preset's Delete.
    await page.click('dialog#confirm[open] .confirm-ok');
    await until(async () => !(await midi()).mappings.some(m => m.key === 'slot:1'), 5000, 'slot mapping gone');
    await page.waitForFunction(() => ![...document.querySelectorAll('#midi-mappings .m-target')]
      .some(e => e.textContent === 'スロット 1'), null, { timeout: 5000 });
  });

  await step('a CC on the gain mapping makes an override, committed from its row into "state.json"', async () => {
    feeder.send(CC, 7, 127);
    // Highlighted while it counts as recently changed.
    await page.waitForSelector(`${row('group_gain:1')}.hot .p-override.set`, { timeout: 5000 });
    if (await text(`${row('group_gain:1')} .p-ov`) !== '20.00') throw new Error(await text(`${row('group_gain:1')} .p-ov`));
    await page.click(`${row('group_gain:1')} .p-commit`);
    await until(async () => !('group_gain:1' in (await state()).midi.overrides), 5000, 'override left');
    await page.waitForSelector(`${row('group_gain:1')} .p-override:not(.set)`, { timeout: 5000 });
    const saved = JSON.parse(readFileSync(join(app.dataDir, 'state.json'), 'utf8'));
    const gain = saved.groups?.[0]?.gain_db ?? saved.settings?.groups?.[0]?.gain_db;
    if (gain !== 20) throw new Error(`state.json: ${JSON.stringify(saved).slice(0, 300)}`);
    await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === '20.00',
                               `${row('group_gain:1')} .p-saved`, { timeout: 5000 });
  });

  await step('the device switched off reads "disabled" on the page and in "/api/midi"', async () => {
    await page.uncheck(`${deviceRow} input[type=checkbox]`);
    await page.waitForSelector(`${deviceRow} .dev-status[data-status=disabled]`, { timeout: 5000 });
    if (await text(`${deviceRow} .dev-status`) !== '無効') throw new Error(await text(`${deviceRow} .dev-status`));
    const d = (await midi()).devices.find(d => d.name.includes(FEEDER_PORT));
    if (d?.status !== 'disabled' || d.enabled !== false) throw new Error(JSON.stringify(d));
  });

  await step('the tab switches to English and back', async () => {
    const heading = (want) => page.waitForFunction((w) => document.querySelector('#midi-status h2').textContent === w &&
      document.querySelector('#midi-devices .dev-status')?.textContent === { Status: 'disabled', 状態: '無効' }[w],
      want, { timeout: 5000 });
    await page.click('#btn-lang');
    await heading('Status');
    if (await text(`${row('slot:1')} .p-label`) !== 'Slot 1') throw new Error(await text(`${row('slot:1')} .p-label`));
    // The refusal still shown on the frequency row is worded anew.
    const freq = await mappingRow(m => m.key === 'test:freq_hz');
    if (await text(`${freq} .m-error`) !== 'Min must be 20 to 20000: 0') throw new Error(await text(`${freq} .m-error`));
    await page.screenshot({ path: join(buildDir, 'page-midi.png') });
    await page.click('#btn-lang');
    await heading('状態');
  });

  await step('no script errors on the page', async () => {
    if (pageErrors.length) throw new Error(pageErrors.join('\n'));
  });
} catch (e) {
  steps.setupFailed(e);
}
await finish(steps, { browser, app, after: [() => feeder?.stop(), () => jack.stop()] });

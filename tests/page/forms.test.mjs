// The page's forms against the real program: values refused before sending, what a save reports,
// confirmations, frozen figures while the program is away, presets from other pages, and the
// MIDI, OSC and test-signal controls that only offer what acts.
import { readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { until, Steps, Program, launchBrowser, finish, holdBelow, mapping } from './harness.mjs';

const [exe, buildDir] = process.argv.slice(2);
const steps = new Steps();
const step = (name, fn) => steps.step(name, fn);
const VIEW = { width: 1366, height: 768 };

const app = new Program(exe, {}, 'quorvel-page-forms-');
app.writeMidi([mapping('cc', 7, { type: 'group_gain', group: 1 }, -20.0, 20.0),
               mapping('cc', 8, { type: 'test', key: 'freq_hz' }, 20.0, 20000.0),
               mapping('note', 60, { type: 'slot', n: 2 }, null, null),
               mapping('cc', 9, { type: 'slot', n: 3 }, null, null),
               mapping('cc', 10, { type: 'control', action: 'start' }, null, null)]);
app.start();

const file = (name) => { const p = join(app.dataDir, name); return existsSync(p) ? readFileSync(p) : null; };
const sameBytes = (a, b) => (a === null ? b === null : b !== null && a.equals(b));

let browser;
try {
  await app.ready();
  const port = app.port;
  browser = await launchBrowser();
  const pageErrors = [];
  const writes = [];          // every changing request any page sent: [method, path, body]
  const open = async () => {
    const p = await browser.newPage({ viewport: VIEW });
    p.on('pageerror', (e) => pageErrors.push(String(e)));
    p.on('request', (r) => {
      if (r.method() === 'GET' || r.method() === 'HEAD') return;
      let body = null;
      try { body = r.postDataJSON(); } catch { /* none */ }
      writes.push([r.method(), new URL(r.url()).pathname, body]);
    });
    await p.goto(`${app.base}/`);
    await p.waitForFunction(() => document.querySelector('#status').dataset.status !== 'offline', null,
                            { timeout: 10000 });
    return p;
  };
  const page = await open();
  // Changing requests from the page itself, so that they pass the own-page check.
  const send = (p, method, path, body) => p.evaluate(async ([m, u, b]) => {
    const r = await fetch(u, { method: m, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) });
    return r.json();
  }, [method, path, body]);
  const tab = (p, name) => p.click(`[data-tab=${name}]`);
  const textOf = (p, sel) => p.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
  const waitText = (p, sel, want, ms = 5000) => until(async () => (await textOf(p, sel)) === want, ms,
    `${sel} reads ${want}`).catch(async (e) => { throw new Error(`${e.message}; it reads ${await textOf(p, sel)}`); });
  const langOf = (p) => p.evaluate(() => document.documentElement.lang);
  const lang = async (p, want) => {
    if ((await langOf(p)) !== want) await p.click('#btn-lang');
    await until(async () => (await langOf(p)) === want, 5000, `page in ${want}`);
  };

  await step('Enter in the preset name saves; the preset keeps the empty language of a fresh start', async () => {
    await tab(page, 'control');
    await page.fill('#preset-name', 'Neutral');
    await page.press('#preset-name', 'Enter');
    await page.locator('#preset-list li', { hasText: 'Neutral' }).waitFor({ timeout: 5000 });
    if ((await app.api('/api/settings')).ui.language !== '') throw new Error('a language was chosen already');
  });

  // A destination to edit in the OSC form.
  const added = await send(page, 'POST', '/api/osc/destinations', { action: 'add' });
  const dest = `.osc-dest[data-id="${added.id}"]`;

  // Types as a user does, so that text a number field cannot hold counts as such.
  const typeInto = async (p, sel, value) => {
    await p.fill(sel, '');
    if (value !== '') await p.locator(sel).pressSequentially(value);
  };
  const settingsCase = (field, value, ja, en, marked) => ({ tab: 'settings', field, value, ja, en, marked,
    save: '#set-save', msg: '#set-result', file: 'state.json' });
  const target = '[data-path="meter.target_lufs"]';
  const g = (n, key) => `#set-groups tbody tr[data-index="${n - 1}"] [data-key=${key}]`;
  const mrow = (i) => `#midi-mappings tr[data-index="${i}"]`;
  const oscCase = (field, value, ja, en, save, msg) => ({ tab: 'osc', field, value, ja, en, save, msg, file: 'osc.json' });
  const cases = [
    settingsCase(target, '', 'ターゲット LUFS を入れてください（-40〜0 の数）', 'Target LUFS: enter a number from -40 to 0'),
    settingsCase(target, '--5', 'ターゲット LUFS は数で入れてください（-40〜0）', 'Target LUFS: enter a number (-40 to 0)'),
    settingsCase(target, '-60', 'ターゲット LUFS は -40〜0 です: -60', 'Target LUFS must be -40 to 0: -60'),
    settingsCase('[data-path="meter.tp_limit_dbtp"]', '10', 'TP 上限 dBTP は -20〜3 です: 10', 'TP limit dBTP must be -20 to 3: 10'),
    settingsCase(g(2, 'gain_db'), '60', '系統 2 ゲイン dB は -40〜40 です: 60', 'Group 2 Gain dB must be -40 to 40: 60'),
    settingsCase(g(3, 'name'), 'x'.repeat(65), '系統 3 名前 は 64 文字までです（いまは 65 文字）',
                 'Group 3 Name: at most 64 characters, this one has 65'),
    settingsCase('[data-path="meter.inf_text"]', 'ー'.repeat(17), '−∞ の表示 は 16 文字までです（いまは 17 文字）',
                 'Text for −∞: at most 16 characters, this one has 17'),
    settingsCase(g(1, 'left_ch'), '1.5', '系統 1 L は整数で入れてください（1〜64）: 1.5', 'Group 1 L: enter a whole number (1 to 64): 1.5'),
    settingsCase(g(1, 'band_hi_hz'), '15', '系統 1 下限 Hz は 系統 1 上限 Hz より小さくしてください',
                 'Group 1 Low Hz must be below Group 1 High Hz', g(1, 'band_lo_hz')),
    settingsCase('[data-path="bars.lufs_lo"]', '5', 'LUFS lo は LUFS hi より小さくしてください', 'LUFS lo must be below LUFS hi'),
    settingsCase('[data-path="output.port"]', '70000', 'ポート は 1〜65535 の整数です: 70000',
                 'Port must be a whole number from 1 to 65535: 70000'),
    settingsCase('[data-path="output.rate_hz"]', '5', '送信レート Hz は 10〜60 の整数です: 5',
                 'Send rate Hz must be a whole number from 10 to 60: 5'),
    { tab: 'control', field: '#ts-freq', value: '10', ja: '周波数 Hz は 20〜20000 です: 10',
      en: 'Frequency Hz must be 20 to 20000: 10', save: '#ts-apply', msg: '#ts-msg', file: 'state.json' },
    { tab: 'control', field: '#bpm-value', value: '500', ja: 'テンポ は 30〜300 です: 500',
      en: 'Tempo must be 30 to 300: 500', save: '#bpm-set', msg: '#bpm-msg', file: 'state.json' },
    oscCase(`${dest} .row [data-f=port]`, '70000', 'ポート は 1〜65535 の整数です: 70000',
            'Port must be a whole number from 1 to 65535: 70000', `${dest} .osc-dest-save`, `${dest} .osc-error`),
    oscCase(`${dest} .row [data-f=rate]`, '0', 'レート Hz は 1〜60 の整数です: 0',
            'Rate Hz must be a whole number from 1 to 60: 0', `${dest} .osc-dest-save`, `${dest} .osc-error`),
    oscCase('#osc-rx-port', '80', 'ポート は 1024〜65535 の整数です: 80', 'Port must be a whole number from 1024 to 65535: 80',
            '#osc-rx-save', '#view-osc .osc-receive .osc-error'),
    oscCase('#osc-rx-port', String(port), `ポート はこの画面のポート ${port} 以外にしてください`,
            `Port must not be this page's port ${port}`, '#osc-rx-save', '#view-osc .osc-receive .osc-error'),
    { tab: 'midi', field: `${mrow(0)} [data-field=min]`, value: '', ja: '最小 を入れてください（-40〜40 の数）',
      en: 'Min: enter a number from -40 to 40', save: `${mrow(0)} .m-save`, msg: `${mrow(0)} .m-error`, file: 'midi.json' },
    // Past the gain's own range the fader would stop the gain short of its end.
    { tab: 'midi', field: `${mrow(0)} [data-field=max]`, value: '100', ja: '最大 は -40〜40 です: 100',
      en: 'Max must be -40 to 40: 100', save: `${mrow(0)} .m-save`, msg: `${mrow(0)} .m-error`, file: 'midi.json' },
    { tab: 'midi', field: `${mrow(1)} [data-field=min]`, value: '0', ja: '最小 は 20〜20000 です: 0',
      en: 'Min must be 20 to 20000: 0', save: `${mrow(1)} .m-save`, msg: `${mrow(1)} .m-error`, file: 'midi.json' },
  ];

  await step('bad values are refused in both languages: marked, named with their range, nothing sent or written', async () => {
    for (const l of ['ja', 'en']) {
      await lang(page, l);
      for (const c of cases) {
        const what = `${l} ${c.field} = '${c.value}'`;
        await page.reload();
        await page.waitForFunction(() => document.querySelector('#status').dataset.status !== 'offline', null,
                                   { timeout: 10000 });
        await tab(page, c.tab);
        await page.locator(c.field).waitFor({ timeout: 5000 });
        const before = file(c.file);
        await typeInto(page, c.field, c.value);
        const sentBefore = writes.length;
        await page.click(c.save);
        await waitText(page, c.msg, c[l]).catch((e) => { throw new Error(`${what}: ${e.message}`); });
        if (writes.length !== sentBefore) throw new Error(`${what}: sent ${JSON.stringify(writes.slice(sentBefore))}`);
        if (!sameBytes(before, file(c.file))) throw new Error(`${what}: ${c.file} changed`);
        if (!((await page.locator(c.marked || c.field).getAttribute('class')) || '').includes('bad'))
          throw new Error(`${what}: not marked`);
        const [value, badInput] = await page.locator(c.field).evaluate((e) => [e.value, e.validity.badInput]);
        if (value !== c.value && !badInput) throw new Error(`${what}: the field now holds '${value}'`);
        if (c === cases[4] && l === 'ja') await page.screenshot({ path: join(buildDir, 'page-forms-refusal.png') });
      }
    }
    await lang(page, 'ja');
  });

  await step('a value the server replaces is named instead of "Saved"; a clean save says "Saved"', async () => {
    await send(page, 'POST', '/api/test_signal', { enabled: true });
    await page.reload();
    await tab(page, 'settings');
    await page.locator(target).waitFor();
    await page.fill('[data-path="output.host"]', 'localhost');
    await page.click('#set-save');
    await waitText(page, '#set-result', '保存しましたが、ホスト はサーバーが 127.0.0.1 にしました');
    await page.fill('[data-path="output.host"]', '127.0.0.1');
    await page.fill(target, '-18');
    await page.click('#set-save');
    await waitText(page, '#set-result', '保存しました');
    const saved = await app.api('/api/settings');
    if (saved.meter.target_lufs !== -18) throw new Error(`target_lufs ${saved.meter.target_lufs}`);
    await send(page, 'POST', '/api/test_signal', { enabled: false });
  });

  await step('the message after a device change is the warning of the state the save made', async () => {
    const noDevice = '入力デバイスを選んでください（設定タブ → デバイスと系統）';
    for (let i = 0; i < 3; i++) {
      const s = await app.api('/api/settings');
      s.input.device_name = 'Ghost';
      await send(page, 'PUT', '/api/settings', s);
      await until(async () => (await app.api('/api/state')).warning_code !== 'no_device_selected', 5000,
                  'a warning of the missing device');
      await until(() => page.evaluate(() => [...document.querySelectorAll('#set-device option')]
        .some(o => o.selected && o.value.includes('Ghost'))), 5000, 'the form shows Ghost');
      await page.selectOption('#set-device', { index: 0 });
      await page.click('#set-save');
      await waitText(page, '#set-result', noDevice);
    }
  });

  await step('Reset asks first with Cancel focused; after a confirmed click Space does not reset again', async () => {
    const resets = () => writes.filter(w => w[1] === '/api/control' && w[2]?.action === 'reset').length;
    const active = () => page.evaluate(() => document.activeElement?.id || document.activeElement?.className || '');
    await page.click('#btn-start');
    if ((await active()) === 'btn-start') throw new Error('focus left on Start');
    await page.click('#btn-reset');
    await page.waitForSelector('dialog#confirm[open]');
    if ((await active()) !== 'confirm-cancel') throw new Error(`focus on ${await active()}`);
    await page.keyboard.press('Space');
    await page.waitForSelector('dialog#confirm:not([open])', { state: 'attached' });
    if (resets() !== 0) throw new Error('Space on Cancel reset');
    await page.click('#btn-reset');
    await page.click('dialog#confirm .confirm-ok');
    await until(() => resets() === 1, 5000, 'one reset');
    if ((await active()) === 'btn-reset') throw new Error('focus left on Reset');
    await page.keyboard.press('Space');
    await page.keyboard.press('Enter');
    if (await page.$('dialog#confirm[open]')) throw new Error('a key opened the confirmation again');
    if (resets() !== 1) throw new Error(`${resets()} resets`);
    // The keyboard still reaches the button, and it asks.
    await page.focus('#btn-reset');
    await page.keyboard.press('Enter');
    await page.waitForSelector('dialog#confirm[open]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('dialog#confirm:not([open])', { state: 'attached' });
    if (resets() !== 1) throw new Error('Escape reset');
  });

  await step('Calibrate keeps the pending edits and puts the new gain into its own field', async () => {
    await send(page, 'POST', '/api/test_signal', { enabled: true });
    await send(page, 'POST', '/api/control', { action: 'start' });
    await until(async () => { const s = await app.api('/api/state'); return s.g1_s && s.g1_s !== '-∞'; }, 10000,
                'short-term loudness of group 1');
    await page.reload();
    await tab(page, 'settings');
    await page.locator(g(1, 'name')).waitFor();
    await page.fill(target, '-20');
    await page.fill(g(1, 'name'), 'Vox');
    await page.click('#set-groups tbody tr[data-index="0"] button');
    const gain = await until(async () => {
      const s = await app.api('/api/settings');
      return s.groups[0].gain_db !== 0 && s.groups[0].gain_db;
    }, 5000, 'calibrated gain saved');
    await until(async () => Number(await page.inputValue(g(1, 'gain_db'))) === gain, 5000, 'gain field takes the new gain');
    if (await page.inputValue(target) !== '-20') throw new Error(`target now ${await page.inputValue(target)}`);
    if (await page.inputValue(g(1, 'name')) !== 'Vox') throw new Error('name edit dropped');
    await page.click('#set-save');
    await waitText(page, '#set-result', '保存しました');
    const s = await app.api('/api/settings');
    if (s.meter.target_lufs !== -20 || s.groups[0].name !== 'Vox' || s.groups[0].gain_db !== gain)
      throw new Error(JSON.stringify([s.meter.target_lufs, s.groups[0].name, s.groups[0].gain_db, gain]));
  });

  await step('rows past the group count are out of use, Calibrate off with why, in both languages; a saved count frees them', async () => {
    const rows = () => page.evaluate(() => [...document.querySelectorAll('#set-groups tbody tr')].slice(0, 4).map((tr) =>
      [tr.classList.contains('unused'), tr.querySelector('.cal').disabled, tr.querySelector('.cal-why').textContent]));
    const want = async (expected, what) => {
      await until(async () => JSON.stringify(await rows()) === JSON.stringify(expected), 5000, what)
        .catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await rows())}`); });
    };
    await tab(page, 'settings');
    const one = (await app.api('/api/settings')).input.group_count;
    if (one !== 1) throw new Error(`group count ${one}`);
    await want([[false, false, ''], [true, true, '系統 2 は使っていません（使用中の系統数: 1）'],
                [true, true, '系統 3 は使っていません（使用中の系統数: 1）'], [true, true, '系統 4 は使っていません（使用中の系統数: 1）']],
               'rows 2 on out of use, in Japanese');
    await lang(page, 'en');
    await want([[false, false, ''], [true, true, 'Group 2 is not in use (active groups: 1)'],
                [true, true, 'Group 3 is not in use (active groups: 1)'], [true, true, 'Group 4 is not in use (active groups: 1)']],
               'rows 2 on out of use, in English');
    await page.selectOption('#set-group-count', '3');
    await page.click('#set-save');
    await want([[false, false, ''], [false, false, ''], [false, false, ''], [true, true, 'Group 4 is not in use (active groups: 3)']],
               'rows 1 to 3 in use once 3 groups are saved');
    await page.selectOption('#set-group-count', '1');
    await page.click('#set-save');
    await until(async () => (await app.api('/api/settings')).input.group_count === 1, 5000, 'one group again');
    await lang(page, 'ja');
  });

  await step('the Kind select keeps an unapplied choice, marked, beside the playing kind', async () => {
    await tab(page, 'control');
    await page.selectOption('#ts-kind', 'pink');
    await waitText(page, '#ts-kind-pending', '未適用（再生中: サイン）');
    const seen = await textOf(page, '#elapsed');
    await until(async () => (await textOf(page, '#elapsed')) !== seen, 5000, 'a later state');
    if (await page.inputValue('#ts-kind') !== 'pink') throw new Error('choice lost');
    await page.click('#ts-apply');
    await waitText(page, '#ts-kind-pending', '');
    await until(async () => (await app.api('/api/state')).test_signal.kind === 'pink', 5000, 'pink plays');
    if (await page.inputValue('#ts-kind') !== 'pink') throw new Error('select left pink');
    await send(page, 'POST', '/api/test_signal', { kind: 'sine' });
    await until(async () => (await page.inputValue('#ts-kind')) === 'sine', 5000, 'select shows what plays');
  });

  await step('a preset\'s language switches the page at once both ways; an empty one leaves it', async () => {
    const item = (name) => page.locator('#preset-list li', { hasText: name });
    for (const [l, name] of [['en', 'EN set'], ['ja', 'JA set']]) {
      await lang(page, l);
      await page.fill('#preset-name', name);
      await page.click('#preset-save');
      await item(name).waitFor({ timeout: 5000 });
    }
    for (const [name, want] of [['EN set', 'en'], ['JA set', 'ja'], ['EN set', 'en'], ['Neutral', 'en'], ['JA set', 'ja']]) {
      await item(name).locator('button').first().click();
      await until(async () => (await app.api('/api/settings')).ui.language === (name === 'Neutral' ? '' : want), 5000,
                  `${name} loaded`);
      await until(async () => (await langOf(page)) === want, 2000, `page in ${want} after ${name}`);
      const monitor = await textOf(page, '[data-tab=monitor]');
      if (monitor !== (want === 'en' ? 'Monitor' : 'モニター')) throw new Error(`${name}: tab reads ${monitor}`);
    }
  });

  await step('presets from another page appear; overwrite and delete ask; a preset gone elsewhere leaves the list', async () => {
    const other = await open();
    await tab(other, 'control');
    await other.fill('#preset-name', 'From B');
    await other.press('#preset-name', 'Enter');
    await page.locator('#preset-list li', { hasText: 'From B' }).waitFor({ timeout: 8000 });
    const saves = () => writes.filter(w => w[1] === '/api/presets').length;
    const n = saves();
    await other.fill('#preset-name', 'From B');
    await other.click('#preset-save');
    await other.waitForSelector('dialog#confirm[open]');
    if (!(await other.evaluate(() => document.activeElement?.classList.contains('confirm-cancel'))))
      throw new Error('Cancel is not focused');
    await other.click('dialog#confirm .confirm-cancel');
    if (saves() !== n) throw new Error('saved without confirmation');
    if (await other.inputValue('#preset-name') !== 'From B') throw new Error('the typed name was dropped');
    // Removed elsewhere, then loaded here: refused, and the row goes.
    const load = await page.locator('#preset-list li', { hasText: 'From B' }).locator('button').first().elementHandle();
    await send(other, 'POST', '/api/presets/delete', { name: 'From B' });
    await load.evaluate((b) => b.click());
    await page.waitForSelector('#toast.err:not([hidden])', { timeout: 5000 });
    await until(async () => !(await page.locator('#preset-list li', { hasText: 'From B' }).count()), 5000, 'row gone');
    await page.locator('#preset-list li', { hasText: 'EN set' }).locator('button').nth(1).click();
    await page.waitForSelector('dialog#confirm[open]');
    await page.click('dialog#confirm .confirm-ok');
    await until(async () => !(await app.api('/api/presets')).includes('EN set'), 5000, 'EN set deleted');
    await other.close();
  });

  await step('MIDI rows offer bounds and modes only where they act', async () => {
    await tab(page, 'midi');
    await page.waitForSelector(`${mrow(4)} .m-save`, { timeout: 10000 });
    const shape = (i) => page.evaluate((sel) => {
      const tr = document.querySelector(sel);
      return { bounds: !!tr.querySelector('[data-field=min]') && !!tr.querySelector('[data-field=max]'),
               modes: [...tr.querySelectorAll('[data-field=mode] option')].map(o => o.value),
               hint: tr.querySelector('.m-hint')?.textContent ?? null };
    }, mrow(i));
    const want = [
      [0, { bounds: true, modes: [], hint: null }],                                   // a number target
      [2, { bounds: true, modes: ['toggle', 'momentary'], hint: '空欄は 0 / 1' }],   // a slot played by a note
      [3, { bounds: true, modes: [], hint: '空欄は 0 / 1' }],                        // a slot on a fader follows it
      [4, { bounds: false, modes: [], hint: null }],                                  // a press target
    ];
    for (const [i, w] of want) {
      const got = await shape(i);
      if (JSON.stringify(got) !== JSON.stringify(w)) throw new Error(`row ${i}: ${JSON.stringify(got)}`);
    }
    const bodyOf = async (i) => {
      const n = writes.length;
      await page.click(`${mrow(i)} .m-save`);
      return (await until(() => writes.slice(n).find(w => w[1] === '/api/midi/mappings'), 5000, 'the update'))[2];
    };
    const slot = await bodyOf(2);
    if (slot.min !== null || slot.max !== null || slot.mode !== 'toggle') throw new Error(JSON.stringify(slot));
    const press = await bodyOf(4);
    if ('min' in press || 'max' in press || 'mode' in press) throw new Error(JSON.stringify(press));
  });

  await step('OSC: the route button and the prefix note in both languages; the Send switch marks itself unsaved', async () => {
    await tab(page, 'osc');
    for (const [l, button, note] of [
      ['ja', 'ルートを追加', 'プレフィックスは「全値を送る」の値にだけ付きます。足したルートは自分のアドレスに送ります'],
      ['en', 'Add route', 'The prefix applies only to the values of "Send all values"; added routes send to their own addresses']]) {
      await lang(page, l);
      await waitText(page, `${dest} .osc-route-add`, button);
      await waitText(page, `${dest} .osc-prefix-note`, note);
    }
    await lang(page, 'ja');
    const mark = `${dest} .unsaved-note`;
    if (!(await page.locator(mark).isHidden())) throw new Error('marked before any change');
    await page.fill(`${dest} .row [data-f=host]`, '127.0.0.1');
    await page.check(`${dest} .row [data-f=enabled]`);
    await page.locator(mark).waitFor({ state: 'visible', timeout: 2000 });
    await page.click(`${dest} .osc-dest-save`);
    await until(async () => (await app.api('/api/osc')).destinations.find(d => d.id === added.id)?.enabled, 5000, 'saved');
    await page.locator(mark).waitFor({ state: 'hidden', timeout: 5000 });
  });

  await step('figures freeze greyed within 2 s of SIGTERM, the notice names the address, and all resumes', async () => {
    await tab(page, 'monitor');
    await page.waitForSelector('#groups .group');
    const killed = Date.now();
    app.proc.kill('SIGTERM');
    await page.waitForFunction(() => document.body.classList.contains('stale') &&
      Number(getComputedStyle(document.querySelector('#groups')).opacity) < 1 &&
      getComputedStyle(document.querySelector('#stale-mark')).display !== 'none', null, { timeout: 2000 });
    const took = Date.now() - killed;
    await until(() => app.exitCode !== null, 5000, 'program exit');
    // Nobody else's program may take the address meanwhile.
    const keep = await holdBelow(port + 1);
    await until(async () => {
      const text = await textOf(page, '#offline-text');
      return text.includes(`127.0.0.1:${port}`) && text.includes('8830〜8849');
    }, 8000, 'the notice names the address').catch(async (e) => {
      throw new Error(`${e.message}: ${await textOf(page, '#offline-text')} / ${await textOf(page, '#ident-text')}`);
    });
    await page.screenshot({ path: join(buildDir, 'page-offline.png') });
    const n = writes.length;
    const fetched = [];
    const seen = (r) => fetched.push(new URL(r.url()).pathname);
    page.on('request', seen);
    await keep();
    const free = await holdBelow(port);
    app.start();
    await app.ready(port).finally(free);
    await page.waitForFunction(() => !document.body.classList.contains('stale'), null, { timeout: 10000 });
    await until(() => ['/api/settings', '/api/presets', '/api/osc', '/api/midi'].every(p => fetched.includes(p)),
                5000, 'settings, presets, OSC and MIDI fetched again');
    page.off('request', seen);
    if (writes.length !== n) throw new Error('the page sent a change on resuming');
    console.log(`     greyed ${took} ms after SIGTERM`);
  });

  await step('no script errors on the pages', async () => {
    if (pageErrors.length) throw new Error(pageErrors.join('\n'));
  });
} catch (e) {
  steps.setupFailed(e);
}
await finish(steps, { browser, app });

// Every refusal the server sends, as the English page shows it: real replies of the running
// program, worded through the page's own refusal display, in English, naming the field, with no
// path of the machine. The MIDI back end is kept away (the ALSA sequencer alone, which this machine
// has not; JACK now works without a server) so that the device route refuses for want of MIDI.
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { until, Steps, Program, launchBrowser, finish } from './harness.mjs';

const [exe, buildDir] = process.argv.slice(2);
const steps = new Steps();
const step = (name, fn) => steps.step(name, fn);
const JAPANESE = /[\u3000-\u30ff\u3400-\u9fff\uff00-\uffef]/;

const app = new Program(exe, { QUORVEL_MIDI_API: 'alsa', JACK_NO_START_SERVER: '1' }, 'quorvel-page-refusals-');
app.start();

let browser;
try {
  await app.ready();
  const base = app.base;
  const post = async (path, body) => (await fetch(`${base}${path}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })).json();

  browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(`${base}/`);
  await page.waitForFunction(() => document.querySelector('#status').dataset.status !== 'offline', null, { timeout: 10000 });
  await page.click('#btn-lang');
  await page.waitForFunction(() => document.querySelector('[data-tab=monitor]').textContent === 'Monitor', null, { timeout: 5000 });

  // One request from the page, its reply through the page's refusal display.
  const shown = (c) => page.evaluate(async (c) => {
    const init = { method: c.method || 'POST', headers: { 'Content-Type': c.type || 'application/json' } };
    if (c.raw !== undefined) init.body = c.raw;
    else if (c.body !== undefined) init.body = JSON.stringify(c.body);
    let reply = c.reply ?? null, status = 0;
    if (!reply) {
      const res = await fetch(c.path, init);
      status = res.status;
      try { reply = JSON.parse(await res.text()); } catch { reply = null; }
    }
    const { showRefusal } = await import('/static/app.js');
    const text = showRefusal(reply, { path: c.path, body: c.body, status });
    return { text, toast: document.querySelector('#toast').textContent, reply, status };
  }, c);

  const rows = [];
  // want: the exact English text; code: the reply's code (null: a text-only refusal).
  const check = async (c) => {
    const r = await shown(c);
    rows.push([c.name, r.text]);
    const problems = [];
    if (r.toast !== r.text) problems.push(`toast shows ${JSON.stringify(r.toast)}`);
    if (c.code !== undefined && (r.reply?.code ?? null) !== c.code) problems.push(`code ${r.reply?.code}`);
    if (r.text !== c.want) problems.push(`text ${JSON.stringify(r.text)}`);
    if (!c.japanese && JAPANESE.test(r.text)) problems.push('Japanese in the text');
    if (r.text.includes(app.appdata) || /\/(tmp|root|home)\//.test(r.text)) problems.push('a path in the text');
    if (problems.length) throw new Error(`${c.name}: ${problems.join('; ')} (reply ${r.status} ${JSON.stringify(r.reply)})`);
  };

  await step('calibrate before any input runs says that no input is running, from the button too', async () => {
    await check({ name: 'calibrate, no input', path: '/api/calibrate', body: { group: 1 }, code: 'bad_group',
                  want: 'No input is running, so group 1 cannot be calibrated. Choose an input device or switch the test signal on' });
    await page.click('[data-tab=settings]');
    await page.click('#set-groups tbody tr[data-index="0"] button');
    await page.waitForFunction(() => document.querySelector('#toast').textContent.startsWith('No input is running, so group 1'),
                               null, { timeout: 5000 });
  });

  await step('a preset name above 200 UTF-8 bytes once trimmed is refused before sending', async () => {
    await page.click('[data-tab=control]');
    const sent = [];
    const onRequest = (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/presets')) sent.push(r); };
    page.on('request', onRequest);
    await page.fill('#preset-name', 'é'.repeat(101));
    await page.click('#preset-save');
    await page.waitForFunction(() => document.querySelector('#preset-msg').textContent ===
      'The preset name is too long: at most 100 characters like these, this one has 101', null, { timeout: 5000 });
    if (sent.length) throw new Error('the name was sent');
    // Exactly 200 bytes after trimming is the server's to take.
    await page.fill('#preset-name', `  ${'é'.repeat(100)}  `);
    await page.click('#preset-save');
    await until(async () => (await app.api('/api/presets')).includes('é'.repeat(100)), 5000, 'preset of 200 bytes saved');
    page.off('request', onRequest);
    if (sent.length !== 1) throw new Error(`${sent.length} requests`);
  });

  await step('an OSC route address the server refuses names the field in the form and outlines it', async () => {
    await page.click('[data-tab=osc]');
    await page.click('#osc-add');
    const box = page.locator('.osc-dest').first();
    await box.waitFor({ timeout: 5000 });
    await box.locator('.osc-route-add').click();
    await box.locator('.osc-route [data-f=address]').fill('level');
    await box.locator('.osc-dest-save').click();
    const want = 'Address 1 · Address: must start with "/", have at least 2 characters, no spaces and at most 1024 bytes in UTF-8';
    await until(async () => (await box.locator('.osc-error').textContent()) === want, 5000,
                'the refusal under the form').catch(async (e) => {
      throw new Error(`${e.message}: ${await box.locator('.osc-error').textContent()}`);
    });
    if (!(await box.locator('.osc-route [data-f=address].bad').count())) throw new Error('field not outlined');
    await page.screenshot({ path: join(buildDir, 'page-refusal-osc.png') });
  });

  const routes = (n, extra = {}) => Array.from({ length: n }, () => ({ key: 'running', address: '/r', ...extra }));
  const destId = (await app.api('/api/osc')).destinations[0].id;
  const CASES = [
    { name: 'calibrate group 0', path: '/api/calibrate', body: { group: 0 }, code: 'bad_group', want: 'Not a group number: 0' },
    { name: 'calibrate group 1.5', path: '/api/calibrate', body: { group: 1.5 }, code: 'bad_group', want: 'Not a group number: 1.5' },
    { name: 'test signal frequency', path: '/api/test_signal', body: { freq_hz: 10 }, code: 'bad_value',
      want: 'Frequency Hz must be from 20 to 20000: 10' },
    { name: 'test signal kind', path: '/api/test_signal', body: { kind: 'bogus' }, code: 'bad_value', want: "Not a test-signal kind: 'bogus'" },
    { name: 'test signal on/off', path: '/api/test_signal', body: { enabled: 1 }, code: 'bad_value', want: 'The test signal must be on or off: 1' },
    { name: 'test signal key', path: '/api/test_signal', body: { volume: 1 }, code: 'bad_value', want: 'Unknown field: volume' },
    { name: 'ui nothing', path: '/api/ui', body: {}, code: 'bad_value', want: 'Nothing to change (light mode or language)' },
    { name: 'ui light mode', path: '/api/ui', body: { light_mode: 1 }, code: 'bad_value', want: 'Light mode must be on or off: 1' },
    { name: 'ui language', path: '/api/ui', body: { language: 'de' }, code: 'bad_value', want: "The language must be ja or en: 'de'" },
    { name: 'control action', path: '/api/control', body: { action: 'pause' }, code: null, want: 'Unknown action: pause' },
    { name: 'preset empty', path: '/api/presets', body: { name: '　 ' }, code: null, want: 'The preset name is empty' },
    { name: 'preset missing', path: '/api/presets/load', body: { name: 'nope' }, code: null, want: 'There is no preset "nope"' },
    { name: 'preset name too long for a file', path: '/api/presets', body: { name: 'n'.repeat(300) }, code: null,
      want: 'The preset name is too long: at most 240 bytes as a file name' },
    { name: 'group name too long', path: '/api/settings', method: 'PUT', body: { groups: [{ name: 'g'.repeat(65) }] }, code: null,
      want: 'Group 1 Name: at most 64 characters' },
    { name: 'device name too long', path: '/api/settings', method: 'PUT', body: { input: { device_name: 'd'.repeat(65) } },
      code: null, want: 'Input device: at most 64 characters' },
    { name: 'busy', path: '/api/control', reply: { ok: false, error: '混み合っています', code: 'busy' }, code: 'busy',
      want: 'The program is busy. Wait a moment and try again' },
    { name: 'settings not JSON', path: '/api/settings', method: 'PUT', raw: '{', code: null, want: 'The request could not be read as JSON' },
    { name: 'body not JSON', path: '/api/control', raw: '{', code: null, want: 'The request could not be read as JSON' },
    { name: 'settings not an object', path: '/api/settings', method: 'PUT', raw: '[1]', code: null, want: 'The request must be a JSON object' },
    { name: 'body too large', path: '/api/control', raw: `{"a": "${'x'.repeat(600000)}"}`, code: 'too_large', want: 'The request is too large' },
    { name: 'not from the page', path: '/api/control', type: 'text/plain', body: { action: 'start' }, code: null,
      want: 'Changes are accepted only from this page' },
    { name: 'tempo action', path: '/api/bpm', body: { action: 'reset' }, code: 'bad_action', want: 'Unknown tempo action: reset' },
    { name: 'tempo range', path: '/api/bpm', body: { action: 'set', value: 301 }, code: 'bad_value', want: 'BPM must be from 30 to 300: 301' },
    { name: 'tempo text', path: '/api/bpm', body: { action: 'set', value: '128' }, code: 'bad_value', want: "BPM is not a number: '128'" },
    { name: 'tempo pulse', path: '/api/bpm', body: { action: 'pulse', value: 10 }, code: 'bad_value', want: 'Pulse ms must be from 40 to 500: 10' },
    { name: 'tempo auto', path: '/api/bpm', body: { action: 'auto', value: 1 }, code: 'bad_value', want: 'Auto detect must be on or off: 1' },
    { name: 'tempo bpb', path: '/api/bpm', body: { action: 'bpb', value: 5 }, code: 'bad_value', want: 'Beats per bar must be 2, 3, 4 or 6: 5' },
    { name: 'tempo adopt', path: '/api/bpm', body: { action: 'adopt' }, code: 'no_estimate', want: 'No tempo has been detected yet' },
    { name: 'override request', path: '/api/midi/override', body: { key: 'bpm', action: 'commit' }, code: 'bad_request',
      want: 'An override key and an action (keep or clear) are needed' },
    { name: 'override missing', path: '/api/midi/override', body: { key: 'group_gain:1', action: 'commit' }, code: 'no_override', want: 'No override' },
    { name: 'learn target', path: '/api/midi/learn', body: { target: { type: 'nope' } }, code: 'bad_request', want: 'Not accepted: target' },
    { name: 'mapping action', path: '/api/midi/mappings', body: { action: 'move' }, code: 'bad_request', want: 'Not accepted: action' },
    { name: 'mapping missing', path: '/api/midi/mappings', body: { action: 'delete', index: 5 }, code: 'no_mapping', want: 'No such mapping' },
    { name: 'receive port', path: '/api/osc/receive', body: { port: 80 }, code: 'bad_request',
      want: 'Port: must be a whole number from 1024 to 65535, other than this page\'s port' },
    { name: 'destination rate', path: '/api/osc/destinations', body: { action: 'update', id: destId, rate: 61 }, code: 'bad_request',
      want: 'Rate Hz: must be a whole number from 1 to 60' },
    { name: 'route address', path: '/api/osc/destinations', body: { action: 'update', id: destId, routes: routes(1, { address: 'r' }) },
      code: 'bad_request', want: 'Address 1 · Address: must start with "/", have at least 2 characters, no spaces and at most 1024 bytes in UTF-8' },
    { name: 'route text too long', path: '/api/osc/destinations',
      body: { action: 'update', id: destId, routes: routes(1, { type: 'str_text', text: 'x'.repeat(1025), send: 'trigger' }) },
      code: 'bad_request', want: 'Address 1 · Text: the fixed text must have 1 to 1024 bytes in UTF-8' },
    { name: 'allow list too long', path: '/api/osc/receive',
      body: { allow: Array.from({ length: 257 }, (_, i) => `10.0.${i >> 8}.${i & 255}`) },
      code: 'bad_request', want: 'Allowed senders: write one IPv4 address per line (at most 256)' },
    { name: 'destination action', path: '/api/osc/destinations', body: { action: 'move' }, code: 'bad_request', want: 'action: not accepted' },
    { name: 'too many routes', path: '/api/osc/destinations', body: { action: 'update', id: destId, routes: routes(65) }, code: 'too_many',
      want: 'Limit reached: 16 destinations, 64 addresses per destination' },
    { name: 'no destination', path: '/api/osc/destinations', body: { action: 'delete', id: 'd00000000' }, code: 'no_destination',
      want: 'That destination no longer exists' },
    // Shutdown stops the web server before the OSC API closes, so this reply cannot be provoked.
    { name: 'closing', path: '/api/osc/destinations', reply: { ok: false, error: '終了の途中です', code: 'closing' }, code: 'closing',
      want: 'The program is shutting down' },
    { name: 'unknown code', path: '/api/control', reply: { ok: false, error: '想定外', code: 'other' }, code: 'other',
      want: 'The program refused this: 想定外', japanese: true },
    { name: 'no route', path: '/api/nothing', body: {}, code: null, want: 'The request failed (HTTP 404)' },
  ];

  await step('every refusal of the table reads in English, names its field and shows no path', async () => {
    const failures = [];
    for (const c of CASES) await check(c).catch((e) => failures.push(e.message));
    if (failures.length) throw new Error(failures.join('\n'));
  });

  await step('refusals of the running input: silent group, unused group, learn busy, tempo out of range', async () => {
    await post('/api/test_signal', { enabled: true, kind: 'silence' });
    await until(async () => (await shown({ path: '/api/calibrate', body: { group: 1 } })).reply?.code === 'silent',
                10000, 'calibrate answers silent');
    await check({ name: 'calibrate silent', path: '/api/calibrate', body: { group: 1 }, code: 'silent',
                  want: 'No sound in group 1 (short-term is −∞)' });
    await check({ name: 'calibrate unused group', path: '/api/calibrate', body: { group: 2 }, code: 'bad_group',
                  want: 'Group 2 is not in use (active groups: 1)' });
    await post('/api/midi/learn', { target: { type: 'slot', n: 1 } });
    await check({ name: 'learn busy', path: '/api/midi/learn', body: { target: { type: 'slot', n: 2 } }, code: 'learn_busy',
                  want: 'Another learn is waiting' });
    await post('/api/midi/learn', { cancel: true });
    await post('/api/bpm', { action: 'set', value: 160 });
    await check({ name: 'tempo double', path: '/api/bpm', body: { action: 'double' }, code: 'out_of_range',
                  want: 'The tempo would leave 30 to 300 BPM: 320.0' });
    await post('/api/test_signal', { enabled: false });
  });

  await step('the warning a reply carries is toasted in English', async () => {
    await post('/api/test_signal', { enabled: true, kind: 'sine' });
    await page.click('[data-tab=control]');
    await page.waitForSelector('#ts-enabled:checked', { timeout: 5000 });
    // Off again with no device chosen: the reply warns that none is selected.
    await page.uncheck('#ts-enabled');
    const want = 'Choose an input device (Settings → Device and groups)';
    await until(async () => (await page.textContent('#toast')) === want, 5000, 'the warning in English')
      .catch(async (e) => { throw new Error(`${e.message}: ${await page.textContent('#toast')}`); });
  });

  await step('MIDI device switch without a MIDI back end names the library\'s reason', async () => {
    const r = await shown({ path: '/api/midi/devices', body: { name: 'pad', enabled: true } });
    rows.push(['midi unavailable', r.text]);
    if (r.reply?.code !== 'midi_unavailable' || !r.text.startsWith('MIDI cannot be used (') || JAPANESE.test(r.text))
      throw new Error(`${r.text} (${JSON.stringify(r.reply)})`);
  });

  await step('a failed save says what it left in force, route by route, with the reason and no path', async () => {
    // A preset to load, and a signal that calibration can measure, before the saves are blocked.
    await post('/api/presets', { name: 'Keep' });
    await post('/api/test_signal', { enabled: true, kind: 'sine', level_dbfs: -20 });
    await until(async () => /^-?\d/.test((await app.api('/api/state')).g1_s), 10000, 'group 1 measures the signal');
    // A folder where the atomic writer puts its temporary file makes every save fail.
    const blockers = ['state.json.tmp', 'osc.json.tmp', 'presets/Shot.json.tmp'].map(n => join(app.dataDir, n));
    for (const b of blockers) mkdirSync(b);
    const reason = 'something else in the data folder is in the way';
    const kept = (what) => `In effect but not stored: ${what} (${reason}). It is undone when the program restarts`;
    const none = (what) => `Nothing changed: ${what} could not be stored (${reason})`;
    const settings = await app.api('/api/settings');
    const destinations = async () => Object.keys((await app.api('/api/osc')).destinations || {}).length;
    const oscBefore = await destinations();
    // effect: what holds afterwards, read from the program itself.
    const table = [
      { name: 'settings save', path: '/api/settings', method: 'PUT',
        body: { ...settings, meter: { ...settings.meter, target_lufs: -20 } }, want: kept('the new settings'),
        effect: async () => (await app.api('/api/settings')).meter.target_lufs === -20 },
      { name: 'tempo', path: '/api/bpm', body: { action: 'set', value: 121 }, want: kept('the tempo change'),
        effect: async () => (await app.api('/api/state')).bpm === 121 },
      { name: 'preset load', path: '/api/presets/load', body: { name: 'Keep' }, want: kept('the preset "Keep"'),
        effect: async () => (await app.api('/api/settings')).meter.target_lufs === settings.meter.target_lufs },
      { name: 'calibrate', path: '/api/calibrate', body: { group: 1 }, want: kept('the new gain of group 1'),
        effect: async () => (await app.api('/api/settings')).groups[0].gain_db !== settings.groups[0].gain_db },
      { name: 'test signal', path: '/api/test_signal', body: { level_dbfs: -18 }, want: kept('the test signal change'),
        effect: async () => (await app.api('/api/state')).test_signal.level_dbfs === -18 },
      { name: 'light mode', path: '/api/ui', body: { light_mode: true }, want: kept('the light mode'),
        effect: async () => (await app.api('/api/state')).light_mode === true },
      { name: 'OSC', path: '/api/osc/destinations', body: { action: 'add' }, want: none('the OSC settings'),
        effect: async () => (await destinations()) === oscBefore },
      { name: 'preset save', path: '/api/presets', body: { name: 'Shot' }, want: none('the preset "Shot"'),
        effect: async () => !(await app.api('/api/presets')).includes('Shot') },
    ];
    try {
      for (const c of table) {
        const { effect, ...request } = c;
        await check({ ...request, code: 'save_failed' });
        if (!(await effect())) throw new Error(`${c.name}: the effect is not what the text says`);
      }
    } finally {
      for (const b of blockers) rmSync(b, { recursive: true, force: true });
      await post('/api/ui', { light_mode: false });
      await post('/api/test_signal', { enabled: false });
    }
  });

  await step('screenshot of the English refusals', async () => {
    await page.evaluate((rows) => {
      const list = document.createElement('ol');
      list.id = 'refusal-shots';
      list.className = 'panel';
      for (const [name, text] of rows) {
        const li = document.createElement('li');
        li.textContent = `${name}: ${text}`;
        list.append(li);
      }
      document.querySelector('main').prepend(list);
    }, rows);
    await page.screenshot({ path: join(buildDir, 'page-refusals.png'), fullPage: true });
    await page.evaluate(() => document.querySelector('#refusal-shots').remove());
  });

  await step('no script errors on the page', async () => {
    if (pageErrors.length) throw new Error(pageErrors.join('\n'));
  });
} catch (e) {
  steps.setupFailed(e);
}
await finish(steps, { browser, app });

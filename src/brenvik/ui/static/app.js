// The monitor page: one event stream drives the view; every change goes through the JSON API.
import { t, setLanguage, language, applyTexts, warningText, senderText } from './i18n.js';
import { GroupView, drawBeatBar } from './meters.js';
import { setupOsc, oscState, oscLanguage, oscReload } from './osc.js';
import { midiSetup, midiOpen, midiState, midiRetext } from './midi.js';
import { refusalText, presetNameProblem } from './refusals.js';
import { readNumber, firstError, orderError, fieldName, markBad, checked, message, showMessage,
         retextMessages, confirmAction, dropPointerFocus } from './forms.js';

const $ = (sel) => document.querySelector(sel);
// About 30 events a second arrive, so a second of silence means the program is gone.
const OFFLINE_AFTER_MS = 1000;
// After this long without the program the notice says that nothing answers at this address.
const GONE_AFTER_MS = 5000;
const PRESET_POLL_MS = 5000;

let state = null;          // the latest state event
let settings = null;       // the latest /api/settings reply
let settingsRev = null;
let lastEventAt = 0;
let source = null;
let dirty = false;
let groupViews = [];
let formDirty = false;
let wentOffline = false;
let settingsSeq = 0;
let presetSeq = 0;
let presetNames = [];
let presetsShown = '';
const revWaiters = [];

// The server writes NaN and Infinity as bare tokens; JSON.parse does not take them.
export function parseState(text) {
  try {
    return JSON.parse(text);
  } catch {
    let out = '', inStr = false, esc = false;
    for (let i = 0; i < text.length; i++) {
      const c = text[i];
      if (inStr) {
        out += c;
        if (esc) esc = false; else if (c === '\\') esc = true; else if (c === '"') inStr = false;
        continue;
      }
      if (c === '"') { inStr = true; out += c; continue; }
      if (text.startsWith('-Infinity', i)) { out += 'null'; i += 8; continue; }
      if (text.startsWith('Infinity', i)) { out += 'null'; i += 7; continue; }
      if (text.startsWith('NaN', i)) { out += 'null'; i += 2; continue; }
      out += c;
    }
    return JSON.parse(out);
  }
}

async function api(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  const text = await res.text();
  let data = null;
  try { data = parseState(text); } catch { data = { ok: false, error: text.slice(0, 200) }; }
  return { status: res.status, data };
}

function toast(msg, isError = false) {
  const el = $('#toast');
  el.textContent = msg;
  el.classList.toggle('err', isError);
  el.hidden = !msg;
  clearTimeout(toast.timer);
  if (msg) toast.timer = setTimeout(() => { el.hidden = true; }, isError ? 6000 : 2500);
}

// A refusal as the toast shows it. reply: the server's JSON ({ok: false, ...}, or null when the
// reply was no JSON object); req: {path, body, status} of the request. Returns the text shown.
export function showRefusal(reply, req) {
  const text = refusalText(reply || { ok: false, error: '' }, req, state);
  toast(text, true);
  return text;
}

// Replies with "ok" false carry the server's Japanese text; the page words them itself.
async function call(method, path, body) {
  const req = { path, body, status: 0 };
  try {
    const r = await api(method, path, body);
    req.status = r.status;
    const isJson = r.data && typeof r.data === 'object' && !Array.isArray(r.data) && 'ok' in r.data;
    if (isJson && r.data.ok === false) { showRefusal(r.data, req); return null; }
    if (r.status >= 400) { showRefusal(null, req); return null; }
    return r.data;
  } catch (e) {
    toast(t('err.network'), true);
    return null;
  }
}

function setText(el, text) { if (el.textContent !== text) el.textContent = text; }
function setData(el, key, value) { if (el.dataset[key] !== value) el.dataset[key] = value; }

// ---- event stream --------------------------------------------------------------------------

function connect() {
  if (source) source.close();
  source = new EventSource('/events');
  source.onmessage = (ev) => {
    try { state = parseState(ev.data); } catch { return; }
    lastEventAt = performance.now();
    if (wentOffline) resume();
    onState();
  };
  source.onerror = () => {
    source.close();
    source = null;
    setTimeout(connect, 1000);
  };
}

// The program came back: what it holds may have changed while it was away.
function resume() {
  wentOffline = false;
  document.body.classList.remove('stale');
  $('#offline').hidden = true;
  settingsRev = null;
  loadSettings();
  loadPresets();
  oscReload();
  midiOpen();
  if (!$('#view-settings').hidden) loadDevices();
}

function renderOffline() {
  const away = performance.now() - lastEventAt;
  const text = away > GONE_AFTER_MS
    ? t('offline.gone', { address: location.host, s: Math.floor(away / 1000) }) : t('offline.lost');
  setText($('#offline-text'), text);
}

setInterval(() => {
  const offline = performance.now() - lastEventAt > OFFLINE_AFTER_MS;
  if (offline) {
    wentOffline = true;
    document.body.classList.add('stale');
    $('#offline').hidden = false;
    renderOffline();
    const pill = $('#status');
    pill.dataset.status = 'offline';
    setText(pill.firstElementChild, t('status.offline'));
    pill.firstElementChild.dataset.i18n = 'status.offline';
  }
  // A stream that went quiet without an error (suspended laptop, proxy) is opened again.
  if (source && performance.now() - lastEventAt > 5000) { source.close(); source = null; connect(); }
}, 250);

function onState() {
  const s = state;
  const pill = $('#status');
  const st = s.status === 'ok' ? 'ok' : 'nosignal';
  // Every event passes here: an attribute or class is written only when it changes.
  setData(pill, 'status', st);
  setData(pill.firstElementChild, 'i18n', 'status.' + st);
  setText(pill.firstElementChild, t('status.' + st));
  setText($('#elapsed'), s.elapsed || '00:00:00');
  const run = $('#running');
  if (run.classList.contains('on') !== !!s.running) run.classList.toggle('on', !!s.running);
  setText(run, t(s.running ? 'run.on' : 'run.off'));
  const w = warningText(s.warning_code, s.warning_args, s.warning);
  if ($('#warning').hidden !== !w) $('#warning').hidden = !w;
  setText($('#warning'), w);
  if (document.body.classList.contains('light') !== !!s.light_mode) document.body.classList.toggle('light', !!s.light_mode);
  const pressed = String(!!s.light_mode);
  if ($('#btn-light').getAttribute('aria-pressed') !== pressed) $('#btn-light').setAttribute('aria-pressed', pressed);
  if (settingsRev !== s.settings_rev) { settingsRev = s.settings_rev; loadSettings(); }
  for (const w of [...revWaiters]) {
    if (s.settings_rev > w.rev) { revWaiters.splice(revWaiters.indexOf(w), 1); w.resolve(s); }
  }
  dirty = true;
  renderMeta();
  renderControls();
  oscState(s.osc);
  midiState(s);
}

function renderMeta() {
  const s = state;
  setText($('#meta-device'), s.test_signal_on ? t('ts.title') : (s.device || t('set.no_device')));
  setText($('#meta-fs'), s.fs ? `${s.fs} Hz` : '-');
  setText($('#meta-target'), Number(s.target).toFixed(1));
  const snd = s.sender || {};
  const txt = snd.connected ? `${t('sender.connected')} ${snd.actual_rate} fps`
    : (senderText(snd.last_error_code, snd.last_error_args, snd.last_error) || t('sender.off'));
  setText($('#meta-sender'), txt);
}

// ---- meters --------------------------------------------------------------------------------

function activeGroups(s) {
  const out = [];
  for (let n = 1; n <= 8; n++) if (s[`g${n}_on`] === 1) out.push(n);
  return out;
}

function frame() {
  requestAnimationFrame(frame);
  if (!dirty || !state) return;
  dirty = false;
  const s = state;
  const groups = activeGroups(s);
  if (groups.length !== groupViews.length) {
    const host = $('#groups');
    host.replaceChildren();
    groupViews = groups.map(n => new GroupView(host, n));
  }
  const bars = settings?.bars || { lufs_lo: -60, lufs_hi: 0, pk_lo: -60, pk_hi: 0 };
  const tpLimit = settings?.meter?.tp_limit_dbtp ?? -1;
  groupViews.forEach(v => v.update(s, bars, tpLimit, t));
  renderBeat(s);
}

function renderBeat(s) {
  setText($('#beat-bpm'), Number(s.bpm || 0).toFixed(2));
  const n = s.beats_per_bar || 4;
  const dots = $('#beat-dots');
  if (dots.childElementCount !== n) dots.replaceChildren(...Array.from({ length: n }, () => document.createElement('i')));
  [...dots.children].forEach((d, i) => {
    const on = i + 1 === s.beat_count;
    d.classList.toggle('on', on);
    d.classList.toggle('down', on && i === 0);
  });
  drawBeatBar($('#beat-bar'), s.bar_phase || 0, s.beat ? 1 : 0);
  setText($('#beat-detected'), s.bpm_detected ? Number(s.bpm_detected).toFixed(1) : '-');
  setText($('#beat-conf'), s.bpm_confidence ? Number(s.bpm_confidence).toFixed(2) : '-');
}

// ---- control view --------------------------------------------------------------------------

function focused(el) { return document.activeElement === el; }

function renderControls() {
  const s = state;
  const ts = s.test_signal || {};
  const en = $('#ts-enabled');
  if (!focused(en)) en.checked = !!s.test_signal_on || !!s.test_signal_enabled;
  const fields = [['#ts-kind', 'kind'], ['#ts-freq', 'freq_hz'], ['#ts-level', 'level_dbfs'],
                  ['#ts-sweep', 'sweep_s'], ['#ts-kickbpm', 'kick_bpm']];
  const kind = $('#ts-kind');
  // A choice equal to what plays is no longer pending.
  if (kind.dataset.edited && kind.value === ts.kind) delete kind.dataset.edited;
  for (const [sel, key] of fields) {
    const el = $(sel);
    if (!focused(el) && !el.dataset.edited && ts[key] !== undefined) el.value = ts[key];
  }
  const pending = !!kind.dataset.edited && ts.kind !== undefined;
  kind.classList.toggle('pending', pending);
  setText($('#ts-kind-pending'), pending ? t('form.not_applied', { kind: t('ts.' + ts.kind) }) : '');
  const bpb = $('#bpm-bpb');
  if (!focused(bpb)) bpb.value = String(s.beats_per_bar || 4);
  const auto = $('#bpm-auto');
  if (!focused(auto)) auto.checked = !!s.bpm_auto;
  const src = $('#bpm-source');
  if (!focused(src)) src.value = String(s.bpm_source || 1);
  const bv = $('#bpm-value');
  if (!focused(bv) && !bv.dataset.edited) bv.value = Number(s.bpm || 120).toFixed(2);
}

function setupControls() {
  $('#btn-start').onclick = (e) => { dropPointerFocus(e); call('POST', '/api/control', { action: 'start' }); };
  $('#btn-stop').onclick = (e) => { dropPointerFocus(e); call('POST', '/api/control', { action: 'stop' }); };
  $('#btn-reset').onclick = async (e) => {
    dropPointerFocus(e);
    if (await confirmAction(t('confirm.reset'), t('btn.reset'))) call('POST', '/api/control', { action: 'reset' });
  };
  const tabs = [...document.querySelectorAll('.tab')];
  for (const b of tabs) {
    b.onclick = () => {
      for (const x of tabs) {
        x.classList.toggle('active', x === b);
        x.setAttribute('aria-selected', String(x === b));
        x.tabIndex = x === b ? 0 : -1;
      }
      for (const v of document.querySelectorAll('.view')) v.hidden = v.id !== 'view-' + b.dataset.tab;
      if (b.dataset.tab === 'settings') loadDevices();
      if (b.dataset.tab === 'control') loadPresets();
      if (b.dataset.tab === 'midi') midiOpen();
    };
    // One tab stop for the tab list; the arrows, Home and End move between the tabs.
    b.onkeydown = (e) => {
      const i = tabs.indexOf(b);
      const to = { ArrowRight: i + 1, ArrowLeft: i - 1, Home: 0, End: tabs.length - 1 }[e.key];
      if (to === undefined) return;
      e.preventDefault();
      const next = tabs[(to + tabs.length) % tabs.length];
      next.click();
      next.focus();
    };
  }
  $('#btn-lang').onclick = async () => {
    const next = language() === 'ja' ? 'en' : 'ja';
    if (!(await call('POST', '/api/ui', { language: next }))) return;
    // The settings revision stays put, so no reload brings the new language into our copy;
    // without this the next form save would send the old one back.
    if (settings?.ui) settings.ui.language = next;
    switchLanguage(next);
  };
  $('#btn-light').onclick = async () => {
    const next = !document.body.classList.contains('light');
    if (await call('POST', '/api/ui', { light_mode: next })) document.body.classList.toggle('light', next);
  };

  $('#ts-enabled').onchange = async (e) => {
    const rev = state?.settings_rev ?? -Infinity;
    const r = await call('POST', '/api/test_signal', { enabled: e.target.checked });
    if (r?.warning) toast(await replyWarning(r.warning, rev));
  };
  for (const sel of ['#ts-kind', '#ts-freq', '#ts-level', '#ts-sweep', '#ts-kickbpm', '#bpm-value'])
    $(sel).addEventListener('input', (e) => { e.target.dataset.edited = '1'; });
  $('#ts-apply').onclick = async () => {
    const body = { kind: $('#ts-kind').value };
    const numbers = [['#ts-freq', 'freq_hz'], ['#ts-level', 'level_dbfs'], ['#ts-sweep', 'sweep_s'],
                     ['#ts-kickbpm', 'kick_bpm']].map(([sel, key]) => [$(sel), key]);
    if (!checked($('#ts-panel'), $('#ts-msg'), numbers.map(([el]) => [el, readNumber(el)]))) return;
    for (const [el, key] of numbers) body[key] = Number(el.value);
    const rev = state?.settings_rev ?? -Infinity;
    const r = await call('POST', '/api/test_signal', body);
    if (r) for (const sel of ['#ts-kind', '#ts-freq', '#ts-level', '#ts-sweep', '#ts-kickbpm']) delete $(sel).dataset.edited;
    if (r?.warning) toast(await replyWarning(r.warning, rev));
  };

  const bpm = (action, value) => call('POST', '/api/bpm', value === undefined ? { action } : { action, value });
  $('#bpm-tap').onclick = () => bpm('tap');
  const bpmChecked = (el) => checked($('#bpm-panel'), $('#bpm-msg'), [[el, readNumber(el)]]);
  $('#bpm-set').onclick = async () => {
    if (!bpmChecked($('#bpm-value'))) return;
    if (await bpm('set', Number($('#bpm-value').value))) delete $('#bpm-value').dataset.edited;
  };
  for (const b of document.querySelectorAll('[data-bpm]')) b.onclick = () => bpm(b.dataset.bpm);
  $('#bpm-bpb').onchange = (e) => bpm('bpb', Number(e.target.value));
  $('#bpm-auto').onchange = (e) => bpm('auto', e.target.checked);
  $('#bpm-source').onchange = (e) => bpm('source', Number(e.target.value));
  $('#bpm-pulse').onchange = (e) => { if (bpmChecked(e.target)) bpm('pulse', Number(e.target.value)); };
  $('#bpm-decay').onchange = (e) => { if (bpmChecked(e.target)) bpm('decay', Number(e.target.value)); };
  $('#bpm-source').replaceChildren(...Array.from({ length: 8 }, (_, i) => new Option(String(i + 1), String(i + 1))));

  $('#preset-save').onclick = savePreset;
  // Enter while an input method is composing picks the characters, it does not save.
  $('#preset-name').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); savePreset(); }
  });
  window.addEventListener('focus', () => loadPresets());
  setInterval(() => { if (!$('#view-control').hidden && !document.hidden) loadPresets(); }, PRESET_POLL_MS);
}

async function savePreset() {
  const input = $('#preset-name');
  const name = input.value;
  const trimmed = name.trim();
  if (!checked($('#preset-panel'), $('#preset-msg'),
               [[input, trimmed ? null : { error: message('form.empty', { field: () => t('preset.name') }) }],
                [input, presetNameProblem(name) ? { error: { toString: () => presetNameProblem(name) } } : null]]))
    return;
  await loadPresets();
  if (presetNames.includes(trimmed) &&
      !(await confirmAction(t('confirm.overwrite', { name: trimmed }), t('confirm.overwrite_ok')))) return;
  const r = await call('POST', '/api/presets', { name });
  if (r) input.value = '';
  loadPresets();
}

async function loadPresets() {
  const my = ++presetSeq;
  const r = await api('GET', '/api/presets').catch(() => null);
  // A later fetch has begun: its reply is the newer list.
  if (my !== presetSeq || !r || !Array.isArray(r.data)) return;
  presetNames = r.data.map(String);
  // Rebuilt only on a change, so that a button that has the focus keeps it between polls.
  const key = JSON.stringify([language(), presetNames]);
  if (key === presetsShown) return;
  presetsShown = key;
  const list = $('#preset-list');
  if (!r.data.length) {
    const li = document.createElement('li');
    li.textContent = t('preset.empty');
    list.replaceChildren(li);
    return;
  }
  list.replaceChildren(...r.data.map(name => {
    const li = document.createElement('li');
    const label = document.createElement('span');
    label.className = 'pname';
    label.textContent = name;
    const load = document.createElement('button');
    load.textContent = t('preset.load');
    load.setAttribute('aria-label', t('a11y.preset_load', { name }));
    load.onclick = async () => {
      const rev = state?.settings_rev ?? -Infinity;
      const res = await call('POST', '/api/presets/load', { name });
      loadPresets();
      if (!res) return;
      toast(res.warning ? await replyWarning(res.warning, rev) : t('loaded', { name }));
      loadSettings();
    };
    const del = document.createElement('button');
    del.textContent = t('preset.delete');
    del.setAttribute('aria-label', t('a11y.preset_delete', { name }));
    del.onclick = async () => {
      if (!(await confirmAction(t('confirm.delete', { name }), t('preset.delete')))) return;
      await call('POST', '/api/presets/delete', { name });
      loadPresets();
    };
    li.append(label, load, del);
    return li;
  }));
}

// ---- settings view -------------------------------------------------------------------------

function getPath(obj, path) { return path.split('.').reduce((o, k) => (o == null ? o : o[k]), obj); }
function setPath(obj, path, value) {
  const keys = path.split('.');
  const last = keys.pop();
  keys.reduce((o, k) => o[k], obj)[last] = value;
}

async function loadSettings() {
  const my = ++settingsSeq;
  const r = await api('GET', '/api/settings').catch(() => null);
  // An older reply must not undo a newer one (a preset's language, say).
  if (my !== settingsSeq || !r || !r.data || typeof r.data !== 'object') return;
  settings = r.data;
  if ((settings.ui?.language === 'ja' || settings.ui?.language === 'en') && settings.ui.language !== language())
    switchLanguage(settings.ui.language);
  if (!formDirty) fillForm();
  dirty = true;
}

function fillForm() {
  for (const el of document.querySelectorAll('#settings-form [data-path]')) {
    const v = getPath(settings, el.dataset.path);
    if (el.type === 'checkbox') el.checked = !!v; else el.value = v ?? '';
  }
  const gc = $('#set-group-count');
  gc.replaceChildren(...Array.from({ length: 8 }, (_, i) => new Option(String(i + 1), String(i + 1))));
  gc.value = String(settings.input.group_count);
  $('#bpm-pulse').value = settings.bpm.beat_pulse_ms;
  $('#bpm-decay').value = settings.bpm.hit_decay_ms;
  const body = $('#set-groups tbody');
  body.replaceChildren(...settings.groups.map((g, i) => groupRow(g, i)));
  markUnusedGroups();
  fillDevices();
}

function groupRow(g, i) {
  const tr = document.createElement('tr');
  tr.dataset.index = i;
  const cell = (el) => { const td = document.createElement('td'); td.append(el); tr.append(td); return el; };
  const input = (key, type, value, extra = {}) => {
    const el = document.createElement('input');
    el.type = type; el.value = value; el.dataset.key = key;
    Object.assign(el, extra);
    return el;
  };
  const num = document.createElement('td');
  num.textContent = String(i + 1);
  tr.append(num);
  // Named as "Group 2 Gain dB" in messages, in the language of the moment.
  const named = (el, col) => { el.fieldLabel = () => `${t('group.default', { n: i + 1 })} ${col()}`; return el; };
  cell(input('name', 'text', g.name, { placeholder: i === 0 ? t('group.main') : t('group.default', { n: i + 1 }) }));
  cell(named(input('left_ch', 'number', g.left_ch, { min: 1, max: 64, step: 1 }), () => 'L')).dataset.int = '1';
  cell(named(input('right_ch', 'number', g.right_ch, { min: 1, max: 64, step: 1 }), () => 'R')).dataset.int = '1';
  cell(named(input('gain_db', 'number', g.gain_db, { step: 'any', min: -40, max: 40 }), () => t('set.gain')));
  const band = document.createElement('select');
  band.dataset.key = 'band';
  for (const b of ['full', 'low', 'mid', 'high', 'custom']) band.append(new Option(t('band.' + b), b));
  band.value = g.band;
  cell(band);
  const edge = { step: 'any', min: 10, max: 24000 };
  cell(named(input('band_lo_hz', 'number', g.band_lo_hz, edge), () => t('set.band_lo')));
  cell(named(input('band_hi_hz', 'number', g.band_hi_hz, edge), () => t('set.band_hi')));
  // The column heads name each field for a screen reader, with the row's group.
  const heads = ['set.name', 'L', 'R', 'set.gain', 'set.band', 'set.band_lo', 'set.band_hi'];
  [...tr.querySelectorAll('[data-key]')].forEach((el, k) => el.setAttribute('aria-label',
    t('a11y.group_field', { n: i + 1, field: heads[k].includes('.') ? t(heads[k]) : heads[k] })));
  const cal = document.createElement('button');
  cal.type = 'button';
  cal.textContent = t('set.calibrate');
  cal.setAttribute('aria-label', t('a11y.group_field', { n: i + 1, field: t('set.calibrate') }));
  // The server saved the new gain already; the other edits of the form stay pending.
  cal.onclick = async () => {
    const r = await call('POST', '/api/calibrate', { group: i + 1 });
    if (!r) return;
    toast(t('calibrated', { n: i + 1, gain: Number(r.gain_db).toFixed(2) }));
    tr.querySelector('[data-key=gain_db]').value = r.gain_db;
    loadSettings();
  };
  cal.className = 'cal';
  const why = document.createElement('span');
  why.className = 'cal-why';
  why.id = `cal-why-${i + 1}`;
  cal.setAttribute('aria-describedby', why.id);
  cell(cal).after(why);
  return tr;
}

// Rows past the group count stay editable for later but are shown out of use, their Calibrate
// off with the reason; the count is the smaller of the saved one and the one chosen in the form.
function markUnusedGroups() {
  if (!settings) return;
  const chosen = parseInt($('#set-group-count').value, 10) || settings.input.group_count;
  const count = Math.min(chosen, settings.input.group_count);
  for (const tr of document.querySelectorAll('#set-groups tbody tr')) {
    const n = Number(tr.dataset.index) + 1, unused = n > count;
    tr.classList.toggle('unused', unused);
    tr.querySelector('.cal').disabled = unused;
    tr.querySelector('.cal-why').textContent = unused ? t('err.group_unused', { n, count }) : '';
  }
}

let devices = [];
async function loadDevices() {
  const r = await api('GET', '/api/devices').catch(() => null);
  if (r && Array.isArray(r.data)) devices = r.data;
  fillDevices();
}

function fillDevices() {
  if (!settings) return;
  const sel = $('#set-device');
  const cur = [settings.input.device_name, settings.input.host_api];
  const opts = [new Option(t('set.no_device'), JSON.stringify(['', cur[1]]))];
  let found = !cur[0];
  for (const d of devices) {
    const label = `${d.name} (${d.host_api}, ${d.channels}ch, ${d.default_fs} Hz)`;
    opts.push(new Option(label, JSON.stringify([d.name, d.host_api])));
    if (d.name === cur[0] && d.host_api === cur[1]) found = true;
  }
  if (!found) opts.push(new Option(`${cur[0]} (${cur[1]}) ?`, JSON.stringify(cur)));
  sel.replaceChildren(...opts);
  sel.value = JSON.stringify(cur[0] ? cur : ['', cur[1]]);
}

// Every number field passed its check first, so Number() reads each one exactly.
function readForm() {
  const d = structuredClone(settings);
  for (const el of document.querySelectorAll('#settings-form [data-path]')) {
    let v = el.type === 'checkbox' ? el.checked : el.value;
    if (el.type === 'number') v = Number(v);
    setPath(d, el.dataset.path, v);
  }
  const [name, host] = JSON.parse($('#set-device').value);
  d.input.device_name = name;
  d.input.host_api = host;
  d.input.group_count = parseInt($('#set-group-count').value, 10);
  for (const tr of document.querySelectorAll('#set-groups tbody tr')) {
    const g = d.groups[Number(tr.dataset.index)];
    for (const el of tr.querySelectorAll('[data-key]')) g[el.dataset.key] = el.type === 'number' ? Number(el.value) : el.value;
  }
  // The tempo lives in the beat clock: send the live one so a settings save never moves it.
  if (state) {
    d.bpm.bpm = state.bpm;
    d.bpm.beats_per_bar = state.beats_per_bar;
  }
  return d;
}

// The first refusal of the settings form: a number out of what the reader accepts, or a pair
// out of order (the reader would reset both of the pair).
function settingsError() {
  const form = $('#settings-form');
  const bad = firstError([...form.querySelectorAll('input[type=number]')].map(el => [el, readNumber(el)]));
  if (bad) return bad;
  const at = (path) => form.querySelector(`[data-path="${path}"]`);
  const pairs = [[at('bars.lufs_lo'), at('bars.lufs_hi')], [at('bars.pk_lo'), at('bars.pk_hi')]];
  for (const tr of form.querySelectorAll('#set-groups tbody tr'))
    pairs.push([tr.querySelector('[data-key=band_lo_hz]'), tr.querySelector('[data-key=band_hi_hz]')]);
  for (const [lo, hi] of pairs) {
    const e = orderError(lo, hi, Number(lo.value), Number(hi.value));
    if (e) return e;
  }
  return null;
}

// The first field the server stored otherwise than sent; numbers compared as numbers.
function replacedField(sent, saved) {
  const same = (a, b) => (typeof a === 'number' || typeof b === 'number' ? Number(a) === Number(b) : a === b);
  const form = $('#settings-form');
  const fields = [...form.querySelectorAll('[data-path]')].map(el => [el, el.dataset.path]);
  fields.push([$('#set-device'), 'input.device_name'], [$('#set-device'), 'input.host_api'],
              [$('#set-group-count'), 'input.group_count']);
  for (const tr of form.querySelectorAll('#set-groups tbody tr'))
    for (const el of tr.querySelectorAll('[data-key]')) fields.push([el, `groups.${tr.dataset.index}.${el.dataset.key}`]);
  for (const [el, path] of fields) {
    const a = getPath(sent, path), b = getPath(saved, path);
    if (!same(a, b)) return { el, value: b };
  }
  return null;
}

function waitForRevAbove(rev, ms) {
  return new Promise((resolve) => {
    const w = { rev, resolve };
    revWaiters.push(w);
    setTimeout(() => { const i = revWaiters.indexOf(w); if (i >= 0) { revWaiters.splice(i, 1); resolve(null); } }, ms);
  });
}

// A reply's warning is the engine's Japanese text; the state its change made carries the code
// the page words it by.
async function replyWarning(text, revBefore) {
  const after = await waitForRevAbove(revBefore, 3000);
  return after && after.warning === text ? warningText(after.warning_code, after.warning_args, text) : text;
}

function setupSettings() {
  const form = $('#settings-form');
  form.addEventListener('input', () => { formDirty = true; });
  $('#set-rescan').onclick = loadDevices;
  $('#set-group-count').addEventListener('change', markUnusedGroups);
  let saving = false;
  form.onsubmit = async (e) => {
    e.preventDefault();
    if (!settings || saving) return;
    const out = $('#set-result');
    if (!checked(form, out, [], settingsError())) { form.querySelector('.bad')?.focus(); return; }
    const body = readForm();
    const revBefore = state?.settings_rev ?? -Infinity;
    saving = true;
    try {
      const r = await call('PUT', '/api/settings', body);
      if (!r) return;
      // The warning of the state this save made, not of whatever state was held when the reply came.
      const after = await waitForRevAbove(revBefore, 3000);
      const got = await api('GET', '/api/settings').catch(() => null);
      const replaced = got?.data && typeof got.data === 'object' ? replacedField(body, got.data) : { el: form, value: '?' };
      if (replaced) {
        markBad(replaced.el);
        const value = typeof replaced.value === 'string' ? replaced.value : JSON.stringify(replaced.value);
        showMessage(out, message('form.replaced', { field: () => fieldName(replaced.el), value }), true);
        loadSettings();
        return;
      }
      formDirty = false;
      const w = after ? [after.warning_code, after.warning_args, after.warning] : ['', null, r.warning];
      showMessage(out, { toString: () => warningText(...w) || t('set.saved') });
      loadSettings();
    } finally {
      saving = false;
    }
  };
}

function switchLanguage(l) {
  setLanguage(l);
  $('#btn-lang').textContent = l === 'ja' ? 'EN' : 'JA';
  applyTexts();
  retextMessages();
  if (settings && !formDirty) fillForm();
  markUnusedGroups();
  groupViews = [];
  dirty = true;
  if (state) onState();
  loadPresets();
  oscLanguage();
  midiRetext();
}

setLanguage('ja');
switchLanguage(language());
setupControls();
setupSettings();
setupOsc();
midiSetup(parseState);
loadSettings();
connect();
requestAnimationFrame(frame);

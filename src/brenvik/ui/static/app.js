// The monitor page: one event stream drives the view; every change goes through the JSON API.
import { t, setLanguage, language, applyTexts, warningText, senderText } from './i18n.js';
import { GroupView, drawBeatBar } from './meters.js';
import { setupOsc, oscState, oscLanguage } from './osc.js';
import { midiSetup, midiOpen, midiState, midiRetext } from './midi.js';
import { refusalText, presetNameProblem } from './refusals.js';

const $ = (sel) => document.querySelector(sel);
const OFFLINE_AFTER_MS = 1500;

let state = null;          // the latest state event
let settings = null;       // the latest /api/settings reply
let settingsRev = null;
let lastEventAt = 0;
let source = null;
let dirty = false;
let groupViews = [];
let formDirty = false;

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

// ---- event stream --------------------------------------------------------------------------

function connect() {
  if (source) source.close();
  source = new EventSource('/events');
  source.onmessage = (ev) => {
    try { state = parseState(ev.data); } catch { return; }
    lastEventAt = performance.now();
    onState();
  };
  source.onerror = () => {
    source.close();
    source = null;
    setTimeout(connect, 1000);
  };
}

setInterval(() => {
  const offline = performance.now() - lastEventAt > OFFLINE_AFTER_MS;
  $('#offline').hidden = !offline;
  if (offline) {
    const pill = $('#status');
    pill.dataset.status = 'offline';
    setText(pill.firstElementChild, t('status.offline'));
    pill.firstElementChild.dataset.i18n = 'status.offline';
  }
  // A stream that went quiet without an error (suspended laptop, proxy) is opened again.
  if (source && performance.now() - lastEventAt > 5000) { source.close(); source = null; connect(); }
}, 500);

function onState() {
  const s = state;
  const pill = $('#status');
  const st = s.status === 'ok' ? 'ok' : 'nosignal';
  pill.dataset.status = st;
  pill.firstElementChild.dataset.i18n = 'status.' + st;
  setText(pill.firstElementChild, t('status.' + st));
  setText($('#elapsed'), s.elapsed || '00:00:00');
  const run = $('#running');
  run.classList.toggle('on', !!s.running);
  setText(run, t(s.running ? 'run.on' : 'run.off'));
  const w = warningText(s.warning_code, s.warning_args, s.warning);
  $('#warning').hidden = !w;
  setText($('#warning'), w);
  document.body.classList.toggle('light', !!s.light_mode);
  $('#btn-light').setAttribute('aria-pressed', String(!!s.light_mode));
  if (settingsRev !== s.settings_rev) { settingsRev = s.settings_rev; loadSettings(); }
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
  for (const [sel, key] of fields) {
    const el = $(sel);
    if (!focused(el) && !el.dataset.edited && ts[key] !== undefined) el.value = ts[key];
  }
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
  $('#btn-start').onclick = () => call('POST', '/api/control', { action: 'start' });
  $('#btn-stop').onclick = () => call('POST', '/api/control', { action: 'stop' });
  $('#btn-reset').onclick = () => call('POST', '/api/control', { action: 'reset' });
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
    const r = await call('POST', '/api/test_signal', { enabled: e.target.checked });
    if (r?.warning) toast(r.warning);
  };
  for (const sel of ['#ts-kind', '#ts-freq', '#ts-level', '#ts-sweep', '#ts-kickbpm', '#bpm-value'])
    $(sel).addEventListener('input', (e) => { e.target.dataset.edited = '1'; });
  $('#ts-apply').onclick = async () => {
    const body = { kind: $('#ts-kind').value };
    for (const [sel, key] of [['#ts-freq', 'freq_hz'], ['#ts-level', 'level_dbfs'],
                              ['#ts-sweep', 'sweep_s'], ['#ts-kickbpm', 'kick_bpm']]) {
      const v = $(sel).value;
      if (v !== '') body[key] = Number(v);
    }
    const r = await call('POST', '/api/test_signal', body);
    if (r) for (const sel of ['#ts-kind', '#ts-freq', '#ts-level', '#ts-sweep', '#ts-kickbpm']) delete $(sel).dataset.edited;
    if (r?.warning) toast(r.warning);
  };

  const bpm = (action, value) => call('POST', '/api/bpm', value === undefined ? { action } : { action, value });
  $('#bpm-tap').onclick = () => bpm('tap');
  $('#bpm-set').onclick = async () => {
    const v = Number($('#bpm-value').value);
    if (await bpm('set', v)) delete $('#bpm-value').dataset.edited;
  };
  for (const b of document.querySelectorAll('[data-bpm]')) b.onclick = () => bpm(b.dataset.bpm);
  $('#bpm-bpb').onchange = (e) => bpm('bpb', Number(e.target.value));
  $('#bpm-auto').onchange = (e) => bpm('auto', e.target.checked);
  $('#bpm-source').onchange = (e) => bpm('source', Number(e.target.value));
  $('#bpm-pulse').onchange = (e) => bpm('pulse', Number(e.target.value));
  $('#bpm-decay').onchange = (e) => bpm('decay', Number(e.target.value));
  $('#bpm-source').replaceChildren(...Array.from({ length: 8 }, (_, i) => new Option(String(i + 1), String(i + 1))));

  $('#preset-save').onclick = async () => {
    const name = $('#preset-name').value;
    const problem = presetNameProblem(name);
    if (problem) { toast(problem, true); return; }
    if (await call('POST', '/api/presets', { name })) { $('#preset-name').value = ''; loadPresets(); }
  };
}

async function loadPresets() {
  const r = await api('GET', '/api/presets').catch(() => null);
  if (!r || !Array.isArray(r.data)) return;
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
      const res = await call('POST', '/api/presets/load', { name });
      if (res) toast(res.warning || t('loaded', { name }));
    };
    const del = document.createElement('button');
    del.textContent = t('preset.delete');
    del.setAttribute('aria-label', t('a11y.preset_delete', { name }));
    del.onclick = async () => { if (await call('POST', '/api/presets/delete', { name })) loadPresets(); };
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
  const r = await api('GET', '/api/settings').catch(() => null);
  if (!r || !r.data || typeof r.data !== 'object') return;
  settings = r.data;
  if (settings.ui?.language && settings.ui.language !== language()) switchLanguage(settings.ui.language);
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
  cell(input('name', 'text', g.name, { placeholder: i === 0 ? t('group.main') : t('group.default', { n: i + 1 }) }));
  cell(input('left_ch', 'number', g.left_ch, { min: 1, max: 64 })).dataset.int = '1';
  cell(input('right_ch', 'number', g.right_ch, { min: 1, max: 64 })).dataset.int = '1';
  cell(input('gain_db', 'number', g.gain_db, { step: 'any' }));
  const band = document.createElement('select');
  band.dataset.key = 'band';
  for (const b of ['full', 'low', 'mid', 'high', 'custom']) band.append(new Option(t('band.' + b), b));
  band.value = g.band;
  cell(band);
  cell(input('band_lo_hz', 'number', g.band_lo_hz, { step: 'any' }));
  cell(input('band_hi_hz', 'number', g.band_hi_hz, { step: 'any' }));
  // The column heads name each field for a screen reader, with the row's group.
  const heads = ['set.name', 'L', 'R', 'set.gain', 'set.band', 'set.band_lo', 'set.band_hi'];
  [...tr.querySelectorAll('[data-key]')].forEach((el, k) => el.setAttribute('aria-label',
    t('a11y.group_field', { n: i + 1, field: heads[k].includes('.') ? t(heads[k]) : heads[k] })));
  const cal = document.createElement('button');
  cal.type = 'button';
  cal.textContent = t('set.calibrate');
  cal.setAttribute('aria-label', t('a11y.group_field', { n: i + 1, field: t('set.calibrate') }));
  cal.onclick = async () => {
    const r = await call('POST', '/api/calibrate', { group: i + 1 });
    if (r) { toast(t('calibrated', { n: i + 1, gain: Number(r.gain_db).toFixed(2) })); formDirty = false; loadSettings(); }
  };
  cell(cal);
  return tr;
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

function readForm() {
  const d = structuredClone(settings);
  for (const el of document.querySelectorAll('#settings-form [data-path]')) {
    let v = el.type === 'checkbox' ? el.checked : el.value;
    if (el.type === 'number') v = el.dataset.int !== undefined ? parseInt(v, 10) : Number(v);
    setPath(d, el.dataset.path, v);
  }
  const [name, host] = JSON.parse($('#set-device').value);
  d.input.device_name = name;
  d.input.host_api = host;
  d.input.group_count = parseInt($('#set-group-count').value, 10);
  for (const tr of document.querySelectorAll('#set-groups tbody tr')) {
    const g = d.groups[Number(tr.dataset.index)];
    for (const el of tr.querySelectorAll('[data-key]')) {
      let v = el.value;
      if (el.type === 'number') v = el.dataset.int ? parseInt(v, 10) : Number(v);
      g[el.dataset.key] = v;
    }
  }
  // The tempo lives in the beat clock: send the live one so a settings save never moves it.
  if (state) {
    d.bpm.bpm = state.bpm;
    d.bpm.beats_per_bar = state.beats_per_bar;
  }
  return d;
}

function setupSettings() {
  const form = $('#settings-form');
  form.addEventListener('input', () => { formDirty = true; });
  $('#set-rescan').onclick = loadDevices;
  form.onsubmit = async (e) => {
    e.preventDefault();
    if (!settings) return;
    const r = await call('PUT', '/api/settings', readForm());
    if (r) {
      formDirty = false;
      setText($('#set-result'), r.warning ? warningText(state?.warning_code, state?.warning_args, r.warning) || r.warning : t('set.saved'));
      loadSettings();
    }
  };
}

function switchLanguage(l) {
  setLanguage(l);
  $('#btn-lang').textContent = l === 'ja' ? 'EN' : 'JA';
  applyTexts();
  if (settings && !formDirty) fillForm();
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

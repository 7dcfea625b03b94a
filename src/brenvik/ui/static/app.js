// The monitor page: one event stream drives the view; every change goes through the JSON API.
import { t, setLanguage, language, applyTexts, warningText, senderText } from './i18n.js';
import { GroupView, drawBeatBar } from './meters.js';
import { setupOsc, oscState, oscLanguage, oscReload } from './osc.js';
import { midiSetup, midiOpen, midiState, midiRetext } from './midi.js';
import { refusalText, presetNameProblem } from './refusals.js';
import { readNumber, firstError, orderError, fieldName, markBad, checked, message, showMessage,
         retextMessages, confirmAction, dropPointerFocus } from './forms.js';
import { parseState, send, watchIdentity, isBlocked, noteIdentity, readIdentity } from './net.js';

const $ = (sel) => document.querySelector(sel);
// About 30 events a second arrive, so a second of silence means the program is gone.
const OFFLINE_AFTER_MS = 1000;
// After this long without the program the notice says that nothing answers at this address.
const GONE_AFTER_MS = 5000;
const PRESET_POLL_MS = 5000;
const NAME_MAX = 64;
const INF_TEXT_MAX = 16;

let state = null;          // the latest state event
let settings = null;       // the latest /api/settings reply
let settingsRev = null;
let lastEventAt = 0;
let source = null;
let dirty = false;
let groupViews = [];
let wentOffline = false;
let settingsSeq = 0;
let presetSeq = 0;
let presetNames = [];
let presetsShown = '';
const revWaiters = [];

// GETs and PUTs whose reply the caller reads itself: {status, data}, data null after a refusal.
async function api(method, path, body) {
  const r = await send(method, path, body);
  return { status: r.status, data: r.ok ? r.data : null, reply: r };
}

// msg: a text, or a message that words itself anew (a language switch rewords the toast).
function toast(msg, isError = false) {
  const el = $('#toast');
  toast.msg = msg;
  el.textContent = msg ? String(msg) : '';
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
  const r = await send(method, path, body);
  if (!r.ok) { toast(r.text, true); return null; }
  return r.data;
}

// A refusal of send() worded anew (after a language switch, say).
function failText(r) { return r.blocked || r.offline ? r.text : refusalText(r.data || { ok: false, error: '' }, r.req, state); }

// A refusal whose change is in force all the same: its save failed after it was applied.
function appliedAnyway(r) { return !r.ok && r.data?.code === 'save_failed'; }

function setText(el, text) { if (el.textContent !== text) el.textContent = text; }
function setData(el, key, value) { if (el.dataset[key] !== value) el.dataset[key] = value; }

// ---- event stream --------------------------------------------------------------------------

let streamChecked = false; // the program behind this stream is the page's own
let streamEvents = 0;       // events of this stream so far
let checking = false;
let streamNote = null;      // why the live figures are refused, while they are
let connectedAt = 0;

function connect() {
  if (source) source.close();
  source = null;
  if (isBlocked()) return;
  streamChecked = false;
  streamEvents = 0;
  connectedAt = performance.now();
  source = new EventSource('/events');
  source.onmessage = (ev) => {
    streamEvents++;
    if (isBlocked()) return;
    // A new stream may come from a restarted program, or from another one on this port.
    if (!streamChecked) { if (!checking) checkStream(); return; }
    try { state = parseState(ev.data); } catch { return; }
    lastEventAt = performance.now();
    streamNote = null;
    if (wentOffline) resume();
    onState();
  };
  source.onerror = () => {
    source.close();
    source = null;
    if (isBlocked()) return;
    if (!streamEvents) refusedStream(); else setTimeout(connect, 1000);
  };
}

async function checkStream() {
  checking = true;
  const r = await send('GET', '/api/state');
  checking = false;
  if (r.ok) streamChecked = true;
}

// The browser's stream shows neither the status of a refusal nor retries after one: a plain
// request reads why, and the page tries again when the reply says.
async function refusedStream() {
  markOffline();
  let wait = 1000;
  const ctl = new AbortController();
  try {
    const res = await fetch('/events', { signal: ctl.signal, cache: 'no-store' });
    if (!noteIdentity(readIdentity(res), res.status === 503)) { ctl.abort(); return; }
    if (res.status !== 200) {
      let code = '';
      try { code = (await res.json()).code; } catch { /* no JSON */ }
      if (res.status === 503 && code === 'busy') {
        const s = Math.max(1, Number(res.headers.get('Retry-After')) || 1);
        wait = s * 1000;
        streamNote = message('offline.busy', { s });
      } else {
        streamNote = message('offline.refused', { status: res.status });
      }
      renderOffline();
    }
  } catch { /* nothing answers: the usual reconnect */ }
  ctl.abort();
  setTimeout(connect, wait);
}

// The program came back: what it holds may have changed while it was away.
function resume() {
  wentOffline = false;
  document.body.classList.remove('stale');
  $('#offline').hidden = true;
  refetch();
}

function refetch() {
  settingsRev = null;
  loadSettings();
  loadPresets();
  oscReload();
  midiOpen();
  if (!$('#view-settings').hidden) loadDevices();
}

function identityNote(msg, button, onClick) {
  const box = $('#ident');
  box.hidden = false;
  box.dataset.kind = button === 'ident.reload' ? 'other' : 'restart';
  box.msg = msg;
  setText($('#ident-text'), String(msg));
  const b = $('#ident-btn');
  b.dataset.i18n = button;
  b.textContent = t(button);
  b.onclick = onClick;
}

// The same data folder under a new run is a restart; another folder is another program, whose
// data this page never shows as its own.
watchIdentity((next, before) => {
  if (next.data === before.data) {
    identityNote(message('ident.restarted'), 'ident.dismiss', () => { $('#ident').hidden = true; });
    refetch();
    return true;
  }
  if (source) { source.close(); source = null; }
  markOffline();
  $('#offline').hidden = true;
  identityNote(message('ident.other', { address: location.host }), 'ident.reload', () => location.reload());
  return false;
}, () => state);

function renderOffline() {
  const away = performance.now() - lastEventAt;
  const text = streamNote ? String(streamNote) : away > GONE_AFTER_MS
    ? t('offline.gone', { address: location.host, s: Math.floor(away / 1000) }) : t('offline.lost');
  setText($('#offline-text'), text);
}

function markOffline() {
  wentOffline = true;
  document.body.classList.add('stale');
  const pill = $('#status');
  pill.dataset.status = 'offline';
  setText(pill.firstElementChild, t('status.offline'));
  pill.firstElementChild.dataset.i18n = 'status.offline';
  if (isBlocked()) return;
  $('#offline').hidden = false;
  renderOffline();
}

setInterval(() => {
  if (isBlocked()) return;
  if (performance.now() - lastEventAt > OFFLINE_AFTER_MS) markOffline();
  // A stream that went quiet without an error (suspended laptop, proxy) is opened again.
  if (source && performance.now() - Math.max(lastEventAt, connectedAt) > 5000) connect();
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
  // A "Saved" beside Save speaks of the form as it was; a later change elsewhere makes it stale.
  if (savedRev !== null && s.settings_rev > savedRev) {
    savedRev = null;
    showMessage($('#set-result'), null);
    $('#set-override').hidden = true;
  }
  renderOverrides(s);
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
    for (const v of groupViews) {
      for (const k of ['diff_i', 'diff_s']) v.fields[k].previousElementSibling.textContent = t('card.' + k);
    }
  }
  const bars = settings?.bars || { lufs_lo: -60, lufs_hi: 0, pk_lo: -60, pk_hi: 0 };
  const tpLimit = settings?.meter?.tp_limit_dbtp ?? -1;
  groupViews.forEach(v => { v.update(s, bars, tpLimit, t); cardMarks(v, s); });
  renderBeat(s);
}

// ---- live overrides --------------------------------------------------------------------------

function liveOverrides(s) { return s?.midi?.overrides || {}; }

function signed(v) { return (v > 0 ? '+' : '') + Number(v).toFixed(1); }

// A small mark of its own on the card, beside the meters, with the live gain and band.
function cardMarks(v, s) {
  const o = liveOverrides(s);
  const parts = [];
  const gain = o[`group_gain:${v.n}`], band = o[`group_band:${v.n}`];
  if (gain !== undefined && gain !== null) parts.push(t('card.ov_gain', { value: signed(gain) }));
  if (band !== undefined && band !== null) parts.push(t('card.ov_band', { value: t('band.' + band) }));
  const text = parts.length ? `${t('card.override')}: ${parts.join(' · ')}` : '';
  let mark = v.el.querySelector('.ov-mark');
  if (!text) { mark?.remove(); return; }
  if (!mark) {
    mark = document.createElement('span');
    mark.className = 'ov-mark';
    v.el.querySelector('.head').append(mark);
  }
  setText(mark, text);
}

// The settings field a live override stands over, or null.
function overridePath(key) {
  let m = /^group_(gain|band):(\d)$/.exec(key);
  if (m) return `groups.${Number(m[2]) - 1}.${m[1] === 'gain' ? 'gain_db' : 'band'}`;
  m = /^(bars|meter):(\w+)$/.exec(key);
  return m ? `${m[1]}.${m[2]}` : null;
}

function shownValue(path, v) {
  if (path === 'input.device') { const [name] = JSON.parse(v); return name || t('set.no_device'); }
  if (path.endsWith('.band')) return t('band.' + v);
  if (typeof v === 'boolean') return t(v ? 'midi_opt_on' : 'midi_opt_off');
  return String(v);
}

let overridesShown = '';
// Beside each Settings field under a live override: the live value, next to the saved one.
function renderOverrides(s, force = false) {
  const o = liveOverrides(s);
  const key = JSON.stringify([language(), o]);
  if (!force && key === overridesShown) return;
  overridesShown = key;
  const live = new Map();
  for (const [k, v] of Object.entries(o)) { const p = overridePath(k); if (p && v !== null) live.set(p, v); }
  for (const [el, path] of formFields()) {
    const v = live.get(path);
    fieldNote(el, 'live-now', v === undefined ? '' : t('form.live', { value: shownValue(path, v) }));
  }
}

// A note of one kind right after a field, or none when text is empty.
function fieldNote(el, kind, text) {
  let note = el.parentNode?.querySelector(`:scope > .${kind}`);
  if (!text) { note?.remove(); return; }
  if (!note) {
    note = document.createElement('span');
    note.className = kind + ' field-note';
    el.after(note);
  }
  setText(note, text);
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
  // A detected tempo means something only with how sure the detector is.
  const sure = s.bpm_detected && Number.isFinite(s.bpm_confidence) && s.bpm_confidence > 0;
  setText($('#beat-detected'), sure ? Number(s.bpm_detected).toFixed(1) : '-');
  setText($('#beat-conf'), sure ? Number(s.bpm_confidence).toFixed(2) : '-');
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
    const r = await send('POST', '/api/ui', { language: next });
    if (!r.ok && !appliedAnyway(r)) { toast(r.text, true); return; }
    // The settings revision stays put, so no reload brings the new language into our copy;
    // without this the next form save would send the old one back.
    if (settings?.ui) settings.ui.language = next;
    switchLanguage(next);
    // Worded after the switch, so that it reads in the language now in force.
    if (!r.ok) toast(failText(r), true);
  };
  $('#btn-light').onclick = async () => {
    const next = !document.body.classList.contains('light');
    const r = await send('POST', '/api/ui', { light_mode: next });
    if (!r.ok) toast(r.text, true);
    if (r.ok || appliedAnyway(r)) document.body.classList.toggle('light', next);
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
  if (r) {
    input.value = '';
    toast(message('preset.saved', { name: trimmed }));
  }
  loadPresets();
}

async function loadPresets() {
  const my = ++presetSeq;
  const r = await api('GET', '/api/presets');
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
      const res = await send('POST', '/api/presets/load', { name });
      loadPresets();
      // The preset may bring another language: every toast is worded once it is in force.
      if (res.ok || appliedAnyway(res)) await loadSettings();
      if (!res.ok) { toast(failText(res), true); return; }
      toast(res.data.warning ? await replyWarning(res.data.warning, rev) : message('loaded', { name }));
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
  const r = await api('GET', '/api/settings');
  // An older reply must not undo a newer one (a preset's language, say).
  if (my !== settingsSeq || !r.data || typeof r.data !== 'object') return;
  settings = r.data;
  if ((settings.ui?.language === 'ja' || settings.ui?.language === 'en') && settings.ui.language !== language())
    switchLanguage(settings.ui.language);
  fillForm();
  dirty = true;
}

// Every field of the settings form with the settings path it shows ("input.device" stands for
// the device's name and host API together).
function formFields() {
  const form = $('#settings-form');
  const out = [...form.querySelectorAll('[data-path]')].map(el => [el, el.dataset.path]);
  out.push([$('#set-device'), 'input.device'], [$('#set-group-count'), 'input.group_count']);
  for (const tr of form.querySelectorAll('#set-groups tbody tr'))
    for (const el of tr.querySelectorAll('[data-key]')) out.push([el, `groups.${tr.dataset.index}.${el.dataset.key}`]);
  return out;
}

function savedValue(s, path) {
  if (path === 'input.device') return JSON.stringify(s.input.device_name ? [s.input.device_name, s.input.host_api] : ['', s.input.host_api]);
  return getPath(s, path);
}

function fieldValue(el) {
  if (el.type === 'checkbox') return el.checked;
  if (el.type === 'number') return Number(el.value);
  if (el.id === 'set-group-count') return parseInt(el.value, 10);
  return el.value;
}

function sameValue(a, b) {
  return typeof a === 'number' || typeof b === 'number' ? Number(a) === Number(b) : a === b;
}

function showValue(el, v) {
  if (el.type === 'checkbox') el.checked = !!v; else el.value = v ?? '';
}

function putField(d, path, el) {
  if (path !== 'input.device') return setPath(d, path, fieldValue(el));
  const [name, host] = JSON.parse(el.value);
  d.input.device_name = name;
  d.input.host_api = host;
}

function editedFields() { return formFields().filter(([el]) => el.dataset.edited); }

// Fields not edited here take the saved values; an edited one keeps what was typed and says
// what is saved now when that differs. The group rows are built again only for a new language.
function fillForm() {
  const gc = $('#set-group-count');
  if (!gc.options.length) gc.replaceChildren(...Array.from({ length: 8 }, (_, i) => new Option(String(i + 1), String(i + 1))));
  const body = $('#set-groups tbody');
  if (body.rows.length !== settings.groups.length || body.dataset.lang !== language()) {
    const kept = new Map(editedFields().map(([el, path]) => [path, el.type === 'checkbox' ? el.checked : el.value]));
    body.replaceChildren(...settings.groups.map((g, i) => groupRow(g, i)));
    body.dataset.lang = language();
    for (const [el, path] of formFields()) {
      if (!kept.has(path) || !path.startsWith('groups.')) continue;
      if (el.type === 'checkbox') el.checked = kept.get(path); else el.value = kept.get(path);
      el.dataset.edited = '1';
    }
  }
  markUnusedGroups();
  fillDevices();
  for (const [el, path] of formFields()) {
    const v = savedValue(settings, path);
    if (el.dataset.edited) {
      fieldNote(el, 'saved-now', sameValue(fieldValue(el), v) ? '' : t('form.saved_now', { value: shownValue(path, v) }));
      continue;
    }
    showValue(el, path === 'input.group_count' ? String(v) : v);
    fieldNote(el, 'saved-now', '');
  }
  if (!focused($('#bpm-pulse'))) $('#bpm-pulse').value = settings.bpm.beat_pulse_ms;
  if (!focused($('#bpm-decay'))) $('#bpm-decay').value = settings.bpm.hit_decay_ms;
  renderOverrides(state, true);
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
  cell(named(input('name', 'text', g.name, { placeholder: i === 0 ? t('group.main') : t('group.default', { n: i + 1 }) }), () => t('set.name')));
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
    toast(message('calibrated', { n: i + 1, gain: Number(r.gain_db).toFixed(2) }));
    const gain = tr.querySelector('[data-key=gain_db]');
    gain.value = r.gain_db;
    delete gain.dataset.edited;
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
  const r = await api('GET', '/api/devices');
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
  // A choice made here stays chosen while the list is read again.
  const chosen = sel.dataset.edited ? sel.value : null;
  if (chosen && !opts.some(o => o.value === chosen)) {
    const [name, host] = JSON.parse(chosen);
    opts.push(new Option(name ? `${name} (${host}) ?` : t('set.no_device'), chosen));
  }
  sel.replaceChildren(...opts);
  sel.value = chosen ?? JSON.stringify(cur[0] ? cur : ['', cur[1]]);
}

// The edited fields on top of the settings as saved now (read afresh), so that a Save never
// writes back what another page, a preset or a controller changed meanwhile. Every number field
// passed its check first, so Number() reads each one exactly.
function readForm(fresh) {
  const d = structuredClone(fresh);
  for (const [el, path] of editedFields()) putField(d, path, el);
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
  // The server's text limits, counted as it counts them: in characters (code points).
  const texts = [[at('meter.inf_text'), INF_TEXT_MAX], ...[...form.querySelectorAll('#set-groups [data-key=name]')].map(el => [el, NAME_MAX])];
  for (const [el, max] of texts) {
    const n = [...el.value].length;
    if (n > max) return { el, error: message('form.too_long', { field: () => fieldName(el), max, n }) };
  }
  const pairs = [[at('bars.lufs_lo'), at('bars.lufs_hi')], [at('bars.pk_lo'), at('bars.pk_hi')]];
  for (const tr of form.querySelectorAll('#set-groups tbody tr'))
    pairs.push([tr.querySelector('[data-key=band_lo_hz]'), tr.querySelector('[data-key=band_hi_hz]')]);
  for (const [lo, hi] of pairs) {
    const e = orderError(lo, hi, Number(lo.value), Number(hi.value));
    if (e) return e;
  }
  return null;
}

// The first edited field the server stored otherwise than sent.
function replacedField(fields, sent, saved) {
  for (const [el, path] of fields) {
    const a = savedValue(sent, path), b = savedValue(saved, path);
    if (!sameValue(a, b)) return { el, value: shownValue(path, b) };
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
  return after && after.warning === text
    ? { toString: () => warningText(after.warning_code, after.warning_args, text) } : text;
}

let savedRev = null; // the revision of this page's last "Saved", while that still holds

// After a save: the edited fields that a live override still stands over, with a way to drop it.
function overridesStill(fields) {
  const box = $('#set-override');
  const o = liveOverrides(state);
  const keys = Object.keys(o).filter(k => o[k] !== null && fields.some(([, path]) => overridePath(k) === path));
  box.hidden = !keys.length;
  if (!keys.length) return;
  const named = () => keys.map(k => {
    const [el, path] = fields.find(([, p]) => p === overridePath(k));
    return `${fieldName(el)} (${t('form.live', { value: shownValue(path, o[k]) })})`;
  }).join(', ');
  showMessage($('#set-override-text'), { toString: () => t('set.override_still', { fields: named() }) });
  $('#set-override-drop').onclick = async () => {
    for (const key of keys) if (!(await call('POST', '/api/midi/override', { key, action: 'clear' }))) return;
    box.hidden = true;
  };
}

function setupSettings() {
  const form = $('#settings-form');
  const edited = (e) => { if (e.target.matches('[data-path], [data-key], #set-device, #set-group-count')) e.target.dataset.edited = '1'; };
  form.addEventListener('input', edited);
  form.addEventListener('change', edited);
  $('#set-rescan').onclick = loadDevices;
  $('#set-group-count').addEventListener('change', markUnusedGroups);
  let saving = false;
  form.onsubmit = async (e) => {
    e.preventDefault();
    if (!settings || saving) return;
    const out = $('#set-result');
    if (!checked(form, out, [], settingsError())) { form.querySelector('.bad')?.focus(); return; }
    saving = true;
    try {
      const fresh = await api('GET', '/api/settings');
      if (!fresh.data || typeof fresh.data !== 'object') { showMessage(out, fresh.reply.text, true); return; }
      const fields = editedFields();
      const body = readForm(fresh.data);
      const revBefore = state?.settings_rev ?? -Infinity;
      const r = await send('PUT', '/api/settings', body);
      if (!r.ok && !appliedAnyway(r)) { showMessage(out, { toString: () => failText(r) }, true); return; }
      // The warning of the state this save made, not of whatever state was held when the reply came.
      const after = await waitForRevAbove(revBefore, 3000);
      for (const [el] of fields) delete el.dataset.edited;
      if (!r.ok) {
        showMessage(out, { toString: () => failText(r) }, true);
        loadSettings();
        return;
      }
      const got = await api('GET', '/api/settings');
      const replaced = got.data && typeof got.data === 'object' ? replacedField(fields, body, got.data) : { el: form, value: '?' };
      if (replaced) {
        markBad(replaced.el);
        showMessage(out, message('form.replaced', { field: () => fieldName(replaced.el), value: replaced.value }), true);
        loadSettings();
        return;
      }
      savedRev = after ? after.settings_rev : null;
      const w = after ? [after.warning_code, after.warning_args, after.warning] : ['', null, r.data.warning];
      showMessage(out, { toString: () => warningText(...w) || t('set.saved') });
      overridesStill(fields);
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
  if (settings) fillForm();
  const ident = $('#ident');
  if (!ident.hidden && ident.msg) setText($('#ident-text'), String(ident.msg));
  if (!$('#toast').hidden && toast.msg) $('#toast').textContent = String(toast.msg);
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
midiSetup();
loadSettings();
connect();
requestAnimationFrame(frame);

// The MIDI view: status, devices, parameters and mappings from "/api/midi"; live cells follow the
// "midi" block of every state event without rebuilding the tables.
import { t } from './i18n.js';
import { refusalText as pageRefusal, saveFailedText } from './refusals.js';
import { readNumber, markBad, unmark, message as formMessage, confirmAction } from './forms.js';
import { send } from './net.js';

const $ = (sel) => document.querySelector(sel);
const SLOT_MODES = ['toggle', 'momentary'];
const CYCLE_MODES = ['step', 'select'];
const SECTIONS = ['gain', 'bars', 'meter', 'bpm', 'control', 'test', 'slot'];

let data = null;            // the latest "/api/midi" reply
let live = null;            // the "midi" block of the latest state
let loading = null;
let watch = null;           // what, when it changes, asks for a fresh "/api/midi"

function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'dataset') Object.assign(e.dataset, v);
    else if (k === 'class') e.className = v;
    else e[k] = v;
  }
  e.append(...children.filter(c => c !== null && c !== undefined));
  return e;
}

function setText(e, text) { if (e && e.textContent !== text) e.textContent = text; }
function visible() { const v = $('#view-midi'); return v && !v.hidden; }

// A refusal in the page's words: the code's text, then the fields the server named.
export function refusalText(r, req = r?.req || { path: '/api/midi/' }) {
  if (!r || r.ok !== false) return '';
  return pageRefusal(r, req);
}

function message(text, isError) {
  const m = $('#midi-msg');
  if (!m) return;
  m.textContent = text;
  m.classList.toggle('err', !!isError);
}

// POSTs one change; refreshes after it. Returns the reply, or null after a refusal.
async function change(path, body, onRefusal) {
  const r = await send('POST', path, body);
  if (!r.ok) {
    const reply = r.data || { ok: false, error: '' };
    // Worded from what was asked, so that a failed save says what it left in force.
    Object.defineProperty(reply, 'req', { value: r.req });
    if (onRefusal) onRefusal(reply); else message(r.data ? refusalText(reply) : r.text, true);
    // A kept override whose save failed is in force all the same.
    if (reply.code === 'save_failed') await refresh();
    return null;
  }
  message('', false);
  await refresh();
  return r.data;
}

// ---- texts ---------------------------------------------------------------------------------

export function labelText(key, args = {}) {
  if (!key) return t('midi.slot', { n: args.n ?? '' });
  if (key.startsWith('band_')) return t('band.' + key.slice(5));
  if (key.startsWith('ts_kind_')) return t('ts.' + key.slice(8));
  if (key === 'group_n') return t('group.default', { n: args.n });
  return t(key, args).trim();
}

function reasonText(code, args = {}) {
  if (!code) return '';
  const key = 'midi.reason.' + code;
  return t(key) !== key ? t(key, args || {}) : code;
}

function availText(m) {
  // Available with a reason: no server runs yet, so no device can be seen.
  if (m.available) return m.reason ? `${t('midi.available')} (${reasonText(m.reason)})` : t('midi.available');
  // A probe reason comes from the MIDI library itself and is shown as it is.
  return m.reason === 'not_configured' ? t('midi.reason.not_configured') : (m.reason || t('midi.unavailable'));
}

function valueText(v, row) {
  if (v === null || v === undefined) return '-';
  if (row?.options) {
    const o = row.options.find(o => o.value === v || Number(o.value) === Number(v) && typeof v !== 'string');
    if (o) return labelText(o.label_key, o.label_args);
  }
  if (typeof v === 'boolean') return t(v ? 'midi_opt_on' : 'midi_opt_off');
  if (typeof v === 'number') return v.toFixed(2);
  return String(v);
}

function controlText(m) {
  if (m.kind === 'osc') {
    const from = m.port === '*' ? t('midi.any_sender') : m.port;
    return `OSC ${m.address} ← ${from}`;
  }
  const dev = m.port === '*' ? t('midi.any_device') : m.port;
  const num = m.kind === 'pitchbend' ? '' : ` #${m.number}`;
  return `${dev} · ${t('midi.kind.' + m.kind)} ch${m.channel}${num}`;
}

function targetText(key) {
  const row = data?.params?.find(p => p.key === key);
  return row ? labelText(row.label_key, row.label_args) : key;
}

// ---- status --------------------------------------------------------------------------------

function renderStatus() {
  const m = live || data;
  if (!m) return;
  const av = $('#midi-avail');
  av.dataset.available = m.available ? '1' : '0';
  setText(av, availText(m));

  const learn = m.learn || {};
  const lw = $('#midi-learn');
  lw.dataset.waiting = learn.waiting ? '1' : '0';
  setText(lw, learn.waiting ? t('midi.learn.waiting', { target: learnTarget(learn.target) }) : t('midi.learn.idle'));
  $('#midi-learn-cancel').hidden = !learn.waiting;
  const res = $('#midi-learn-result');
  const r = learn.result;
  if (r) {
    const word = r.duplicate ? 'duplicate' : 'new';
    res.dataset.result = word;
    const failed = r.error?.code === 'save_failed' ? ` · ${saveFailedText('learn')}` : '';
    res.dataset.error = r.error?.code || '';
    setText(res, `${t('midi.learn.' + word)}: ${controlText(r.mapping)} → ${learnTarget(r.mapping.target)}${failed}`);
  } else {
    delete res.dataset.result;
    setText(res, '');
  }

  const last = m.last;
  const le = $('#midi-last');
  if (!last) {
    setText(le, t('midi.last.none'));
  } else {
    const parts = [];
    if (last.kind === 'osc') {
      parts.push(last.source, 'OSC', last.address, valueText(last.osc_value));
    } else {
      parts.push(last.port, t('midi.kind.' + last.kind), `ch${last.channel}`);
      if (last.kind !== 'pitchbend') parts.push(`#${last.number}`);
      parts.push(String(last.value));
    }
    const applied = (last.targets || []).map(x => `${targetText(x.key)}${x.value === null || x.value === undefined ? '' : ' = ' + valueText(x.value)}`);
    if (applied.length) parts.push('→ ' + applied.join(', '));
    if (last.reason) parts.push(`(${reasonText(last.reason, last.reason_args)})`);
    setText(le, parts.join(' · '));
  }
  le.dataset.reason = last?.reason || '';

  const c = m.clock || {};
  setText($('#midi-clock'), c.follow ? t('midi.clock.follow', { source: c.source === '*' ? t('midi.any_device') : c.source })
    : t('midi.clock.off'));
}

function learnTarget(target) {
  if (!target) return '';
  const row = data?.params?.find(p => JSON.stringify(p.target) === JSON.stringify(target));
  return row ? labelText(row.label_key, row.label_args) : JSON.stringify(target);
}

// ---- devices -------------------------------------------------------------------------------

function renderDevices() {
  const list = data?.devices || [];
  const body = $('#midi-devices tbody');
  if (!list.length) {
    body.replaceChildren(el('tr', {}, el('td', { colSpan: 5, textContent: t('midi.dev.none') })));
    return;
  }
  body.replaceChildren(...list.map(d => {
    const sw = el('input', { type: 'checkbox', checked: d.enabled });
    sw.onchange = () => change('/api/midi/devices', { name: d.name, enabled: sw.checked });
    return el('tr', { dataset: { device: d.name } },
      el('td', {}, el('span', { class: 'midi-light' + (d.active ? ' on' : '') })),
      el('td', { textContent: d.name }),
      el('td', { class: 'dim', textContent: d.raw }),
      el('td', { class: 'dev-status', dataset: { status: d.status }, textContent: t('midi.dev.' + d.status) }),
      el('td', {}, el('label', { class: 'switch' }, sw, el('span', { textContent: t('midi.dev.enabled') }))));
  }));
}

function updateDevices(devs) {
  for (const d of devs || []) {
    const tr = [...document.querySelectorAll('#midi-devices tr[data-device]')].find(r => r.dataset.device === d.name);
    tr?.querySelector('.midi-light').classList.toggle('on', !!d.active);
  }
}

// ---- parameters ----------------------------------------------------------------------------

function overrideOf(key) {
  const o = (live || data)?.overrides;
  return o && o[key] !== undefined && o[key] !== null ? o[key] : null;
}

function currentValue(row) {
  const m = live || data;
  if (row.kind === 'slot') return m?.slots?.[row.target.n - 1] ?? row.value;
  if (row.kind === 'press') return null;
  const o = overrideOf(row.key);
  if (o !== null) return o;
  // An override gone since the fetch leaves the saved value; the test kind stays the effective one.
  return row.override !== null && row.override !== undefined ? row.saved : row.value;
}

function renderParams() {
  const host = $('#midi-params');
  const rows = data?.params || [];
  const waitingKey = learnKey();
  const parts = [];
  for (const section of SECTIONS) {
    const inSection = rows.filter(r => r.section === section);
    if (!inSection.length) continue;
    const body = el('tbody', {}, ...inSection.map(r => paramRow(r, waitingKey)));
    parts.push(el('h3', { textContent: t('midi.section.' + section) }),
      el('table', { class: 'midi-table', dataset: { section } },
        el('thead', {}, el('tr', {}, ...['label', 'unit', 'saved', 'value', 'override', 'options', 'osc', '', '']
          .map(k => el('th', { textContent: k ? t('midi.col.' + k) : '' })))),
        body));
  }
  host.replaceChildren(...parts);
  updateParams();
}

function learnKey() {
  const tg = (live || data)?.learn?.target;
  return tg ? JSON.stringify(tg) : '';
}

function paramRow(r, waitingKey) {
  const learnBtn = el('button', { class: 'p-learn', type: 'button' });
  const waiting = waitingKey === JSON.stringify(r.target);
  learnBtn.textContent = t(waiting ? 'midi.learn.cancel' : 'midi.learn.start');
  learnBtn.onclick = () => {
    if (learnBtn.dataset.waiting === '1') change('/api/midi/learn', { cancel: true });
    else change('/api/midi/learn', { target: r.target });
  };
  learnBtn.dataset.waiting = waiting ? '1' : '0';
  const commit = el('button', { class: 'p-commit', type: 'button', textContent: t('midi.ov.commit') });
  commit.onclick = () => change('/api/midi/override', { key: r.key, action: 'commit' });
  const clear = el('button', { class: 'p-clear', type: 'button', textContent: t('midi.ov.clear') });
  clear.onclick = () => change('/api/midi/override', { key: r.key, action: 'clear' });
  const options = r.options ? r.options.map(o => labelText(o.label_key, o.label_args)).join(' / ') : '';
  const osc = r.osc_address ? r.osc_address + (r.osc_arg !== null && r.osc_arg !== undefined ? ` ${r.osc_arg}` : '') : '';
  const label = labelText(r.label_key, r.label_args);
  const mapped = r.mappings.length ? el('span', { class: 'dim', textContent: ` (${t('midi.mapped', { n: r.mappings.length })})` }) : null;
  return el('tr', { dataset: { key: r.key }, class: r.available ? '' : 'unavailable' },
    el('td', { class: 'p-label' }, label, mapped),
    el('td', { class: 'dim', textContent: r.unit }),
    el('td', { class: 'p-saved mnum', textContent: r.kind === 'slot' || r.kind === 'press' ? '' : valueText(r.saved, r) }),
    el('td', { class: 'p-value mnum' }),
    el('td', { class: 'p-override' }, el('span', { class: 'p-ov mnum' }), commit, clear),
    el('td', { class: 'dim', textContent: options }),
    el('td', { class: 'mono dim', textContent: osc }),
    el('td', { class: 'p-reason', textContent: r.available ? '' : reasonText(r.reason) }),
    el('td', {}, learnBtn));
}

function updateParams() {
  if (!data?.params) return;
  const hot = new Set((live || data).hot || []);
  const byKey = new Map(data.params.map(r => [r.key, r]));
  for (const tr of document.querySelectorAll('#midi-params tr[data-key]')) {
    const r = byKey.get(tr.dataset.key);
    if (!r) continue;
    tr.classList.toggle('hot', hot.has(r.key));
    setText(tr.querySelector('.p-value'), r.kind === 'press' ? '' : valueText(currentValue(r), r));
    const o = r.kind === 'slot' || r.kind === 'press' ? null : overrideOf(r.key);
    const cell = tr.querySelector('.p-override');
    cell.classList.toggle('set', o !== null);
    setText(cell.querySelector('.p-ov'), o === null ? '' : valueText(o, r));
  }
  const waitingKey = learnKey();
  for (const b of document.querySelectorAll('#midi-params .p-learn')) {
    const key = b.closest('tr').dataset.key;
    const waiting = !!waitingKey && JSON.stringify(byKey.get(key)?.target) === waitingKey;
    if (b.dataset.waiting !== (waiting ? '1' : '0')) {
      b.dataset.waiting = waiting ? '1' : '0';
      b.textContent = t(waiting ? 'midi.learn.cancel' : 'midi.learn.start');
    }
  }
}

// ---- mappings ------------------------------------------------------------------------------

function targetRow(m) { return data?.params?.find(p => p.key === m.key); }

// The modes that act for the target's class and the control's kind: a slot's press modes act
// only on notes and bare OSC messages (a CC or pitch bend follows the position), and a pitch
// bend has no edges to step on.
function modesFor(m) {
  const cls = targetRow(m)?.kind;
  if (cls === 'slot') return m.kind === 'note' || m.kind === 'osc' ? SLOT_MODES : [];
  if (cls === 'cycle') return m.kind === 'pitchbend' ? ['select'] : CYCLE_MODES;
  return [];
}

function numInput(field, value, extra = {}) {
  return el('input', { type: 'number', step: 'any', value: value ?? '', dataset: { field }, ...extra });
}

function mappingRow(m) {
  const tr = el('tr', { dataset: { index: m.index, ident: mappingIdent(m) } });
  const cls = targetRow(m)?.kind;
  const modes = modesFor(m);
  const invert = el('input', { type: 'checkbox', checked: m.invert, dataset: { field: 'invert' } });
  const fields = [];
  // Bounds shape only numbers and slot values; an empty slot bound is 0 or 1.
  if (cls === 'number' || cls === 'slot') {
    const slot = cls === 'slot';
    fields.push(el('label', {}, t('midi.col.min'), numInput('min', m.min, { placeholder: slot ? '0' : '' })),
      el('label', {}, t('midi.col.max'), numInput('max', m.max, { placeholder: slot ? '1' : '' })));
    if (slot) fields.push(el('span', { class: 'dim m-hint', textContent: t('form.slot_hint') }));
  }
  fields.push(el('label', { class: 'switch' }, invert, t('midi.col.invert')));
  if (modes.length) {
    const mode = el('select', { dataset: { field: 'mode' } },
      ...modes.map(x => el('option', { value: x, textContent: t('midi.mode.' + x) })));
    mode.value = modes.includes(m.mode) ? m.mode : modes[0];
    fields.push(el('label', {}, t('midi.col.mode'), mode));
  }
  if (m.kind === 'osc') {
    fields.push(el('label', {}, t('midi.col.in_min'), numInput('in_min', m.in_min)),
      el('label', {}, t('midi.col.in_max'), numInput('in_max', m.in_max)),
      el('label', {}, t('midi.col.source'), el('input', { value: m.port, dataset: { field: 'source' }, size: 14 })));
  }
  const err = el('div', { class: 'm-error err' });
  err.setAttribute('role', 'alert');
  const save = el('button', { type: 'button', class: 'm-save', textContent: t('btn.save') });
  save.onclick = async () => {
    showRefusal(tr, null);
    const bad = mappingError(tr, m, cls);
    if (bad) { markBad(bad.el); showRefusal(tr, { ok: false, local: bad.error }); tr.dataset.edited = '1'; return; }
    const body = { action: 'update', index: Number(tr.dataset.index), ...readMapping(tr) };
    if (await change('/api/midi/mappings', body, (r) => { showRefusal(tr, r); tr.dataset.edited = '1'; }))
      delete tr.dataset.edited;
  };
  const del = el('button', { type: 'button', class: 'm-delete', textContent: t('preset.delete') });
  del.onclick = async () => {
    const ask = t('confirm.delete_mapping', { control: controlText(m), target: labelText(m.label_key, m.label_args) });
    if (!(await confirmAction(ask, t('preset.delete')))) return;
    change('/api/midi/mappings', { action: 'delete', index: Number(tr.dataset.index) }, (r) => showRefusal(tr, r));
  };
  tr.addEventListener('input', () => { tr.dataset.edited = '1'; });
  tr.append(
    el('td', { class: 'm-control', textContent: controlText(m) }),
    el('td', { class: 'm-target', textContent: labelText(m.label_key, m.label_args) }),
    el('td', { class: 'm-reason', textContent: reasonText(m.unavailable) }),
    el('td', { class: 'm-fields' }, el('div', { class: 'row' }, ...fields, save, del), err));
  return tr;
}

// The first bound the service would refuse or the page would read otherwise than meant.
function mappingError(tr, m, cls) {
  const f = (name) => tr.querySelector(`[data-field=${name}]`);
  const named = (key) => ({ name: () => t(key) });
  if (cls === 'number' || cls === 'slot') {
    const log = targetRow(m)?.scale === 'log';
    // A bound past the target's own range would stop the target short of the control's end.
    const range = cls === 'number' && Array.isArray(targetRow(m)?.range) ? { lo: targetRow(m).range[0], hi: targetRow(m).range[1] } : {};
    for (const [name, key] of [['min', 'midi.col.min'], ['max', 'midi.col.max']]) {
      const r = readNumber(f(name), { ...named(key), ...range, allowEmpty: cls === 'slot' });
      if (r.error) return { el: f(name), error: r.error };
      if (log && !(r.value > 0)) return { el: f(name), error: formMessage('form.log_positive', { field: () => t(key) }) };
    }
  }
  if (m.kind === 'osc') {
    const lo = readNumber(f('in_min'), named('midi.col.in_min'));
    if (lo.error) return { el: f('in_min'), error: lo.error };
    const hi = readNumber(f('in_max'), named('midi.col.in_max'));
    if (hi.error) return { el: f('in_max'), error: hi.error };
    if (lo.value === hi.value)
      return { el: f('in_min'), error: formMessage('form.differ', { lo: () => t('midi.col.in_min'), hi: () => t('midi.col.in_max') }) };
  }
  return null;
}

// Kept as the reply (or the page's own refusal), so that a language switch words it anew.
function showRefusal(tr, r) {
  tr.refusal = r;
  if (!r) unmark(tr);
  tr.querySelector('.m-error').textContent = r ? (r.local ? String(r.local) : refusalText(r)) : '';
}

function mappingIdent(m) {
  return JSON.stringify([m.port, m.kind, m.channel, m.number, m.address, m.key]);
}

function readMapping(tr) {
  const out = {};
  for (const f of tr.querySelectorAll('[data-field]')) {
    const k = f.dataset.field;
    if (f.type === 'checkbox') out[k] = f.checked;
    else if (f.type === 'number') out[k] = f.value === '' ? null : Number(f.value);
    else out[k] = f.value;
  }
  return out;
}

function renderMappings() {
  const body = $('#midi-mappings tbody');
  // Rows the user has typed into keep what they hold while the list is fetched again.
  const kept = new Map();
  for (const tr of body.querySelectorAll('tr[data-edited]'))
    kept.set(tr.dataset.ident, { fields: readFields(tr), refusal: tr.refusal });
  const list = data?.mappings || [];
  if (!list.length) {
    body.replaceChildren(el('tr', {}, el('td', { colSpan: 4, textContent: t('midi.map.none') })));
    return;
  }
  body.replaceChildren(...list.map(m => {
    const tr = mappingRow(m);
    const k = kept.get(tr.dataset.ident);
    if (k) {
      for (const f of tr.querySelectorAll('[data-field]')) {
        const v = k.fields[f.dataset.field];
        if (v === undefined) continue;
        if (f.type === 'checkbox') f.checked = v; else f.value = v;
      }
      showRefusal(tr, k.refusal);
      tr.dataset.edited = '1';
    }
    return tr;
  }));
}

function readFields(tr) {
  const out = {};
  for (const f of tr.querySelectorAll('[data-field]')) out[f.dataset.field] = f.type === 'checkbox' ? f.checked : f.value;
  return out;
}

// ---- refresh -------------------------------------------------------------------------------

function render() {
  if (!data) return;
  renderStatus();
  renderDevices();
  renderParams();
  renderMappings();
}

// Each call fetches anew after any fetch in flight, so a change is never answered by a reply
// that was taken before it.
export function refresh(devices = false) {
  const run = async () => {
    try {
      const res = await send('GET', devices ? '/api/midi?devices=1' : '/api/midi');
      const r = res.data;
      if (res.ok && r && Array.isArray(r.params)) {
        data = r;
        render();
      } else if (res.offline || res.blocked) {
        message(res.text, true);
      }
    } catch (e) {
      message(t('err.network'), true);
    }
  };
  const next = (loading || Promise.resolve()).then(run);
  loading = next;
  next.then(() => { if (loading === next) loading = null; });
  return next;
}

function watchKey(s) {
  const m = s.midi || {};
  const l = m.learn || {};
  return JSON.stringify([s.settings_rev, l.seq, l.waiting, !!l.result,
    (m.devices || []).map(d => [d.name, d.status, d.enabled])]);
}

// ---- hooks for app.js ----------------------------------------------------------------------

export function midiSetup() {
  $('#midi-rescan').onclick = () => refresh(true);
  $('#midi-learn-cancel').onclick = () => change('/api/midi/learn', { cancel: true });
}

export function midiOpen() { refresh(); }

export function midiState(s) {
  if (!s.midi) return;
  live = s.midi;
  const key = watchKey(s);
  const changed = watch !== null && key !== watch;
  watch = key;
  // A hidden view is fetched anew when its tab opens.
  if (!visible()) return;
  if (changed) refresh();
  renderStatus();
  updateDevices(live.devices);
  updateParams();
}

export function midiRetext() { if (data) render(); }

// The OSC tab: receive settings and status, this machine's addresses, destinations with their
// routes. Reads "/api/osc" (again whenever the state's "osc" "rev" changes) and the live "osc"
// block of each state event; edits go through the two POST routes.
import { t } from './i18n.js';
import { refusalText } from './refusals.js';
import { readNumber, message, showMessage, checked, clearMarks, confirmAction } from './forms.js';
import { send } from './net.js';

const $ = (sel, root = document) => root.querySelector(sel);
const TRIGGER_ONLY = ['str_text', 'none'];
const TYPES = ['float', 'int', 'str_number', 'str_text', 'none'];
const SENDS = ['change', 'always', 'trigger'];
const TRIGGERS = ['pulse', 'high'];
const INT32_MIN = -2147483648;
const INT32_MAX = 2147483647;

let page = null;        // the last "/api/osc" reply
let shownRev = null;    // the revision the page data belongs to
let brief = null;       // the live "osc" block
let loading = false;
let rxDirty = false;
const dirty = new Set(); // destination ids with edits not yet saved

// The reply, with what was asked beside it (under "request") for the wording of a refusal.
async function post(path, body) {
  const r = await send('POST', path, body);
  const data = r.data && typeof r.data === 'object' ? r.data : { ok: r.ok, error: '' };
  if (!r.ok) data.ok = false;
  if (r.offline || r.blocked) Object.defineProperty(data, 'offlineText', { value: r.text });
  Object.defineProperty(data, 'request', { value: r.req });
  return data;
}

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('data-')) e.setAttribute(k, v);
    else e[k] = v;
  }
  for (const c of children) e.append(c);
  return e;
}

function option(value, text, selected) {
  return el('option', { value, text, selected: value === selected });
}

// "osc_value_group_m" with {n, name} -> "Group 1 (name): Momentary"
export function valueLabel(v) {
  const args = { ...(v.label_args || {}) };
  if ('name' in args && !args.name) args.name = t('group.default', { n: args.n });
  return t('oscv.' + v.label_key.replace(/^osc_value_/, ''), args);
}

function statusWord(status) { return t('osc.st.' + status); }

function errorText(code, args) {
  if (!code) return '';
  return t('osc.err.' + code, args || {});
}

// ---- receive ------------------------------------------------------------------------------

function fillReceive() {
  if (!page || rxDirty) return;
  $('#osc-rx-enabled').checked = page.receive.enabled;
  $('#osc-rx-port').value = page.receive.port;
  $('#osc-rx-allow').value = page.receive.allow.join('\n');
  markUnsaved($('#osc-rx-enabled'), page.receive.enabled);
}

// A switch that differs from what is saved says so until Save.
function markUnsaved(box, saved) {
  const note = box.closest('label')?.querySelector('.unsaved-note');
  if (note) note.hidden = box.checked === saved;
}

function unsavedNote() { return el('span', { class: 'unsaved-note', text: t('form.unsaved'), hidden: true }); }

// The first refusal among number fields: marked, worded in the box's message line; true when
// there is none.
function checkFields(box, items, extra = null) {
  const err = $('.osc-error', box);
  err.dataset.code = '';
  return checked(box, err, items, extra);
}

function renderReceive() {
  const rx = brief?.receive;
  if (!rx) return;
  const st = rx.status;
  const parts = [statusWord(st.status), `${t('osc.port')} ${st.port}`];
  if (st.last_source) {
    parts.push(`${t('osc.last')} ${st.last_source}` +
               (st.last_age_s == null ? '' : ` (${t('osc.age', { s: st.last_age_s })})`));
  }
  parts.push(`${t('osc.filtered')} ${st.filtered}`, `${t('osc.invalid')} ${st.invalid}`,
             `${t('osc.dropped')} ${st.dropped}`);
  const s = $('#osc-rx-status');
  s.dataset.status = st.status;
  s.textContent = parts.join(' · ');
  $('#osc-rx-error').textContent = st.error || '';
  $('#osc-rx-last').textContent = st.last_source || '';
}

async function saveReceive() {
  const allow = $('#osc-rx-allow').value.split('\n').map(x => x.trim()).filter(Boolean);
  const portEl = $('#osc-rx-port');
  const port = readNumber(portEl);
  const webPort = Number(location.port || 80);
  const clash = !port.error && port.value === webPort
    ? { el: portEl, error: message('form.web_port', { field: () => t('osc.port'), port: webPort }) } : null;
  if (!checkFields($('#view-osc .osc-receive'), [[portEl, port]], clash)) return;
  const body = { enabled: $('#osc-rx-enabled').checked, allow, port: port.value };
  const r = await post('/api/osc/receive', body);
  showRefusal($('#view-osc .osc-receive'), r);
  if (r.ok) { rxDirty = false; load(); }
}

// ---- destinations ----------------------------------------------------------------------------

function routeRow(r, values) {
  const row = el('tr', { class: 'osc-route' });
  const key = el('select', { 'data-f': 'key' });
  for (const v of values) key.append(option(v.key, valueLabel(v), r.key));
  const address = el('input', { 'data-f': 'address', value: r.address, size: 14 });
  const lo = el('input', { 'data-f': 'out_min', value: r.out_min, type: 'number', step: 'any' });
  const hi = el('input', { 'data-f': 'out_max', value: r.out_max, type: 'number', step: 'any' });
  // Named with the route's place in its table, in the language of the moment.
  const place = () => [...row.parentNode.querySelectorAll('.osc-route')].indexOf(row) + 1;
  lo.fieldLabel = () => `${t('osc.r.out_min')} (${place()})`;
  hi.fieldLabel = () => `${t('osc.r.out_max')} (${place()})`;
  const type = el('select', { 'data-f': 'type' });
  for (const x of TYPES) type.append(option(x, t('osc.type.' + x), r.type));
  const text = el('input', { 'data-f': 'text', value: r.text, size: 8 });
  const send = el('select', { 'data-f': 'send' });
  for (const x of SENDS) send.append(option(x, t('osc.send.' + x), r.send));
  const trigger = el('select', { 'data-f': 'trigger' });
  for (const x of TRIGGERS) trigger.append(option(x, t('osc.trigger.' + x), r.trigger));
  const remove = el('button', { class: 'osc-route-del', text: '×' });
  remove.onclick = () => {
    const table = row.closest('table');
    markDirty(row);
    row.remove();
    if (table) labelRoutes(table);
  };
  // Only the combinations the server takes: text-only and value-less types send on a trigger.
  const sync = () => {
    const only = TRIGGER_ONLY.includes(type.value);
    if (only) send.value = 'trigger';
    for (const o of send.options) o.disabled = only && o.value !== 'trigger';
    text.hidden = type.value !== 'str_text';
    lo.hidden = hi.hidden = only;
    trigger.hidden = send.value !== 'trigger';
  };
  type.onchange = send.onchange = sync;
  for (const [f, c] of [['value', key], ['address', address], ['out_min', lo], ['out_max', hi],
                        ['type', type], ['text', text], ['send', send], ['trigger', trigger]]) {
    c.dataset.label = f;
    row.append(el('td', {}, c));
  }
  row.append(el('td', {}, remove));
  sync();
  return row;
}

// Route fields show no text of their own: each is named by its column and its route's number.
function labelRoutes(table) {
  [...table.querySelectorAll('.osc-route')].forEach((row, i) => {
    for (const c of row.querySelectorAll('[data-label]'))
      c.setAttribute('aria-label', t('a11y.route_field', { n: i + 1, field: t('osc.r.' + c.dataset.label) }));
    row.querySelector('.osc-route-del').setAttribute('aria-label', t('a11y.route_del', { n: i + 1 }));
  });
}

// The output ends of a route, checked when its type sends them (an "int" route within 32 bits).
function routeChecks(row) {
  const type = $('[data-f=type]', row).value;
  if (TRIGGER_ONLY.includes(type)) return [];
  const lim = type === 'int' ? { lo: INT32_MIN, hi: INT32_MAX } : {};
  return ['out_min', 'out_max'].map(f => { const e = $(`[data-f=${f}]`, row); return [e, readNumber(e, lim)]; });
}

function readRoute(row) {
  const f = (name) => $(`[data-f=${name}]`, row).value;
  const num = (s) => (s.trim() !== '' && Number.isFinite(Number(s)) ? Number(s) : s);
  return { key: f('key'), address: f('address'), out_min: num(f('out_min')),
           out_max: num(f('out_max')), type: f('type'), text: f('text'), send: f('send'),
           trigger: f('trigger') };
}

function markDirty(node) {
  const box = node.closest('.osc-dest');
  if (box) dirty.add(box.dataset.id);
}

function destBox(d) {
  const box = el('div', { class: 'osc-dest panel', 'data-id': d.id });
  const field = (name, input, label) =>
    el('label', {}, el('span', { text: t(label) }), input);
  const input = (name, value, size = 10) => el('input', { 'data-f': name, value, size });
  const whole = (name, value, lo, hi) => {
    const e = el('input', { 'data-f': name, value, type: 'number', min: lo, max: hi, step: 1 });
    e.dataset.int = '1';
    return e;
  };
  const enabled = el('input', { type: 'checkbox', 'data-f': 'enabled', checked: d.enabled });
  const sendAll = el('input', { type: 'checkbox', 'data-f': 'send_all', checked: d.send_all });
  const head = el('div', { class: 'row' },
    field('name', input('name', d.name, 12), 'osc.name'),
    field('host', input('host', d.host, 14), 'osc.host'),
    field('port', whole('port', d.port, 1, 65535), 'osc.port'),
    field('rate', whole('rate', d.rate, 1, 60), 'osc.rate'),
    field('prefix', input('prefix', d.prefix, 12), 'osc.prefix'),
    el('label', { class: 'switch' }, enabled, el('span', { text: t('osc.enabled') }), unsavedNote()),
    el('label', { class: 'switch' }, sendAll, el('span', { text: t('osc.send_all') })));
  enabled.addEventListener('change', () => markUnsaved(enabled, d.enabled));
  const note = el('div', { class: 'osc-prefix-note small', text: t('form.prefix_note') });
  const status = el('div', { class: 'osc-dest-status small' });
  const table = el('table', { class: 'osc-routes' });
  const head2 = el('tr');
  for (const k of ['value', 'address', 'out_min', 'out_max', 'type', 'text', 'send', 'trigger', ''])
    head2.append(el('th', { text: k ? t('osc.r.' + k) : '' }));
  table.append(head2);
  for (const r of d.routes) table.append(routeRow(r, page.values));
  labelRoutes(table);
  const addRoute = el('button', { class: 'osc-route-add', text: t('osc.route_add') });
  addRoute.onclick = () => {
    markDirty(box);
    // An address the server takes as it is; the user names it as the receiver expects.
    table.append(routeRow({ key: page.values[0].key, address: '/' + page.values[0].key, out_min: 0, out_max: 1,
                            type: 'float', text: '', send: 'change', trigger: 'pulse' },
                          page.values));
    labelRoutes(table);
  };
  const save = el('button', { class: 'osc-dest-save', text: t('btn.save') });
  save.onclick = () => saveDest(box);
  const del = el('button', { class: 'osc-dest-del', text: t('preset.delete') });
  del.onclick = async () => {
    const name = $('.row [data-f=name]', box).value || d.id;
    if (!(await confirmAction(t('confirm.delete_dest', { name }), t('preset.delete')))) return;
    const r = await post('/api/osc/destinations', { action: 'delete', id: d.id });
    showRefusal(box, r);
    if (r.ok) { dirty.delete(d.id); load(); }
  };
  const error = el('div', { class: 'osc-error' });
  error.setAttribute('role', 'alert');
  box.append(head, note, status, table, el('div', { class: 'row' }, addRoute, save, del), error);
  // Every field edited here says so until Save.
  const edited = (e) => {
    markDirty(box);
    if (e.target.matches('[data-f]')) { e.target.classList.add('unsaved'); e.target.title = t('form.unsaved'); }
  };
  box.addEventListener('input', edited);
  box.addEventListener('change', edited);
  return box;
}

async function saveDest(box) {
  const v = (name) => $(`.row [data-f=${name}]`, box);
  const checks = [[v('port'), readNumber(v('port'))], [v('rate'), readNumber(v('rate'))]];
  for (const row of box.querySelectorAll('.osc-route')) checks.push(...routeChecks(row));
  if (!checkFields(box, checks)) return;
  const body = {
    action: 'update', id: box.dataset.id, name: v('name').value, host: v('host').value.trim(),
    port: Number(v('port').value), rate: Number(v('rate').value), prefix: v('prefix').value,
    enabled: v('enabled').checked, send_all: v('send_all').checked,
    routes: [...box.querySelectorAll('.osc-route')].map(readRoute),
  };
  const r = await post('/api/osc/destinations', body);
  showRefusal(box, r);
  if (r.ok) { dirty.delete(box.dataset.id); load(); }
}

// The refusal's text under the form, and the field it names marked; the input stays as typed.
function showRefusal(box, r) {
  clearMarks(box);
  const err = $('.osc-error', box);
  // Worded again at each language switch, like the form's own messages.
  showMessage(err, r.ok ? null : { toString: () => oscRefusalText(r) }, true);
  err.dataset.code = r.ok ? '' : (r.code || '');
  if (r.ok || !r.field) return;
  const m = /^routes\[(\d+)\]\.(\w+)$/.exec(r.field);
  let target = null;
  if (m) {
    const row = box.querySelectorAll('.osc-route')[Number(m[1])];
    target = row && $(`[data-f=${m[2]}]`, row);
  } else {
    target = $(`[data-f=${r.field}]`, box);
  }
  if (target) target.classList.add('bad');
}

function oscRefusalText(r) {
  return r.offlineText ?? refusalText(r, r.request || {}, null);
}

function renderDestinations() {
  const list = $('#osc-dests');
  const ids = page.destinations.map(d => d.id);
  for (const box of [...list.children])
    if (!ids.includes(box.dataset.id)) { dirty.delete(box.dataset.id); box.remove(); }
  page.destinations.forEach((d, i) => {
    const old = list.querySelector(`.osc-dest[data-id="${d.id}"]`);
    if (old && dirty.has(d.id)) return;
    const box = destBox(d);
    if (old) old.replaceWith(box);
    else list.insertBefore(box, list.children[i] || null);
  });
  $('#osc-add').disabled = page.destinations.length >= page.limits.destinations;
  renderStatuses();
}

function renderStatuses() {
  if (!brief) return;
  for (const box of document.querySelectorAll('#osc-dests .osc-dest')) {
    const st = brief.destinations[box.dataset.id];
    if (!st) continue;
    const s = $('.osc-dest-status', box);
    s.dataset.status = st.status;
    const parts = [statusWord(st.status),
                   t('osc.rates', { ticks: st.ticks_per_s, messages: st.messages_per_s })];
    const e = errorText(st.error_code, st.error_args);
    if (e) parts.push(e);
    s.textContent = parts.join(' · ');
  }
}

async function load() {
  if (loading) return;
  loading = true;
  try {
    const res = await send('GET', '/api/osc');
    if (!res.ok || !res.data) return;
    page = res.data;
    shownRev = page.rev;
    fillReceive();
    $('#osc-ips').textContent = page.local_ips.join(', ') || '-';
    renderDestinations();
  } finally {
    loading = false;
  }
  // A change that came in while loading is fetched once more.
  if (brief && brief.rev !== shownRev) load();
}

export function oscState(b) {
  if (!b) return;
  brief = b;
  if (b.rev !== shownRev) load();
  renderReceive();
  renderStatuses();
}

// After a language switch: every generated text again, unsaved edits kept.
export function oscLanguage() {
  if (!page) return;
  const list = $('#osc-dests');
  for (const box of [...list.children])
    if (!dirty.has(box.dataset.id)) box.replaceWith(destBox(page.destinations.find(d => d.id === box.dataset.id)));
  renderReceive();
  renderStatuses();
}

export function oscReload() { load(); }

export function setupOsc() {
  $('#osc-rx-save').onclick = saveReceive;
  for (const id of ['#osc-rx-enabled', '#osc-rx-port', '#osc-rx-allow'])
    $(id).addEventListener('input', () => { rxDirty = true; });
  $('#osc-rx-enabled').addEventListener('change', (e) => markUnsaved(e.target, page?.receive?.enabled));
  $('#osc-add').onclick = async () => {
    const r = await post('/api/osc/destinations', { action: 'add' });
    showRefusal($('#view-osc .osc-top'), r);
    if (r.ok) load();
  };
  load();
}

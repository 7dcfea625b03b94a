// Refusals in the page's language. The server answers in Japanese, mostly with a "code"; the page
// words each reply itself from the code, the route and what it sent, and reads the few details it
// needs (a field, a range, a value) from the server's text. Nothing after the colon of a failed
// save is shown: it is an operating-system message that may hold the data folder's path.
import { t } from './i18n.js';

export const PRESET_NAME_MAX_BYTES = 200;

// The debug and plain forms the server quotes values in, read back for display.
const RANGE = /^(.+?) は (\S+)〜(\S+) です: (.*)$/s;
const BPM_RANGE = /^BPM は (\S+)〜(\S+) です: (.*)$/s;
const VALUE_RANGE = /^値が不正です: (.*)（(\S+)〜(\S+)）$/s;
const VALUE_BOOL = /^値が不正です: (.*)（true \/ false）$/s;
const VALUE_PLAIN = /^値が不正です: (.*)$/s;
const NO_GROUP = /^系統の指定が不正です: 系統 (-?\d+) はありません$/s;

const KNOWN_TEXTS = {
  'この画面以外からの操作は受け付けません': 'err.foreign',
  'JSON が読めません': 'err.bad_json',
  'JSON はオブジェクトで送ってください': 'err.not_object',
  '本文が大きすぎます': 'err.too_large',
  '名前が空です': 'err.preset_empty',
  'light_mode か language を送ってください': 'err.ui_empty',
  'key と action（commit / clear）を送ってください': 'err.override_request',
  'まだ BPM を検出できていません': 'err.no_estimate',
  '音が入っていません（Short-term が -∞）': 'err.silent',
  'その送り先はありません': 'err.no_destination',
  '終了の途中です': 'err.closing',
  '名前が長すぎます（240 バイトまで）': 'err.preset_file_too_long',
  '混み合っています': 'err.busy',
};

// A settings text over its length, e.g. "groups[3].name は 64 文字までです".
const TEXT_LENGTH = /^(groups\[(\d+)\]\.name|input\.device_name|input\.host_api|meter\.inf_text) は (\d+) 文字までです$/s;

function lengthText(text) {
  const m = TEXT_LENGTH.exec(text);
  if (!m) return null;
  const label = m[2] !== undefined ? t('a11y.group_field', { n: Number(m[2]) + 1, field: t('set.name') })
    : m[1].startsWith('input.') ? t('set.device') : t('set.inf_text');
  return t('err.text_length', { label, max: m[3] });
}

const TEST_FIELDS = { freq_hz: 'ts.freq', level_dbfs: 'ts.level', sweep_s: 'ts.sweep_s', kick_bpm: 'ts.kick_bpm' };
const BPM_FIELDS = { bpb: 'bpm.bpb', auto: 'bpm.auto', source: 'bpm.source', pulse: 'bpm.pulse', decay: 'bpm.decay' };
const OSC_FIELDS = ['enabled', 'port', 'allow', 'name', 'host', 'rate', 'prefix', 'send_all', 'routes'];
const ROUTE_FIELDS = ['key', 'address', 'out_min', 'out_max', 'type', 'text', 'send', 'trigger'];

function after(text, prefix) { return text.startsWith(prefix) ? text.slice(prefix.length) : null; }

// The part of the server's text after its first ": ", or '' when there is none.
function detailOf(text) {
  const cut = text.indexOf(': ');
  return cut >= 0 ? text.slice(cut + 2) : '';
}

function shown(v) {
  if (v === undefined || v === null) return 'None';
  return typeof v === 'string' ? v : JSON.stringify(v);
}

function rangeText(label, lo, hi, value) { return t('err.range', { label, lo, hi, value }); }

function oscField(field, path) {
  const m = /^routes\[(\d+)\](?:\.(\w+))?$/.exec(field);
  if (m) {
    const route = t('err.osc.route', { n: Number(m[1]) + 1 });
    if (!m[2]) return t('err.osc.field', { field: route, rule: t('err.osc.rule.route') });
    const name = ROUTE_FIELDS.includes(m[2]) ? t('osc.r.' + m[2]) : m[2];
    const rule = ROUTE_FIELDS.includes(m[2]) ? t('err.osc.rule.r.' + m[2]) : t('err.osc.rule.other');
    return t('err.osc.field', { field: `${route} · ${name}`, rule });
  }
  if (!OSC_FIELDS.includes(field)) return t('err.osc.field', { field, rule: t('err.osc.rule.other') });
  const rx = path === '/api/osc/receive';
  const label = field === 'allow' ? t('err.osc.allow') : field === 'enabled' && rx ? t('osc.rx_enabled')
    : t('osc.' + field);
  const rule = field === 'port' ? t(rx ? 'err.osc.rule.rx_port' : 'err.osc.rule.port')
    : t('err.osc.rule.' + field);
  return t('err.osc.field', { field: label, rule });
}

function calibrateText(text, body, state) {
  const m = NO_GROUP.exec(text);
  if (m) {
    const n = Number(m[1]);
    const count = Number(state?.group_count) || 0;
    if (n < 1) return t('err.bad_group', { value: n });
    // Groups within the count have no chain only while no input runs.
    if (n <= count) return t('err.calibrate_no_input', { n });
    return t('err.group_unused', { n, count });
  }
  const v = after(text, '系統の指定が不正です: ');
  return t('err.bad_group', { value: v ?? shown(body?.group) });
}

function testSignalText(text, body) {
  let m = RANGE.exec(text);
  if (m && TEST_FIELDS[m[1]]) return rangeText(t(TEST_FIELDS[m[1]]), m[2], m[3], m[4]);
  let v = after(text, 'enabled は true / false です: ');
  if (v !== null) return t('err.ts_enabled', { value: v });
  v = after(text, 'テスト信号の種類が不正です: ');
  if (v !== null) return t('err.ts_kind', { value: v });
  v = after(text, '不明な項目: ');
  if (v !== null) return t('err.unknown_field', { value: v });
  const keys = Object.keys(body || {});
  return t('err.not_accepted', { value: keys.length === 1 ? `${keys[0]} = ${shown(body[keys[0]])}` : detailOf(text) });
}

function bpmText(code, text, body) {
  const action = typeof body?.action === 'string' ? body.action : '';
  if (code === 'bad_action') return t('err.bpm_action', { value: after(text, '不明な操作: ') ?? shown(body?.action) });
  if (code === 'no_estimate') {
    const m = /（(.*)）$/.exec(text);
    return m && text.startsWith('検出の信頼が低すぎます') ? t('err.low_confidence', { value: m[1] }) : t('err.no_estimate');
  }
  let m = BPM_RANGE.exec(text);
  if (m) return t(code === 'out_of_range' ? 'err.bpm_leaves' : 'err.bpm_range', { lo: m[1], hi: m[2], value: m[3] });
  const v = after(text, 'BPM が数値ではありません: ');
  if (v !== null) return t('err.bpm_nan', { value: v });
  const label = BPM_FIELDS[action] ? t(BPM_FIELDS[action]) : 'BPM';
  if ((m = VALUE_RANGE.exec(text))) return rangeText(label, m[2], m[3], m[1]);
  if ((m = VALUE_BOOL.exec(text))) return t('err.on_off', { label, value: m[1] });
  if (action === 'bpb' && (m = VALUE_PLAIN.exec(text))) return t('err.bpb', { value: m[1] });
  return t('err.value', { label, value: shown(body?.value) });
}

function uiText(text) {
  let v = after(text, 'light_mode は true / false で送ってください: ');
  if (v !== null) return t('err.on_off', { label: t('btn.light'), value: v });
  v = after(text, 'language は ja / en で送ってください: ');
  if (v !== null) return t('err.language', { value: v });
  return null;
}

function midiText(r) {
  const code = r.code;
  const key = 'midi.err.' + code;
  let text = t(key) !== key ? t(key) : null;
  if (!text) return null;
  if (code === 'midi_unavailable' && r.reason) {
    const rk = 'midi.reason.' + r.reason;
    text += ` (${t(rk) !== rk ? t(rk) : r.reason})`;
  }
  const detail = code === 'bad_request' ? after(String(r.error || ''), '形が違います: ') : null;
  return detail ? `${text}: ${detail}` : text;
}

// The operating-system reason at the end of a failed save's text (an errno name, or its C-locale
// message), in the page's words; never the rest, which may name a path.
const SAVE_REASONS = {
  EACCES: 'denied', EPERM: 'denied', 'Permission denied': 'denied', 'Operation not permitted': 'denied',
  EROFS: 'read_only', 'Read-only file system': 'read_only',
  ENOSPC: 'full', EDQUOT: 'full', 'No space left on device': 'full', 'Disk quota exceeded': 'full',
  EISDIR: 'blocked', ENOTDIR: 'blocked', EEXIST: 'blocked', 'Is a directory': 'blocked', 'Not a directory': 'blocked',
  ENOENT: 'missing', 'No such file or directory': 'missing',
  EIO: 'io', 'Input/output error': 'io',
};

export function saveReason(text) {
  const tail = String(text ?? '').split(': ').pop().trim();
  return t('save.reason.' + (SAVE_REASONS[tail] || 'other'));
}

// Routes whose change is already in force when its save fails; every other route undoes it.
const APPLIED_FIRST = {
  '/api/settings': () => t('save.what.settings'),
  '/api/presets/load': (b) => t('save.what.preset_load', { name: shown(b.name) }),
  '/api/calibrate': (b) => t('save.what.calibrate', { n: shown(b.group) }),
  '/api/test_signal': () => t('save.what.test_signal'),
  '/api/ui': (b) => t(b.language !== undefined && b.language !== null ? 'save.what.language' : 'save.what.light'),
  '/api/bpm': () => t('save.what.bpm'),
  '/api/midi/override': () => t('save.what.override'),
  learn: () => t('save.what.learn'),
};
const UNDONE = {
  '/api/presets': (b) => t('save.what.preset_save', { name: String(b.name ?? '').trim() }),
  '/api/midi/mappings': () => t('save.what.mapping'),
  '/api/midi/devices': () => t('save.what.device'),
  '/api/osc/receive': () => t('save.what.osc'),
  '/api/osc/destinations': () => t('save.what.osc'),
};

// A failed save worded by its effect: in force but not stored, or nothing changed.
export function saveFailedText(path, body = {}, text = '') {
  const reason = saveReason(text);
  if (APPLIED_FIRST[path]) return t('save.applied', { what: APPLIED_FIRST[path](body || {}), reason });
  const what = UNDONE[path] ? UNDONE[path](body || {}) : t('save.what.change');
  return t('save.undone', { what, reason });
}

// The text for one refusal. r: the reply ({ok: false, error, code, ...}); req: what was asked
// ({path, body, status}); state: the latest live state, for what the reply leaves unsaid.
export function refusalText(r, req = {}, state = null) {
  const path = req.path || '';
  const body = req.body || {};
  const text = String(r?.error ?? '');
  const code = r?.code || '';
  if (code === 'save_failed') return saveFailedText(path, body, text);
  if (code === 'busy') return t('err.busy');
  if (code === 'too_many') {
    const m = /(\d+)\D+(\d+)/.exec(text);
    return t('err.too_many', { dest: m ? m[1] : '16', routes: m ? m[2] : '64' });
  }
  if (code === 'bad_request' && typeof r.field === 'string') return oscField(r.field, path);
  if (path === '/api/calibrate' && code === 'bad_group') return calibrateText(text, body, state);
  if (path === '/api/calibrate' && code === 'silent') return t('err.silent_group', { n: shown(body.group) });
  if (path === '/api/test_signal' && code === 'bad_value') return testSignalText(text, body);
  if (path === '/api/bpm' && code) return bpmText(code, text, body);
  if (path === '/api/ui' && code === 'bad_value') {
    const u = uiText(text);
    if (u) return u;
  }
  if (path === '/api/presets/load' && text === 'プリセットがありません') return t('err.no_preset', { name: shown(body.name) });
  if (path === '/api/control' || path === '/api/bpm') {
    const v = after(text, '不明な操作: ');
    if (v !== null) return t('err.unknown_action', { value: v });
  }
  if (path.startsWith('/api/midi/') && code !== 'bad_request' || code === 'bad_request' && text.startsWith('形が違います: ')) {
    const m = midiText(r);
    if (m) return m;
  }
  if (KNOWN_TEXTS[text]) return t(KNOWN_TEXTS[text]);
  const length = path === '/api/settings' ? lengthText(text) : null;
  if (length) return length;
  // The settings route fails only on reading its body; the reader's own words follow.
  if (path === '/api/settings' && !code && text) return t('err.bad_json');
  if (!text) return t('err.http', { status: req.status ?? '?' });
  return t('err.generic', { text });
}

// A preset name the server would trim to nothing is its to refuse; one too long for a file name
// is refused here before anything is sent. Returns the refusal text, or ''.
export function presetNameProblem(name) {
  const text = String(name).trim();
  const enc = new TextEncoder();
  const bytes = enc.encode(text).length;
  if (bytes <= PRESET_NAME_MAX_BYTES) return '';
  // Characters of one width can be counted as characters; a mix only in bytes.
  const widths = new Set([...text].map(c => enc.encode(c).length));
  if (widths.size === 1) {
    const [w] = widths;
    return t('err.preset_too_long_chars', { max: Math.floor(PRESET_NAME_MAX_BYTES / w), n: [...text].length });
  }
  return t('err.preset_too_long', { max: PRESET_NAME_MAX_BYTES, bytes });
}

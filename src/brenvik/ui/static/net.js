// The one way the page talks to the program: every reply read the same way (JSON with the
// server's NaN tokens, refusals worded by the page), and every reply's identity compared with the
// program this page belongs to.
import { t } from './i18n.js';
import { refusalText } from './refusals.js';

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

const IDENTITY = /run=([0-9a-f]+); data=([0-9a-f]+)/;
let known = null;        // {run, data} of the program this page belongs to
let blocked = false;     // another program answers: nothing is sent to it nor taken from it
let onChange = () => {};
let stateOf = () => null;

// fn(next, before) runs when a reply comes from another run or another data folder; it returns
// true to take next as this page's program (a restart), false to block every further exchange.
export function watchIdentity(fn, getState) { onChange = fn; stateOf = getState || stateOf; }
export function isBlocked() { return blocked; }

export function readIdentity(res) {
  const m = IDENTITY.exec(res.headers.get('X-Quorvel-Instance') || '');
  return m ? { run: m[1], data: m[2] } : null;
}

// Compares one reply's identity with the page's; false when the reply must not be used. A reply
// without one comes from another program, unless it is a "busy" refusal (sent before any route).
export function noteIdentity(id, busy = false) {
  if (blocked) return false;
  if (!id) {
    if (!known || busy) return true;
    id = { run: '', data: '' };
  }
  if (!known) { known = id; return true; }
  if (id.run === known.run && id.data === known.data) return true;
  const before = known;
  if (onChange(id, before)) { known = id; return true; }
  blocked = true;
  return false;
}

// One request. Returns {ok, status, data, req, text}: data is the reply's JSON (or null), text
// the refusal in the page's words when ok is false; offline is set when nothing answered.
export async function send(method, path, body) {
  const req = { path, body, status: 0 };
  const refused = (text, extra = {}) => ({ ok: false, status: req.status, data: null, req, text, ...extra });
  if (blocked) return refused(t('ident.blocked_send'), { blocked: true });
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res, raw;
  try {
    res = await fetch(path, init);
    raw = await res.text();
  } catch {
    return refused(t('err.network'), { offline: true });
  }
  req.status = res.status;
  if (!noteIdentity(readIdentity(res), res.status === 503)) return refused(t('ident.blocked_send'), { blocked: true });
  let data;
  try { data = parseState(raw); } catch { data = { ok: false, error: raw.slice(0, 200) }; }
  const isReply = data && typeof data === 'object' && !Array.isArray(data) && 'ok' in data;
  if (isReply && data.ok === false || res.status >= 400) {
    const reply = isReply ? data : null;
    return { ok: false, status: res.status, data: reply, req, text: refusalText(reply || { ok: false, error: '' }, req, stateOf()) };
  }
  return { ok: true, status: res.status, data, req, text: '' };
}

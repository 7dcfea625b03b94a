// Checks of the page's forms before anything is sent, their messages in the page's language, and
// the confirmation asked before a click that cannot be undone.
import { t } from './i18n.js';

// Bounds as the short decimal text the messages show ("-40", "0.5").
function num(x) { return String(Number(x)); }

export function rangeText(lo, hi) {
  return t('form.range_text', { lo: num(lo), hi: num(hi) });
}

// A message that words itself anew in the current language each time it is read.
// Argument values may be functions, read at wording time (a field's label in the new language).
export function message(key, args = {}) {
  return {
    key, args,
    toString() {
      const a = {};
      for (const [k, v] of Object.entries(args)) a[k] = typeof v === 'function' ? v() : v;
      return t(key, a);
    },
  };
}

// Shows a message (or clears it with null) so that a language switch can word it again.
export function showMessage(el, msg, isError = false) {
  if (!el) return;
  el.formMessage = msg;
  el.classList.add('form-msg');
  el.classList.toggle('err', !!(msg && isError));
  el.textContent = msg ? String(msg) : '';
}

export function retextMessages(root = document) {
  for (const el of root.querySelectorAll('.form-msg')) if (el.formMessage) el.textContent = String(el.formMessage);
}

// The name of a field as the user sees it: its own naming function or data-name, else its
// label's words.
export function fieldName(el) {
  if (typeof el.fieldLabel === 'function') return el.fieldLabel();
  if (el.dataset.name) return el.dataset.name;
  const label = el.closest('label');
  if (!label) return el.dataset.path || el.id || '';
  // Notes set beside a field (saved now, live value) are not part of its name.
  const words = [...label.childNodes].filter(n => n !== el && !(n.contains && n.contains(el)) && !n.classList?.contains('field-note'))
    .map(n => n.textContent).join(' ').replace(/\s+/g, ' ').trim();
  return words || el.dataset.path || '';
}

// Reads one number field against its min, max and whole-number marks. Returns the number, or
// a message; an empty field is refused unless empty is allowed (then null is returned).
export function readNumber(el, opts = {}) {
  const lo = el.min !== '' && el.min !== undefined ? Number(el.min) : opts.lo;
  const hi = el.max !== '' && el.max !== undefined ? Number(el.max) : opts.hi;
  const whole = el.dataset.int !== undefined || opts.int;
  const field = opts.name ?? (() => fieldName(el));
  // Worded when the message is read, so that a language switch rewords the range too.
  const range = lo !== undefined && hi !== undefined ? () => rangeText(lo, hi) : '';
  const kind = whole ? 'int' : 'num';
  const text = String(el.value ?? '').trim();
  if (el.validity?.badInput) return { error: message(`form.nan_${kind}`, { field, range }) };
  if (text === '') {
    if (opts.allowEmpty) return { value: null };
    return { error: message(range ? `form.empty_${kind}` : 'form.empty', { field, range }) };
  }
  const v = Number(text);
  if (!Number.isFinite(v)) return { error: message(`form.nan_${kind}`, { field, range }) };
  if (whole && !Number.isInteger(v)) return { error: message('form.int', { field, range, value: text }) };
  if ((lo !== undefined && v < lo) || (hi !== undefined && v > hi))
    return { error: message(`form.out_${kind}`, { field, range, value: text }) };
  return { value: v };
}

// Marks the refused field and shows the message; clears earlier marks within the same scope.
export function clearMarks(scope) {
  for (const x of scope.querySelectorAll('.bad')) x.classList.remove('bad');
}

export function markBad(el) {
  el.classList.add('bad');
  el.setAttribute('aria-invalid', 'true');
}

export function unmark(scope) {
  for (const x of scope.querySelectorAll('[aria-invalid]')) x.removeAttribute('aria-invalid');
  clearMarks(scope);
}

// Collects the first refusal of a list of checks: each item is [el, result].
export function firstError(items) {
  for (const [el, r] of items) if (r && r.error) return { el, error: r.error };
  return null;
}

// Runs checks given as [field, result]: the first refusal marks its field and is shown; nothing
// typed is changed. True when every check passed.
export function checked(scope, msgEl, items, extra = null) {
  unmark(scope);
  const bad = firstError(items) || extra;
  if (!bad) { showMessage(msgEl, null); return true; }
  markBad(bad.el);
  if (bad.also) markBad(bad.also);
  showMessage(msgEl, bad.error, true);
  return false;
}

// Two numbers that must stand in order (lo below hi).
export function orderError(loEl, hiEl, lo, hi) {
  if (lo === null || hi === null || lo < hi) return null;
  return { el: loEl, also: hiEl,
           error: message('form.order', { lo: () => fieldName(loEl), hi: () => fieldName(hiEl) }) };
}

// ---- confirmation ----------------------------------------------------------------------------

let dialog = null;

function buildDialog() {
  dialog = document.createElement('dialog');
  dialog.id = 'confirm';
  dialog.innerHTML = '<p class="confirm-text"></p><div class="row">' +
    '<button type="button" class="confirm-cancel"></button>' +
    '<button type="button" class="confirm-ok primary"></button></div>';
  document.body.append(dialog);
  return dialog;
}

// Asks before a destructive action; true only when the user chose the action. Cancel has the
// focus, so Enter or Space right after the click does not confirm.
export function confirmAction(text, okText) {
  const d = dialog || buildDialog();
  d.querySelector('.confirm-text').textContent = text;
  d.querySelector('.confirm-cancel').textContent = t('confirm.cancel');
  d.querySelector('.confirm-ok').textContent = okText;
  return new Promise((resolve) => {
    const done = (yes) => {
      d.querySelector('.confirm-ok').onclick = null;
      d.querySelector('.confirm-cancel').onclick = null;
      d.onclose = null;
      if (d.open) d.close();
      resolve(yes);
    };
    d.querySelector('.confirm-ok').onclick = () => done(true);
    d.querySelector('.confirm-cancel').onclick = () => done(false);
    d.onclose = () => done(false);
    d.showModal();
    d.querySelector('.confirm-cancel').focus();
  });
}

// A pointer click leaves no focus on the button, so a later Space or Enter cannot repeat it;
// a keyboard press keeps the focus where the user put it.
export function dropPointerFocus(ev) {
  if (ev && ev.detail > 0 && ev.currentTarget && ev.currentTarget.blur) ev.currentTarget.blur();
}

// Group cards: level readouts as text, bars on one canvas per group. About 30 events a second
// reach every card, so an event touches a text node only when its text changes and redraws the
// canvas only when what it shows moved; sizes come from a ResizeObserver and colours from a cache,
// so that drawing never forces a style or layout pass.
const BAR_ROWS = [
  { key: 'mbar', label: 'M', color: '--bar-m', marker: 'target' },
  { key: 'sbar', label: 'S', color: '--bar-s', marker: 'target' },
  { key: 'pk_l', label: 'L', color: '--bar-pk', marker: 'limit', hold: 'pkhold' },
  { key: 'pk_r', label: 'R', color: '--bar-pk', marker: 'limit', hold: 'pkhold' },
];
const COLOURS = ['--dim', '--bar-bg', '--bar-m', '--bar-s', '--bar-pk', '--text', '--warn', '--bad', '--accent',
                 '--mark-edge'];

// The colours change only with the body's classes (the theme), so they are read once per change.
let palette = null;
let paletteKey = null;
function colours() {
  const key = document.body.className;
  if (key === paletteKey) return palette;
  const style = getComputedStyle(document.body);
  palette = Object.fromEntries(COLOURS.map((n) => [n, style.getPropertyValue(n).trim()]));
  paletteKey = key;
  return palette;
}

function pos(value, lo, hi) {
  if (!(hi > lo)) return 0;
  return Math.min(1, Math.max(0, (value - lo) / (hi - lo)));
}

function share(v) { return Math.min(1, Math.max(0, Number(v) || 0)); }

// Writes the element's text node in place; anything that replaced it is replaced back.
function setText(el, text) {
  const node = el.firstChild;
  if (node && node.nodeType === Node.TEXT_NODE && !node.nextSibling) {
    if (node.data !== text) node.data = text;
  } else {
    el.textContent = text;
    if (!el.firstChild) el.append(document.createTextNode(''));
  }
}

function flag(el, cls, on) { if (el.classList.contains(cls) !== on) el.classList.toggle(cls, on); }

// A card taken off the page (a new group count, a language switch) is reported once more, at
// size zero, and then let go.
const resized = new ResizeObserver((entries) => {
  for (const e of entries) {
    if (!e.target.isConnected) { resized.unobserve(e.target); continue; }
    e.target.view.resize(e.contentBoxSize[0].inlineSize, e.contentBoxSize[0].blockSize);
  }
});

export class GroupView {
  constructor(host, n) {
    this.n = n;
    this.el = document.createElement('div');
    this.el.className = 'group';
    this.el.dataset.group = String(n);
    this.el.innerHTML = `
      <div class="head"><span class="name"></span><span class="band"></span></div>
      <div class="nums">
        <div class="num big"><span class="k">M</span><span class="v" data-k="m"></span></div>
        <div class="num big"><span class="k">S</span><span class="v" data-k="s"></span></div>
        <div class="num big"><span class="k">I</span><span class="v" data-k="i"></span></div>
        <div class="num"><span class="k">I − target</span><span class="v" data-k="diff_i"></span></div>
        <div class="num"><span class="k">S − target</span><span class="v" data-k="diff_s"></span></div>
        <div class="num"><span class="k">LRA</span><span class="v" data-k="lra"></span></div>
        <div class="num"><span class="k">TP</span><span class="v" data-k="tp"></span></div>
        <div class="num"><span class="k">TP max</span><span class="v" data-k="tpmax"></span></div>
      </div>
      <canvas></canvas>`;
    host.append(this.el);
    this.fields = {};
    for (const v of this.el.querySelectorAll('[data-k]')) {
      v.append(document.createTextNode(''));
      this.fields[v.dataset.k] = v;
    }
    this.name = this.el.querySelector('.name');
    this.band = this.el.querySelector('.band');
    for (const el of [this.name, this.band]) el.append(document.createTextNode(''));
    this.canvas = this.el.querySelector('canvas');
    this.canvas.view = this;
    this.ctx = this.canvas.getContext('2d');
    this.size = null;      // CSS pixels, from the observer
    this.drawn = null;     // what the canvas shows
    this.last = null;      // the latest bar values, for a redraw on resize
    resized.observe(this.canvas);
  }

  update(s, bars, tpLimit, t) {
    const g = (k) => s[`g${this.n}_${k}`];
    setText(this.name, g('name') ?? '');
    setText(this.band, g('band') && g('band') !== 'full' ? t('band.' + g('band')) : '');
    for (const k in this.fields) {
      let text = g(k) ?? '';
      if (k === 'lra' && text !== '') text += ' LU';
      setText(this.fields[k], text);
    }
    const over = g('tpover') === 1;
    flag(this.el, 'over', over);
    flag(this.fields.tp, 'over', over);
    flag(this.fields.tpmax, 'over', over);
    for (const k of ['diff_i', 'diff_s']) flag(this.fields[k], 'pos', parseFloat(g(k)) > 1.0);
    this.last = {
      values: BAR_ROWS.map((row) => share(g(row.key))),
      hold: share(g('pkhold')),
      target: pos(Number(s.target), bars.lufs_lo, bars.lufs_hi),
      limit: pos(tpLimit, bars.pk_lo, bars.pk_hi),
    };
    this.draw();
  }

  resize(w, h) {
    this.size = [w, h];
    this.drawn = null;
    this.draw();
  }

  draw() {
    if (!this.size || !this.last || !this.size[0] || !this.size[1]) return;
    const p = colours();
    const [w, h] = this.size, dpr = window.devicePixelRatio || 1;
    const { values, hold, target, limit } = this.last;
    const key = [w, h, dpr, paletteKey, hold, target, limit, ...values].join();
    if (key === this.drawn) return;
    this.drawn = key;
    const c = this.canvas, ctx = this.ctx;
    const pw = Math.round(w * dpr), ph = Math.round(h * dpr);
    if (c.width !== pw || c.height !== ph) { c.width = pw; c.height = ph; }
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, w, h);
    // Labels grow with the bars on a big card and never drop below 12 px on a dense one.
    const rowH = h / BAR_ROWS.length, fontPx = Math.max(12, Math.min(20, Math.round(rowH * 0.6)));
    const labelW = Math.round(fontPx * 1.4), barW = w - labelW;
    ctx.font = `${fontPx}px sans-serif`;
    ctx.textBaseline = 'middle';
    const markers = { target, limit };
    BAR_ROWS.forEach((row, i) => {
      const y = i * rowH + 2, bh = rowH - 4;
      ctx.fillStyle = p['--dim'];
      ctx.fillText(row.label, 2, y + bh / 2);
      ctx.fillStyle = p['--bar-bg'];
      ctx.fillRect(labelW, y, barW, bh);
      ctx.fillStyle = p[row.color];
      ctx.fillRect(labelW, y, barW * values[i], bh);
      if (row.hold) {
        ctx.fillStyle = p['--text'];
        ctx.fillRect(labelW + barW * hold - 1, y, 2, bh);
      }
      // The edge keeps the marker visible where it sits on a fill of its own lightness.
      const x = labelW + barW * markers[row.marker];
      if (p['--mark-edge'] && p['--mark-edge'] !== 'transparent') {
        ctx.fillStyle = p['--mark-edge'];
        ctx.fillRect(x - 2, y - 1, 4, bh + 2);
      }
      ctx.fillStyle = row.marker === 'limit' ? p['--bad'] : p['--warn'];
      ctx.fillRect(x - 1, y - 1, 2, bh + 2);
    });
  }
}

export function drawBeatBar(canvas, phase, beat) {
  const p = colours();
  const ctx = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height;
  ctx.clearRect(0, 0, w, h);
  ctx.fillStyle = p['--bar-bg'];
  ctx.fillRect(0, 0, w, h);
  ctx.fillStyle = beat ? p['--warn'] : p['--accent'];
  ctx.fillRect(0, 0, w * Math.min(1, Math.max(0, phase)), h);
}

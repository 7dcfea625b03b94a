// Group cards: level readouts as text, bars on one canvas per group.
const BAR_ROWS = [
  { key: 'mbar', label: 'M', color: '--bar-m', marker: 'target' },
  { key: 'sbar', label: 'S', color: '--bar-s', marker: 'target' },
  { key: 'pk_l', label: 'L', color: '--bar-pk', marker: 'limit', hold: 'pkhold' },
  { key: 'pk_r', label: 'R', color: '--bar-pk', marker: 'limit', hold: 'pkhold' },
];

function css(name) { return getComputedStyle(document.body).getPropertyValue(name).trim(); }

function pos(value, lo, hi) {
  if (!(hi > lo)) return 0;
  return Math.min(1, Math.max(0, (value - lo) / (hi - lo)));
}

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
    for (const v of this.el.querySelectorAll('[data-k]')) this.fields[v.dataset.k] = v;
    this.name = this.el.querySelector('.name');
    this.band = this.el.querySelector('.band');
    this.canvas = this.el.querySelector('canvas');
    this.size = [0, 0];
  }

  update(s, bars, tpLimit, t) {
    const g = (k) => s[`g${this.n}_${k}`];
    set(this.name, g('name'));
    set(this.band, g('band') && g('band') !== 'full' ? t('band.' + g('band')) : '');
    for (const k of Object.keys(this.fields)) {
      let text = g(k) ?? '';
      if (k === 'lra' && text !== '') text += ' LU';
      set(this.fields[k], text);
    }
    const over = g('tpover') === 1;
    this.el.classList.toggle('over', over);
    this.fields.tp.classList.toggle('over', over);
    this.fields.tpmax.classList.toggle('over', over);
    for (const k of ['diff_i', 'diff_s']) {
      const v = parseFloat(g(k));
      this.fields[k].classList.toggle('pos', v > 1.0);
    }
    this.draw(s, g, bars, tpLimit, Number(s.target));
  }

  draw(s, g, bars, tpLimit, target) {
    const c = this.canvas;
    const w = c.clientWidth, h = c.clientHeight, dpr = window.devicePixelRatio || 1;
    if (this.size[0] !== w || this.size[1] !== h) {
      c.width = Math.round(w * dpr);
      c.height = Math.round(h * dpr);
      this.size = [w, h];
    }
    const ctx = c.getContext('2d');
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, w, h);
    // Labels grow with the bars on a big card and never drop below 12 px on a dense one.
    const rowH = h / BAR_ROWS.length, fontPx = Math.max(12, Math.min(20, Math.round(rowH * 0.6)));
    const labelW = Math.round(fontPx * 1.4), barW = w - labelW;
    ctx.font = `${fontPx}px sans-serif`;
    ctx.textBaseline = 'middle';
    const markers = {
      target: pos(target, bars.lufs_lo, bars.lufs_hi),
      limit: pos(tpLimit, bars.pk_lo, bars.pk_hi),
    };
    BAR_ROWS.forEach((row, i) => {
      const y = i * rowH + 2, bh = rowH - 4;
      ctx.fillStyle = css('--dim');
      ctx.fillText(row.label, 2, y + bh / 2);
      ctx.fillStyle = css('--bar-bg');
      ctx.fillRect(labelW, y, barW, bh);
      const v = Math.min(1, Math.max(0, Number(g(row.key)) || 0));
      ctx.fillStyle = css(row.color);
      ctx.fillRect(labelW, y, barW * v, bh);
      if (row.hold) {
        const hv = Math.min(1, Math.max(0, Number(g(row.hold)) || 0));
        ctx.fillStyle = css('--text');
        ctx.fillRect(labelW + barW * hv - 1, y, 2, bh);
      }
      const m = markers[row.marker];
      ctx.fillStyle = row.marker === 'limit' ? css('--bad') : css('--warn');
      ctx.fillRect(labelW + barW * m - 1, y - 1, 2, bh + 2);
    });
  }
}

function set(el, text) { if (el.textContent !== text) el.textContent = text; }

export function drawBeatBar(canvas, phase, beat) {
  const ctx = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height;
  ctx.clearRect(0, 0, w, h);
  ctx.fillStyle = css('--bar-bg');
  ctx.fillRect(0, 0, w, h);
  ctx.fillStyle = beat ? css('--warn') : css('--accent');
  ctx.fillRect(0, 0, w * Math.min(1, Math.max(0, phase)), h);
}

// The monitor view on a laptop screen: every group card, the tempo panel and the status line fit
// the window without scrolling, and the figures keep readable sizes.

const LAPTOP = { width: 1366, height: 768 };
const DESKTOP = { width: 1920, height: 1080 };
// The widest figures a show brings, put in place of the test signal's while the layout is measured.
const LONG = { lra: '15.7 LU', tp: '-100.0', tpmax: '-100.0', diff_i: '-76.0', diff_s: '-76.0' };

// Runs in the page, with the long figures in every card. Returns a list of problems, empty when the
// layout holds.
function measure(long) {
  const shown = [];
  for (const [k, text] of Object.entries(long))
    for (const v of document.querySelectorAll(`#groups .group [data-k=${k}]`)) {
      shown.push([v, v.textContent]);
      v.firstChild.data = text;
    }
  try {
    return measureNow();
  } finally {
    for (const [v, text] of shown) v.firstChild.data = text;
  }
}

function measureNow() {
  const problems = [];
  const vw = window.innerWidth, vh = window.innerHeight;
  const se = document.scrollingElement;
  if (se.scrollHeight > vh || se.scrollWidth > vw)
    problems.push(`page scrolls: content ${se.scrollWidth}x${se.scrollHeight} in ${vw}x${vh}`);
  const rect = (el) => el.getBoundingClientRect();
  const inside = (r, box) => r.left >= box.left - 0.5 && r.top >= box.top - 0.5 &&
    r.right <= box.right + 0.5 && r.bottom <= box.bottom + 0.5;
  const overlap = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 &&
    a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
  const show = (r) => `[${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)}]`;
  const viewport = { left: 0, top: 0, right: vw, bottom: vh };
  const px = (el) => parseFloat(getComputedStyle(el).fontSize);

  const cards = [...document.querySelectorAll('#groups .group')];
  const named = [['header', document.querySelector('#top')], ['tempo panel', document.querySelector('#beat')],
                 ['status line', document.querySelector('#meta')],
                 ...cards.map(c => [`group ${c.dataset.group}`, c])];
  for (const [name, el] of named) {
    const r = rect(el);
    if (!r.width || !r.height) problems.push(`${name} not drawn`);
    else if (!inside(r, viewport)) problems.push(`${name} ${show(r)} outside the ${vw}x${vh} window`);
  }
  for (const sel of ['#beat-bpm', '#beat-dots', '#beat-bar', '#beat-conf']) {
    const r = rect(document.querySelector(sel));
    if (!r.width || !inside(r, rect(document.querySelector('#beat')))) problems.push(`${sel} ${show(r)} not in the tempo panel`);
  }

  for (const card of cards) {
    const name = `group ${card.dataset.group}`;
    const box = rect(card);
    const nums = [...card.querySelectorAll('.num')];
    nums.forEach((num, i) => {
      const key = num.querySelector('.v').dataset.k;
      const r = rect(num);
      if (!inside(r, box)) problems.push(`${name} ${key} ${show(r)} outside its card ${show(box)}`);
      // The text itself, not its box: a figure wider than its cell spills over the next one.
      for (const part of num.children) {
        const range = document.createRange();
        range.selectNodeContents(part);
        const t = range.getBoundingClientRect();
        // Across only: a glyph's box is taller than a tight line and may reach above it.
        if (t.width && (t.left < r.left - 0.5 || t.right > r.right + 0.5))
          problems.push(`${name} ${key} text ${show(t)} overflows its cell ${show(r)}`);
      }
      for (const other of nums.slice(i + 1))
        if (overlap(r, rect(other))) problems.push(`${name} ${key} overlaps ${other.querySelector('.v').dataset.k}`);
    });
    const bars = rect(card.querySelector('canvas'));
    if (!inside(bars, box) || bars.height < 40) problems.push(`${name} bars ${show(bars)} in card ${show(box)}`);
    const head = rect(card.querySelector('.head'));
    if (!inside(head, box)) problems.push(`${name} head ${show(head)} outside its card`);

    const size = (k) => px(card.querySelector(`[data-k=${k}]`));
    const others = [...card.querySelectorAll('.v')].filter(v => !['m', 's'].includes(v.dataset.k));
    for (const k of ['m', 's']) {
      if (size(k) < 24) problems.push(`${name} ${k} is ${size(k)} px`);
      for (const v of others)
        if (px(v) > size(k)) problems.push(`${name} ${v.dataset.k} (${px(v)} px) is larger than ${k} (${size(k)} px)`);
    }
  }

  // Every text shown in the header and the monitor view.
  for (const root of [document.querySelector('#top'), document.querySelector('#view-monitor')]) {
    for (const el of root.querySelectorAll('*')) {
      const own = [...el.childNodes].some(n => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
      if (own && el.getClientRects().length && px(el) < 12)
        problems.push(`text "${el.textContent.trim().slice(0, 20)}" is ${px(el)} px`);
    }
  }
  return problems;
}

// Both functions go into the page, which knows neither.
function check(page) {
  return page.evaluate(`(() => { ${measureNow}\n${measure}\nreturn measure(${JSON.stringify(LONG)}); })()`);
}

async function pageFetch(page, method, path, body) {
  return page.evaluate(async ([method, path, body]) => {
    const init = { method, headers: { 'Content-Type': 'application/json' } };
    if (body !== undefined) init.body = JSON.stringify(body);
    const res = await fetch(path, init);
    const data = await res.json();
    if (!res.ok || data.ok === false) throw new Error(`${method} ${path}: ${res.status} ${JSON.stringify(data)}`);
    return data;
  }, [method, path, body]);
}

async function setGroupCount(page, n) {
  const s = await pageFetch(page, 'GET', '/api/settings');
  s.input.group_count = n;
  // Band labels in the card heads, as a real show has them.
  ['full', 'low', 'mid', 'high', 'custom', 'full', 'low', 'high'].forEach((b, i) => { s.groups[i].band = b; });
  await pageFetch(page, 'PUT', '/api/settings', s);
  await page.waitForFunction((n) => {
    const cards = document.querySelectorAll('#groups .group');
    return cards.length === n && [...cards].every(c => c.querySelector('[data-k=m]').textContent !== '');
  }, n, { timeout: 10000 });
}

async function setLook(page, lang, light) {
  const want = { ja: 'モニター', en: 'Monitor' }[lang];
  if (await page.textContent('[data-tab=monitor]') !== want) await page.click('#btn-lang');
  await page.waitForFunction((w) => document.querySelector('[data-tab=monitor]').textContent === w, want,
                             { timeout: 5000 });
  if (await page.evaluate(() => document.body.classList.contains('light')) !== light) await page.click('#btn-light');
  await page.waitForFunction((l) => document.body.classList.contains('light') === l, light, { timeout: 5000 });
  // A language switch rebuilds the cards: wait until they show figures again.
  await page.waitForFunction(() => {
    const cards = document.querySelectorAll('#groups .group');
    return cards.length && [...cards].every(c => c.querySelector('[data-k=m]').textContent !== '');
  }, null, { timeout: 5000 });
}

// Checks 8, 1 and 4 groups in both languages and both colour modes; keeps two screenshots, and one
// per case when QUORVEL_PAGE_SHOTS is set.
export async function checkMonitorLayout(browser, base, buildDir, join) {
  const page = await browser.newPage({ viewport: LAPTOP });
  try {
    await page.goto(`${base}/`);
    await pageFetch(page, 'POST', '/api/test_signal', { enabled: true, kind: 'pink' });
    // Measuring, so that every figure of a card holds a number.
    await pageFetch(page, 'POST', '/api/control', { action: 'start' });
    await page.waitForFunction(() => document.querySelector('#status').dataset.status === 'ok', null,
                               { timeout: 10000 });
    const failures = [];
    for (const n of [8, 1, 4]) {
      await setGroupCount(page, n);
      for (const [lang, light] of [['en', false], ['en', true], ['ja', true], ['ja', false]]) {
        await setLook(page, lang, light);
        const problems = await check(page);
        for (const p of problems) failures.push(`${n} groups, ${lang}, ${light ? 'light' : 'dark'}: ${p}`);
        if (process.env.QUORVEL_PAGE_SHOTS)
          await page.screenshot({ path: join(buildDir, `page-monitor-${n}-${lang}-${light ? 'light' : 'dark'}.png`) });
      }
      if (n !== 4) await page.screenshot({ path: join(buildDir, `page-monitor-${n}.png`) });
    }
    await page.setViewportSize(DESKTOP);
    await setGroupCount(page, 8);
    for (const lang of ['en', 'ja']) {
      await setLook(page, lang, false);
      const problems = await check(page);
      for (const p of problems) failures.push(`8 groups, ${DESKTOP.width}x${DESKTOP.height}, ${lang}: ${p}`);
    }
    if (failures.length) throw new Error(failures.join('\n'));
  } finally {
    await page.close();
  }
}

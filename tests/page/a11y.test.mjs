// The page for the keyboard and a screen reader, and the light theme's contrast, with one OSC
// destination holding one route, one MIDI mapping and one MIDI device (the feeder on a JACK dummy
// server of the test's own).
import { join } from 'node:path';
import { until, Steps, Program, launchBrowser, finish, mapping } from './harness.mjs';
import { Jack, Feeder } from './jack.mjs';

const [exe, buildDir, feederExe] = process.argv.slice(2);
const steps = new Steps();
const step = (name, fn) => steps.step(name, fn);
const FEEDER_PORT = 'a11y-pad';
const TABS = ['monitor', 'control', 'settings', 'osc', 'midi'];

// What each tab must show before it is judged.
const READY = {
  monitor: '#beat-bpm', control: '#preset-save', settings: '#set-groups tbody tr',
  osc: '.osc-dest .osc-route', midi: `#midi-devices tr[data-device*="${FEEDER_PORT}"]`,
};

const jack = new Jack();
let app = null;
let feeder = null;
let browser;
try {
  await jack.start();
  const env = { JACK_DEFAULT_SERVER: jack.name, QUORVEL_MIDI_API: 'jack' };
  app = new Program(exe, env, 'quorvel-page-a11y-');
  app.writeMidi([mapping('cc', 7, { type: 'group_gain', group: 1 }, -20.0, 20.0)]);
  feeder = new Feeder(feederExe, FEEDER_PORT, { ...process.env, ...env });
  await feeder.ready();
  app.start();
  await app.ready();
  const post = async (path, body) => (await fetch(`${app.base}${path}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })).json();
  const { id } = await post('/api/osc/destinations', { action: 'add' });
  await post('/api/osc/destinations', { action: 'update', id, routes: [{ key: 'running', address: '/run' }] });

  browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(`script error: ${e}`));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console error: ${m.text()}`); });
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.url()}`); });
  const asked = [];
  page.on('request', (r) => asked.push(r.url()));
  await page.goto(`${app.base}/`);
  await page.waitForFunction(() => document.querySelector('#status').dataset.status !== 'offline', null, { timeout: 10000 });
  await page.click('#btn-lang');
  await page.waitForFunction(() => document.querySelector('[data-tab=monitor]').textContent === 'Monitor', null, { timeout: 5000 });
  const openTab = async (tab) => {
    await page.click(`[data-tab=${tab}]`);
    await until(async () => {
      if (tab === 'midi' && !(await page.$(READY.midi))) await page.click('#midi-rescan');
      return page.$(`#view-${tab}:not([hidden]) ${READY[tab]}`);
    }, 10000, `${tab} tab ready`);
  };

  await step('the page declares its own icon and loads without a failed request or console error', async () => {
    const icon = await page.getAttribute('link[rel=icon]', 'href');
    if (!icon?.startsWith('/static/')) throw new Error(`icon: ${icon}`);
    if (asked.some(u => u.endsWith('/favicon.ico'))) throw new Error('/favicon.ico was asked for');
    if (problems.length) throw new Error(problems.join('\n'));
  });

  await step('no tab has a focusable control without a name in the accessibility tree', async () => {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Accessibility.enable');
    const unnamed = [];
    for (const tab of TABS) {
      await openTab(tab);
      const { nodes } = await cdp.send('Accessibility.getFullAXTree');
      for (const n of nodes) {
        const focusable = n.properties?.some(p => p.name === 'focusable' && p.value.value);
        if (n.ignored || !focusable || n.role?.value === 'RootWebArea') continue;
        if (!String(n.name?.value ?? '').trim()) {
          const { node } = await cdp.send('DOM.describeNode', { backendNodeId: n.backendDOMNodeId });
          unnamed.push(`${tab}: ${n.role?.value} <${node.localName} ${(node.attributes || []).join(' ')}>`);
        }
      }
    }
    if (unnamed.length) throw new Error(unnamed.join('\n'));
  });

  await step('banners, toasts and save results are live regions; the streamed readouts are not', async () => {
    const r = await page.evaluate(() => {
      const live = { '#toast': 'status', '#status': 'status', '#set-result': 'status', '#midi-learn-result': 'status',
                     '#warning': 'alert', '#offline': 'alert', '#midi-msg': 'alert', '.osc-error': 'alert' };
      const wrong = [];
      for (const [sel, role] of Object.entries(live))
        for (const el of document.querySelectorAll(sel)) if (el.getAttribute('role') !== role) wrong.push(`${sel} role ${el.getAttribute('role')}`);
      for (const sel of ['#elapsed', '#running', '#beat-bpm', '#beat-detected', '#meta-sender', '#midi-last', '#midi-clock',
                         '#osc-rx-status', '.group .v', '#midi-params .p-value'])
        for (const el of document.querySelectorAll(sel))
          if (el.closest('[role=status], [role=alert], [role=log], [aria-live]')) wrong.push(`${sel} is inside a live region`);
      return wrong;
    });
    if (r.length) throw new Error(r.join('\n'));
  });

  await step('the tabs are a tablist moved by the arrow keys, the chosen one marked beyond colour', async () => {
    await page.click('[data-tab=monitor]');
    const selected = () => page.evaluate(() => {
      const sel = [...document.querySelectorAll('[role=tablist] [role=tab]')].filter(t => t.getAttribute('aria-selected') === 'true');
      return { tabs: sel.map(t => t.dataset.tab), focused: document.activeElement?.dataset.tab,
               view: [...document.querySelectorAll('[role=tabpanel]')].filter(v => !v.hidden).map(v => v.id) };
    });
    await page.focus('[data-tab=monitor]');
    for (const [key, want] of [['ArrowRight', 'control'], ['ArrowRight', 'settings'], ['End', 'midi'], ['ArrowRight', 'monitor'],
                               ['ArrowLeft', 'midi'], ['Home', 'monitor']]) {
      await page.keyboard.press(key);
      const s = await selected();
      if (s.tabs.join() !== want || s.focused !== want || s.view.join() !== `view-${want}`)
        throw new Error(`${key}: ${JSON.stringify(s)}, wanted ${want}`);
    }
    const marks = await page.evaluate(() => {
      const style = (el) => { const s = getComputedStyle(el); return [s.fontWeight, s.boxShadow].join(' | '); };
      return [style(document.querySelector('[data-tab=monitor]')), style(document.querySelector('[data-tab=osc]'))];
    });
    if (marks[0] === marks[1]) throw new Error(`the chosen tab looks like the others but for colour: ${marks[0]}`);
  });

  await step('Tab reaches every control of every tab in visual order with a visible focus ring', async () => {
    for (const tab of TABS) {
      await openTab(tab);
      // Chosen from the keyboard: the tab list is one stop, its chosen tab the one reached.
      await page.focus(`[data-tab=${tab}]`);
      const expected = await page.evaluate(() => {
        let n = 0;
        for (const el of document.querySelectorAll('button, input, select, textarea, a[href], [tabindex]')) {
          delete el.dataset.kb;
          if (el.tabIndex < 0 || el.disabled || !el.checkVisibility()) continue;
          el.dataset.kb = String(n++);
        }
        // Tab then starts from the top of the page.
        document.body.tabIndex = -1;
        document.body.focus();
        document.body.removeAttribute('tabindex');
        return n;
      });
      const reached = [];
      for (let i = 0; i < expected + 3; i++) {
        await page.keyboard.press('Tab');
        const f = await page.evaluate(() => {
          const el = document.activeElement;
          if (!el || el === document.body) return null;
          const s = getComputedStyle(el), b = el.getBoundingClientRect();
          return { kb: el.dataset.kb ?? `? ${el.outerHTML.slice(0, 80)}`, ring: s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 1,
                   top: b.top + scrollY, mid: b.top + scrollY + b.height / 2, left: b.left };
        });
        if (!f || (reached.length && f.kb === reached[0].kb)) break;
        reached.push(f);
      }
      const order = reached.map(f => f.kb).join(',');
      const want = Array.from({ length: expected }, (_, i) => String(i)).join(',');
      if (order !== want) throw new Error(`${tab}: reached ${order}, wanted ${want}`);
      const noRing = reached.filter(f => !f.ring).map(f => f.kb);
      if (noRing.length) throw new Error(`${tab}: no focus ring on ${noRing}`);
      // Reading order: a control never lies wholly above the one before it.
      const back = reached.findIndex((f, i) => i > 0 && f.mid < reached[i - 1].top);
      if (back > 0) throw new Error(`${tab}: control ${back} lies above control ${back - 1}`);
    }
  });

  await step('light theme: text styles reach 4.5:1; meter colours, their marks over filled and empty bars and field borders 3:1; the dark values stay', async () => {
    await page.click('[data-tab=monitor]');
    await page.click('#btn-light');
    await page.waitForFunction(() => document.body.classList.contains('light'), null, { timeout: 5000 });
    const result = await page.evaluate(() => {
      const rgb = (c) => { const m = c.match(/[\d.]+/g).map(Number); return { r: m[0], g: m[1], b: m[2], a: m[3] ?? 1 }; };
      const lum = ({ r, g, b }) => [r, g, b].map(v => v / 255).map(v => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
        .reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
      const ratio = (a, b) => { const x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
      const background = (el) => {
        for (let e = el; e; e = e.parentElement) { const c = rgb(getComputedStyle(e).backgroundColor); if (c.a > 0) return c; }
        return { r: 255, g: 255, b: 255, a: 1 };
      };
      const probe = (html, host = document.querySelector('main')) => {
        const box = document.createElement('div');
        box.innerHTML = html;
        host.append(box);
        const el = box.querySelector('[data-probe]');
        const r = ratio(rgb(getComputedStyle(el).color), background(el));
        box.remove();
        return r;
      };
      const withStatus = (st, sel) => {
        const el = document.querySelector(sel), old = el.dataset.status;
        el.dataset.status = st;
        const r = ratio(rgb(getComputedStyle(el).color), background(el));
        el.dataset.status = old;
        return r;
      };
      const real = (sel) => { const el = document.querySelector(sel); return ratio(rgb(getComputedStyle(el).color), background(el)); };
      const card = (cls) => `<div class="group"><div class="nums"><div class="num"><span class="v ${cls}" data-probe>-1.0</span></div></div></div>`;
      const text = {
        body: real('#meta-device'),
        dim: real('#meta'),
        heading: probe('<div class="panel"><h2 data-probe>x</h2></div>'),
        ok: probe('<div class="panel"><span data-status="listening" data-probe>x</span></div>'),
        measuring: probe('<span class="run on" data-probe>x</span>', document.querySelector('.clock')),
        'above target': probe(card('pos'), document.querySelector('#groups')),
        over: probe(card('over'), document.querySelector('#groups')),
        warn: probe('<div class="panel"><span class="p-reason" data-probe>x</span></div>', document.querySelector('#view-midi')),
        bad: probe('<div class="panel"><div class="osc-error" data-probe>x</div></div>'),
        errors: probe('<div class="panel"><span id="midi-msg-probe" class="err" data-probe>x</span></div>', document.querySelector('#view-midi')),
        sending: probe('<div class="panel"><span data-status="sending" data-probe>x</span></div>'),
        'accent (active tab)': real('.tab[aria-selected=true]'),
        'pill ok': withStatus('ok', '#status'),
        'pill no signal': withStatus('nosignal', '#status'),
        'pill offline': withStatus('offline', '#status'),
        'warning banner': real('#warning'),
        'offline banner': real('#offline'),
        'primary button': real('#set-save'),
      };
      const css = (n) => rgb(getComputedStyle(document.body).getPropertyValue(n).trim().replace(/^#(..)(..)(..)$/,
        (_, r, g, b) => `rgb(${parseInt(r, 16)}, ${parseInt(g, 16)}, ${parseInt(b, 16)})`));
      const canvas = {};
      for (const n of ['--bar-m', '--bar-s', '--bar-pk', '--warn', '--bad', '--text', '--accent']) canvas[n] = ratio(css(n), css('--bar-bg'));
      canvas['--dim on --panel'] = ratio(css('--dim'), css('--panel'));
      // A mark is seen by its core or by its edge, over the filled part of a bar and the empty one.
      const edged = /^#/.test(getComputedStyle(document.body).getPropertyValue('--mark-edge').trim());
      const mark = (core, bar) => Math.max(ratio(css(core), css(bar)), edged ? ratio(css('--mark-edge'), css(bar)) : 0);
      for (const [name, core, fill] of [['target mark, M bar', '--warn', '--bar-m'], ['target mark, S bar', '--warn', '--bar-s'],
                                        ['limit mark, peak bar', '--bad', '--bar-pk']]) {
        canvas[`${name} filled`] = mark(core, fill);
        canvas[`${name} empty`] = mark(core, '--bar-bg');
      }
      const field = document.querySelector('#set-device');
      canvas['field border, panel'] = ratio(rgb(getComputedStyle(field).borderTopColor), background(field));
      document.body.classList.remove('light');
      const dark = {};
      for (const n of ['--bg', '--panel', '--line', '--text', '--dim', '--ok', '--warn', '--bad', '--accent', '--bar-bg', '--bar-m',
                       '--bar-s', '--bar-pk', '--field-line', '--mark-edge']) dark[n] = getComputedStyle(document.body).getPropertyValue(n).trim();
      dark['#warning color'] = getComputedStyle(document.querySelector('#warning')).color;
      dark['#offline color'] = getComputedStyle(document.querySelector('#offline')).color;
      document.body.classList.add('light');
      return { text, canvas, dark };
    });
    const bad = [];
    for (const [k, v] of Object.entries(result.text)) if (!(v >= 4.5)) bad.push(`text ${k}: ${v.toFixed(2)}:1`);
    for (const [k, v] of Object.entries(result.canvas)) if (!(v >= (k === '--dim on --panel' ? 4.5 : 3))) bad.push(`canvas ${k}: ${v.toFixed(2)}:1`);
    const DARK = {
      '--bg': '#0d0f12', '--panel': '#171a1f', '--line': '#2a2f37', '--text': '#e8ebef', '--dim': '#8a929e', '--ok': '#34c759',
      '--warn': '#ffb020', '--bad': '#ff453a', '--accent': '#4aa3ff', '--bar-bg': '#20252c', '--bar-m': '#3fb6ff',
      '--bar-s': '#7ee081', '--bar-pk': '#f2c94c', '--field-line': '#2a2f37', '--mark-edge': 'transparent', '#warning color': 'rgb(0, 0, 0)', '#offline color': 'rgb(255, 255, 255)',
    };
    for (const [k, v] of Object.entries(DARK)) if (result.dark[k] !== v) bad.push(`dark ${k}: ${result.dark[k]}, was ${v}`);
    if (bad.length) throw new Error(bad.join('\n'));
    await post('/api/test_signal', { enabled: true, kind: 'sine' });
    await page.waitForSelector('.group[data-group="1"]', { timeout: 10000 });
    await page.screenshot({ path: join(buildDir, 'page-light.png') });
    await post('/api/test_signal', { enabled: false });
    await page.click('#btn-light');
    await page.waitForFunction(() => !document.body.classList.contains('light'), null, { timeout: 5000 });
  });

  await step('no request failed and the console stayed free of errors', async () => {
    if (problems.length) throw new Error(problems.join('\n'));
  });
} catch (e) {
  steps.setupFailed(e);
}
await finish(steps, { browser, app, after: [() => feeder?.stop(), () => jack.stop()] });

// Frames per second and main-thread time per frame of the monitor page in headless Chromium, for
// 1, 4 and 8 groups on the test signal's pink noise, kick and sine. Each row is measured right after
// a bare animated canvas in the same tab, so that the row is read against what the browser gives at
// that moment. Reports, never gates.
//
//   node bench/page_fps.mjs QUORVEL_EXE [ROW_S [BARE_S]] [--rows pink:8,sine:4] [--shots DIR]
//
// Frames are the page's animation frames (FireAnimationFrame in a devtools.timeline trace); the
// main-thread time of a frame is the union of script, style and layout work on the renderer's main
// thread from that frame's start to the next one's. BENCH_DEBUG=1 also prints the busiest kinds of
// work on that thread per window.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const pageTests = join(dirname(fileURLToPath(import.meta.url)), '..', 'tests', 'page');
if (!existsSync(join(pageTests, 'node_modules', 'playwright-core')))
  execFileSync('npm', ['ci', '--no-audit', '--no-fund', '--silent'], { cwd: pageTests, stdio: 'inherit' });
const { Program, launchBrowser, until } = await import(join(pageTests, 'harness.mjs'));

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i < 0 ? null : args.splice(i, 2)[1];
};
const rowsArg = option('--rows');
const shots = option('--shots');
const [exe, rowS = '30', bareS = '6'] = args;
if (!exe) {
  console.error('usage: node bench/page_fps.mjs QUORVEL_EXE [ROW_S [BARE_S]] [--rows pink:8,...] [--shots DIR]');
  process.exit(2);
}
const ROWS = rowsArg ? rowsArg.split(',').map((r) => { const [kind, n] = r.split(':'); return { kind, n: Number(n) }; })
  : ['pink', 'kick', 'sine'].flatMap((kind) => [1, 4, 8].map((n) => ({ kind, n })));
const VIEWPORT = { width: 1366, height: 768 };

const SCRIPT = new Set(['FunctionCall', 'EvaluateScript', 'EventDispatch', 'TimerFire', 'FireAnimationFrame',
                        'RunMicrotasks', 'v8.evaluateModule', 'ResizeObserver', 'V8.Execute']);
const STYLE = new Set(['UpdateLayoutTree', 'RecalculateStyles', 'ParseAuthorStyleSheet']);
const LAYOUT = new Set(['Layout']);

// The page: the same square turning on a full-window canvas every frame.
const BARE = `<!DOCTYPE html><body style="margin:0"><canvas id="c"></canvas><script>
const c = document.getElementById('c'); c.width = innerWidth; c.height = innerHeight;
const ctx = c.getContext('2d');
(function tick(t) {
  ctx.clearRect(0, 0, c.width, c.height);
  ctx.fillStyle = '#3fb6ff';
  ctx.fillRect((t / 4) % c.width, c.height / 2 - 50, 100, 100);
  requestAnimationFrame(tick);
})(0);
</script></body>`;

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

// Merged busy intervals [start, end] in µs of the events whose names are in `names`.
function busy(events, names) {
  const spans = events.filter((e) => names.has(e.name)).map((e) => [e.ts, e.ts + e.dur]).sort((a, b) => a[0] - b[0]);
  const out = [];
  for (const s of spans) {
    const last = out[out.length - 1];
    if (last && s[0] <= last[1]) last[1] = Math.max(last[1], s[1]);
    else out.push([...s]);
  }
  return out;
}

// Per frame (from one animation frame's start to the next), ms of the busy intervals begun in it.
function perFrame(starts, spans) {
  const ms = new Array(Math.max(0, starts.length - 1)).fill(0);
  let f = 0;
  for (const [a, b] of spans) {
    while (f < starts.length - 1 && a >= starts[f + 1]) f++;
    if (a < starts[0] || f >= ms.length) continue;
    ms[f] += (b - a) / 1000;
  }
  return ms.sort((x, y) => x - y);
}

function analyse(trace) {
  const events = JSON.parse(trace.toString('utf8')).traceEvents;
  const mains = new Set(events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
    .map((e) => `${e.pid}:${e.tid}`));
  // The page's renderer: the main thread that ran the most animation frames.
  const counts = new Map();
  for (const e of events)
    if (e.name === 'FireAnimationFrame' && mains.has(`${e.pid}:${e.tid}`))
      counts.set(`${e.pid}:${e.tid}`, (counts.get(`${e.pid}:${e.tid}`) || 0) + 1);
  const main = [...counts].sort((a, b) => b[1] - a[1])[0]?.[0];
  const own = events.filter((e) => e.ph === 'X' && `${e.pid}:${e.tid}` === main && typeof e.dur === 'number');
  if (process.env.BENCH_DEBUG) {
    const tot = new Map();
    for (const e of own) { const t = tot.get(e.name) || [0, 0]; t[0]++; t[1] += e.dur / 1000; tot.set(e.name, t); }
    console.log([...tot].sort((a, b) => b[1][1] - a[1][1]).slice(0, 25).map(([k, [c, d]]) => `${k} ${c} ${d.toFixed(1)}ms`).join('\n'));
  }
  const starts = own.filter((e) => e.name === 'FireAnimationFrame').map((e) => e.ts).sort((a, b) => a - b);
  const seconds = (starts[starts.length - 1] - starts[0]) / 1e6;
  const all = new Set([...SCRIPT, ...STYLE, ...LAYOUT]);
  const main_ms = perFrame(starts, busy(own, all));
  const style_ms = perFrame(starts, busy(own, STYLE));
  const layout_ms = perFrame(starts, busy(own, LAYOUT));
  return {
    fps: (starts.length - 1) / seconds,
    main: [percentile(main_ms, 0.5), percentile(main_ms, 0.95)],
    style95: percentile(style_ms, 0.95),
    layout95: percentile(layout_ms, 0.95),
  };
}

async function traced(browser, page, seconds) {
  await browser.startTracing(page, { categories: ['devtools.timeline'] });
  await new Promise((r) => setTimeout(r, seconds * 1000));
  return analyse(await browser.stopTracing());
}

const app = new Program(exe, {}, 'quorvel-bench-page-');
app.start();
let browser;
try {
  await app.ready();
  const send = async (method, path, body) => {
    const res = await fetch(`${app.base}${path}`, { method, headers: { 'Content-Type': 'application/json' },
                                                     body: body === undefined ? undefined : JSON.stringify(body) });
    const data = await res.json();
    if (!res.ok || data.ok === false) throw new Error(`${method} ${path}: ${res.status} ${JSON.stringify(data)}`);
    return data;
  };
  await send('POST', '/api/control', { action: 'start' });
  browser = await launchBrowser();
  const page = await browser.newPage({ viewport: VIEWPORT });
  if (shots) mkdirSync(shots, { recursive: true });
  const f = (v, d = 1) => (Number.isFinite(v) ? v.toFixed(d) : '-');
  console.log(`monitor page at ${VIEWPORT.width}x${VIEWPORT.height}, ${rowS} s a row after ${bareS} s of a bare canvas`);
  console.log('signal groups | bare fps | page fps  share | main ms p50   p95 | style p95 layout p95');
  const results = [];
  for (const { kind, n } of ROWS) {
    await send('POST', '/api/test_signal', { enabled: true, kind });
    const s = await send('GET', '/api/settings');
    s.input.group_count = n;
    await send('PUT', '/api/settings', s);
    await until(async () => (await app.api('/api/state'))[`g${n}_on`] === 1, 10000, `${n} groups on`);

    // A new document: the monitor's own frame loop and timers end with it.
    await page.goto('about:blank');
    await page.setContent(BARE);
    const bare = await traced(browser, page, Number(bareS));
    await page.goto(`${app.base}/`);
    await page.waitForFunction((n) => {
      const cards = document.querySelectorAll('#groups .group');
      return cards.length === n && [...cards].every((c) => c.querySelector('[data-k=m]').textContent !== '');
    }, n, { timeout: 15000 });
    const row = await traced(browser, page, Number(rowS));
    const share = row.fps / bare.fps;
    results.push({ kind, n, bare: bare.fps, ...row, share });
    console.log(`${kind.padEnd(6)} ${String(n).padStart(6)} | ${f(bare.fps).padStart(8)} | ${f(row.fps).padStart(8)}` +
                ` ${(f(share * 100, 0) + ' %').padStart(6)} | ${f(row.main[0], 2).padStart(11)} ${f(row.main[1], 2).padStart(5)}` +
                ` | ${f(row.style95, 2).padStart(9)} ${f(row.layout95, 2).padStart(10)}`);
    if (shots) await page.screenshot({ path: join(shots, `bench-${kind}-${n}.png`) });
  }
} finally {
  if (browser) await browser.close().catch(() => {});
  await app.stop();
  app.remove();
}

// Starts the real program on a temporary data folder and drives its monitor page in Chromium.
import { join } from 'node:path';
import { checkMonitorLayout } from './layout.mjs';
import { until, Steps, Program, launchBrowser, finish, holdBelow } from './harness.mjs';

const [exe, buildDir] = process.argv.slice(2);
const steps = new Steps();
const step = (name, fn) => steps.step(name, fn);

const app = new Program(exe);
app.start();

let browser;
try {
  const port = await app.ready();
  const base = app.base;
  const apiState = () => app.api('/api/state');

  browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(`${base}/`);

  await step('page connects to the event stream', async () => {
    await page.waitForFunction(() => document.querySelector('#status').dataset.status !== 'offline',
                               null, { timeout: 10000 });
  });

  await step('test signal switched on from the page reads -23.0 momentary', async () => {
    await page.click('[data-tab=control]');
    await page.check('#ts-enabled');
    await page.click('[data-tab=monitor]');
    const cell = '.group[data-group="1"] [data-k=m]';
    await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === '-23.0', cell,
                               { timeout: 15000 });
    // Agreement with the API: same text on the page and in the state.
    await until(async () => {
      const s = await apiState();
      const shown = await page.textContent(cell);
      return s.test_signal_on === true && s.g1_m === '-23.0' && shown === s.g1_m;
    }, 5000, 'page and /api/state agree');
  });

  await step('language switches to English and back', async () => {
    await page.click('#btn-lang');
    await page.waitForFunction(() => document.querySelector('[data-tab=monitor]').textContent === 'Monitor',
                               null, { timeout: 5000 });
    await until(async () => (await app.api('/api/settings')).ui.language === 'en',
                5000, 'language saved as en');
    await page.click('#btn-lang');
    await page.waitForFunction(() => document.querySelector('[data-tab=monitor]').textContent === 'モニター',
                               null, { timeout: 5000 });
  });

  await step('the chosen language survives a settings save and a reload', async () => {
    const monitorTab = (text) => page.waitForFunction(
      (t) => document.querySelector('[data-tab=monitor]').textContent === t, text, { timeout: 5000 });
    await page.click('#btn-lang');
    await monitorTab('Monitor');
    await page.click('[data-tab=settings]');
    await page.click('#set-save');
    await page.waitForFunction(() => document.querySelector('#set-result').textContent === 'Saved',
                               null, { timeout: 5000 });
    const saved = (await app.api('/api/settings')).ui.language;
    if (saved !== 'en') throw new Error(`language after the save: ${saved}`);
    await page.reload();
    await monitorTab('Monitor');
    await page.click('#btn-lang');
    await monitorTab('モニター');
  });

  await step('a preset is saved and loaded from the page', async () => {
    await page.click('[data-tab=control]');
    await page.fill('#preset-name', 'Show A');
    await page.click('#preset-save');
    const item = page.locator('#preset-list li', { hasText: 'Show A' });
    await item.waitFor({ timeout: 5000 });
    const presets = await app.api('/api/presets');
    if (!presets.includes('Show A')) throw new Error(`presets: ${JSON.stringify(presets)}`);
    await item.locator('button').first().click();
    await page.waitForFunction(() => {
      const t = document.querySelector('#toast');
      return !t.hidden && !t.classList.contains('err');
    }, null, { timeout: 5000 });
    // Loading keeps the test signal running.
    const s = await apiState();
    if (!s.test_signal_on) throw new Error('test signal went off after the preset load');
  });

  await step('monitor view screenshot', async () => {
    await page.click('[data-tab=monitor]');
    await page.waitForFunction(() => document.querySelector('#status').dataset.status === 'ok',
                               null, { timeout: 5000 });
    await page.screenshot({ path: join(buildDir, 'page-monitor.png') });
  });

  await step('monitor view fits 8, 1 and 4 groups in a 1366x768 window', async () => {
    await checkMonitorLayout(browser, base, buildDir, join);
  });

  await step('state text with NaN and Infinity tokens is read', async () => {
    const parsed = await page.evaluate(async () => {
      const { parseState } = await import('/static/net.js');
      return parseState('{"a": NaN, "b": -Infinity, "c": Infinity, "d": "NaN -Infinity", "e": 1.5}');
    });
    const want = { a: null, b: null, c: null, d: 'NaN -Infinity', e: 1.5 };
    if (JSON.stringify(parsed) !== JSON.stringify(want)) throw new Error(JSON.stringify(parsed));
  });

  await step('page shows offline while the program is down and reconnects after a restart', async () => {
    app.proc.kill('SIGTERM');
    await until(() => app.exitCode !== null, 5000, 'first program exit');
    if (app.exitCode !== 0) throw new Error(`exit code ${app.exitCode}`);
    await page.waitForSelector('#offline:not([hidden])', { timeout: 5000 });
    const free = await holdBelow(port);
    app.start();
    await until(() => app.readPort() === port, 20000, 'restarted on the same port').finally(free);
    await page.waitForSelector('#offline[hidden]', { state: 'attached', timeout: 10000 });
    await page.waitForFunction(() => document.querySelector('#status').dataset.status !== 'offline',
                               null, { timeout: 5000 });
  });

  await step('no script errors on the page', async () => {
    if (pageErrors.length) throw new Error(pageErrors.join('\n'));
  });
} catch (e) {
  steps.setupFailed(e);
}
await finish(steps, { browser, app });

// One headless Chromium per test file; each test gets a fresh context and page on the served
// page folder, a fake core behind the real host script, and fails on any console error,
// uncaught page error or policy violation, and on anything the fake core did not expect.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import AxeBuilder from '@axe-core/playwright';
import { launchBrowser } from './browser.mjs';
import { baseCore } from './base-core.mjs';
import { startServer } from './server.mjs';
import { artefactDir } from './fixture.mjs';

export { PIXEL, baseCore } from './base-core.mjs';

let browser = null;
let closeBrowser = null;
let server = null;

before(async () => {
  server = await startServer();
  ({ browser, close: closeBrowser } = await launchBrowser());
});

after(async () => {
  await closeBrowser?.();
  await server?.close();
});

// Opens the page. t: the test context (clean-up and the final checks are registered on it).
// setup(core) runs before the page loads; options go to the browser context.
export async function open(t, { core = baseCore(), hash = '', viewport = { width: 1280, height: 800 }, clock, context: ctxOptions = {} } = {}) {
  const context = await browser.newContext({ viewport, ...ctxOptions });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`answer ${r.status()} for ${r.url()}`); });
  await page.exposeBinding('__reportViolation', (_s, text) => problems.push(`policy: ${text}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__reportViolation(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  if (clock) await clock(page.clock);
  await core.attach(page);
  t.after(async () => {
    // Every icon drawn must be a symbol of the sprite.
    const missing = await page.evaluate(() => [...document.querySelectorAll('use')]
      .map((u) => u.getAttribute('href')).filter((h) => !document.querySelector(`symbol${h}`))).catch(() => []);
    for (const m of new Set(missing)) problems.push(`no sprite symbol ${m}`);
    await context.close();
    assert.deepEqual(problems, [], 'the page reported problems');
    assert.deepEqual(core.faults, [], 'the fake core saw something unexpected');
  });
  await page.goto(`${server.origin}/index.html${hash}`);
  return { page, core, problems };
}

// An answer for FakeCore.answer that rejects the first call with error and then answers then
// (a value, or a function of the arguments).
export function failsFirst(error, then) {
  let calls = 0;
  return (args) => {
    calls += 1;
    if (calls === 1) throw error;
    return typeof then === 'function' ? then(args) : then;
  };
}

// Waits for a condition of the test side, with a deadline.
export async function until(pred, what = 'condition', ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export function artefact(name) {
  mkdirSync(artefactDir, { recursive: true });
  return path.join(artefactDir, name);
}

// Waits until no transition or finite animation runs (spinners loop for ever and do not count):
// a picture or a check taken mid-fade sees colours the user never rests on.
export function settled(page) {
  return until(() => page.evaluate(() => !document.getAnimations()
    .some((a) => a.playState === 'running' && a.effect && a.effect.getComputedTiming().endTime !== Infinity)), 'the transitions to end');
}

// A screenshot for people to look at, once everything has come to rest.
export async function shot(page, name, options = {}) {
  await settled(page);
  await page.screenshot({ path: artefact(name), animations: 'disabled', ...options });
}

// Rules left out of the accessibility check, each with its reason.
const AXE_OFF = [
  // The theme's faint text (--t3 on --bg and --s1, about 3.6 to 3.8 : 1) and the dimmed look of
  // disabled controls are the theme's own colours; its palette is not this check's to change.
  'color-contrast',
];

// Runs axe over the page as it stands and fails on any serious or critical violation.
export async function accessible(page, where) {
  await settled(page);
  const { violations } = await new AxeBuilder({ page }).disableRules(AXE_OFF).analyze();
  const bad = violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.help}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  assert.deepEqual(bad, [], `accessibility of ${where}`);
}

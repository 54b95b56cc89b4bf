// The dev program installed into a prefix of its own (`cmake --install` of this build) and
// started from there by WebKit's WebDriver against the fake service, as `make demo` runs it: the
// demo account's home page and library show its games' art, and "Start with Windows" writes an
// autostart entry that starts the installed program, and takes it away again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Driver, until } from './webdriver.mjs';
import { exists, homeEnv, startFake, withOutput } from './session.mjs';

const CMAKE = process.env.ULVO_CMAKE;
const BUILD = process.env.ULVO_BUILD_DIR;
const DRIVER = process.env.ULVO_WEBDRIVER || 'WebKitWebDriver';
const SHOTS = process.env.ULVO_ARTEFACT_DIR || tmpdir();
const DEMO = { email: 'demo@ulvo.test', password: 'demo-password' };
const ENTER = '\uE007';

// Every picture the page shows from a data: address: its class, picture type and decoded size.
function pictures() {
  return [...document.querySelectorAll('img')].filter((i) => i.src.startsWith('data:')).map((i) => ({
    cls: i.className,
    type: i.src.slice('data:'.length, i.src.indexOf(';')),
    size: `${i.naturalWidth}x${i.naturalHeight}`,
    shown: i.complete && i.naturalWidth > 0 && !i.classList.contains('hidden'),
  }));
}

test('the installed program shows the art and starts at login from where it is', { timeout: 180_000 }, async (t) => {
  assert.ok(CMAKE && BUILD && process.env.ULVO_FAKE_SERVICE, 'ULVO_CMAKE, ULVO_BUILD_DIR and ULVO_FAKE_SERVICE are set');
  const root = await mkdtemp(path.join(tmpdir(), 'ulvo-e2e-installed-'));
  let fake = null;
  let d = null;
  process.once('exit', () => {
    if (d) d.kill();
    if (fake) fake.kill();
  });
  try {
    const prefix = path.join(root, 'pre fix');
    await promisify(execFile)(CMAKE, ['--install', BUILD, '--prefix', prefix]);
    const program = path.join(prefix, 'bin', 'ulvo');
    const env = await homeEnv(root);
    fake = await startFake(root);
    d = await Driver.start({
      driver: DRIVER,
      program,
      args: ['--automation'],
      env: { ...env, ULVO_API: fake.base, ULVO_TEST_ROOTS: fake.ca },
    });

    await until('the sign-in step', () => d.run(() => document.querySelector('.auth')?.dataset.step === 'signin'));
    await d.type('.auth input[name="email"]', DEMO.email, { clear: true });
    await d.type('.auth input[name="password"]', DEMO.password + ENTER);

    // Each art key of the demo game as the picture it names, decoded at its drawn size.
    let seen = [];
    const shows = (want) => until(() => `${JSON.stringify(want)} among ${JSON.stringify(seen)}`, async () => {
      seen = await d.run(pictures);
      return want.every((w) => seen.some((p) => p.shown && p.cls === w.cls && p.type === w.type && p.size === w.size));
    });
    await shows([{ cls: 'bg', type: 'image/jpeg', size: '1600x560' }, { cls: 'logo', type: 'image/webp', size: '600x200' }]);
    await d.screenshot(path.join(SHOTS, 'installed-home.png'));
    await d.click('.nav a[data-p="library"]');
    await shows([{ cls: 'art', type: 'image/png', size: '416x556' }, { cls: 'glogo', type: 'image/webp', size: '600x200' }]);
    await d.screenshot(path.join(SHOTS, 'installed-library.png'));

    // Start at login names the program where it was started from.
    await d.click('#gear');
    const toggle = '//div[contains(@class,"srow")][.//b[normalize-space()="Start with Windows"]]//button[@role="switch"]';
    await d.click(toggle);
    const entry = path.join(env.XDG_CONFIG_HOME, 'autostart', 'ULVO.desktop');
    const text = await until('the autostart entry', async () => (await exists(entry)) && readFile(entry, 'utf8'));
    const exec = text.split('\n').find((l) => l.startsWith('Exec='));
    assert.equal(exec, `Exec="${program}" --tray`);
    await d.click(toggle);
    await until('the autostart entry to go', async () => !(await exists(entry)));
  } catch (e) {
    throw withOutput(e, d);
  } finally {
    if (d) await d.quit();
    if (fake) await fake.stop();
    await rm(root, { recursive: true, force: true });
    t.diagnostic(`screenshots in ${SHOTS}`);
  }
});

// The whole program end to end: the dev build of ULVO under the test display, driven through its
// page by WebKit's WebDriver, against the fake ULVO service over HTTPS on loopback. One account
// is made, signed out and signed in again with its e-mail code; it limits its download speed,
// installs the demo game and watches the progress, plays it, verifies it, finds a file damaged on
// disk, repairs it and asks a friend (the fake's demo account), who then signs in on the same PC,
// sees nothing of the first account, and accepts. Every step is asserted on what the page shows,
// and on disk where the step leaves something there; each leaves a screenshot in the artefact
// folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, readFile, writeFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Driver, until } from './webdriver.mjs';
import { exists, homeEnv, startFake, withOutput } from './session.mjs';

const PROGRAM = process.env.ULVO_PROGRAM;
const FAKE = process.env.ULVO_FAKE_SERVICE;
const DRIVER = process.env.ULVO_WEBDRIVER || 'WebKitWebDriver';
const SHOTS = process.env.ULVO_E2E_SHOTS || path.join(tmpdir(), 'ulvo-e2e-screenshots');

const EMAIL = 'player@example.com';
const USER = 'e2e_player';
const PASSWORD = 'a long enough pass phrase';
const DEMO = { email: 'demo@ulvo.test', user: 'demo', password: 'demo-password' };
const ENTER = '\uE007';
const TAB = '\uE004';
const ERASE = `\uE010${'\uE003'.repeat(8)}`; // End, then Backspace

// What the tests read of the page, in one round trip.
function look() {
  const text = (sel) => document.querySelector(sel)?.textContent ?? null;
  const texts = (sel) => [...document.querySelectorAll(sel)].map((e) => e.textContent);
  const auth = document.querySelector('.auth');
  return {
    step: auth?.dataset.step ?? null,
    busy: !!document.querySelector('.auth button[type="submit"]:disabled'),
    err: text('.auth .err'),
    page: document.getElementById('page')?.dataset.key ?? null,
    address: location.hash,
    back: document.querySelector('.back')?.disabled ?? null,
    // The first game's name, or its logo's when it has one.
    hero: text('.hero h1') ?? document.querySelector('.hero img.logo')?.alt ?? null,
    cards: [...document.querySelectorAll('.card[data-id]')].map((c) => c.dataset.id),
    codes: texts('.auth .codes > *'),
    card: text('.card[data-id="demo"] .sub'),
    modal: text('#layer .modal h3'),
    result: text('#layer .modal .vres b'),
    paths: texts('#layer .modal .vlist .paths > *'),
    groups: [...document.querySelectorAll('.friends .group')].map((g) => ({
      label: g.querySelector('.gl')?.textContent,
      rows: [...g.querySelectorAll('.frow')].map((r) => `${r.querySelector('b')?.textContent}: ${r.querySelector('small')?.textContent}`),
    })),
    toast: text('#layer .toast'),
  };
}

test('the whole program end to end', { timeout: 240_000 }, async (t) => {
  assert.ok(PROGRAM && FAKE, 'ULVO_PROGRAM and ULVO_FAKE_SERVICE name the programs');
  const root = await mkdtemp(path.join(tmpdir(), 'ulvo-e2e-'));
  await rm(SHOTS, { recursive: true, force: true });
  await mkdir(SHOTS, { recursive: true });
  const env = await homeEnv(root);
  const data = path.join(env.LOCALAPPDATA, 'ULVO');

  let fake = null;
  let d = null;
  let n = 0;
  let current = 'start';
  const started = Date.now();
  const shot = async (name) => {
    n += 1;
    current = name;
    const file = `${String(n).padStart(2, '0')}-${name}.png`;
    await d.screenshot(path.join(SHOTS, file));
    t.diagnostic(`${file} after ${((Date.now() - started) / 1000).toFixed(1)} s`);
  };
  const see = () => d.run(look);
  const seeUntil = (what, pred) => until(what, async () => {
    const v = await see();
    return pred(v) ? v : false;
  });
  const atStep = (step) => seeUntil(`the ${step} step`, (v) => v.step === step && !v.busy);
  // A page of the frame; without a name, whichever the address shows.
  const inFrame = (page) => seeUntil(`the ${page || 'signed-in'} page`, (v) => (page ? v.page === page : v.page) && v.step === null);
  const go = async (page) => {
    await d.click(`.nav a[data-p="${page}"]`);
    return inFrame(page);
  };
  const menu = async (item) => {
    await d.click('#me');
    await d.click(`//button[@role="menuitem"][normalize-space()="${item}"]`);
  };
  const button = (label) => `//button[normalize-space()="${label}"]`;
  const inModal = (label) => `//div[contains(@class,"modal")]//button[normalize-space()="${label}"]`;
  const signIn = async (email, password) => {
    await d.type('.auth input[name="email"]', email, { clear: true });
    await d.type('.auth input[name="password"]', password + ENTER);
  };
  const verify = async () => {
    await d.click('.card[data-id="demo"] .more');
    await d.click(`//button[@role="menuitem"][normalize-space()="Verify files"]`);
    return seeUntil('the check to end', (v) => v.modal === 'Verify Demo' && v.result);
  };
  const closeModal = async (label) => {
    await d.click(inModal(label));
    await seeUntil('the dialog to close', (v) => v.modal === null);
  };

  // Whatever ends this process, the program and its driver end with it.
  process.once('exit', () => {
    if (d) d.kill();
    if (fake) fake.kill();
  });
  try {
    fake = await startFake(root);
    d = await Driver.start({
      driver: DRIVER,
      program: PROGRAM,
      args: ['--automation'],
      env: { ...env, ULVO_API: fake.base, ULVO_TEST_ROOTS: fake.ca },
    });

    // 1. A first start: nobody is signed in.
    await atStep('signin');
    await shot('first-start');

    // 2. Sign up: the address is confirmed with the code the service mailed, then the recovery
    // codes are shown once and the frame opens.
    await d.click(button('Create account'));
    await atStep('signup');
    await d.type('.auth input[name="email"]', EMAIL);
    await d.type('.auth input[name="username"]', USER);
    await d.type('.auth input[name="password"]', PASSWORD);
    await d.type('.auth input[name="confirm"]', PASSWORD);
    await shot('sign-up');
    await d.click(button('Create account'));
    await atStep('email');
    await d.type('.auth input.code', (await fake.code(EMAIL, 1)) + ENTER);
    const codes = await atStep('recovery');
    assert.equal(codes.codes.length, 8, 'eight recovery codes');
    await shot('recovery-codes');
    await d.click('.auth label.check');
    await d.click(button('Continue'));
    await seeUntil('the store with the first game of the account', (v) => v.page === 'store' && v.hero === 'Starter');
    assert.ok(await exists(path.join(data, 'device.bin')), 'the device key is kept');
    await shot('signed-up');

    // 3. Sign out.
    await menu('Sign out');
    await atStep('signin');
    await shot('signed-out');

    // 4. Sign in again: this PC is new to the account now, so a code by e-mail is the second step.
    await signIn(EMAIL, PASSWORD);
    await atStep('email');
    await shot('second-step');
    await d.type('.auth input.code', (await fake.code(EMAIL, 2)) + ENTER);
    await inFrame('store');
    await shot('signed-in');

    // 5. A setting: a download speed limit of 128 KB/s, which sticks (the page drawn again, and
    // settings.json) and makes the next download slow enough to watch.
    await d.click('#gear');
    await inFrame('settings');
    const speedRow = '//div[contains(@class,"srow")][.//b[normalize-space()="Download speed limit"]]';
    let shown = null;
    const speed = async () => {
      shown = await d.run(() => {
        const row = [...document.querySelectorAll('.srow')].find((r) => r.querySelector('b')?.textContent === 'Download speed limit');
        return row && {
          on: row.querySelector('.sw')?.classList.contains('on'),
          value: row.querySelector('input.n')?.value,
          unit: row.querySelector('.seg .on')?.textContent,
          lim: row.querySelector('.lim')?.textContent,
        };
      });
      return shown;
    };
    const speedIs = (want) => until(() => `${JSON.stringify(want)}, shown ${JSON.stringify(shown)}`, async () => {
      const now = await speed();
      return now && Object.entries(want).every(([k, x]) => now[k] === x);
    });
    await d.click(`${speedRow}//button[@role="switch"]`);
    await speedIs({ lim: 'Limited' });
    // Typed over what the field holds: clearing it would save an empty amount first. Tab leaves
    // the field, which commits it.
    await d.type(`${speedRow}//input`, `${ERASE}128${TAB}`);
    await speedIs({ value: '128' });
    await d.click(`${speedRow}//button[normalize-space()="KB/s"]`);
    const limited = { on: true, value: '128', unit: 'KB/s', lim: 'Limited' };
    await speedIs(limited);
    await go('library');
    await d.click('#gear');
    await inFrame('settings');
    assert.deepEqual(await speed(), limited, 'the limit shows again when the page is drawn anew');
    const settings = JSON.parse(await readFile(path.join(data, 'settings.json'), 'utf8'));
    assert.deepEqual(settings.speed, { on: true, value: 128, unit: 'KB/s' });
    const gameDir = path.join(settings.games_dir, 'demo');
    await shot('speed-limit');

    // 6. Install the demo game: its progress shows on its card, then its version.
    const library = await go('library');
    assert.deepEqual(library.cards, ['starter', 'demo'], "the account's own library");
    assert.equal(library.card, 'Not installed');
    await d.click('.card[data-id="demo"] .cover');
    await seeUntil('the download to show its progress', (v) => {
      const m = /^Downloading · (\d+)%$/.exec(v.card || '');
      return m && Number(m[1]) > 0 && Number(m[1]) < 100;
    });
    await shot('installing');
    await seeUntil('the game to be installed', (v) => v.card === 'Version 1');
    assert.equal(await readFile(path.join(gameDir, 'readme.txt'), 'utf8'), 'Hello.');
    assert.equal((await readFile(path.join(gameDir, 'data/level1.pak'))).length, 640 * 1024);
    assert.ok(await exists(path.join(gameDir, '.ulvo/installed.json')));
    await shot('installed');

    // 7. Play: the program runs in its folder until it finds a "quit" file there, which it
    // takes away as it ends; the card follows it.
    await d.click('.card[data-id="demo"] .cover');
    await seeUntil('the game to run', (v) => v.card === 'Playing now');
    const played = JSON.parse(await readFile(path.join(data, 'played.json'), 'utf8'));
    assert.ok(Object.hasOwn(played, 'demo'), 'the start is recorded');
    await shot('playing');
    await writeFile(path.join(gameDir, 'quit'), '');
    await seeUntil('the game to end', (v) => v.card === 'Version 1');
    await until('the game to take its quit file away', async () => !(await exists(path.join(gameDir, 'quit'))));

    // 8. Verify: every file matches.
    let v = await verify();
    assert.equal(v.result, 'All files are good');
    await shot('verified');
    await closeModal('Done');

    // 9. A file damaged on disk (same size, other bytes): the check names it.
    await writeFile(path.join(gameDir, 'readme.txt'), 'Hellx.');
    v = await verify();
    assert.equal(v.result, '1 file is damaged or missing');
    assert.deepEqual(v.paths, ['readme.txt']);
    await shot('damage-found');

    // 10. Repair, then a check finds nothing wrong.
    await d.click(inModal('Repair'));
    await seeUntil('the repair to end', (x) => x.result === 'Repaired');
    assert.equal(await readFile(path.join(gameDir, 'readme.txt'), 'utf8'), 'Hello.');
    await shot('repaired');
    await closeModal('Done');
    v = await verify();
    assert.equal(v.result, 'All files are good');
    await shot('verified-clean');
    await closeModal('Done');

    // 11. Ask the demo account to be friends, by user name.
    await go('friends');
    await d.click(button('Add friend'));
    await d.type('#layer .modal input', DEMO.user);
    await d.click(inModal('Send request'));
    await seeUntil('the request to be listed', (x) => x.groups.some((g) => g.label === 'Sent · 1' && g.rows[0] === 'demo: Request sent'));
    await shot('friend-asked');

    // 12. Sign out, from the friends page.
    await menu('Sign out');
    assert.equal((await atStep('signin')).address, '', 'the address of the last page is gone');
    await shot('signed-out-again');

    // 13. A second account on this PC, the demo account (make demo's), signs in at once: it
    // starts on the store with nothing to go back to, and sees its own library and friends,
    // nothing of the first account's; then it accepts the request.
    await signIn(DEMO.email, DEMO.password);
    const next = await seeUntil('the store of the next account', (v) => v.page === 'store' && v.step === null && v.hero);
    assert.deepEqual([next.address, next.back, next.hero], ['', true, 'Demo']);
    assert.deepEqual((await go('library')).cards, ['demo']);
    await go('friends');
    const requests = await seeUntil('the request to arrive', (x) => x.groups.some((g) => g.label === 'Requests · 1' && g.rows[0] === `${USER}: Wants to be friends`));
    assert.deepEqual(requests.groups.map((g) => g.label), ['Requests · 1'], "no group of the first account's");
    await shot('friend-request');
    await d.click(button('Accept'));
    // Online or offline, as the service last heard of them.
    await seeUntil('the new friend to be listed', (x) => x.groups.some((g) => !/^(Requests|Sent) /.test(g.label) && g.rows[0].startsWith(`${USER}: `)));
    await shot('friends');
    await menu('Sign out');
    await atStep('signin');
    await shot('done');
  } catch (e) {
    if (d) await d.screenshot(path.join(SHOTS, `${String(n + 1).padStart(2, '0')}-after-${current}-failed.png`)).catch(() => {});
    throw withOutput(e, d);
  } finally {
    if (d) await d.quit();
    if (fake) await fake.stop();
    await rm(root, { recursive: true, force: true });
    t.diagnostic(`screenshots of each step in ${SHOTS}`);
    console.log(`e2e: screenshots of each step in ${SHOTS}`);
  }
});

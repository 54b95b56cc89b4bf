// The settings page against the fake core: saving on every change and springing back when the
// core refuses, the ULVO code's poll, the QR picture, the password dialogs and the devices box.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open, baseCore, until, shot } from './lib/harness.mjs';
import { rec } from './lib/records.mjs';

const MODAL = '#layer .layerbox:not([data-leaving]) .modal';
// Through locators, so that rows can be picked by their titles.
const count = (page, sel) => page.locator(sel).count();
const text = async (page, sel) => ((await count(page, sel)) ? page.locator(sel).first().textContent() : null);
const texts = (page, sel) => page.locator(sel).allTextContents();
const rowOf = (title) => `#page .srow:has(.k b:text-is("${title}"))`;
// A switch is found by its accessible name, which is its row's title.
const checked = (page, title) => page.getByRole('switch', { name: title, exact: true }).getAttribute('aria-checked');

const DEVICES = [
  rec.device({ id: 'd1', name: 'Desk', place: 'Oslo', created: null, last_seen: null, current: true }),
  rec.device({ id: 'd2', name: 'Laptop', place: '', created: null, last_seen: null, current: false }),
];

// A core whose settings_set applies the patch to its record, or refuses what refuse(patch) names.
function core({ refuse = () => null, settings = rec.settings(), me = rec.me() } = {}) {
  const c = baseCore({ signedIn: true }).answer('settings_get', settings).answer('me', me).answer('devices_list', DEVICES);
  let current = settings;
  c.answer('settings_set', ({ patch }) => {
    const why = refuse(patch);
    if (why) throw { code: 'invalid', message: why };
    current = { ...current, ...patch };
    return current;
  });
  return c;
}

async function settingsPage(t, c = core(), extra = {}) {
  const o = await open(t, { core: c, hash: '#/settings', ...extra });
  await until(() => count(o.page, '#page .sgroup'), 'the settings page');
  return o;
}

test('the page: its groups, rows and version; "Loading settings" without a record', async (t) => {
  const c = core().reject('settings_get', { code: 'network', message: 'Could not reach ULVO.' });
  const { page } = await open(t, { core: c, hash: '#/settings' });
  await until(() => text(page, '#page .state-box b'), 'the loading box');
  assert.equal(await text(page, '#page .state-box b'), 'Loading settings');
  await page.evaluate((v) => import('/js/store.js').then((m) => { m.S.settings = v; m.emit('settings'); }), rec.settings());
  await until(() => count(page, '#page .dev'), 'the page and its devices');
  assert.deepEqual(await texts(page, '#page .sgl'), ['General', 'Downloads', 'Security', 'About']);
  assert.equal(await text(page, `${rowOf('ULVO')} small`), 'Version 0.1.0');
  assert.equal(await page.getAttribute(`${rowOf('Game folder')} .path`, 'title'), '/data/ULVO/games');
  await shot(page, 'settings-page.png', { fullPage: true });
});

test('a switch sends a one-key patch and springs back when the core refuses', async (t) => {
  const STARTUP = 'Windows would not let ULVO change startup.';
  const cases = [
    ['Start with Windows', 'autostart', 'false', STARTUP],
    ['Close to tray', 'close_to_tray', 'true', null],
  ];
  for (const [title, key, before, refusal] of cases) {
    await t.test(title, async (t) => {
      const c = core({ refuse: (p) => (key in p ? refusal : null) });
      const { page } = await settingsPage(t, c);
      assert.equal(await checked(page, title), before);
      await page.click(`${rowOf(title)} .sw`);
      await until(() => c.called('settings_set').length === 1, 'settings_set');
      assert.deepEqual(c.called('settings_set')[0].args, { patch: { [key]: before !== 'true' } });
      if (refusal) {
        await until(async () => (await text(page, '#layer .toast.bad')) === refusal, 'the refusal');
        await until(async () => (await checked(page, title)) === before, 'the switch springing back');
      } else {
        await until(() => page.evaluate(() => import('/js/store.js').then((m) => m.S.settings.close_to_tray === false)), 'the new record');
        assert.equal(await checked(page, title), 'false');
      }
    });
  }
});

test('the find-me switch: on unless false, set_by_username, springs back on failure', async (t) => {
  const cases = [['missing', null, 'true'], ['false', false, 'false']];
  for (const [name, value, shown] of cases) {
    await t.test(name, async (t) => {
      const c = core({ me: rec.me({ by_username: value }) }).reject('set_by_username', { code: 'network', message: 'Could not reach ULVO.' });
      const { page } = await settingsPage(t, c);
      const title = 'Others can add me by username';
      assert.equal(await checked(page, title), shown);
      await page.click(`${rowOf(title)} .sw`);
      await until(async () => (await text(page, '#layer .toast.bad')) === 'Could not reach ULVO.', 'the failure');
      await until(async () => (await checked(page, title)) === shown, 'the switch springing back');
      assert.deepEqual(c.called('set_by_username')[0].args, { on: shown !== 'true' });
    });
  }
});

test('speed rows send whole records; an emptied amount is refused and shows the old one again', async (t) => {
  const RANGE = 'Enter a speed between 0.1 and 100000.';
  const c = core({ refuse: (p) => (p.speed && p.speed.value === 0 ? RANGE : null) });
  const { page } = await settingsPage(t, c);
  const row = rowOf('Download speed limit');
  // Off: the amount and the units are disabled.
  assert.equal(await page.isDisabled(`${row} input.n`), true);
  assert.equal(await count(page, `${row} .seg.dim button:disabled`), 3);
  assert.equal(await text(page, `${row} .lim`), 'Unlimited');
  assert.equal(await page.getAttribute(`${row} input.n`, 'aria-label'), 'Download speed limit amount');
  const sets = () => c.called('settings_set').map((x) => x.args.patch);
  const step = async (n, act) => {
    await act();
    await until(() => c.called('settings_set').length === n, `settings_set ${n}`);
  };
  await step(1, () => page.click(`${row} .sw`));
  await until(async () => !(await page.isDisabled(`${row} input.n`)), 'the field enabled');
  assert.equal(await text(page, `${row} .lim`), 'Limited');
  await step(2, async () => {
    await page.fill(`${row} input.n`, '2.5');
    await page.press(`${row} input.n`, 'Enter');
  });
  await step(3, () => page.click(`${row} .seg >> text=KB/s`));
  await step(4, () => page.click(`${rowOf('While a game is running')} .seg >> text=Mbit/s`));
  await step(5, async () => {
    await page.fill(`${row} input.n`, '');
    await page.focus(`${rowOf('While a game is running')} input.n`);
  });
  await until(async () => (await text(page, '#layer .toast.bad')) === RANGE, 'the refusal');
  await until(async () => (await page.inputValue(`${row} input.n`)) === '2.5', 'the old amount');
  assert.deepEqual(sets(), [
    { speed: { on: true, value: 5, unit: 'MB/s' } },
    { speed: { on: true, value: 2.5, unit: 'MB/s' } },
    { speed: { on: true, value: 2.5, unit: 'KB/s' } },
    { speed_playing: { on: true, value: 1, unit: 'Mbit/s' } },
    { speed: { on: true, value: 0, unit: 'KB/s' } },
  ]);
});

test('the schedule row: disabled while off, the switch and the times send the whole schedule', async (t) => {
  const c = core();
  const { page } = await settingsPage(t, c, { context: { locale: 'en-US' } });
  const row = rowOf('Only limit at certain times');
  // Wide enough for the 12-hour clock's "10:00 PM".
  assert.deepEqual(await page.locator(`${row} input[type=time]`).evaluateAll((inputs) => inputs.map((input) => {
    const free = input.cloneNode();
    free.style.width = 'max-content';
    input.after(free);
    const fits = input.getBoundingClientRect().width >= free.getBoundingClientRect().width;
    free.remove();
    return fits;
  })), [true, true], 'a time field is narrower than its text');
  assert.equal(await page.isDisabled(`${row} input[aria-label="From"]`), true);
  await page.click(`${row} .sw`);
  await until(async () => !(await page.isDisabled(`${row} input[aria-label="From"]`)), 'the times enabled');
  await page.fill(`${row} input[aria-label="To"]`, '06:30');
  await until(() => c.called('settings_set').length === 2, 'the new time');
  await page.fill(`${row} input[aria-label="From"]`, '');
  await until(() => c.called('settings_set').length === 3, 'the emptied time');
  assert.deepEqual(c.called('settings_set').map((x) => x.args.patch), [
    { schedule: { on: true, from: '22:00', to: '07:00' } },
    { schedule: { on: true, from: '22:00', to: '06:30' } },
    { schedule: { on: true, from: '22:00', to: '06:30' } },
  ]);
});

test('the game folder: a picked folder is shown, a cancelled pick changes nothing', async (t) => {
  const c = core().answer('settings_pick_folder', rec.settings({ games_dir: '/mnt/games' }));
  const { page } = await settingsPage(t, c);
  await page.click(`${rowOf('Game folder')} >> text=Change`);
  await until(async () => (await text(page, '#page .path')) === '/mnt/games', 'the new folder');
  c.answer('settings_pick_folder', null);
  await page.click(`${rowOf('Game folder')} >> text=Change`);
  await until(() => c.called('settings_pick_folder').length === 2, 'the second pick');
  assert.equal(await text(page, '#page .path'), '/mnt/games');
});

test('devices: the list, removing another device, empty and failing lists', async (t) => {
  await t.test('list and remove', async (t) => {
    const c = core().answer('device_remove', null);
    const { page } = await settingsPage(t, c);
    await until(() => count(page, '#page .dev'), 'the devices');
    assert.deepEqual(await texts(page, '#page .dev .k small'), ['Oslo · Active now', 'Last used a while ago']);
    assert.equal(await text(page, '#page .dev .tag'), 'This device');
    assert.equal(await count(page, '#page .dev .btn'), 1, 'removing this device is offered');
    await page.click('#page .dev >> text=Remove');
    assert.equal(await text(page, `${MODAL} h3`), 'Remove Laptop?');
    await page.click(`${MODAL} .btn.danger`);
    await until(() => c.called('devices_list').length === 2, 'the list loaded again');
    assert.deepEqual(c.called('device_remove')[0].args, { id: 'd2' });
  });
  await t.test('empty', async (t) => {
    const { page } = await settingsPage(t, core().answer('devices_list', []));
    await until(async () => (await texts(page, '#page .devs .k b')).includes('No devices'), 'No devices');
  });
  await t.test('failure and retry', async (t) => {
    const c = core().reject('devices_list', { code: 'network', message: 'Could not reach ULVO.' });
    const { page } = await settingsPage(t, c);
    await until(async () => (await text(page, '#page .devs .k b')) === 'Could not load devices', 'the error row');
    assert.equal(await text(page, '#page .devs .k small'), 'Could not reach ULVO.');
    c.answer('devices_list', DEVICES);
    await page.click('#page .devs >> text=Try again');
    await until(() => count(page, '#page .dev'), 'the devices');
  });
});

// Keyboard users work through these rows: the redraw after each change must not drop the focus.
test('a setting redrawn after a change keeps the focus on the control in use', async (t) => {
  const c = core();
  const { page } = await settingsPage(t, c);
  const row = rowOf('While a game is running');
  const mark = () => page.evaluate(() => { window.__old = document.activeElement; });
  const focusIs = (sel) => page.locator(sel).evaluate((el) => el === document.activeElement && el !== window.__old).catch(() => false);
  const sets = () => c.called('settings_set').length;

  // Enter sends the amount and leaves the focus in the field, redrawn; an unchanged amount sends nothing.
  await page.focus(`${row} input.n`);
  await page.keyboard.press('Control+A');
  await page.keyboard.type('3');
  await mark();
  await page.keyboard.press('Enter');
  await until(() => sets() === 1, 'settings_set');
  await until(() => focusIs(`${row} input.n`), 'the focus in the redrawn field');
  await page.keyboard.press('Enter');
  // Tab out of a changed field: the focus stays on the unit button it moved to.
  await page.keyboard.press('Control+A');
  await page.keyboard.type('4');
  await mark();
  await page.keyboard.press('Tab');
  await until(() => sets() === 2, 'the second settings_set');
  await until(() => focusIs(`${row} .seg button:first-child`), 'the focus on the redrawn unit button');
  assert.deepEqual(c.called('settings_set').map((x) => x.args.patch), [
    { speed_playing: { on: true, value: 3, unit: 'MB/s' } },
    { speed_playing: { on: true, value: 4, unit: 'MB/s' } },
  ]);
  // The unit buttons say which is chosen.
  assert.deepEqual(await page.locator(`${row} .seg button`).evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-pressed'))), ['false', 'true', 'false']);
  // A switch pressed by Space keeps it too.
  await page.focus(`${row} [role="switch"]`);
  await mark();
  await page.keyboard.press(' ');
  await until(() => sets() === 3, 'the third settings_set');
  await until(() => focusIs(`${row} [role="switch"][aria-checked="false"]`), 'the focus on the redrawn switch');
});

test('the ULVO code is read once a second while the page shows it and no longer once it is left', async (t) => {
  const NOW = Date.UTC(2026, 5, 1, 12);
  const c = core().answer('totp_current', { configured: true, code: '123456', remaining: 7 });
  const { page } = await settingsPage(t, c, { clock: (clock) => clock.install({ time: NOW }) });
  await until(() => count(page, '#page .totp'), 'the code');
  assert.equal(await text(page, '#page .totp'), '123 456');
  assert.equal(await text(page, '#page .tleft > span'), '7');
  const offset = Number(await page.getAttribute('#page .tleft circle.fg', 'stroke-dashoffset'));
  assert.ok(Math.abs(offset - 2 * Math.PI * 12 * (1 - 7 / 30)) < 1e-9);
  const reads = () => c.called('totp_current').length;
  const first = reads();
  for (let i = 1; i <= 3; i += 1) {
    await page.clock.runFor(1000);
    await until(() => reads() === first + i, `read ${i}`);
    await until(async () => (await text(page, '#page .tleft > span')) === '7', 'the answer');
  }
  await page.evaluate(() => { location.hash = '#/library'; });
  await until(() => page.evaluate(() => !document.querySelector('#page .set')), 'the page left');
  const left = reads();
  await page.clock.runFor(5000);
  assert.equal(reads(), left, 'the code was read after the page was left');
});

test('the ULVO code is read once at a time: a slow answer holds the next read, a read from before the set-up is not shown', async (t) => {
  const NOW = Date.UTC(2026, 5, 1, 12);
  const reads = (c) => c.called('totp_current').length;
  await t.test('a slow core', async (t) => {
    const c = core();
    const first = c.hold('totp_current');
    const { page } = await settingsPage(t, c, { clock: (clock) => clock.install({ time: NOW }) });
    await first.called;
    await page.clock.runFor(5000);
    assert.equal(reads(c), 1, 'reads piled up behind a slow answer');
    first.resolve({ configured: true, code: '111222', remaining: 20 });
    await until(async () => (await text(page, '#page .totp')) === '111 222', 'the first answer');
    // The code moves on in place: the row's button stays, and with it the focus.
    await page.focus('#page .totprow .btn');
    await page.evaluate(() => { window.__qr = document.activeElement; });
    c.answer('totp_current', { configured: true, code: '555666', remaining: 19 });
    await page.clock.runFor(1000);
    await until(async () => (await text(page, '#page .totp')) === '555 666', 'the next answer');
    assert.equal(await page.evaluate(() => document.activeElement === window.__qr), true, 'the row was rebuilt under the focus');
  });
  await t.test('set up while a read is in flight', async (t) => {
    const c = core().answer('totp_setup', null);
    const { page } = await settingsPage(t, c, { clock: (clock) => clock.install({ time: NOW }) });
    await until(() => reads(c) === 1, 'the first read');
    const before = c.hold('totp_current');
    await page.clock.runFor(1000);
    await before.called;
    await page.click(`${rowOf('ULVO code')} >> text=Set up on this PC`);
    await page.fill(`${MODAL} input`, 'right horse battery');
    await page.press(`${MODAL} input`, 'Enter');
    await until(() => c.called('totp_setup').length === 1 && page.locator(MODAL).count().then((n) => n === 0), 'the set-up');
    assert.equal(reads(c), 2, 'a second read ran beside the one in flight');
    c.answer('totp_current', { configured: true, code: '333444', remaining: 9 });
    // The answer from before the set-up says there is no code: it is dropped and read again.
    before.resolve({ configured: false, code: '', remaining: 0 });
    await until(async () => (await text(page, '#page .totp')) === '333 444', 'the code');
    assert.equal(reads(c), 3);
  });
});

test('the ULVO code: the set-up form asks for the password once and reads the code at once', async (t) => {
  const c = core();
  c.answer('totp_setup', ({ password }) => {
    if (password !== 'right horse battery') throw { code: 'bad_password', message: 'That password is not right.' };
    c.answer('totp_current', { configured: true, code: '654321', remaining: 30 });
    return null;
  });
  const { page } = await settingsPage(t, c);
  await page.click(`${rowOf('ULVO code')} >> text=Set up on this PC`);
  await until(() => count(page, `${MODAL} input[type=password]`), 'the password prompt');
  assert.equal(await text(page, `${MODAL} h3`), 'Show your ULVO code');
  await page.click(`${MODAL} .btn.primary`);
  await until(async () => (await text(page, `${MODAL} .err`)) === 'Enter your password.', 'the empty check');
  await page.fill(`${MODAL} input`, 'wrong');
  await page.press(`${MODAL} input`, 'Enter');
  await until(async () => (await text(page, `${MODAL} .err`)) === 'That password is not right.', 'the refusal');
  assert.equal(await page.inputValue(`${MODAL} input`), '', 'the password stayed in the field');
  await page.fill(`${MODAL} input`, 'right horse battery');
  await page.press(`${MODAL} input`, 'Enter');
  await until(async () => (await text(page, '#page .totp')) === '654 321', 'the code');
  assert.equal(await count(page, MODAL), 0);
});

// An inline handler would be refused by the policy already while the text is parsed.
test('the QR picture is imported as an element, without its scripts', async (t) => {
  const SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21"><script>window.ran=2</script><rect width="7" height="7"/></svg>';
  const c = core().answer('totp_current', { configured: true, code: '123456', remaining: 12 }).answer('totp_qr', SVG);
  const { page } = await settingsPage(t, c);
  await until(() => count(page, '#page .totp'), 'the code');
  await page.click(`${rowOf('ULVO code')} >> text=Show QR`);
  await until(() => count(page, `${MODAL} .qr svg rect`), 'the QR picture');
  assert.equal(await text(page, `${MODAL} h3`), 'Add to an authenticator app');
  assert.equal(await count(page, `${MODAL} .qr script`), 0);
  assert.equal(await page.evaluate(() => window.ran), undefined);
  await shot(page, 'settings-qr.png');
  await page.click(`${MODAL} >> text=Done`);
  c.reject('totp_qr', { code: 'network', message: 'Could not reach ULVO.' });
  await page.click(`${rowOf('ULVO code')} >> text=Show QR`);
  await until(async () => (await text(page, '#layer .toast.bad')) === 'Could not reach ULVO.', 'the failure');
});

test('new recovery codes: the password, then the sticky list with Copy', async (t) => {
  const CODES = ['aaaa-1111', 'bbbb-2222', 'cccc-3333'];
  const c = core().answer('security_new_recovery', CODES);
  const { page } = await settingsPage(t, c);
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.click(`${rowOf('Recovery codes')} >> text=Make new codes`);
  await until(() => count(page, `${MODAL} input[type=password]`), 'the prompt');
  await page.fill(`${MODAL} input`, 'secret words');
  await page.click(`${MODAL} >> text=Make codes`);
  await until(async () => (await text(page, `${MODAL} h3`)) === 'New recovery codes', 'the codes');
  assert.deepEqual(c.called('security_new_recovery')[0].args, { password: 'secret words' });
  assert.deepEqual(await texts(page, `${MODAL} .codes > *`), CODES);
  await page.mouse.click(5, 400);
  assert.equal(await count(page, MODAL), 1, 'a press beside closed the codes');
  await page.click(`${MODAL} >> text=Copy`);
  await until(async () => (await text(page, '#layer .toast')) === 'Copied', 'Copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), CODES.join('\n'));
  await page.click(`${MODAL} >> text=I saved them`);
  await until(async () => (await count(page, MODAL)) === 0, 'closed');
});

test('changing the password: its checks, the fields emptied before sending, kept empty after a failure', async (t) => {
  const c = core().reject('security_change_password', { code: 'bad_password', message: 'That password is not right.' });
  const { page } = await settingsPage(t, c);
  await page.click(`${rowOf('Password')} >> text=Change password`);
  await until(() => count(page, `${MODAL} input[type=password]`), 'the dialog');
  const [old, next, again] = ['Current password', 'New password', 'Confirm new password'].map((l) => `${MODAL} label:has(span:text-is("${l}")) input`);
  const fill = async (a, b, d) => {
    await page.fill(old, a);
    await page.fill(next, b);
    await page.fill(again, d);
    await page.click(`${MODAL} .btn.primary`);
  };
  await fill('old one', 'short', 'short');
  await until(async () => (await text(page, `${MODAL} .err`)) === 'Use at least 10 characters for the new password.', 'too short');
  assert.equal(await page.getAttribute(`${MODAL} .strength`, 'class'), 'strength l1');
  await fill('old one', 'long enough one', 'long enough two');
  await until(async () => (await text(page, `${MODAL} .err`)) === 'The new passwords do not match.', 'no match');
  assert.equal(await page.getAttribute(`${MODAL} .strength`, 'class'), 'strength l2');
  assert.equal(c.called('security_change_password').length, 0);
  await shot(page, 'settings-password.png');
  await fill('old one', 'long enough one', 'long enough one');
  await until(async () => (await text(page, `${MODAL} .err`)) === 'That password is not right.', 'the refusal');
  assert.deepEqual(c.called('security_change_password')[0].args, { oldPassword: 'old one', newPassword: 'long enough one' });
  for (const f of [old, next, again]) assert.equal(await page.inputValue(f), '');
  assert.equal(await page.getAttribute(`${MODAL} .strength`, 'class'), 'strength');
  c.answer('security_change_password', null);
  await fill('right one', 'long enough one', 'long enough one');
  await until(async () => (await text(page, '#layer .toast')) === 'Password changed', 'the success');
  assert.equal(await count(page, MODAL), 0);
});

test('Link Discord: discord_link, then me; the row shows "Linked" on the page', async (t) => {
  const c = core({ me: rec.me({ discord: false }) }).answer('discord_link', null);
  const { page } = await settingsPage(t, c);
  c.answer('me', rec.me({ discord: true }));
  await page.click(`${rowOf('Discord')} >> text=Link Discord`);
  await until(async () => (await text(page, `${rowOf('Discord')} .v`)) === 'Linked', 'Linked');
  assert.equal(await text(page, `${rowOf('Discord')} small`), 'Linked. You can sign in with Discord');
  assert.equal(await text(page, '#layer .toast'), 'Discord linked');
  assert.deepEqual(c.timeline.filter((x) => x === 'cmd discord_link' || x === 'cmd me').slice(-2), ['cmd discord_link', 'cmd me']);
});

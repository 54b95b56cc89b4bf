// The page for people who work by keyboard or with a screen reader: axe on every screen and
// dialog, a walk through the main paths by keyboard alone, and focus held and given back by each
// kind of floating thing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open, baseCore, until, accessible, PIXEL } from './lib/harness.mjs';
import { rec, friendsResp } from './lib/records.mjs';

const LAYER = '#layer .layerbox:not([data-leaving])';
const count = (page, sel) => page.evaluate((s) => document.querySelectorAll(s).length, sel);
const framed = (page) => until(() => page.evaluate(() => !!document.querySelector('#page > *')), 'the frame');
const layerEmpty = (page) => until(async () => (await count(page, LAYER)) === 0, 'the layer to empty');

const NOW = Math.floor(Date.now() / 1000);
const f = (id, username, state, over = {}) => rec.friend({ id, username, state, game: null, since: null, last_seen: null, avatar: null, ...over });

// A signed-in owner with something on every screen: games in every state, friends in every
// group, downloads, history, patch notes, devices, reports.
function fullCore() {
  const games = [
    rec.game({ id: 'rd', name: 'Ready', version: 3, installed_version: 3, notes: ['Night mode.'], art: { cover: 'c', hero: 'h', logo: 'l' } }),
    rec.game({ id: 'dl', name: 'Loading', version: 3, installed_version: 2 }),
    rec.game({ id: 'gt', name: 'Fresh' }),
  ];
  return baseCore({ signedIn: true })
    .answer('me', rec.me({ username: 'ann', role: 'owner', avatar: null }))
    .answer('games_list', games)
    .answer('art', PIXEL)
    .answer('friends_list', friendsResp(
      [f('a', 'amy', 'in_game', { game: 'rd', since: NOW - 600 }), f('b', 'bo', 'online'), f('d', 'di', 'offline')],
      [f('r', 'rex', 'offline')], [f('s', 'sam', 'offline')]))
    .answer('downloads_state', [rec.download({ id: 'dl', name: 'Loading', version: 3, done_bytes: 40, total_bytes: 100, eta_s: 60 })])
    .answer('downloads_history', [rec.hist({ game: 'rd', name: 'Ready', version: 3, bytes: 2e9, when: NOW - 3600 })])
    .answer('updates_list', [rec.update({ game: 'rd', version: 3, notes: ['Night mode.'], seen: NOW - 7200 })])
    .answer('devices_list', [rec.device({ id: 'd1', name: 'Desk', current: true }), rec.device({ id: 'd2', name: 'Laptop', current: false })])
    .answer('totp_current', { configured: true, code: '123456', remaining: 12 })
    .answer('totp_qr', '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><rect width="2" height="2"/></svg>')
    .answer('security_new_recovery', ['aaaa-bbbb', 'cccc-dddd'])
    .answer('reports_list', { reports: [{ reported: { username: 'eve', avatar: null }, reporter: { username: 'bo', avatar: null }, reason: 'spam', note: 'Ads.', status: 'open', created: Date.now() }] })
    .answer('avatar_pick', { width: 400, height: 300, preview: PIXEL })
    .answer('avatar_cancel', null)
    .answer('game_verify', null);
}

test('every sign-in step passes the accessibility check', async (t) => {
  const { page, core } = await open(t);
  const step = (s) => page.evaluate(() => document.querySelector('.auth')?.dataset.step ?? null).then((v) => v === s);
  await until(() => step('signin'), 'the sign-in step');
  await accessible(page, 'the sign-in step');
  const steps = [
    ['signup', { step: 'signup' }],
    ['email', { step: 'email' }],
    ['username', { step: 'username' }],
    ['guard', { step: 'guard', number: 42, methods: ['approve', 'code', 'recovery', 'email'] }],
    ['recovery', { step: 'recovery', codes: ['aaaa-bbbb', 'cccc-dddd'] }],
    ['discord', { step: 'discord' }],
    ['signin', { step: 'signin', error: 'That sign-in expired. Sign in again.' }],
  ];
  for (const [name, s] of steps) {
    await core.push('auth_step', s);
    await until(() => step(name), `the ${name} step`);
    await accessible(page, `the ${name} step`);
    if (name === 'guard') {
      for (const label of ['Use an ULVO code', 'Use a recovery code', 'Email me a code']) {
        await page.click(`.auth .methods .btn:has-text("${label}")`);
        await until(() => count(page, '.auth input.code'), `the ${label} form`);
        await accessible(page, `the guard step: ${label}`);
        await page.click('.auth .link:has-text("Back")');
        await until(() => count(page, '.auth .methods'), 'the guard wait');
      }
    }
  }
});

test('every page of the frame passes the accessibility check, with content and in its empty and failed states', async (t) => {
  const failing = () => baseCore({ signedIn: true })
    .reject('games_list', { code: 'network', message: 'Could not reach ULVO.' })
    .reject('friends_list', { code: 'network', message: 'Could not reach ULVO.' })
    .reject('devices_list', { code: 'network', message: 'Could not reach ULVO.' })
    .reject('reports_list', { code: 'network', message: 'Could not reach ULVO.' })
    .reject('friend_code', { code: 'network', message: 'Could not reach ULVO.' });
  const cases = [['with content', fullCore], ['empty', () => baseCore({ signedIn: true })], ['failed', failing]];
  for (const [name, core] of cases) {
    await t.test(name, async (t) => {
      const { page } = await open(t, { core: core() });
      await framed(page);
      for (const key of ['store', 'library', 'friends', 'settings', 'reports']) {
        await page.evaluate((k) => { location.hash = `#/${k}`; }, key);
        await until(() => page.evaluate((k) => document.getElementById('page')?.dataset.key === k && !document.querySelector('.page.leaving'), key),
          `the ${key} page`);
        // What the page loads as it is drawn has come in.
        if (key === 'settings') await until(() => page.locator('#page .devs .srow:has-text("Loading devices")').count().then((n) => n === 0), 'the devices');
        if (key === 'reports') await until(() => count(page, '#page .reports > :not(.skel)'), 'the reports');
        await accessible(page, `the ${key} page ${name}`);
      }
    });
  }
});

// Each opened as a user opens it; the check runs on the dialog with the page behind it.
test('every dialog, menu and flyout passes the accessibility check', async (t) => {
  const press = (sel) => async (page) => { await page.click(sel); };
  const menuItem = (label) => async (page) => {
    await page.click('#me');
    await page.click(`${LAYER} .mi:has-text("${label}")`);
  };
  const fromRow = (hash, label) => async (page) => {
    await page.evaluate((h) => { location.hash = h; }, hash);
    await until(() => count(page, '#page [data-rowmenu]'), 'the rows');
    await page.click('#page [data-rowmenu]');
    if (label) await page.click(`${LAYER} .mi:has-text("${label}")`);
  };
  const inSettings = (row, button) => async (page) => {
    await page.evaluate(() => { location.hash = '#/settings'; });
    const sel = `#page .srow:has(.k b:text-is("${row}")) .btn:has-text("${button}")`;
    await until(() => page.locator(sel).count(), `the ${row} row`);
    await page.click(sel);
  };
  const cases = [
    ['the account menu', press('#me'), '.fly.menu'],
    ['the downloads flyout', press('.rail .dl'), '.fly.downloads'],
    ['a library card menu', fromRow('#/library'), '.fly.pop'],
    ['a friend menu', fromRow('#/friends'), '.fly.pop'],
    ['the uninstall confirmation', fromRow('#/library', 'Uninstall'), '.modal'],
    ['the verify dialog', fromRow('#/library', 'Verify files'), '.modal'],
    ['the report dialog', fromRow('#/friends', 'Report'), '.modal'],
    ['the add-friend dialog', press('#page .fhead .btn'), '.modal', '#/friends'],
    ['the redeem dialog', menuItem('Redeem invite code'), '.modal'],
    ['the invite dialog', menuItem('Make invite code'), '.modal'],
    ['the picture cropper', menuItem('Profile picture'), '.modal .crop'],
    ['the password prompt', inSettings('Recovery codes', 'Make new codes'), '.modal input[type=password]'],
    ['the password change', inSettings('Password', 'Change password'), '.modal'],
    ['the QR code', inSettings('ULVO code', 'Show QR'), '.modal .qr svg'],
  ];
  for (const [name, openIt, shown, hash] of cases) {
    await t.test(name, async (t) => {
      const { page } = await open(t, { core: fullCore(), hash: hash || '' });
      await framed(page);
      await openIt(page);
      await until(() => count(page, `${LAYER} ${shown}`), name);
      await accessible(page, name);
    });
  }
  await t.test('the approval and the new recovery codes', async (t) => {
    const core = fullCore();
    const { page } = await open(t, { core });
    await framed(page);
    await core.push('guard_pending', [rec.pending({ id: 'p1', device: 'Laptop', place: 'Oslo', numbers: [12, 47, 80] })]);
    await until(() => count(page, `${LAYER} .modal .nums`), 'the approval');
    await accessible(page, 'the approval');
    await page.keyboard.press('Escape');
    await layerEmpty(page);
    await inSettings('Recovery codes', 'Make new codes')(page);
    await page.fill(`${LAYER} input[type=password]`, 'right horse battery');
    await page.keyboard.press('Enter');
    await until(() => count(page, `${LAYER} .modal .codes`), 'the new codes');
    await accessible(page, 'the new recovery codes');
  });
});

// Presses Tab until the focus is on an element matching sel.
async function tabTo(page, sel, max = 40) {
  for (let i = 0; i <= max; i += 1) {
    if (await page.evaluate((s) => document.activeElement?.matches(s) ?? false, sel)) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`Tab never reached ${sel}; the focus is on ${await focused(page)}`);
}

// The focused element, told by its accessible-ish description.
const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  if (!a || a === document.body) return 'body';
  return `${a.tagName.toLowerCase()} ${a.getAttribute('aria-label') || a.textContent.trim() || a.className}`;
});

test('the main paths by keyboard alone: sign in, the library, a game started, a dialog opened and closed, a setting changed', async (t) => {
  const core = baseCore()
    .answer('auth_sign_in', { step: 'done' })
    .answer('games_list', [rec.game({ id: 'rd', name: 'Ready', installed_version: 3, version: 3 })])
    .answer('game_play', null)
    .answer('invite_redeem', null);
  let settings = rec.settings({ autostart: false });
  core.answer('settings_set', ({ patch }) => { settings = { ...settings, ...patch }; return settings; });
  const { page } = await open(t, { core });
  await page.evaluate(() => {
    window.__pointer = [];
    for (const type of ['pointerdown', 'pointerup', 'pointermove', 'mousedown', 'mouseup', 'mousemove', 'touchstart', 'wheel', 'contextmenu']) {
      document.addEventListener(type, (e) => window.__pointer.push(`${type} on ${e.target.tagName}`), true);
    }
  });
  const is = async (sel) => assert.ok(await page.evaluate((s) => document.activeElement?.matches(s), sel), `the focus is on ${await focused(page)}, not ${sel}`);

  // Sign in: the e-mail field has the focus on arrival.
  await until(() => page.evaluate(() => document.activeElement?.name === 'email'), 'the e-mail field');
  await page.keyboard.type('ann@ulvo.test');
  await page.keyboard.press('Tab');
  await page.keyboard.type('a long password');
  await page.keyboard.press('Enter');
  await framed(page);
  assert.deepEqual(core.called('auth_sign_in')[0].args, { email: 'ann@ulvo.test', password: 'a long password' });

  // The library, and its game started from its cover.
  await tabTo(page, '.nav a[data-p="library"]');
  await page.keyboard.press('Enter');
  await until(() => count(page, '#page .card'), 'the library');
  await tabTo(page, '.card[data-id="rd"] .cover');
  await page.keyboard.press('Enter');
  await until(() => core.called('game_play').length === 1, 'game_play');
  // Its More menu offers Play too, and the arrow keys walk it.
  await tabTo(page, '.card[data-id="rd"] .more');
  await page.keyboard.press('Enter');
  await until(() => count(page, `${LAYER} .fly.pop`), 'the menu');
  await is(`${LAYER} .mi:first-of-type`);
  assert.equal(await page.textContent(`${LAYER} .mi:first-of-type`), 'Play');
  await page.keyboard.press('ArrowDown');
  await is(`${LAYER} .mi:nth-of-type(2)`);
  await page.keyboard.press('Escape');
  await layerEmpty(page);
  await is('.card[data-id="rd"] .more');

  // A dialog from the account menu: it takes the focus, keeps it, and gives it back.
  await tabTo(page, '#me');
  await page.keyboard.press('Enter');
  await until(() => count(page, `${LAYER} .fly.menu`), 'the account menu');
  for (let i = 0; i < 10 && !(await page.evaluate(() => document.activeElement?.textContent === 'Redeem invite code')); i += 1) await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await until(() => count(page, `${LAYER} .modal`), 'the redeem dialog');
  await is(`${LAYER} .modal input`);
  await page.keyboard.type('ABCD-EFGH');
  await page.keyboard.press('Enter');
  await until(() => core.called('invite_redeem').length === 1, 'invite_redeem');
  await layerEmpty(page);
  await is('#me');

  // A setting: the switch named by its row takes Space, and keeps the focus through the redraw.
  await tabTo(page, '#gear');
  await page.keyboard.press('Enter');
  await until(() => count(page, '#page .sgroup'), 'the settings page');
  await tabTo(page, '[role="switch"][aria-labelledby]');
  assert.equal(await page.evaluate(() => document.getElementById(document.activeElement.getAttribute('aria-labelledby')).textContent), 'Start with Windows');
  await page.keyboard.press(' ');
  await until(() => core.called('settings_set').length === 1, 'settings_set');
  assert.deepEqual(core.called('settings_set')[0].args, { patch: { autostart: true } });
  await until(() => page.evaluate(() => document.activeElement?.getAttribute('aria-checked') === 'true'), 'the focus on the redrawn switch');

  assert.deepEqual(await page.evaluate(() => window.__pointer), [], 'a pointer event happened');
});

test('each kind of dialog takes the focus, keeps it while the page behind is inert, and gives it back', async (t) => {
  const core = () => fullCore().answer('friend_code', 'ABCD-EFGH');
  const enter = (sel) => async (page) => {
    await page.focus(sel);
    await page.keyboard.press('Enter');
  };
  const fromMenu = (button, label) => async (page) => {
    await enter(button)(page);
    await until(() => count(page, `${LAYER} [role="menu"]`), 'the menu');
    for (let i = 0; i < 12 && (await page.evaluate(() => document.activeElement?.textContent)) !== label; i += 1) await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
  };
  // name, address, how it opens, where the focus lands, who gets it back
  const cases = [
    ['a dialog with a field', '#/friends', enter('#page .fhead .btn'), `${LAYER} .modal input`, '#page .fhead .btn'],
    ['a confirmation', '#/friends', enter('#page .frow2 .btn:last-child'), `${LAYER} .modal`, '#page .frow2 .btn:last-child'],
    ['a sticky dialog opened from a menu', '#/library', fromMenu('.card[data-id="rd"] .more', 'Verify files'), `${LAYER} .modal`, '.card[data-id="rd"] .more'],
    ['the picture cropper', '#/store', fromMenu('#me', 'Profile picture'), `${LAYER} .modal .crop`, '#me'],
    ['the downloads flyout', '#/store', enter('.rail .dl'), `${LAYER} .fly.downloads`, '.rail .dl'],
  ];
  for (const [name, hash, openIt, lands, opener] of cases) {
    await t.test(name, async (t) => {
      const { page } = await open(t, { core: core(), hash });
      await framed(page);
      await until(() => page.locator(opener).count(), 'the opener');
      if (name === 'a confirmation') await until(() => page.locator(`${opener}:not(:disabled)`).count(), 'the friend code');
      await openIt(page);
      await until(() => page.evaluate((s) => document.activeElement?.matches(s), lands), `the focus on ${lands}`);
      assert.equal(await page.evaluate(() => document.getElementById('app').inert), true, 'the page behind is not inert');
      for (const key of ['Tab', 'Shift+Tab']) {
        for (let i = 0; i < 8; i += 1) {
          await page.keyboard.press(key);
          assert.ok(await page.evaluate((s) => !!document.activeElement?.closest(s), LAYER), `${key} left the dialog for ${await focused(page)}`);
        }
      }
      await page.keyboard.press('Escape');
      await layerEmpty(page);
      assert.equal(await page.evaluate(() => document.getElementById('app').inert), false);
      assert.ok(await page.evaluate((s) => document.activeElement?.matches(s), opener), `the focus went to ${await focused(page)}`);
    });
  }

  await t.test('a menu: arrows walk it round, Tab leaves it and goes on from its button', async (t) => {
    const { page } = await open(t, { core: core() });
    await framed(page);
    await page.focus('#me');
    await page.keyboard.press('Enter');
    await until(() => count(page, `${LAYER} .fly.menu`), 'the account menu');
    assert.equal(await page.getAttribute('#me', 'aria-expanded'), 'true');
    const item = () => page.evaluate(() => document.activeElement?.textContent);
    assert.equal(await item(), 'Profile picture');
    await page.keyboard.press('ArrowUp');
    assert.equal(await item(), 'Quit ULVO');
    await page.keyboard.press('ArrowDown');
    assert.equal(await item(), 'Profile picture');
    await page.keyboard.press('End');
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowDown');
    assert.equal(await item(), 'Friends2 online');
    await page.keyboard.press('Tab');
    await layerEmpty(page);
    assert.equal(await page.getAttribute('#me', 'aria-expanded'), 'false');
    const after = await page.evaluate(() => {
      const list = [...document.querySelectorAll('#app button:not(:disabled), #app a[href], #app input, #app [tabindex="0"]')];
      return list[list.indexOf(document.getElementById('me')) + 1] === document.activeElement;
    });
    assert.ok(after, `Tab went to ${await focused(page)}`);
  });
});

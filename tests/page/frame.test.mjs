// The page's start, the switch between the sign-in screens and the frame, the loads, the
// events, the router and the frame's own controls, against the fake core.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open, baseCore, until, shot } from './lib/harness.mjs';
import { rec, friendsResp } from './lib/records.mjs';

const EVENTS = ['games', 'friends', 'friends_error', 'download', 'history', 'updates', 'guard_pending', 'verify', 'signed_out', 'notice'];
const LOADS = ['games_list', 'friends_list', 'downloads_state', 'downloads_history', 'updates_list', 'settings_get', 'guard_pending'];

// fn(S) inside the page, on the page's own state.
const S = (page, fn) => page.evaluate(`import('/js/store.js').then((m) => (${fn.toString()})(m.S))`);

const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
const count = (page, sel) => page.evaluate((s) => document.querySelectorAll(s).length, sel);
const framed = (page) => until(() => page.evaluate(() => !!document.querySelector('#page > *')), 'the frame and its first page');

function signedIn() {
  return baseCore({ signedIn: true });
}

test('boots into the sign-in screens with the step the core names, or sign-in when it fails', async (t) => {
  const cases = [
    ['signed out', (c) => c, 'signin'],
    ['another first step', (c) => c.answer('session_state', { signed_in: false, first: { step: 'email' } }), 'email'],
    ['no first step', (c) => c.answer('session_state', { signed_in: false }), 'signin'],
    ['session_state fails', (c) => c.reject('session_state', { code: 'network', message: 'Could not reach ULVO. Check your connection.' }), 'signin'],
  ];
  for (const [name, setup, step] of cases) {
    await t.test(name, async (t) => {
      const { page, core } = await open(t, { core: setup(baseCore()) });
      await until(() => page.evaluate(() => document.querySelector('.authroot .auth')?.dataset.step), 'the sign-in screens');
      assert.equal(await page.evaluate(() => document.querySelector('.auth').dataset.step), step);
      assert.equal(await count(page, '#app > .title button'), 3, 'no window buttons beside the sign-in screens');
      assert.equal(await count(page, '.authroot .drag[data-ulvo-drag-region]'), 1);
      assert.deepEqual(core.called('me'), [], 'a signed-out start asked for the user');
      for (const e of EVENTS) assert.equal(core.listening(e), 0, `the frame listens to ${e} while signed out`);
    });
  }
});

// Restoring a session can take up to a minute; the frameless window must stay movable and
// closable meanwhile.
test('the window buttons and the drag strip are drawn before session_state answers', async (t) => {
  const core = baseCore();
  const held = core.hold('session_state');
  const { page } = await open(t, { core });
  await held.called;
  await until(() => count(page, '#app .title button'), 'the window buttons');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#app .title button')].map((b) => b.getAttribute('aria-label'))),
    ['Minimise', 'Maximise', 'Close']);
  assert.equal(await count(page, '#app .drag[data-ulvo-drag-region]'), 1);
  assert.equal(await count(page, '#app .auth img.logo'), 1, 'no brand mark while waiting');
  assert.equal(await count(page, '.auth[data-step]'), 0);
  await page.click('#app .title button[aria-label="Close"]');
  await page.click('#app .title button[aria-label="Minimise"]');
  await until(() => core.called('win_minimize').length === 1 && core.called('win_close').length === 1, 'the window commands');
  held.resolve({ signed_in: false, first: { step: 'signin' } });
  await until(() => count(page, '.auth[data-step]'), 'the sign-in screens');
});

test('a press on a drag strip drags the window and a double press maximises it; the window buttons use commands', async (t) => {
  const { page, core } = await open(t);
  await until(() => count(page, '.auth[data-step]'), 'the sign-in screens');
  const strip = await page.$('.authroot .drag');
  const box = await strip.boundingBox();
  await page.mouse.dblclick(box.x + 50, box.y + 10);
  await until(() => core.ops.some((o) => o.op === 'window.toggle_maximize'), 'the toggle-maximise operation');
  assert.ok(core.ops.some((o) => o.op === 'window.start_dragging'), 'the first press did not start a drag');
  // A double press anywhere else does nothing to the window.
  const before = core.ops.length;
  await page.mouse.dblclick(640, 400);
  await page.click('#app .title button[aria-label="Maximise"]');
  await until(() => core.called('win_toggle_maximize').length === 1, 'win_toggle_maximize');
  assert.deepEqual(core.ops.slice(before).map((o) => o.op), []);
});

test('boots into the frame: the user, the events in order before the loads, the frame and its first page', async (t) => {
  const { page, core } = await open(t, { core: signedIn() });
  await framed(page);
  const tl = core.timeline.filter((x) => !x.startsWith('op event.listen auth_step') && !x.startsWith('op event.unlisten'));
  const listens = tl.filter((x) => x.startsWith('op event.listen')).map((x) => x.split(' ')[2]);
  assert.deepEqual(listens, EVENTS);
  const lastListen = tl.findLastIndex((x) => x.startsWith('op event.listen'));
  assert.ok(tl.indexOf('cmd me') < tl.indexOf('op event.listen games'), 'events bound before the user was known');
  for (const c of ['app_version', ...LOADS]) assert.ok(tl.indexOf(`cmd ${c}`) > lastListen, `${c} was asked before the events were bound`);
  assert.equal(await page.evaluate(() => document.querySelector('.nav a.on')?.dataset.p), 'store');
  assert.equal(await page.evaluate(() => document.getElementById('page').dataset.key), 'store');
  assert.equal(await page.evaluate(() => document.querySelector('.back').disabled), true);
  assert.equal(await text(page, '#me'), 'A');
  assert.equal(await S(page, (s) => s.version), '0.1.0');
  assert.equal(await text(page, '.foot .state'), 'DownloadsNothing in progress');
  assert.equal(await text(page, '.quick'), 'Installed games show up here');
});

test('a failing me shows its error and returns to the sign-in screens', async (t) => {
  const core = signedIn().reject('me', { code: 'signed_out', message: 'Sign in to continue.' });
  const { page } = await open(t, { core });
  await until(() => count(page, '.auth[data-step]'), 'the sign-in screens');
  assert.equal(await text(page, '#layer .toast.bad'), 'Sign in to continue.');
  assert.equal(core.listening('games'), 0);
});

test('the loads fill the state; a failing library becomes its error, the others keep what was there', async (t) => {
  const core = signedIn()
    .reject('games_list', { code: 'network', message: 'Could not reach ULVO. Check your connection.' })
    .reject('friends_list', { code: 'error', message: 'The request failed.' })
    .reject('app_version', 'unknown command app_version')
    .answer('downloads_state', [rec.download({ id: 'a' }), rec.download({ id: 'b', done_bytes: 50 })]);
  const { page } = await open(t, { core });
  await framed(page);
  assert.deepEqual(await S(page, (s) => ({
    games: s.games, friends: s.friends, friendsError: s.friendsError, downloads: [...s.downloads.keys()], version: s.version,
  })), {
    games: { error: 'Could not reach ULVO. Check your connection.' }, friends: null, friendsError: 'The request failed.',
    downloads: ['a', 'b'], version: '',
  });
});

// The core answers "loading" until its first friends refresh, which comes right after start.
test('friends that are still loading are not an error', async (t) => {
  const core = signedIn();
  const held = core.hold('friends_list');
  const { page } = await open(t, { core });
  await held.called;
  // Left by an earlier failure: the core's "loading" replaces it with no error at all.
  await S(page, (s) => { s.friendsError = 'The request failed.'; });
  held.reject({ code: 'loading', message: 'Friends are still loading.' });
  await framed(page);
  assert.deepEqual(await S(page, (s) => [s.friends, s.friendsError]), [null, null]);
  await core.push('friends', friendsResp([rec.friend({ state: 'online' })]));
  await until(() => text(page, '.nav a[data-p="friends"] .meta'), 'the online note');
  assert.equal(await text(page, '.nav a[data-p="friends"] .meta'), '1 online');
  assert.equal(await S(page, (s) => s.friendsError), null);
});

test('routing: the hash picks the page, links mark it, Back follows the stack', async (t) => {
  const { page } = await open(t, { core: signedIn(), hash: '#/nowhere' });
  await framed(page);
  const where = () => page.evaluate(() => [document.getElementById('page').dataset.key,
    [...document.querySelectorAll('.nav a.on')].map((a) => a.dataset.p).join(), document.querySelector('.back').disabled,
    document.getElementById('gear').classList.contains('on')]);
  assert.deepEqual(await where(), ['store', 'store', true, false]);
  // Right after the route, the old page lies on top of the new one, fading; then it leaves.
  const sections = await page.evaluate(() => new Promise((resolve) => {
    window.addEventListener('hashchange', () => resolve([...document.querySelectorAll('#pagehost > section')]
      .map((s) => [s.id, s.className, s.dataset.key])), { once: true });
    document.querySelector('.nav a[data-p="library"]').click();
  }));
  assert.deepEqual(sections, [['', 'page leaving', 'store'], ['page', 'page', 'library']]);
  assert.deepEqual(await where(), ['library', 'library', false, false]);
  await until(async () => (await count(page, '#pagehost > section')) === 1, 'the old page to leave');
  await page.click('.nav a[data-p="friends"]');
  await until(async () => (await where())[0] === 'friends', 'the friends page');
  await page.click('.back');
  await until(async () => (await where())[0] === 'library', 'back to the library');
  assert.deepEqual(await where(), ['library', 'library', false, false]);
  await page.click('#gear');
  await until(async () => (await where())[0] === 'settings', 'the settings page');
  assert.deepEqual(await where(), ['settings', '', false, true]);
  // The page already shown is redrawn in place, without a cross-fade.
  await until(async () => (await count(page, '#pagehost > section')) === 1, 'the old page to leave');
  await page.evaluate(() => { location.hash = '#/settings+nothing'; });
  await until(() => page.evaluate(() => location.hash === '#/settings+nothing'), 'the new hash');
  assert.equal(await count(page, '#pagehost > section.leaving'), 0);
});

test('addresses open their overlays after the page, and only when there is something to show', async (t) => {
  const core = signedIn().answer('games_list', [rec.game()]).answer('game_verify', null).answer('game_verify_cancel', null);
  const { page } = await open(t, { core, hash: '#/friends+add' });
  await framed(page);
  await until(() => text(page, '#layer .modal h3'), 'the add-friend dialog');
  assert.equal(await text(page, '#layer .modal h3'), 'Add friend');
  assert.equal(await page.evaluate(() => document.getElementById('page').dataset.key), 'friends');
  const cases = [['#/library+report', null], ['#/store+verify', 'Verify Game'], ['#/store+menu', 'menu'], ['#/library+downloads', 'Downloads']];
  for (const [hash, shows] of cases) {
    await page.evaluate((h) => { location.hash = h; }, hash);
    await until(() => page.evaluate((h) => location.hash === h, hash), hash);
    const open = await page.evaluate(() => {
      const box = document.querySelector('#layer .layerbox:not([data-leaving])');
      if (!box) return null;
      if (box.querySelector('.menu')) return 'menu';
      return box.querySelector('h3, h4 > span')?.textContent ?? '?';
    });
    assert.equal(open, shows, hash);
  }
});

test('events keep the frame current', async (t) => {
  const games = [
    rec.game({ id: 'a', name: 'Alpha', installed_version: 3, last_played: null }),
    rec.game({ id: 'b', name: 'Beta', installed_version: 2, access: false }),
    rec.game({ id: 'c', name: 'Gamma', installed_version: 3, playing: true }),
    rec.game({ id: 'd', name: 'Delta', installed_version: 2 }),
    rec.game({ id: 'e', name: 'Eps', installed_version: 3, needs_repair: true }),
    rec.game({ id: 'f', name: 'Phi', installed_version: 3 }),
    rec.game({ id: 'g', name: 'Get', installed_version: null }),
  ];
  const { page, core } = await open(t, { core: signedIn() });
  await framed(page);

  await core.push('games', games);
  await until(async () => (await count(page, '.quick a')) === 4, 'four quick-launch games');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.quick a')].map((a) => a.textContent)),
    ['AlphaReady to play', 'GammaPlaying now', 'DeltaUpdate ready', 'EpsNeeds repair']);
  assert.equal(await page.evaluate(() => document.querySelector('#me .dot').className), 'dot play');

  // Whether the arc is painted at all: idle, its round caps would draw a zero-length dash as a dot.
  const ring = () => page.evaluate(() => [document.querySelector('.dl .ring circle').getAttribute('stroke-dasharray'),
    document.querySelector('.dl .badge')?.textContent ?? null, getComputedStyle(document.querySelector('.dl .ring circle')).visibility]);
  const C = 2 * Math.PI * 19.5;
  await core.push('download', rec.download({ id: 'a', done_bytes: 10, total_bytes: 100, eta_s: 65 }));
  await core.push('download', rec.download({ id: 'd', done_bytes: 35, total_bytes: 100 }));
  await until(async () => (await ring())[1] === '2', 'two downloads');
  assert.deepEqual(await ring(), [`${(C * 35) / 100} ${C}`, '2', 'visible']);
  assert.equal(await text(page, '.foot .state'), 'Downloading10% · 1 min left');
  assert.equal(await text(page, '.quick a:nth-child(1) small'), 'Updating');
  assert.equal(await text(page, '.quick a:nth-child(3) small'), 'Updating');
  await core.push('download', rec.download({ id: 'a', stage: 'paused', paused: true }));
  await until(async () => (await text(page, '.foot .state')).startsWith('Paused'), 'the paused line');
  assert.equal(await text(page, '.foot .state'), 'Paused10%');
  await core.push('download', rec.download({ id: 'a', stage: 'cancelled' }));
  await core.push('download', rec.download({ id: 'd', stage: 'done', done_bytes: 0 }));
  await until(async () => (await text(page, '.foot .state')) === 'DownloadsNothing in progress', 'no downloads');
  assert.deepEqual(await ring(), [`0 ${C}`, null, 'hidden']);
  await core.push('download', rec.download({ id: 'a', done_bytes: 0, total_bytes: 100 }));
  await until(async () => (await ring())[1] === '1', 'a download at 0%');
  assert.deepEqual(await ring(), [`${(C * 2) / 100} ${C}`, '1', 'visible'], 'a download at 0% shows no arc');

  await core.push('friends', friendsResp([rec.friend({ state: 'online' }), rec.friend({ id: 'x', state: 'offline' })]));
  await until(() => text(page, '.nav a[data-p="friends"] .meta'), 'the online note');
  assert.equal(await text(page, '.nav a[data-p="friends"] .meta'), '1 online');
  await core.push('friends', friendsResp([rec.friend({ state: 'online' })], [rec.friend({ id: 'r1' }), rec.friend({ id: 'r2' })]));
  await until(() => text(page, '.nav a[data-p="friends"] .badge'), 'the request badge');
  assert.equal(await text(page, '.nav a[data-p="friends"] .badge'), '2');

  await core.push('friends_error', 'The ULVO server had a problem. Try again in a moment.');
  await core.push('history', [rec.hist()]);
  await core.push('updates', [rec.update()]);
  await core.push('verify', rec.verify({ id: 'a' }));
  await core.push('notice', { text: 'Alpha could not be installed: hash mismatch', bad: true });
  await until(() => text(page, '#layer .toast.bad'), 'the notice');
  assert.equal(await text(page, '#layer .toast.bad'), 'Alpha could not be installed: hash mismatch');
  assert.deepEqual(await S(page, (s) => [s.friendsError, s.friends.friends.length, s.history.length, s.updates.length, s.verify.get('a').stage]),
    ['The ULVO server had a problem. Try again in a moment.', 1, 1, 1, 'done']);
});

test('sign-out leaves the frame, stops the events and resets the session state, the search text too', async (t) => {
  const core = signedIn();
  core.answer('sign_out', () => {
    setTimeout(() => core.push('signed_out'), 0);
    return null;
  });
  const { page } = await open(t, { core });
  await framed(page);
  await core.push('games', [rec.game({ installed_version: 3 })]);
  await core.push('download', rec.download());
  await page.fill('.search input', 'alp');
  assert.equal(await S(page, (s) => s.query), 'alp');
  await page.click('#me');
  await page.click('.menu .mi:has-text("Sign out")');
  await until(() => count(page, '.auth[data-step]'), 'the sign-in screens');
  await until(() => EVENTS.every((e) => core.listening(e) === 0) || null, 'the frame to stop listening');
  assert.deepEqual(await S(page, (s) => [s.user, s.games, s.friends, s.downloads.size, s.query]), [null, null, null, 0, '']);
  assert.equal(await count(page, '#layer .layerbox:not([data-leaving])'), 0);

  // The next session sees its whole library and an empty field.
  await core.push('auth_step', { step: 'done' });
  await framed(page);
  assert.equal(await page.inputValue('.search input'), '');
  assert.equal(await S(page, (s) => s.query), '');
});

// What the page does after "signed_out" until the next user is in: a next user comes with the
// event "auth_step" that the sign-in screens follow.
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
const nextUser = async (page, core, { games = [], friends = friendsResp() } = {}) => {
  core.answer('me', rec.me({ username: 'bob' })).answer('games_list', games).answer('friends_list', friends);
  await core.push('auth_step', { step: 'done' });
  await until(() => page.evaluate(() => document.querySelector('#me')?.textContent === 'B'), "the next user's frame");
  await framed(page);
};

test("answers of the loads that come after the sign-out change nothing of the next user's state", async (t) => {
  const core = signedIn();
  const games = core.hold('games_list');
  const friends = core.hold('friends_list');
  const pending = core.hold('guard_pending');
  const { page } = await open(t, { core });
  await Promise.all([games.called, friends.called, pending.called]);
  await core.push('signed_out');
  await until(() => count(page, '.auth[data-step]'), 'the sign-in screens');

  core.answer('guard_pending', []);
  await nextUser(page, core, { games: [rec.game({ id: 'bobs', name: 'Bob Quest' })] });
  games.resolve([rec.game({ id: 'anns', name: 'Ann Quest', installed_version: 1 })]);
  friends.resolve(friendsResp([rec.friend({ id: 'zoe', username: 'zoe', state: 'online' })]));
  pending.resolve([rec.pending({ id: 'ann-approval' })]);
  await settle(page);
  assert.deepEqual(await S(page, (s) => [s.games.map((g) => g.id), s.friends.friends, s.pending]), [['bobs'], [], []]);
  assert.equal(await text(page, '.quick'), 'Installed games show up here');
  assert.equal(await text(page, '.nav a[data-p="friends"] .meta'), null);
  assert.equal(await count(page, '#layer .modal'), 0, "the first user's approval is not offered");
});

test('the event handlers stop with the sign-out, before the core confirms the stop', async (t) => {
  const { page } = await open(t, { core: signedIn() });
  await framed(page);
  // Delivered in one go, as the shell may deliver events queued before the stop took effect.
  await page.evaluate(([games, friends]) => {
    window.__ulvoEvent('signed_out', 'null');
    window.__ulvoEvent('notice', JSON.stringify({ text: 'Ann Quest could not be installed: hash mismatch', bad: true }));
    window.__ulvoEvent('games', JSON.stringify(games));
    window.__ulvoEvent('friends', JSON.stringify(friends));
  }, [[rec.game({ id: 'anns' })], friendsResp([rec.friend()])]);
  await until(() => count(page, '.auth[data-step]'), 'the sign-in screens');
  await settle(page);
  assert.equal(await count(page, '#layer .toast'), 0, 'a notice drawn over the sign-in screen');
  assert.deepEqual(await S(page, (s) => [s.games, s.friends]), [null, null]);
});

test('the next user starts on the first page with an empty address, nothing to go back to and nothing of the last', async (t) => {
  const core = signedIn();
  core.answer('guard_pending', [rec.pending({ id: 'p1' }), rec.pending({ id: 'p2' })]);
  const { page } = await open(t, { core });
  await framed(page);
  // The approval that opens at once stays open through the routes below.
  for (const hash of ['#/library', '#/friends']) {
    await page.evaluate((h) => { location.hash = h; }, hash);
    await until(() => page.evaluate((h) => document.getElementById('page').dataset.key === h.slice(2), hash), hash);
  }
  await until(() => count(page, '#layer .modal'), 'the first approval');
  assert.equal(await page.evaluate(() => document.querySelector('.back').disabled), false);
  await S(page, (s) => { s.dismissed.add('p1'); });
  await core.push('updates', [rec.update()]);
  await page.evaluate(() => import('/js/layer.js').then((m) => m.toast('Request sent to zoe')));

  await core.push('signed_out');
  await until(() => count(page, '.auth[data-step]'), 'the sign-in screens');
  assert.equal(await page.evaluate(() => location.href.includes('#')), false, 'the address keeps the last page');
  assert.equal(await count(page, '#layer .layerbox:not([data-leaving])'), 0, 'the approval stays open');
  assert.equal(await count(page, '#layer .toastbox'), 0, "the last user's message stays");
  assert.deepEqual(await S(page, (s) => [s.pending, s.dismissed.size, s.updates, s.friendsError]), [[], 0, [], null]);

  core.answer('guard_pending', []);
  await nextUser(page, core);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('page').dataset.key, document.querySelector('.back').disabled,
    document.querySelector('.nav a.on')?.dataset.p]), ['store', true, 'store']);
  await page.click('.nav a[data-p="library"]');
  await until(() => page.evaluate(() => !document.querySelector('.back').disabled), 'Back to the first page');
  await page.click('.back');
  await until(() => page.evaluate(() => document.getElementById('page').dataset.key === 'store'), 'back on the store');
  assert.equal(await page.evaluate(() => document.querySelector('.back').disabled), true);
});

test('search: every key stores the text, Enter goes to the library except from friends, Escape empties, Ctrl+F focuses', async (t) => {
  const { page } = await open(t, { core: signedIn() });
  await framed(page);
  await page.keyboard.press('Control+F');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Search');
  await page.keyboard.type('be');
  assert.equal(await S(page, (s) => s.query), 'be');
  await page.keyboard.press('Enter');
  await until(() => page.evaluate(() => location.hash === '#/library'), 'the library');
  await page.evaluate(() => { location.hash = '#/friends'; });
  await until(() => page.evaluate(() => document.getElementById('page')?.dataset.key === 'friends'), 'the friends page');
  await page.focus('.search input');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => location.hash), '#/friends');
  await page.keyboard.press('Escape');
  assert.deepEqual([await page.inputValue('.search input'), await S(page, (s) => s.query)], ['', '']);
  assert.notEqual(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Search');
  await page.keyboard.press('Control+Shift+F');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Search');
});

test('account menu: the user, the owner items, appear offline through settings_set', async (t) => {
  const core = signedIn();
  let fail = false;
  core.answer('settings_set', ({ patch }) => {
    if (fail) throw { code: 'error', message: 'Could not save.' };
    return rec.settings(patch);
  });
  const { page } = await open(t, { core });
  await framed(page);
  await core.push('friends', friendsResp([rec.friend({ state: 'online' }), rec.friend({ id: 'f9', state: 'away' })]));
  await page.click('#me');
  await until(() => count(page, '.fly.menu'), 'the menu');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.menu .mi')].map((b) => b.textContent)), [
    'Profile picture', 'Friends2 online', 'Settings', 'Redeem invite code', 'Make invite code', 'Reports', 'Appear offline', 'Sign out', 'Quit ULVO',
  ]);
  assert.equal(await text(page, '.mhead'), 'AannOnline · 2 friends online');
  await page.click('.menu .mi:has-text("Appear offline")');
  await until(() => core.called('settings_set').length === 1, 'settings_set');
  assert.deepEqual(core.called('settings_set')[0].args, { patch: { appear_offline: true } });
  await until(() => page.evaluate(() => document.querySelector('#me .dot').className === 'dot off'), 'the offline dot');
  assert.equal(await count(page, '.fly.menu .sw.on'), 1, 'the menu closed or the switch did not flip');
  fail = true;
  await page.click('.menu .mi:has-text("Appear offline")');
  await until(() => text(page, '#layer .toast.bad'), 'the failure');
  assert.equal(await text(page, '#layer .toast.bad'), 'Could not save.');
  assert.equal(await count(page, '.fly.menu .sw.on'), 1, 'the switch stayed where the core does not hold it');
  await page.click('.menu .mi:has-text("Reports")');
  await until(() => page.evaluate(() => document.getElementById('page')?.dataset.key === 'reports'), 'the reports page');
  assert.equal(await count(page, '#layer .layerbox:not([data-leaving]) .fly.menu'), 0);

});

test('a plain user gets no owner items', async (t) => {
  const core = signedIn().answer('me', rec.me({ role: 'user', username: 'bob', avatar: null }));
  const { page } = await open(t, { core });
  await framed(page);
  await page.click('#me');
  await until(() => count(page, '.fly.menu'), 'the menu');
  const items = await page.evaluate(() => [...document.querySelectorAll('.menu .mi')].map((b) => b.textContent));
  assert.ok(!items.includes('Make invite code') && !items.includes('Reports'), items.join());
  assert.equal(await text(page, '.mhead'), 'BbobOnline');
});

// The core sends the list only when it changes, so a held-back approval must be offered again.
test('an approval that arrives while a dialog is open is offered when the dialog closes', async (t) => {
  const core = signedIn().answer('games_list', [rec.game()]).answer('guard_answer', null).answer('game_verify', null);
  const { page } = await open(t, { core, hash: '#/store+verify' });
  await framed(page);
  await until(() => text(page, '#layer .modal h3'), 'the verify dialog');
  await core.push('guard_pending', [rec.pending({ id: 'p1', device: 'Laptop', place: 'Oslo', numbers: [12, 47] })]);
  await until(() => S(page, (s) => s.pending.length), 'the pending list');
  assert.equal(await text(page, '#layer .layerbox:not([data-leaving]) .modal h3'), 'Verify Game', 'the open dialog was interrupted');
  await page.keyboard.press('Escape');
  await until(() => page.evaluate(() => document.querySelector('#layer .layerbox:not([data-leaving]) .modal h3')?.textContent === 'Sign-in from Laptop, Oslo?'),
    'the approval');
  await page.click('#layer .layerbox:not([data-leaving]) .nums .btn:has-text("47")');
  await until(() => core.called('guard_answer').length === 1, 'guard_answer');
  assert.deepEqual(core.called('guard_answer')[0].args, { id: 'p1', approve: true, number: 47 });
  await until(() => text(page, '#layer .toast'), 'the toast');
  assert.equal(await text(page, '#layer .toast'), 'Sign-in approved');
  // Answered, it is not offered again when the next dialog closes.
  await page.evaluate(() => { location.hash = '#/library+verify'; });
  await until(() => text(page, '#layer .layerbox:not([data-leaving]) .modal h3'), 'the verify dialog again');
  await page.keyboard.press('Escape');
  await until(async () => (await count(page, '#layer .layerbox:not([data-leaving])')) === 0, 'an empty layer');
  assert.equal(core.called('guard_answer').length, 1);
});

test('screenshots of the sign-in screens and the frame at the two window sizes', async (t) => {
  for (const [w, h] of [[1280, 800], [1100, 700]]) {
    await t.test(`${w}x${h}`, async (t) => {
      const signin = await open(t, { viewport: { width: w, height: h } });
      await until(() => count(signin.page, '.auth[data-step]'), 'the sign-in screens');
      await shot(signin.page, `page-signin-${w}x${h}.png`);

      const core = signedIn()
        .answer('games_list', [rec.game({ id: 'a', name: 'Alpha', installed_version: 3 }), rec.game({ id: 'b', name: 'Beta', installed_version: 2 })])
        .answer('downloads_state', [rec.download({ id: 'b', name: 'Beta', done_bytes: 42, total_bytes: 100, eta_s: 300 })])
        .answer('friends_list', friendsResp([rec.friend({ state: 'online' })], [rec.friend({ id: 'r' })]));
      const { page } = await open(t, { core, viewport: { width: w, height: h } });
      await framed(page);
      const layout = await page.evaluate(() => {
        const r = (s) => document.querySelector(s).getBoundingClientRect();
        return {
          rail: r('.rail').width, top: [r('.top').top, r('.top').height], search: [r('.search').width, r('.search').height],
          title: [r('.title').right, r('.title').top, r('.title').height], me: r('#me').right, page: r('#page').bottom,
          ring: getComputedStyle(document.querySelector('.dl .ring circle')).stroke,
        };
      });
      assert.deepEqual(layout, {
        rail: 240, top: [32, 64], search: [280, 40], title: [w, 0, 32], me: w - 40, page: h, ring: 'rgb(240, 176, 58)',
      });
      await shot(page, `page-frame-${w}x${h}.png`);
      await page.click('#me');
      await until(() => count(page, '.fly.menu'), 'the menu');
      await shot(page, `page-menu-${w}x${h}.png`);
    });
  }
});

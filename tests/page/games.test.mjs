// The games screens against the fake core: the home page, the library, the downloads flyout,
// the verify dialog with its repair, and the invite dialogs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open, baseCore, until, shot, PIXEL, failsFirst } from './lib/harness.mjs';
import { rec, friendsResp } from './lib/records.mjs';

const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
const texts = (page, sel) => page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), sel);
const count = (page, sel) => page.evaluate((s) => document.querySelectorAll(s).length, sel);
const framed = (page) => until(() => page.evaluate(() => !!document.querySelector('#page > *')), 'the frame');
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
const openBox = '#layer .layerbox:not([data-leaving])';

function signedIn(games = [], over = (c) => c) {
  const core = baseCore({ signedIn: true }).answer('games_list', games).answer('art', PIXEL);
  return over(core);
}

const ALPHA = rec.game({ id: 'alpha', name: 'Alpha', version: 4, size: 1500, notes: ['Faster loads.', 'New map.'] });

test('install with live progress: ticks change the numbers, never the elements', async (t) => {
  const core = signedIn([ALPHA]);
  core.answer('game_install', () => {
    setTimeout(() => core.push('download', rec.download({ id: 'alpha', name: 'Alpha', version: 4, stage: 'verifying', done_bytes: 0, total_bytes: 0, speed: 0, eta_s: null })), 0);
    return null;
  }).answer('game_pause', null);
  const { page } = await open(t, { core });
  await framed(page);
  await until(() => text(page, '.hero .acts .btn.primary'), 'the hero');
  assert.equal(await text(page, '.hero .ver'), 'Version 4 · 2 KB');
  assert.equal(await text(page, '.hero .copy p'), 'Faster loads.');
  await page.click('.hero .acts .btn.primary');
  await until(() => core.called('game_install').length, 'game_install');
  assert.deepEqual(core.called('game_install')[0].args, { id: 'alpha' });
  await until(() => text(page, '.hero .prog'), 'the progress');

  // Remember what is on screen, then tick.
  await page.evaluate(() => {
    window.__seen = ['#page > *', '.hero', '.hero .prog', '.hero .acts .btn', '.rail .dl'].map((s) => document.querySelector(s));
  });
  const same = () => page.evaluate(() => window.__seen.map((el) => el.isConnected));
  for (let i = 1; i <= 5; i += 1) {
    await core.push('download', rec.download({ id: 'alpha', name: 'Alpha', version: 4, stage: 'fetching', done_bytes: i * 10, total_bytes: 100, speed: 1e6, eta_s: 12 }));
  }
  await until(async () => (await text(page, '.hero .prog')) === '50% · 12 s left', 'the last tick');
  assert.deepEqual(await same(), [true, true, true, true, true], 'a tick rebuilt part of the page');
  assert.equal(await page.evaluate(() => document.querySelector('.hero .prog .meter i').style.width), '50%');
  assert.equal(await text(page, '.hero .acts .btn'), 'Pause');
  await page.click('.hero .acts .btn:has-text("Pause")');
  await until(() => core.called('game_pause').length, 'game_pause');
  await core.push('download', rec.download({ id: 'alpha', name: 'Alpha', version: 4, stage: 'paused', done_bytes: 50, total_bytes: 100, speed: 0, eta_s: null, paused: true }));
  await until(async () => (await text(page, '.hero .prog')) === '50% · Paused', 'the paused hero');
  assert.equal(await text(page, '.hero .acts .btn'), 'Resume');

  // The library follows the same way.
  await page.click('.nav a[data-p="library"]');
  await until(() => text(page, '.card .sub'), 'the library');
  assert.equal(await text(page, '.card .sub'), 'Paused · 50%');
  await core.push('download', rec.download({ id: 'alpha', name: 'Alpha', version: 4, stage: 'fetching', done_bytes: 60, total_bytes: 100 }));
  await until(async () => (await text(page, '.card .sub')) === 'Downloading · 60%', 'the running card');
  await page.evaluate(() => { window.__seen = [document.querySelector('.card'), document.querySelector('.card .sub span')]; });
  await core.push('download', rec.download({ id: 'alpha', name: 'Alpha', version: 4, stage: 'fetching', done_bytes: 70, total_bytes: 100 }));
  await until(async () => (await text(page, '.card .sub')) === 'Downloading · 70%', 'the next tick');
  assert.deepEqual(await same(), [true, true]);
  await shot(page, 'page-library-downloading.png');
});

test('downloads flyout: the jobs with their controls, the history, and nothing rebuilt on a tick', async (t) => {
  const games = [rec.game({ id: 'a', name: 'Alpha', art: { cover: 'a/cover', hero: null, logo: null } }), rec.game({ id: 'b', name: 'Beta' })];
  const history = Array.from({ length: 7 }, (_, i) => rec.hist({ game: 'a', name: 'Alpha', version: 10 - i, bytes: 2e9, when: 0 }));
  const core = signedIn(games, (c) => c
    .answer('downloads_state', [
      rec.download({ id: 'a', name: 'Alpha', version: 5, stage: 'fetching', done_bytes: 25e6, total_bytes: 1e8, speed: 2.5e6, eta_s: 30 }),
      rec.download({ id: 'b', name: 'Beta', version: 2, stage: 'paused', done_bytes: 1e6, total_bytes: 4e6, speed: 0, eta_s: null, paused: true }),
    ])
    .answer('downloads_history', history)
    .answer('game_pause', null).answer('game_resume', null)
    .reject('game_cancel', { code: 'error', message: 'Nothing to cancel.' }));
  const { page } = await open(t, { core });
  await framed(page);
  await page.click('.rail .dl');
  await until(() => count(page, '.fly.downloads .ditem'), 'the flyout');
  assert.equal(await page.evaluate(() => document.querySelector('.rail .dl').classList.contains('open')), true);
  assert.equal(await text(page, '.fly.downloads h4'), 'Downloads2 active');
  const item = (id) => page.evaluate((i) => {
    const el = document.querySelector(`.ditem[data-id="${i}"]`);
    return [el.querySelector('.art').tagName, el.querySelector('.n').textContent, el.querySelector('.meter i').style.width,
      [...el.querySelectorAll('.btns button')].map((b) => b.getAttribute('aria-label'))];
  }, id);
  assert.deepEqual(await item('a'), ['IMG', 'AlphaVersion 5 · 25 MB of 100 MB2.5 MB/s30 s left', '25%', ['Pause', 'Cancel download']]);
  assert.deepEqual(await item('b'), ['DIV', 'BetaVersion 2 · 1 MB of 4 MBPaused', '25%', ['Resume', 'Cancel download']]);
  assert.deepEqual(await texts(page, '.fly .hist span'), ['Alpha version 10', 'Alpha version 9', 'Alpha version 8', 'Alpha version 7', 'Alpha version 6', 'Alpha version 5']);
  // Without a date the row shows its size alone, not " · 2.0 GB".
  assert.equal(await text(page, '.fly .hist small'), '2.0 GB');
  assert.equal(await page.evaluate(() => document.querySelector('.fly .gl').className), 'gl');
  // The "Done" caption and its rule line up with the rows, across the whole panel.
  const [gl, ditem, hist] = await page.evaluate(() => ['.fly .gl', '.fly .ditem', '.fly .hist'].map((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return [r.left, r.right];
  }));
  assert.deepEqual([gl, hist], [ditem, ditem]);
  await shot(page, 'page-downloads.png');

  await page.evaluate(() => { window.__seen = [...document.querySelectorAll('.ditem, .ditem button')]; });
  await core.push('download', rec.download({ id: 'a', name: 'Alpha', version: 5, stage: 'installing', done_bytes: 1e8, total_bytes: 1e8, speed: 0, eta_s: null }));
  await until(async () => (await item('a'))[1].startsWith('AlphaVersion 5 · Installing'), 'the tick');
  assert.deepEqual(await item('a'), ['IMG', 'AlphaVersion 5 · InstallingStarting', '100%', ['Pause', 'Cancel download']]);
  assert.ok(await page.evaluate(() => window.__seen.every((el) => el.isConnected)), 'a tick rebuilt the rows');

  await page.click('.ditem[data-id="a"] button[aria-label="Pause"]');
  await page.click('.ditem[data-id="b"] button[aria-label="Resume"]');
  await page.click('.ditem[data-id="b"] button[aria-label="Cancel download"]');
  await until(() => text(page, '#layer .toast.bad'), 'the failure');
  assert.equal(await text(page, '#layer .toast.bad'), 'Nothing to cancel.');
  assert.deepEqual([...core.called('game_pause'), ...core.called('game_resume'), ...core.called('game_cancel')].map((c) => [c.cmd, c.args.id]),
    [['game_pause', 'a'], ['game_resume', 'b'], ['game_cancel', 'b']]);

  // Ended jobs leave; the flyout stays open and says so.
  await core.push('download', rec.download({ id: 'a', stage: 'done' }));
  await core.push('download', rec.download({ id: 'b', stage: 'cancelled' }));
  await until(() => text(page, '.fly .none'), 'the empty list');
  assert.equal(await text(page, '.fly .none'), 'Nothing is downloading. Updates start by themselves when a new version is out.');
  assert.equal(await text(page, '.fly.downloads h4'), 'Downloads');
  assert.equal(await page.evaluate(() => document.querySelector('.fly .gl').className), 'gl first');
  await core.push('history', []);
  await until(async () => (await texts(page, '.fly .none')).length === 2, 'the empty history');
  assert.equal((await texts(page, '.fly .none'))[1], 'Finished downloads show up here.');
  await page.keyboard.press('Escape');
  await until(async () => !(await page.evaluate(() => document.querySelector('.rail .dl').classList.contains('open'))), 'the button to let go');
});

test('library: the status line, overlay and menu of every state', async (t) => {
  const games = [
    rec.game({ id: 'dl', name: 'Dl', installed_version: 2, version: 3 }),
    rec.game({ id: 'ps', name: 'Ps' }),
    rec.game({ id: 'pl', name: 'Pl', installed_version: 3, playing: true }),
    rec.game({ id: 'gt', name: 'Gt' }),
    rec.game({ id: 'up', name: 'Up', installed_version: 2, version: 3 }),
    rec.game({ id: 'rp', name: 'Rp', installed_version: 3, needs_repair: true }),
    rec.game({ id: 'rd', name: 'Rd', installed_version: 3 }),
    rec.game({ id: 'no', name: 'Locked', access: false }),
  ];
  const core = signedIn(games, (c) => c.answer('downloads_state', [
    rec.download({ id: 'dl', version: 3, done_bytes: 40, total_bytes: 100 }),
    rec.download({ id: 'ps', stage: 'paused', paused: true, done_bytes: 5, total_bytes: 10 }),
  ]));
  const { page } = await open(t, { core, hash: '#/library' });
  await framed(page);
  await until(() => count(page, '.card'), 'the cards');
  const cards = await page.evaluate(() => [...document.querySelectorAll('.card')].map((c) => [
    c.dataset.id, c.querySelector('.sub').textContent, c.querySelector('.sub').classList.contains('amber'),
    c.querySelector('.sub use')?.getAttribute('href') ?? null, c.querySelector('.over')?.textContent ?? null,
    c.querySelector('.noart')?.textContent ?? null,
    // The cover is a button named by what it does, and says so when it does nothing.
    [c.querySelector('.cover').tagName, c.querySelector('.cover').getAttribute('aria-label'), c.querySelector('.cover').getAttribute('aria-disabled')],
  ]));
  assert.deepEqual(cards, [
    ['dl', 'Updating to version 3 · 40%', true, '#refresh', null, 'Dl', ['BUTTON', 'Downloading Dl', 'true']],
    ['ps', 'Paused · 50%', true, '#pause', 'Resume', 'Ps', ['BUTTON', 'Resume Ps', null]],
    ['pl', 'Playing now', true, '#play', null, 'Pl', ['BUTTON', 'Playing Pl', 'true']],
    ['gt', 'Not installed', false, null, 'Get', 'Gt', ['BUTTON', 'Get Gt', null]],
    ['up', 'Update to version 3 ready', false, '#download', 'Update', 'Up', ['BUTTON', 'Update Up', null]],
    ['rp', 'Some files need repair', false, '#wrench', 'Repair', 'Rp', ['BUTTON', 'Repair Rp', null]],
    ['rd', 'Version 3', false, null, 'Play', 'Rd', ['BUTTON', 'Play Rd', null]],
  ]);
  assert.equal(await text(page, '.library .count'), '7 games');
  await shot(page, 'page-library.png');

  const menus = {
    dl: ['Show folder', 'Uninstall'], ps: ['Install'], pl: ['Show folder', 'Uninstall'], gt: ['Install'],
    up: ['Verify files', 'Show folder', 'Uninstall'], rp: ['Verify files', 'Repair', 'Show folder', 'Uninstall'],
    rd: ['Play', 'Verify files', 'Show folder', 'Uninstall'],
  };
  for (const [id, items] of Object.entries(menus)) {
    await page.click(`.card[data-id="${id}"] .more`);
    await until(() => count(page, `${openBox} .fly.pop`), 'the menu');
    assert.deepEqual(await texts(page, `${openBox} .fly.pop .mi`), items, id);
    await page.keyboard.press('Escape');
    await until(async () => (await count(page, `${openBox}`)) === 0, 'the menu to close');
  }
  // The rowmenu address presses the first card's menu button.
  await page.evaluate(() => { location.hash = '#/library+rowmenu'; });
  await until(() => count(page, `${openBox} .fly.pop`), 'the first menu');
  assert.deepEqual(await texts(page, `${openBox} .fly.pop .mi`), menus.dl);
  await page.keyboard.press('Escape');
});

test('art: the page keeps the pictures its screens show, and no others', async (t) => {
  const games = [rec.game({ id: 'a', name: 'Alpha', access: true, art: { cover: 'a/cover', hero: null, logo: null } })];
  const core = signedIn(games);
  const { page } = await open(t, { core, hash: '#/library' });
  await framed(page);
  const asked = () => core.called('art').filter((c) => c.args.key === 'a/cover').length;
  await until(() => count(page, '.card .cover img.art[src]'), 'the cover');
  assert.equal(asked(), 1);
  // Drawn again while it shows: from the page's own copy.
  await core.push('games', games);
  await settle(page);
  await until(() => count(page, '.card .cover img.art[src]'), 'the cover drawn again');
  assert.equal(asked(), 1);
  // Gone from the screens, then back: asked of the core once more.
  await page.evaluate(() => { location.hash = '#/settings'; });
  await until(async () => !(await count(page, '.card')), 'the settings');
  await settle(page);
  await page.evaluate(() => { location.hash = '#/library'; });
  await until(() => count(page, '.card .cover img.art[src]'), 'the library again');
  assert.equal(asked(), 2);
});

test('art: a picture is asked for once it comes near the screen, not before', async (t) => {
  // Sixty cards: the middle and the last rows are screens below the first.
  const games = Array.from({ length: 60 }, (_, i) => rec.game({ id: `g${i}`, name: `Game ${i}`, access: true, art: { cover: `g${i}/cover`, hero: null, logo: null } }));
  const core = signedIn(games);
  const { page } = await open(t, { core, hash: '#/library' });
  await framed(page);
  const asked = (i) => core.called('art').some((c) => c.args.key === `g${i}/cover`);
  const cover = (i) => `.card[data-id="g${i}"] .cover img.art[src]`;
  await until(() => count(page, cover(0)), 'the first cover');
  await settle(page);
  assert.deepEqual([asked(30), asked(59)], [false, false]);
  await page.evaluate(() => document.querySelector('.card[data-id="g59"]').scrollIntoView());
  await until(() => count(page, cover(59)), 'the last cover');
  await settle(page);
  // Passed over in one jump: never near, never asked.
  assert.equal(asked(30), false);
  await page.evaluate(() => document.querySelector('.card[data-id="g30"]').scrollIntoView());
  await until(() => count(page, cover(30)), 'the middle cover');
});

test('library: card actions, show folder and uninstall through their commands', async (t) => {
  const games = [rec.game({ id: 'rd', name: 'Ready', installed_version: 3, art: { cover: 'rd/c', hero: null, logo: 'rd/l' } }), rec.game({ id: 'gt', name: 'Fresh' })];
  const core = signedIn(games, (c) => c
    .answer('game_play', null).answer('game_install', null)
    .reject('game_show_folder', { code: 'io', message: 'File problem: no folder' })
    .answer('game_uninstall', failsFirst({ code: 'busy', message: 'Ready is downloading. Stop it first.' }, null)));
  const { page } = await open(t, { core, hash: '#/library' });
  await framed(page);
  await until(() => count(page, '.card'), 'the cards');
  // The cover arrives as the card comes into view.
  await until(() => count(page, '.card[data-id="rd"] .cover img.art[src]'), 'the cover');
  assert.equal(await count(page, '.card[data-id="rd"] .cover img.glogo'), 1);
  await page.click('.card[data-id="rd"] .cover');
  await page.click('.card[data-id="gt"] .cover');
  await until(() => core.called('game_install').length, 'game_install');
  assert.deepEqual([core.called('game_play')[0].args, core.called('game_install')[0].args], [{ id: 'rd' }, { id: 'gt' }]);

  await page.click('.card[data-id="rd"] .more');
  await page.click(`${openBox} .mi:has-text("Show folder")`);
  await until(() => text(page, '#layer .toast.bad'), 'the folder failure');
  assert.equal(await text(page, '#layer .toast.bad'), 'File problem: no folder');
  await page.click('.card[data-id="rd"] .more');
  await page.click(`${openBox} .mi:has-text("Uninstall")`);
  await until(() => text(page, `${openBox} .modal h3`), 'the confirmation');
  assert.equal(await text(page, `${openBox} .modal h3`), 'Uninstall Ready?');
  await page.click(`${openBox} .modal .btn.danger`);
  await until(() => text(page, `${openBox} .modal .err`), 'the refusal');
  assert.equal(await text(page, `${openBox} .modal .err`), 'Ready is downloading. Stop it first.');
  await page.click(`${openBox} .modal .btn.danger`);
  await until(async () => (await count(page, openBox)) === 0, 'the dialog to close');
  assert.deepEqual(core.called('game_uninstall').map((c) => c.args), [{ id: 'rd' }, { id: 'rd' }]);
  // The list is the core's: nothing changed on the page until its event.
  assert.equal(await count(page, '.card'), 2);
});

// Nothing of a download shows until its manifest is in: a press while the command is in flight
// sends nothing more, and the game shows as starting until the core answers.
test('a second press while a game is starting sends nothing and the game shows as starting', async (t) => {
  const games = [
    rec.game({ id: 'gt', name: 'Get' }),
    rec.game({ id: 'pl', name: 'Play', version: 1, installed_version: 1 }),
    rec.game({ id: 'up', name: 'Update', version: 2, installed_version: 1 }),
    rec.game({ id: 'rp', name: 'Repair', version: 1, installed_version: 1, needs_repair: true }),
  ];
  const cases = [['gt', 'game_install'], ['pl', 'game_play'], ['up', 'game_install'], ['rp', 'game_repair']];
  const core = signedIn(games);
  const { page } = await open(t, { core, hash: '#/library' });
  await framed(page);
  await until(() => count(page, '.card'), 'the cards');
  // Commands reach the core in the order they are sent: once this one has, an earlier one had.
  const drained = async () => {
    const before = core.called('app_version').length;
    await page.evaluate(() => window.__ULVO__.invoke('app_version', {}));
    await until(() => core.called('app_version').length > before, 'the probe');
  };
  for (const [id, cmd] of cases) {
    const held = core.hold(cmd);
    const before = core.called(cmd).length;
    await page.click(`.card[data-id="${id}"] .cover`);
    await until(() => core.called(cmd).length > before, cmd);
    await until(async () => (await text(page, `.card[data-id="${id}"] .sub`)) === 'Starting', `${id} starting`);
    assert.equal(await count(page, `.card[data-id="${id}"] .over`), 0, 'no action offered while starting');
    // Pressed all the same (it is marked disabled, not taken away).
    await page.click(`.card[data-id="${id}"] .cover`, { force: true });
    await drained();
    assert.equal(core.called(cmd).length, before + 1, `${cmd} sent twice for ${id}`);
    held.resolve(null);
    await until(async () => (await text(page, `.card[data-id="${id}"] .sub`)) !== 'Starting', `${id} answered`);
  }

  // The hero: its button says so, and a press meanwhile does nothing.
  await page.click('.nav a[data-p="store"]');
  await until(() => text(page, '.hero .acts .btn.primary'), 'the hero');
  const held = core.hold('game_install');
  const before = core.called('game_install').length;
  await page.click('.hero .acts .btn.primary');
  await until(() => core.called('game_install').length > before, 'game_install');
  await until(async () => (await text(page, '.hero .acts .btn.primary')) === 'Starting', 'the starting hero');
  assert.equal(await page.evaluate(() => document.querySelector('.hero .acts .btn.primary').getAttribute('aria-disabled')), 'true');
  await page.click('.hero .acts .btn.primary', { force: true });
  await drained();
  assert.equal(core.called('game_install').length, before + 1);
  held.reject({ code: 'error', message: 'This game is already downloading.' });
  await until(() => text(page, '#layer .toast.bad'), 'the refusal');
  await until(async () => (await text(page, '.hero .acts .btn.primary')) === 'Get', 'the hero again');
});

test('library: search, empty and failed lists', async (t) => {
  const core = signedIn([rec.game({ id: 'a', name: 'Alpha Run' }), rec.game({ id: 'b', name: 'Beta' })], (c) => c.answer('games_refresh', null));
  const { page } = await open(t, { core, hash: '#/library' });
  await framed(page);
  await page.fill('.search input', 'ALP');
  await until(async () => (await count(page, '.card')) === 1, 'the filter');
  assert.equal(await text(page, '.library .count'), '1 game');
  await page.fill('.search input', 'zed "x"');
  await until(() => text(page, '.library .state-box b'), 'no match');
  assert.equal(await text(page, '.library .state-box'), 'No matchNothing in your library matches "zed "x"".');
  await core.push('games', [rec.game({ access: false })]);
  await until(async () => (await text(page, '.library .state-box b')) === 'Your library is empty', 'the empty library');
  await page.click('.library .state-box .btn');
  await until(() => text(page, `${openBox} .modal h3`), 'the redeem dialog');
  assert.equal(await text(page, `${openBox} .modal h3`), 'Redeem an invite');
  await page.keyboard.press('Escape');

  await t.test('a failed list offers to try again', async (t) => {
    const failing = signedIn([], (c) => c.reject('games_list', { code: 'network', message: 'Could not reach ULVO. Check your connection.' }).answer('games_refresh', null));
    const { page } = await open(t, { core: failing, hash: '#/library' });
    await framed(page);
    await until(() => text(page, '.library .state-box b'), 'the error box');
    assert.equal(await text(page, '.library .state-box'), 'Could not load your libraryCould not reach ULVO. Check your connection.Try again');
    await page.click('.library .state-box .btn');
    await until(() => failing.called('games_refresh').length, 'games_refresh');
    await page.click('.nav a[data-p="store"]');
    await until(() => text(page, '.hero, .store .state-box'), 'the store');
    assert.equal(await text(page, '.store .state-box b'), 'Could not load games');
    assert.equal(await count(page, '#updates .skel'), 3, 'the updates column left its skeletons');
  });
});

test('home page: patch notes sorted, at most 3; friends playing now first', async (t) => {
  const hero = rec.game({ id: 'h', name: 'Hero', version: 6, installed_version: 5, size: 0, notes: ['Night mode.'],
    art: { cover: null, hero: 'h/hero', logo: 'h/logo' } });
  const updates = [3, 6, 4, 5].map((v) => rec.update({ game: 'h', version: v, notes: [`Note ${v}`], seen: v === 6 ? 0 : 1700000000 }))
    .concat(rec.update({ game: 'other', version: 9 }));
  const friends = [
    rec.friend({ id: 'f1', username: 'ann', state: 'online', avatar: null }),
    rec.friend({ id: 'f2', username: 'bob', state: 'away', avatar: null }),
    rec.friend({ id: 'f3', username: 'cat', state: 'in_game', game: 'h', avatar: null }),
    rec.friend({ id: 'f4', username: 'dan', state: 'offline', avatar: null }),
    rec.friend({ id: 'f5', username: 'eve', state: 'in_game', game: 'gone', avatar: null }),
    rec.friend({ id: 'f6', username: 'fay', state: 'online', avatar: null }),
  ];
  const core = signedIn([rec.game({ id: 'locked', access: false }), hero], (c) => c.answer('updates_list', updates).answer('friends_list', friendsResp(friends)));
  const { page } = await open(t, { core });
  await framed(page);
  await until(() => count(page, '.upd'), 'the notes');
  assert.deepEqual(await texts(page, '.upd .v span'), ['Version 6', 'Version 5', 'Version 4']);
  assert.deepEqual(await texts(page, '.upd li'), ['Note 6', 'Note 5', 'Note 4']);
  assert.equal(await text(page, '.upd .v small'), '', 'a version never seen shows a date');
  // In the 1280 px window a column is too narrow for "Version 5" and its date on one line:
  // the date goes under the version, inside the card.
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.upd')].map((card) => {
    const c = card.getBoundingClientRect();
    const d = card.querySelector('.v small').getBoundingClientRect();
    return d.width === 0 || (d.left >= c.left && d.right <= c.right - 20);
  })), [true, true, true]);
  assert.equal(await text(page, '.hero .ver'), 'Version 6 · You have version 5');
  assert.equal(await page.evaluate(() => document.querySelector('.hero img.logo').alt), 'Hero');
  assert.equal(await text(page, '.hero .live.who'), 'Ccat is playing Hero');
  assert.equal(await text(page, '.hero .acts .btn.primary'), 'Update');
  assert.deepEqual(await texts(page, '.playing .prow .who'), ['catHero', 'eveIn a game', 'annOnline · in ULVO', 'bobAway']);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.playing .prow .btn')].map((b) => [b.textContent, b.disabled, b.title])),
    [['Join', true, 'Online play comes later'], ['Join', true, 'Online play comes later']]);
  await shot(page, 'page-store.png');

  const notes = [
    ['no updates, with notes: one entry without a date', [hero], [], ['Version 6'], ['Night mode.']],
    ['no updates and no notes', [{ ...hero, notes: [] }], [], [], []],
  ];
  for (const [name, games, ups, heads, lines] of notes) {
    await core.push('updates', ups);
    await core.push('games', games);
    await until(async () => (await count(page, '.upd')) === heads.length, name);
    assert.deepEqual([await texts(page, '.upd .v span'), await texts(page, '.upd li')], [heads, lines], name);
    if (!heads.length) assert.equal(await text(page, '#updates .state-box b'), 'No patch notes yet');
  }
  await core.push('friends', friendsResp([friends[3]]));
  await until(async () => (await text(page, '.playing .who b')) === 'Nobody is online', 'nobody online');
  await core.push('games', []);
  await until(() => text(page, '.store .state-box b'), 'no games');
  assert.deepEqual(await texts(page, '.store .state-box b'), ['No games yet', 'No patch notes yet']);
});

test('home page: friends that never loaded', async (t) => {
  const core = signedIn([ALPHA], (c) => c.reject('friends_list', { code: 'network', message: 'Could not reach ULVO. Check your connection.' }));
  const { page } = await open(t, { core });
  await framed(page);
  await until(() => text(page, '.playing .who'), 'the friends row');
  assert.equal(await text(page, '.playing .who'), 'Friends are not loadingCheck your connection');
});

const DAMAGED = (over = {}) => rec.verify({
  id: 'alpha', stage: 'damaged', done_bytes: 100, total_bytes: 100, files_done: 12, files_total: 12,
  bad: Array.from({ length: 9 }, (_, i) => `data/pak${i}.bin`), missing: ['game.exe'], extra: [], message: '', ...over,
});

test('verify: progress, a long list cut at 6, and a stale result never shown', async (t) => {
  const installed = { ...ALPHA, installed_version: 4 };
  const core = signedIn([installed], (c) => c.answer('game_verify', null).answer('game_verify_cancel', null));
  const { page } = await open(t, { core, hash: '#/library' });
  await framed(page);
  // The last check of this game ended clean; a new dialog must not show that.
  await core.push('verify', rec.verify({ id: 'alpha', stage: 'clean', files_total: 12, files_done: 12, bad: [], missing: [], extra: [] }));
  await page.click('.card .more');
  await page.click(`${openBox} .mi:has-text("Verify files")`);
  await until(() => text(page, `${openBox} .vtext`), 'the dialog');
  assert.equal(await text(page, `${openBox} .modal h3`), 'Verify Alpha');
  assert.deepEqual(core.called('game_verify')[0].args, { id: 'alpha' });
  await core.push('verify', rec.verify({ id: 'other', stage: 'clean', bad: [], missing: [], extra: [] }));
  await settle(page);
  assert.equal(await text(page, `${openBox} .vtext`), 'Checking every file against the signed record.');
  assert.equal(await text(page, `${openBox} .vrate`), '0%');
  await core.push('verify', rec.verify({ id: 'alpha', stage: 'checking', done_bytes: 0, total_bytes: 0, files_done: 0, files_total: 12, bad: [], missing: [], extra: [] }));
  await until(async () => (await text(page, `${openBox} .vrate`)) === '0%0 of 12 files', 'the first record');
  await page.evaluate((b) => { window.__stop = document.querySelector(`${b} .acts .btn`); }, openBox);
  await core.push('verify', rec.verify({ id: 'alpha', stage: 'checking', done_bytes: 37, total_bytes: 40, files_done: 11, files_total: 12, bad: [], missing: [], extra: [] }));
  await until(async () => (await text(page, `${openBox} .vrate`)) === '92%11 of 12 files', 'the progress');
  assert.equal(await page.evaluate(() => window.__stop.isConnected), true, 'the Stop button was rebuilt on a tick');
  await core.push('verify', DAMAGED({ extra: ['notes.txt'] }));
  await until(() => text(page, `${openBox} .vres b`), 'the result');
  assert.equal(await text(page, `${openBox} .vres`), '10 files are damaged or missingRepair downloads only the pieces those files need.');
  assert.deepEqual(await page.evaluate((b) => [...document.querySelectorAll(`${b} .vlist`)].map((l) => [
    l.querySelector('b').textContent, l.querySelectorAll('.paths > div:not(.more)').length, l.querySelector('.more')?.textContent ?? null,
  ]), openBox), [['Damaged', 6, 'and 3 more'], ['Missing', 1, null], ['Extra files, left alone', 1, null]]);
  assert.deepEqual(await texts(page, `${openBox} .acts .btn`), ['Close', 'Repair']);
  await shot(page, 'page-verify-damaged.png');
  await page.click(`${openBox} .acts .btn:has-text("Close")`);
  await until(async () => (await count(page, openBox)) === 0, 'the dialog to close');

  await t.test('one file, clean, failed and could not start', async (t) => {
    const c2 = signedIn([installed], (c) => c.answer('game_verify_cancel', null));
    let starts = 0;
    c2.answer('game_verify', () => {
      starts += 1;
      if (starts === 3) throw { code: 'busy', message: 'ULVO is already checking this game.' };
      return null;
    });
    const { page } = await open(t, { core: c2, hash: '#/library+verify' });
    await framed(page);
    const checking = rec.verify({ id: 'alpha', stage: 'checking', bad: [], missing: [], extra: [] });
    await until(() => c2.called('game_verify').length === 1, 'game_verify');
    await c2.push('verify', checking);
    await c2.push('verify', DAMAGED({ bad: [], missing: ['game.exe'] }));
    await until(() => text(page, `${openBox} .vres b`), 'the result');
    assert.equal(await text(page, `${openBox} .vres b`), '1 file is damaged or missing');
    await page.keyboard.press('Escape');
    await page.evaluate(() => { location.hash = '#/store+verify'; });
    await until(() => c2.called('game_verify').length === 2, 'the second check');
    await c2.push('verify', checking);
    await c2.push('verify', rec.verify({ id: 'alpha', stage: 'failed', bad: [], missing: [], extra: [], message: 'A file of the game could not be read.' }));
    await until(() => text(page, `${openBox} .vres b`), 'the failure');
    assert.equal(await text(page, `${openBox} .vres`), 'Could not check the filesA file of the game could not be read.');
    assert.deepEqual(await texts(page, `${openBox} .acts .btn`), ['Close', 'Repair']);
    await page.keyboard.press('Escape');
    await page.evaluate(() => { location.hash = '#/library+verify'; });
    await until(() => text(page, `${openBox} .vres b`), 'could not start');
    assert.equal(await text(page, `${openBox} .vres`), 'Could not startULVO is already checking this game.');
    assert.deepEqual(await texts(page, `${openBox} .acts .btn`), ['Close']);
    // The running check's records do not replace what the dialog said.
    await c2.push('verify', checking);
    await settle(page);
    assert.equal(await text(page, `${openBox} .vres b`), 'Could not start');
    await page.keyboard.press('Escape');
    await page.evaluate(() => { location.hash = '#/store+verify'; });
    await until(() => c2.called('game_verify').length === 4, 'the fourth check');
    await c2.push('verify', checking);
    await c2.push('verify', rec.verify({ id: 'alpha', stage: 'clean', files_total: 12, bad: [], missing: [], extra: ['a.txt'] }));
    await until(() => text(page, `${openBox} .vres b`), 'clean');
    assert.equal(await text(page, `${openBox} .vres`), 'All files are good12 files match the signed record.');
    assert.deepEqual(await texts(page, `${openBox} .acts .btn`), ['Done']);
    await page.click(`${openBox} .acts .btn`);
    await until(async () => (await count(page, openBox)) === 0, 'closed');
    // Stop sends the cancel and closes at once.
    await page.evaluate(() => { location.hash = '#/library+verify'; });
    await until(() => c2.called('game_verify').length === 5, 'the fifth check');
    await until(() => text(page, `${openBox} .acts .btn`), 'Stop');
    await page.click(`${openBox} .acts .btn:has-text("Stop")`);
    await until(() => c2.called('game_verify_cancel').length, 'game_verify_cancel');
    assert.equal(await count(page, openBox), 0);
  });
});

// How the repair's job ends, as the core sends it, and what the dialog concludes.
const ENDINGS = [
  ['repaired', [['verify', 'repaired'], ['download', 'done']], 'Repaired'],
  ['nothing to repair', [['verify', 'clean'], ['download', 'cancelled']], 'Repaired'],
  ['run as an update', [['download', 'done']], 'Repaired'],
  ['failed', [['download', 'cancelled']], 'Repair did not finish'],
];

// The core sends a repair job's first record before game_repair answers.
const repairStarts = (core) => async () => {
  await core.push('download', rec.download({ id: 'alpha', name: 'Alpha', version: 4, stage: 'verifying', done_bytes: 0, total_bytes: 100, eta_s: null }));
  return null;
};

// The verify dialog of the first game after a check that found it damaged.
async function damagedDialog(t, core) {
  core.answer('game_verify', null);
  const { page } = await open(t, { core, hash: '#/library+verify' });
  await framed(page);
  await until(() => core.called('game_verify').length, 'game_verify');
  await core.push('verify', rec.verify({ id: 'alpha', stage: 'checking', bad: [], missing: [], extra: [] }));
  await core.push('verify', DAMAGED());
  await until(() => text(page, `${openBox} .acts .btn.primary`), 'Repair');
  return page;
}

test('repair from the verify dialog follows the job to its end', async (t) => {
  for (const [name, ending, shown] of ENDINGS) {
    await t.test(name, async (t) => {
      const core = signedIn([{ ...ALPHA, installed_version: 4, needs_repair: true }]);
      core.answer('game_repair', repairStarts(core));
      const page = await damagedDialog(t, core);
      await page.click(`${openBox} .acts .btn.primary`);
      await until(() => text(page, `${openBox} .vtext`), 'the follow-up');
      assert.equal(await text(page, `${openBox} .vtext`), 'Checking files');
      await core.push('download', rec.download({ id: 'alpha', name: 'Alpha', version: 4, stage: 'fetching', done_bytes: 30, total_bytes: 100, eta_s: 90 }));
      await until(async () => (await text(page, `${openBox} .vtext`)) === 'Downloading only what is needed', 'fetching');
      assert.equal(await text(page, `${openBox} .vrate`), '30%2 min left');
      // A verify record of this repair no longer redraws the dialog by itself.
      await core.push('verify', rec.verify({ id: 'alpha', stage: 'checking', bad: [], missing: [], extra: [] }));
      await core.push('download', rec.download({ id: 'alpha', name: 'Alpha', version: 4, stage: 'installing', done_bytes: 100, total_bytes: 100, eta_s: null }));
      await until(async () => (await text(page, `${openBox} .vtext`)) === 'Putting the files back', 'installing');
      if (name === 'repaired') await shot(page, 'page-verify-repair.png');
      for (const [event, stage] of ending) {
        if (event === 'verify') await core.push('verify', rec.verify({ id: 'alpha', stage, bad: [], missing: [], extra: [] }));
        else await core.push('download', rec.download({ id: 'alpha', name: 'Alpha', version: 4, stage }));
      }
      await until(() => text(page, `${openBox} .vres b`), 'the end');
      assert.equal(await text(page, `${openBox} .vres b`), shown);
      assert.deepEqual(await texts(page, `${openBox} .acts .btn`), ['Done']);
    });
  }

  await t.test('a failing repair stays on the result with a toast; Stop cancels the job', async (t) => {
    const core = signedIn([{ ...ALPHA, installed_version: 4 }], (c) => c.answer('game_cancel', null));
    core.answer('game_repair', failsFirst({ code: 'busy', message: 'Alpha is already downloading.' }, repairStarts(core)));
    const page = await damagedDialog(t, core);
    await page.click(`${openBox} .acts .btn.primary`);
    await until(() => text(page, '#layer .toast.bad'), 'the failure');
    assert.equal(await text(page, '#layer .toast.bad'), 'Alpha is already downloading.');
    assert.equal(await text(page, `${openBox} .vres b`), '10 files are damaged or missing');
    await page.click(`${openBox} .acts .btn.primary`);
    await until(() => text(page, `${openBox} .vtext`), 'the follow-up');
    await page.click(`${openBox} .acts .btn:has-text("Stop")`);
    await until(() => core.called('game_cancel').length, 'game_cancel');
    assert.deepEqual(core.called('game_cancel')[0].args, { id: 'alpha' });
    assert.equal(await count(page, openBox), 0);
  });
});

test('redeem and invite dialogs', async (t) => {
  let codes = 0;
  const core = signedIn([ALPHA], (c) => c
    .answer('invite_redeem', failsFirst({ code: 'bad_invite', message: 'That invite code is not valid.' }, 'alpha'))
    .answer('invite_create', () => `CODE-${(codes += 1)}`));
  const { page } = await open(t, { core, hash: '#/store+redeem' });
  await framed(page);
  await until(() => text(page, `${openBox} .modal h3`), 'the redeem dialog');
  assert.equal(await page.evaluate(() => document.activeElement?.placeholder), 'Invite code');
  await page.click(`${openBox} .acts .btn.primary`);
  assert.equal(await text(page, `${openBox} .err`), 'Enter the invite code.');
  await page.fill(`${openBox} input`, '  ab-12  ');
  await page.keyboard.press('Enter');
  await until(() => text(page, `${openBox} .err`), 'the failure');
  assert.equal(await text(page, `${openBox} .err`), 'That invite code is not valid.');
  await shot(page, 'page-redeem.png');
  await page.click(`${openBox} .acts .btn.primary`);
  await until(async () => (await count(page, openBox)) === 0, 'the dialog to close');
  assert.equal(await text(page, '#layer .toast'), 'Invite redeemed. The game is in your library.');
  assert.deepEqual(core.called('invite_redeem').map((c) => c.args), [{ code: 'ab-12' }, { code: 'ab-12' }]);

  await page.click('#me');
  await page.click('.menu .mi:has-text("Make invite code")');
  await until(() => text(page, `${openBox} .modal h3`), 'the invite dialog');
  assert.equal(await text(page, `${openBox} .modal > p`), 'Make a code that unlocks Alpha. Send it to your friend; they enter it under Redeem invite code.');
  assert.deepEqual(await page.evaluate((b) => [...document.querySelectorAll(`${b} input`)].map((i) => [i.value, i.min, i.max]), openBox),
    [['5', '1', '100'], ['7', '1', '365']]);
  assert.equal(await count(page, `${openBox} .codes.hidden`), 1);
  await page.click(`${openBox} .acts .btn.primary`);
  await until(() => text(page, `${openBox} .codes:not(.hidden)`), 'the code');
  assert.equal(await text(page, `${openBox} .codes`), 'CODE-1');
  await page.fill(`${openBox} .field:nth-child(1) input`, '0');
  await page.fill(`${openBox} .field:nth-child(2) input`, '30');
  await page.click(`${openBox} .acts .btn.primary`);
  await until(async () => (await text(page, `${openBox} .codes`)) === 'CODE-2', 'the second code');
  assert.deepEqual(core.called('invite_create').map((c) => c.args), [{ game: 'alpha', uses: 5, days: 7 }, { game: 'alpha', uses: 0, days: 30 }]);
  await shot(page, 'page-invite.png');
  await page.keyboard.press('Escape');

  await t.test('without a game', async (t) => {
    const { page } = await open(t, { core: signedIn([]) });
    await framed(page);
    await page.click('#me');
    await page.click('.menu .mi:has-text("Make invite code")');
    await until(() => text(page, `${openBox} .modal > p`), 'the invite dialog');
    assert.equal(await text(page, `${openBox} .modal > p`), 'No games yet.');
    await page.click(`${openBox} .acts .btn.primary`);
    assert.equal(await text(page, `${openBox} .err`), 'There is no game to invite people to.');
  });
});

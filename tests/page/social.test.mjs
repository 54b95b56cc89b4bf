// The friends page, its dialogs and friend-code card, the reports page and the picture cropper,
// against the fake core.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open, baseCore, until, shot, PIXEL } from './lib/harness.mjs';
import { rec, friendsResp } from './lib/records.mjs';

const MODAL = '#layer .layerbox:not([data-leaving]) .modal';
const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
const texts = (page, sel) => page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), sel);
const count = (page, sel) => page.evaluate((s) => document.querySelectorAll(s).length, sel);

const f = (id, username, state, over = {}) => rec.friend({ id, username, state, game: null, since: null, last_seen: null, avatar: null, ...over });

function core(lists = friendsResp()) {
  return baseCore({ signedIn: true })
    .answer('friends_list', lists)
    .answer('friend_code', (a) => (a.new ? 'WXYZ-2345' : 'ABCD-EFGH'))
    .answer('redeem', null);
}

async function friendsPage(t, c = core()) {
  const o = await open(t, { core: c, hash: '#/friends' });
  await until(() => count(o.page, '#page .friends'), 'the friends page');
  return o;
}

const captions = (page) => texts(page, '#page .group .gl');

test('the friends page shows each group in order and only when it has rows', async (t) => {
  const every = friendsResp(
    [f('a', 'amy', 'in_game', { game: 'g1', since: Math.floor(Date.now() / 1000) - 600 }), f('b', 'bo', 'online'), f('c', 'cy', 'away'),
      f('d', 'di', 'offline'), f('e', 'ed', '')],
    [f('r', 'rex', 'offline')], [f('s', 'sam', 'offline')]);
  const cases = [
    ['every state', every, ['Requests · 1', 'In a game · 1', 'Online · 2', 'Offline · 1', 'Sent · 1'], null],
    ['only a sent request', friendsResp([], [], [f('s', 'sam', 'offline')]), ['Sent · 1'], null],
    ['only an incoming request', friendsResp([], [f('r', 'rex', 'offline')]), ['Requests · 1'], null],
    ['nothing at all', friendsResp(), [], 'No friends yet'],
  ];
  for (const [name, lists, groups, state] of cases) {
    await t.test(name, async (t) => {
      const c = core(lists).answer('games_list', [rec.game({ id: 'g1', name: 'Alpha' })]);
      const { page } = await friendsPage(t, c);
      await until(async () => (await captions(page)).length === groups.length && (state === null || await count(page, '#page .state-box')), 'the groups');
      assert.deepEqual(await captions(page), groups);
      if (state) assert.equal(await text(page, '#page .state-box b'), state);
      if (name === 'every state') {
        assert.deepEqual(await texts(page, '#page .frow .who b'), ['rex', 'amy', 'bo', 'cy', 'di', 'sam'], 'a friend with an empty state is listed');
        assert.deepEqual(await texts(page, '#page .frow .who small'),
          ['Wants to be friends', 'Alpha', 'In ULVO', 'Away', 'Last seen a while ago', 'Request sent']);
        assert.equal(await text(page, '#page .frow[data-id="a"] .end span'), 'for 10 min');
        assert.equal(await page.getAttribute('#page .frow[data-id="a"] .btn.primary', 'title'), 'Online play comes later');
        assert.equal(await count(page, '#page .frow.off'), 1);
        await shot(page, 'friends-page.png');
      }
    });
  }
});

test('a search hides friends but never requests; "No match" only when no request is waiting', async (t) => {
  const cases = [
    ['with an incoming request', friendsResp([f('a', 'amy', 'online')], [f('r', 'rex', 'offline')], [f('s', 'sam', 'offline')]), ['Requests · 1', 'Sent · 1'], false],
    ['without one', friendsResp([f('a', 'amy', 'online')], [], [f('s', 'sam', 'offline')]), ['Sent · 1'], true],
  ];
  for (const [name, lists, groups, noMatch] of cases) {
    await t.test(name, async (t) => {
      const { page } = await friendsPage(t, core(lists));
      await until(async () => (await captions(page)).length, 'the groups');
      await page.fill('.search input', 'ZZ');
      await until(async () => !(await captions(page)).includes('Online · 1'), 'the filtered groups');
      assert.deepEqual(await captions(page), groups);
      assert.equal(await text(page, '#page .state-box p'), noMatch ? 'No friend matches "ZZ".' : null);
      await page.fill('.search input', 'AM');
      await until(async () => (await captions(page)).includes('Online · 1'), 'the match, in any case');
    });
  }
});

test('request rows and the row menu send their commands; the page waits for the core to redraw', async (t) => {
  const lists = friendsResp([f('a', 'amy', 'online')], [f('r', 'rex', 'offline')], [f('s', 'sam', 'offline')]);
  const c = core(lists);
  for (const cmd of ['friend_accept', 'friend_remove', 'friend_block']) c.answer(cmd, null);
  c.reject('friend_accept', { code: 'network', message: 'Could not reach ULVO.' });
  const { page } = await friendsPage(t, c);
  await until(async () => (await captions(page)).length === 3, 'the groups');
  await page.click('#page .frow[data-id="r"] >> text=Accept');
  await until(() => text(page, '#layer .toast.bad'), 'the failure toast');
  assert.equal(await text(page, '#layer .toast.bad'), 'Could not reach ULVO.');
  await page.click('#page .frow[data-id="r"] >> text=Decline');
  await page.click('#page .frow[data-id="s"] >> text=Cancel');
  await until(() => c.called('friend_remove').length === 2, 'the two removals');
  assert.deepEqual(c.called('friend_remove').map((x) => x.args), [{ id: 'r' }, { id: 's' }]);
  assert.equal(await count(page, '#page .frow'), 3, 'the page changed the lists itself');

  await page.click('#page .frow[data-id="a"] [aria-label="More options"]');
  assert.equal(await text(page, '#layer .fly .phead .nm'), 'amy');
  assert.deepEqual(await texts(page, '#layer .fly .mi span'), ['Remove friend', 'Report', 'Block']);
  await page.click('#layer .fly .mi.red');
  await until(() => text(page, `${MODAL} h3`), 'the block confirmation');
  assert.equal(await text(page, `${MODAL} h3`), 'Block amy?');
  await page.click(`${MODAL} .btn.danger`);
  await until(() => c.called('friend_block').length === 1, 'friend_block');
  assert.deepEqual(c.called('friend_block')[0].args, { id: 'a' });
});

test('the friend-code card: the code, copying, a new code, and "Unavailable"', async (t) => {
  await t.test('known code', async (t) => {
    const { page, core: c } = await friendsPage(t, core(friendsResp([f('a', 'amy', 'online')])));
    await until(async () => (await text(page, '#page .fcode')) === 'ABCD-EFGH', 'the code');
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    await page.click('#page .frow2 >> text=Copy');
    await until(() => text(page, '#layer .toast'), 'the copy toast');
    assert.equal(await text(page, '#layer .toast'), 'Friend code copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'ABCD-EFGH');
    await page.click('#page .frow2 >> text=New code');
    assert.equal(await text(page, `${MODAL} h3`), 'Make a new friend code?');
    await page.click(`${MODAL} .btn.primary`);
    await until(async () => (await text(page, '#page .fcode')) === 'WXYZ-2345', 'the new code');
    assert.deepEqual(c.called('friend_code').map((x) => x.args), [{ new: false }, { new: true }]);
    await until(async () => (await text(page, '#layer .toast')) === 'New friend code ready', 'the toast');
  });
  await t.test('refused', async (t) => {
    const c = core().reject('friend_code', { code: 'network', message: 'Could not reach ULVO.' });
    const { page } = await friendsPage(t, c);
    await until(async () => (await text(page, '#page .fcode')) === 'Unavailable', 'Unavailable');
    assert.equal(await page.isDisabled('#page .frow2 >> text=Copy'), true);
  });
});

test('the add-friend dialog: its check, its arguments and its toasts', async (t) => {
  const c = core(friendsResp([f('a', 'amy', 'online')]));
  c.answer('friend_request', (a) => {
    if (a.who === 'ghost') throw { code: 'not_found', message: 'No player has that name.' };
    return null;
  });
  const { page } = await friendsPage(t, c);
  await page.click('#page .fhead .btn');
  await until(() => text(page, `${MODAL} h3`), 'the dialog');
  assert.equal(await page.getAttribute(`${MODAL} input`, 'maxlength'), '20');
  await shot(page, 'friends-add.png');
  const cases = [
    ['   ', "Enter your friend's username or friend code.", null],
    ['ghost', 'No player has that name.', null],
    [' bob ', null, 'Request sent to bob'],
    ['ABCD-EFGH', null, 'Request sent'],
  ];
  for (const [typed, error, toastText] of cases) {
    if (!(await count(page, MODAL))) {
      await page.click('#page .fhead .btn');
      await until(() => count(page, MODAL), 'the dialog again');
    }
    await page.fill(`${MODAL} input`, typed);
    await page.press(`${MODAL} input`, 'Enter');
    if (error) {
      await until(async () => (await text(page, `${MODAL} .err`)) === error, error);
    } else {
      await until(async () => (await text(page, '#layer .toast')) === toastText, toastText);
      assert.equal(await count(page, MODAL), 0, 'the dialog stayed open');
    }
  }
  assert.deepEqual(c.called('friend_request').map((x) => x.args.who), ['ghost', 'bob', 'ABCD-EFGH']);
});

test('the report dialog: reasons, the counter, the check and the arguments', async (t) => {
  const c = core(friendsResp([f('a', 'amy', 'online')])).answer('friend_report', null);
  const { page } = await friendsPage(t, c);
  const report = async () => {
    await page.click('#page .frow[data-id="a"] [aria-label="More options"]');
    await page.click('#layer .fly >> text=Report');
    await until(() => count(page, `${MODAL} .radios`), 'the report dialog');
  };
  await report();
  assert.equal(await text(page, `${MODAL} h3`), 'Report amy');
  assert.deepEqual(await texts(page, `${MODAL} .radio span`), ['Cheating', 'Harassment', 'Spam', 'Impersonation', 'Profile picture', 'Something else']);
  await page.click(`${MODAL} .btn.primary`);
  await until(async () => (await text(page, `${MODAL} .err`)) === 'Choose a reason.', 'the check');
  await page.click(`${MODAL} >> text=Something else`);
  await page.fill(`${MODAL} textarea`, '  he swore  ');
  assert.equal(await text(page, `${MODAL} .cnt`), '12 / 500');
  await shot(page, 'friends-report.png');
  await page.click(`${MODAL} >> text=Also block amy`);
  await page.click(`${MODAL} .btn.primary`);
  await until(async () => (await text(page, '#layer .toast')) === 'Report sent. amy is blocked.', 'the blocking toast');
  await report();
  await page.click(`${MODAL} >> text=Spam`);
  await page.click(`${MODAL} .btn.primary`);
  await until(async () => (await text(page, '#layer .toast')) === 'Report sent. Thank you.', 'the plain toast');
  assert.deepEqual(c.called('friend_report').map((x) => x.args), [
    { id: 'a', reason: 'other', note: 'he swore', block: true },
    { id: 'a', reason: 'spam', note: '', block: false },
  ]);
});

test('the friends error box retries with friends_refresh; skeletons before any list', async (t) => {
  const c = core().reject('friends_list', { code: 'network', message: 'Could not reach ULVO.' }).answer('friends_refresh', null);
  const { page } = await friendsPage(t, c);
  await until(() => count(page, '#page .state-box'), 'the error box');
  assert.equal(await text(page, '#page .state-box b'), 'Could not load friends');
  assert.equal(await text(page, '#page .state-box p'), 'Could not reach ULVO.');
  await page.click('#page .state-box .btn');
  await until(() => c.called('friends_refresh').length === 1, 'friends_refresh');
});

test('the reports page: rows with labels, ages and notes; empty; failure with a retry', async (t) => {
  const report = (reason, note) => ({
    reported: { username: 'amy', avatar: null }, reporter: { username: 'bo', avatar: null },
    reason, note, status: 'open', created: Date.now() - 5000,
  });
  await t.test('rows', async (t) => {
    const c = core().answer('reports_list', { reports: [report('other', 'line one\nline two'), report('weird', '')] });
    const { page } = await open(t, { core: c, hash: '#/reports' });
    await until(() => count(page, '#page .rrow'), 'the rows');
    assert.equal(await text(page, '#page .reports .gl'), 'Reports · 2');
    assert.deepEqual(await texts(page, '#page .rrow .why'), [' · Other', ' · weird']);
    assert.deepEqual(await texts(page, '#page .rrow .by'), ['Reported byBbo · just now', 'Reported byBbo · just now']);
    assert.deepEqual(await texts(page, '#page .rrow .note'), ['line one\nline two']);
    assert.deepEqual(await texts(page, '#page .rrow .tag'), ['open', 'open']);
    await shot(page, 'reports-page.png');
  });
  await t.test('empty', async (t) => {
    const { page } = await open(t, { core: core().answer('reports_list', {}), hash: '#/reports' });
    await until(() => count(page, '#page .state-box'), 'the empty box');
    assert.equal(await text(page, '#page .state-box b'), 'No reports');
  });
  await t.test('failure', async (t) => {
    const c = core().reject('reports_list', { code: 'forbidden', message: 'Only the owner can do that.' });
    const { page } = await open(t, { core: c, hash: '#/reports' });
    await until(() => count(page, '#page .state-box .btn'), 'the error box');
    assert.equal(await text(page, '#page .state-box p'), 'Only the owner can do that.');
    c.answer('reports_list', { reports: [report('spam', '')] });
    await page.click('#page .state-box .btn');
    await until(() => count(page, '#page .rrow'), 'the reloaded rows');
  });
});

// --- The cropper -------------------------------------------------------------------------------

const PICKED = { width: 1000, height: 1000, preview: PIXEL };

function cropCore() {
  return core().answer('avatar_pick', PICKED).answer('avatar_save', rec.me()).answer('avatar_cancel', null).answer('avatar_remove', rec.me({ avatar: null }));
}

async function openCropper(page) {
  await page.evaluate(() => import('/js/screens/avatar.js').then((m) => m.changePicture()));
  await until(() => count(page, `${MODAL} .crop`), 'the cropper');
}

const setZoom = (page, z) => page.evaluate((v) => {
  const s = document.querySelector('.modal .zoom input');
  s.value = String(v);
  s.dispatchEvent(new Event('input'));
}, z);

const near = (a, b) => Math.abs(a - b) < 1e-6;
function assertRect(got, want) {
  for (const k of ['x', 'y', 'size']) assert.ok(near(got[k], want[k]), `${k}: ${got[k]}, expected ${want[k]}`);
}

test('Save sends the square under the circle: at zoom 1, at zoom 4, and after arrow keys', async (t) => {
  const cases = [
    ['zoom 1', async () => {}, { x: 0, y: 0, size: 1000 }],
    ['zoom 4 by the slider', (page) => setZoom(page, 4), { x: 375, y: 375, size: 250 }],
    // At zoom 2 a screen pixel is 1/0.56 picture pixels: 10 px right is 17.857 to the left, 40 down is 71.43 up.
    ['arrow keys at zoom 2', async (page) => {
      await setZoom(page, 2);
      await page.keyboard.press('ArrowRight');
      await page.keyboard.press('Shift+ArrowDown');
    }, { x: 250 - 10 / 0.56, y: 250 - 40 / 0.56, size: 500 }],
  ];
  for (const [name, act, rect] of cases) {
    await t.test(name, async (t) => {
      const c = cropCore();
      const { page } = await open(t, { core: c, hash: '#/friends' });
      await until(() => count(page, '#page .friends'), 'the page');
      await openCropper(page);
      assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('crop')), true, 'the stage has the focus');
      await act(page);
      if (name === 'zoom 4 by the slider') await shot(page, 'avatar-cropper.png');
      await page.focus(`${MODAL} .crop`);
      await page.keyboard.press('Enter');
      await until(async () => (await text(page, '#layer .toast')) === 'Profile picture saved', 'the saved toast');
      assert.equal(c.called('avatar_save').length, 1);
      assertRect(c.called('avatar_save')[0].args, rect);
    });
  }
});

test('the wheel zooms around the pointer and clamps at 1 and 4', async (t) => {
  const { page } = await open(t, { core: cropCore(), hash: '#/friends' });
  await until(() => count(page, '#page .friends'), 'the page');
  await openCropper(page);
  const box = await (await page.$(`${MODAL} .crop`)).boundingBox();
  await page.mouse.move(box.x + 160, box.y + 160);
  const zoom = () => page.evaluate(() => Number(document.querySelector('.modal .zoom input').value));
  await page.mouse.wheel(0, -5000);
  await until(async () => (await zoom()) === 4, 'zoom 4');
  await page.mouse.wheel(0, -5000);
  await page.mouse.wheel(0, 400);
  await until(async () => (await zoom()) < 4, 'a zoom out');
  await page.mouse.wheel(0, 10000);
  await until(async () => (await zoom()) === 1, 'zoom 1');
  // At zoom 1 the picture's shorter side just fills the circle.
  const img = await page.evaluate(() => { const s = document.querySelector('.modal .cropimg').style; return [s.width, s.height, s.left, s.top]; });
  assert.deepEqual(img, ['280px', '280px', '20px', '20px']);
});

test('every way out of the cropper sends avatar_cancel', async (t) => {
  const cases = [
    ['Cancel', (page) => page.click(`${MODAL} >> text=Cancel`)],
    ['Escape', (page) => page.keyboard.press('Escape')],
    ['a press beside the dialog', (page) => page.mouse.click(5, 400)],
    ['leaving the page', (page) => page.evaluate(() => { location.hash = '#/library'; })],
    ['after Save', (page) => page.click(`${MODAL} >> text=Save`)],
    ['after Remove picture', (page) => page.click(`${MODAL} >> text=Remove picture`)],
  ];
  for (const [name, leave] of cases) {
    await t.test(name, async (t) => {
      const c = cropCore();
      const { page } = await open(t, { core: c, hash: '#/friends' });
      await until(() => count(page, '#page .friends'), 'the page');
      await openCropper(page);
      await leave(page);
      await until(() => c.called('avatar_cancel').length === 1, 'avatar_cancel');
      await until(async () => (await count(page, MODAL)) === 0, 'the dialog closed');
      if (name === 'after Remove picture') assert.equal(await text(page, '#layer .toast'), 'Profile picture removed');
    });
  }
});

test('a refused Save keeps the dialog open; "rate_limited" tells the wait in hours or minutes', async (t) => {
  const LIMIT = 'You have changed your picture too many times today. Try again in';
  const cases = [
    [{ code: 'rate_limited', message: 'Slow down.', retry_after: 90 }, `${LIMIT} 2 min.`],
    [{ code: 'rate_limited', message: 'Slow down.', retry_after: 3600 }, `${LIMIT} 1 h.`],
    [{ code: 'rate_limited', message: 'Slow down.', retry_after: 3601 }, `${LIMIT} 2 h.`],
    [{ code: 'rate_limited', message: 'Slow down.' }, `${LIMIT} 1 h.`],
    [{ code: 'network', message: 'Could not reach ULVO.' }, 'Could not reach ULVO.'],
  ];
  const c = cropCore();
  const { page } = await open(t, { core: c, hash: '#/friends' });
  await until(() => count(page, '#page .friends'), 'the page');
  await openCropper(page);
  for (const [error, line] of cases) {
    c.reject('avatar_save', error);
    await page.click(`${MODAL} >> text=Save`);
    await until(async () => (await text(page, `${MODAL} .err`)) === line, line);
  }
  assert.equal(c.called('avatar_cancel').length, 0, 'a failed Save dropped the picture');
});

test('picking: a cancelled pick opens nothing, a failed one toasts, no Remove without a picture', async (t) => {
  const c = cropCore().answer('me', rec.me({ avatar: null })).answer('avatar_pick', null);
  const { page } = await open(t, { core: c, hash: '#/friends' });
  await until(() => count(page, '#page .friends'), 'the page');
  await page.evaluate(() => import('/js/screens/avatar.js').then((m) => m.changePicture()));
  await until(() => c.called('avatar_pick').length === 1, 'avatar_pick');
  c.reject('avatar_pick', { code: 'bad_image', message: 'That picture could not be read.' });
  await page.evaluate(() => import('/js/screens/avatar.js').then((m) => m.changePicture()));
  await until(() => text(page, '#layer .toast.bad'), 'the toast');
  assert.equal(await text(page, '#layer .toast.bad'), 'That picture could not be read.');
  assert.equal(await count(page, MODAL), 0);
  c.answer('avatar_pick', PICKED);
  await openCropper(page);
  assert.equal(await count(page, `${MODAL} .left`), 0, 'Remove picture offered without a picture');
});

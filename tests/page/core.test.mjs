// The page core as tables: texts of sizes, speeds, times and dates; error texts; game states;
// element helpers; the store's topics and live boxes; the floating layer, toasts and pictures.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open, baseCore, until } from './lib/harness.mjs';

// 30 March 2026, 10:00 in London: the day after the clocks went forward.
const NOW = Date.parse('2026-03-30T09:00:00Z');
const at = (iso) => Date.parse(iso) / 1000;
const fixedClock = (clock) => clock.setFixedTime(NOW);
const london = { timezoneId: 'Europe/London' };

test('sizes, speeds, remaining times and percentages', async (t) => {
  const { page } = await open(t);
  const cases = [
    ['bytes', null, ''], ['bytes', 0, '0 B'], ['bytes', 999, '999 B'], ['bytes', 1500, '2 KB'],
    ['bytes', 1499999, '1 MB'], ['bytes', 1e9, '1.0 GB'], ['bytes', 1.25e9, '1.3 GB'], ['bytes', 2.5e10, '25 GB'],
    ['rate', 0, '0 KB/s'], ['rate', 999999, '1000 KB/s'], ['rate', 1e6, '1.0 MB/s'], ['rate', 2.5e6, '2.5 MB/s'],
    ['eta', null, ''], ['eta', Infinity, ''], ['eta', 59.4, '59 s left'], ['eta', 59.6, '1 min left'],
    ['eta', 3570, '60 min left'], ['eta', 3600, '1 h 0 min left'], ['eta', 3900, '1 h 5 min left'],
    ['eta', 7170, '1 h 60 min left'],
    ['pct', null, 0], ['pct', { done_bytes: 3, total_bytes: 0 }, 0], ['pct', { done_bytes: 1, total_bytes: 3 }, 33],
    ['pct', { done_bytes: 150, total_bytes: 100 }, 100],
  ];
  const got = await page.evaluate(async (cs) => {
    const f = await import('/js/fmt.js');
    return cs.map(([fn, arg]) => f[fn](arg === 'Infinity' ? Infinity : arg));
  }, cases.map(([fn, arg]) => [fn, arg === Infinity ? 'Infinity' : arg]));
  assert.deepEqual(got, cases.map((c) => c[2]));
});

test('dates and ages count local calendar days, across a clock change', async (t) => {
  const { page } = await open(t, { clock: fixedClock, context: london });
  const now = NOW / 1000;
  const cases = [
    ['when', 0, ''],
    ['when', now - 3600, 'Today 09:00'],
    ['when', at('2026-03-30T21:00:00Z'), 'Today 22:00'],
    ['when', at('2026-03-29T22:59:00Z'), 'Yesterday 23:59'],
    ['when', at('2026-03-28T23:30:00Z'), '28 Mar 23:30'],
    ['when', at('2026-04-02T07:05:00Z'), '2 Apr 08:05'],
    ['ago', 0, 'a while ago'],
    ['ago', now - 89, 'just now'],
    ['ago', now + 500, 'just now'],
    ['ago', now - 90, '2 min ago'],
    ['ago', now - 3599, '60 min ago'],
    ['ago', now - 3600, 'today 09:00'],
    ['ago', at('2026-03-29T19:00:00Z'), 'yesterday 20:00'],
    ['ago', at('2026-03-28T23:30:00Z'), '2 days ago'],
    ['ago', at('2026-03-17T12:00:00Z'), '13 days ago'],
    ['ago', at('2026-03-16T12:00:00Z'), '16 Mar'],
    ['span', now - 30, '1 min'],
    ['span', now - 59 * 60, '59 min'],
    ['span', now - 3600, '1 h 0 min'],
    ['span', now - 125 * 60, '2 h 5 min'],
  ];
  const got = await page.evaluate(async (cs) => {
    const f = await import('/js/fmt.js');
    return cs.map(([fn, arg]) => f[fn](arg));
  }, cases);
  assert.deepEqual(got, cases.map((c) => c[2]));
});

test('error texts', async (t) => {
  const { page } = await open(t);
  const cases = [
    [null, 'Something went wrong'],
    ['command games_list missing required key id', 'command games_list missing required key id'],
    [{ code: 'network', message: 'Could not reach ULVO. Check your connection.' }, 'Could not reach ULVO. Check your connection.'],
    [{ code: 'rate_limited', message: 'Slow down.', retry_after: 30 }, 'Slow down. Try again in 30 s.'],
    [{ code: 'error', message: '', retry_after: 0 }, 'Something went wrong'],
    [{ code: 'error' }, 'Something went wrong'],
  ];
  const got = await page.evaluate(async (cs) => {
    const { errText } = await import('/js/bridge.js');
    return [errText(undefined), ...cs.map(([e]) => errText(e))];
  }, cases);
  assert.deepEqual(got, ['Something went wrong', ...cases.map((c) => c[1])]);
});

test('game states, first rule wins', async (t) => {
  const { page } = await open(t);
  const g = { id: 'g', version: 4, installed_version: 4, needs_repair: false, playing: false };
  const cases = [
    ['download paused by flag', { ...g }, { stage: 'fetching', paused: true }, 'paused'],
    ['download in stage paused', { ...g }, { stage: 'paused', paused: false }, 'paused'],
    ['download running', { ...g, playing: true }, { stage: 'fetching', paused: false }, 'downloading'],
    ['playing and needs repair', { ...g, playing: true, needs_repair: true }, null, 'playing'],
    ['not installed and needs repair', { ...g, installed_version: null, needs_repair: true }, null, 'get'],
    ['installed version absent', { id: 'g', version: 1 }, null, 'get'],
    ['older version and needs repair', { ...g, installed_version: 3, needs_repair: true }, null, 'update'],
    ['needs repair', { ...g, needs_repair: true }, null, 'repair'],
    ['ready', { ...g }, null, 'ready'],
  ];
  const got = await page.evaluate(async (cs) => {
    const { S, gameState } = await import('/js/store.js');
    return cs.map(([, game, dl]) => {
      S.downloads = new Map(dl ? [[game.id, dl]] : []);
      return gameState(game);
    });
  }, cases);
  assert.deepEqual(got, cases.map((c) => c[3]), cases.map((c) => c[0]).join(', '));
});

test('elements, person circles and switches', async (t) => {
  const { page } = await open(t);
  const got = await page.evaluate(async () => {
    const { h, append, avatar, hue, sw, icon } = await import('/js/dom.js');
    let clicks = 0;
    const b = h('button', { disabled: false, title: 'X', onclick: () => { clicks += 1; }, data: { p: 'store' }, style: { width: '12px' } });
    b.click();
    const box = append(document.createElement('div'), [['a', null, [false, 0]]]);
    const circle = (state) => {
      const el = avatar('ann', state);
      const dot = el.querySelector('.dot');
      return [el.className, dot ? dot.className : null, el.firstChild.textContent];
    };
    let flipped = null;
    const s = sw(false, (v) => { flipped = v; });
    s.click();
    const i = icon('play', 'big');
    const script = h('div', { text: '<img src=x onerror=alert(1)>' });
    return {
      disabled: b.hasAttribute('disabled'), title: b.getAttribute('title'), clicks, p: b.dataset.p, width: b.style.width,
      texts: [...box.childNodes].map((n) => n.nodeType === 3 ? n.textContent : '?'),
      hues: ['abc', 'Ann', 'Zoe', '', null].map(hue),
      offline: circle('offline'), away: circle('away'), inGame: circle('in_game'), online: circle('online'), none: circle(undefined),
      empty: avatar('', 'online').firstChild.textContent,
      sw: [s.className, s.getAttribute('aria-checked'), flipped],
      icon: [i.namespaceURI, i.getAttribute('class'), i.firstChild.getAttribute('href')],
      asText: [script.childElementCount, script.textContent],
    };
  });
  assert.equal(got.disabled, false);
  assert.equal(got.title, 'X');
  assert.equal(got.clicks, 1);
  assert.equal(got.p, 'store');
  assert.equal(got.width, '12px');
  assert.deepEqual(got.texts, ['a', '0']);
  assert.deepEqual(got.hues, ['c0', 'c3', 'c2', 'c0', 'c0']);
  assert.deepEqual(got.offline, ['av offc', null, 'A']);
  assert.deepEqual(got.away, ['av c5', 'dot', 'A']);
  assert.equal(got.inGame[1], 'dot play');
  assert.equal(got.online[1], 'dot');
  assert.equal(got.none[1], null);
  assert.equal(got.empty, '?');
  assert.deepEqual(got.sw, ['sw on', 'true', true]);
  assert.deepEqual(got.icon, ['http://www.w3.org/2000/svg', 'i big', '#play']);
  assert.deepEqual(got.asText, [0, '<img src=x onerror=alert(1)>']);
});

test('topics walk a copy of their subscribers; live boxes redraw and drop out once detached', async (t) => {
  const { page } = await open(t);
  const got = await page.evaluate(async () => {
    const { on, emit, live } = await import('/js/store.js');
    const seen = [];
    let late = 0;
    const offA = on('t1', () => {
      seen.push('a');
      on('t1', () => { late += 1; });
    });
    const offC = on('t1', () => seen.push('c'));
    emit('t1');
    const lateAfterFirst = late;
    offC();
    emit('t1');
    offA();
    emit('nobody');

    let renders = 0;
    const grid = document.createElement('div');
    grid.style.display = 'grid';
    document.body.append(grid);
    const box = live(['t2', 't3'], () => { renders += 1; return ['x', renders]; }, 'span');
    grid.append(box);
    const first = [renders, box.textContent, box.tagName, box.className, getComputedStyle(box).display];
    emit('t2');
    emit('t3');
    const second = [renders, box.textContent];
    box.remove();
    emit('t2');
    emit('t3');
    return { seen, lateAfterFirst, first, second, third: renders };
  });
  assert.deepEqual(got.seen, ['a', 'c', 'a']);
  assert.equal(got.lateAfterFirst, 0, 'a subscriber added during an emit ran in it');
  assert.deepEqual(got.first, [1, 'x1', 'SPAN', 'live', 'contents']);
  assert.deepEqual(got.second, [3, 'x3']);
  assert.equal(got.third, 3, 'a detached live box redrew');
});

// Events redraw lists under a keyboard user; the focus must not fall to the page's body.
test('a live box redrawn under the focus gives it to the same control, found by row id or place', async (t) => {
  const { page } = await open(t);
  const got = await page.evaluate(async () => {
    const { emit, live } = await import('/js/store.js');
    const { h } = await import('/js/dom.js');
    const state = { rows: ['a', 'b', 'c'], play: true };
    const box = live(['rows'], () => [
      h('div', { class: 'list' }, state.rows.map((id) => h('div', { data: { id } }, h('span', { text: id }), h('button', { text: `More ${id}` })))),
      h('div', { class: 'acts' }, state.play ? h('button', { text: 'Play' }) : [h('span', { text: '40%' }), h('button', { text: 'Pause' })]),
    ]);
    document.body.append(box);
    const after = (focus, change) => {
      [...box.querySelectorAll('button')].find((b) => b.textContent === focus).focus();
      change();
      emit('rows');
      return document.activeElement.textContent;
    };
    return [
      after('More b', () => { state.rows = ['c', 'b', 'a']; }),
      after('Play', () => { state.play = false; }),
      after('More c', () => { state.rows = ['a']; }),
    ];
  });
  // The row moved: its own button. Play became Pause at another place: the part's control.
  // The row left: the first control still in its list.
  assert.deepEqual(got, ['More b', 'Pause', 'More a']);
});

test('one floating thing at a time; Escape closes even a sticky modal, a press beside it does not', async (t) => {
  const { page } = await open(t);
  await page.evaluate(async () => {
    const { popover, modal } = await import('/js/layer.js');
    const anchor = document.createElement('button');
    document.body.append(anchor);
    window.closedLog = [];
    popover(anchor, [{ label: 'One', icon: 'play', run: () => {} }]);
    modal('Sticky', 'Text', null, [], { sticky: true, onClose: () => window.closedLog.push('sticky') });
  });
  const state = () => page.evaluate(() => ({
    boxes: [...document.querySelectorAll('#layer .layerbox')].map((b) => [b.querySelector('.fly') ? 'fly' : 'modal', b.dataset.leaving || '']),
    closed: window.closedLog,
  }));
  const s1 = await state();
  assert.deepEqual(s1.boxes[0], ['fly', '1'], 'the popover was not closed by the modal');
  assert.deepEqual(s1.boxes[1], ['modal', '']);
  await page.mouse.click(5, 5);
  assert.deepEqual((await state()).closed, [], 'a press beside a sticky modal closed it');
  await page.keyboard.press('Escape');
  assert.deepEqual((await state()).closed, ['sticky']);
  await until(async () => (await state()).boxes.length === 0, 'the closed layers to leave the document');

  await page.evaluate(async () => {
    const { modal } = await import('/js/layer.js');
    modal('Plain', '', null, [], { onClose: () => window.closedLog.push('plain') });
  });
  await page.mouse.click(5, 5);
  assert.deepEqual((await state()).closed, ['sticky', 'plain']);
});

// Below its anchor, or above it where the window ends first; never past the right edge.
test('a popover opens where it fits', async (t) => {
  const { page } = await open(t, { viewport: { width: 800, height: 600 } });
  const cases = [
    ['room below', 100, 100, { left: 100, top: 130 }],
    ['near the bottom', 100, 560, null],
    ['near the right edge', 760, 100, { left: 800 - 216, top: 130 }],
  ];
  for (const [name, x, y, want] of cases) {
    const got = await page.evaluate(async ([ax, ay]) => {
      const { popover, closeLayer } = await import('/js/layer.js');
      const anchor = document.createElement('button');
      anchor.textContent = 'More';
      Object.assign(anchor.style, { position: 'fixed', left: `${ax}px`, top: `${ay}px`, width: '24px', height: '24px' });
      document.body.append(anchor);
      const fly = popover(anchor, ['One', 'Two', 'Three', 'Four'].map((label) => ({ label, run: () => {} })));
      const top = parseFloat(fly.style.top);
      const out = { left: parseFloat(fly.style.left), top, bottom: top + fly.offsetHeight, anchorTop: anchor.getBoundingClientRect().top };
      closeLayer();
      anchor.remove();
      return out;
    }, [x, y]);
    assert.ok(got.bottom <= 600 && got.left >= 0 && got.left + 200 <= 800, `${name}: the menu runs out of the window (${JSON.stringify(got)})`);
    if (want) assert.deepEqual({ left: got.left, top: got.top }, want, name);
    else assert.ok(got.bottom <= got.anchorTop, `${name}: not above its anchor`);
  }
});

test('action buttons show failures in their line or a toast and give the button back', async (t) => {
  const { page } = await open(t);
  const got = await page.evaluate(async () => {
    const { actionButton, confirmBox } = await import('/js/layer.js');
    const err = document.createElement('div');
    let release;
    const b = actionButton('Save', 'primary', () => new Promise((_, rej) => { release = rej; }), err);
    document.body.append(b, err);
    err.textContent = 'old';
    b.click();
    const busy = [b.disabled, !!b.querySelector('.spin'), err.textContent];
    b.click(); // ignored while busy
    release({ code: 'nope', message: 'Not saved.' });
    await new Promise((r) => setTimeout(r, 0));
    const after = [b.disabled, b.textContent, err.textContent];

    const lone = actionButton('Go', 'ghost', () => Promise.reject('host said no'));
    document.body.append(lone);
    lone.click();
    await new Promise((r) => setTimeout(r, 0));
    const toast = document.querySelector('#layer .toast.bad')?.textContent;

    confirmBox('Remove?', 'Sure?', 'Remove', () => Promise.reject({ code: 'x', message: 'Could not remove.' }));
    document.querySelector('.modal .btn.danger').click();
    await new Promise((r) => setTimeout(r, 0));
    const modalErr = document.querySelector('#layer .layerbox:not([data-leaving]) .modal .err')?.textContent;
    return { busy, after, toast, modalErr };
  });
  assert.deepEqual(got.busy, [true, true, '']);
  assert.deepEqual(got.after, [false, 'Save', 'Not saved.']);
  assert.equal(got.toast, 'host said no');
  assert.equal(got.modalErr, 'Could not remove.');
});

test('toasts: a new one sends the old one away at once and counts its own 4000 ms', async (t) => {
  const { page } = await open(t, { clock: (c) => c.install({ time: NOW }) });
  await page.clock.pauseAt(NOW + 60000);
  await page.evaluate(async () => {
    const { toast } = await import('/js/layer.js');
    window.__region = document.querySelector('#layer [role="status"]');
    toast('first');
    toast('second', true);
  });
  const boxes = () => page.evaluate(() => [...document.querySelectorAll('#layer .toastbox')]
    .map((b) => [b.textContent, b.dataset.leaving || '', b.querySelector('.toast').className]));
  assert.deepEqual(await boxes(), [['first', '1', 'toast'], ['second', '', 'toast bad']]);
  // Heard through the one region that was there from the start; the boxes are only seen.
  const heard = () => page.evaluate(() => [...document.querySelectorAll('#layer [role="status"]')].map((r) => [r.textContent, r === window.__region]));
  assert.deepEqual(await heard(), [['second', true]]);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#layer .toastbox:not([aria-hidden="true"])').length), 0);
  await page.clock.runFor(3999);
  assert.deepEqual(await boxes(), [['second', '', 'toast bad']], 'the first toast was not removed after its out-animation');
  await page.clock.runFor(2);
  assert.equal((await boxes())[0][1], '1');
  await page.clock.runFor(150);
  assert.deepEqual(await boxes(), []);
});

test('profile pictures: one request per path at a time, kept once fetched, asked again after a failure', async (t) => {
  const core = baseCore();
  let fail = true;
  core.answer('avatar', ({ path }) => {
    if (fail) throw { code: 'network', message: 'Could not reach ULVO. Check your connection.' };
    return `data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==#${path}`;
  });
  const { page } = await open(t, { core });
  const make = () => page.evaluate(async () => {
    const { avatar } = await import('/js/dom.js');
    const a = avatar('ann', 'online', 'av', '/v1/avatars/a.png');
    const b = avatar('ann', 'online', 'av', '/v1/avatars/a.png');
    document.body.append(a, b);
    window.circles = [a, b];
  });
  const pics = () => page.evaluate(() => window.circles.map((c) => c.querySelector('.pic')?.getAttribute('src') ?? 'gone'));
  await make();
  await until(async () => (await pics()).every((s) => s === 'gone'), 'failed pictures to leave');
  assert.equal(core.called('avatar').length, 1, 'two circles of one path sent two requests');
  fail = false;
  await make();
  await until(async () => (await pics()).every((s) => s && s.startsWith('data:')), 'the pictures to load');
  assert.equal(core.called('avatar').length, 2, 'a failure was remembered');
  await make();
  assert.ok((await pics()).every((s) => s.startsWith('data:')), 'a fetched picture was not set at once');
  assert.equal(core.called('avatar').length, 2);
  // The letter shows until the picture has a source, then only the picture.
  const looks = await page.evaluate(async () => {
    const { avatar } = await import('/js/dom.js');
    const none = avatar('ann', 'online', 'av', '/v1/avatars/never.png');
    document.body.append(none);
    const looksOf = (c) => [getComputedStyle(c).color, getComputedStyle(c.querySelector('.pic') || c).display];
    const before = looksOf(none);
    return { before, loaded: looksOf(window.circles[0]) };
  });
  assert.deepEqual(looks.before, ['rgb(242, 242, 239)', 'none']);
  assert.deepEqual(looks.loaded, ['rgba(0, 0, 0, 0)', 'block']);
});

test('reduced motion: floating things and toasts only fade, pressed buttons keep their size', async (t) => {
  for (const motion of ['no-preference', 'reduce']) {
    await t.test(motion, async (t) => {
      const { page } = await open(t, { context: { reducedMotion: motion } });
      await page.evaluate(async () => {
        const { modal, toast } = await import('/js/layer.js');
        const { h } = await import('/js/dom.js');
        modal('Look', 'Text', null, [h('button', { class: 'btn primary', type: 'button', text: 'Press' })]);
        toast('Hello');
      });
      const box = await (await page.$('.modal .btn')).boundingBox();
      await page.mouse.move(box.x + 5, box.y + 5);
      await page.mouse.down();
      const got = await page.evaluate(() => [
        getComputedStyle(document.querySelector('.modal')).animationName,
        getComputedStyle(document.querySelector('.toast')).animationName,
        getComputedStyle(document.querySelector('.modal .btn')).transform,
      ]);
      await page.mouse.up();
      if (motion === 'reduce') assert.deepEqual(got, ['fade-in', 'fade-in', 'none']);
      else assert.deepEqual([got[0], got[1], got[2] === 'none'], ['pop-in', 'pop-in', false]);
    });
  }
});

// The sign-in screens and the approval dialog against the fake core: the steps it hands over,
// what each form sends, busy forms, the guard wait, and what a stopped screen ignores.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open, baseCore, until, shot, failsFirst } from './lib/harness.mjs';
import { rec } from './lib/records.mjs';

const GUARD = { step: 'guard', number: 42, methods: ['approve', 'code', 'recovery', 'email'] };
const CODES = ['abcd-efgh', 'ijkl-mnop', 'qrst-uvwx', 'yzab-cdef'];

const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
const texts = (page, sel) => page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), sel);
const count = (page, sel) => page.evaluate((s) => document.querySelectorAll(s).length, sel);
const stepOf = (page) => page.evaluate(() => document.querySelector('.auth')?.dataset.step ?? null);
const atStep = (page, step) => until(async () => (await stepOf(page)) === step, `the ${step} step`);
const framed = (page) => until(() => page.evaluate(() => !!document.querySelector('#page > *')), 'the frame');
const errLine = (page) => text(page, '.auth .err');
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 50)));

// A core that starts the page on the given step.
function startingAt(first) {
  return baseCore().answer('session_state', { signed_in: false, first }).answer('auth_cancel', null);
}

test('strength of a password, and the meter and hint as it is typed', async (t) => {
  const { page } = await open(t);
  await atStep(page, 'signin');
  const rule = [['', 0], ['abcdefghi', 1], ['abcdefghij', 2], ['Abcdefghij1!', 3], ['abcdefghijk1', 2], ['aaaaaaaaaaaaaaaa', 3], ['Aa1aaaaaaaa', 2]];
  const got = await page.evaluate(async (cs) => {
    const m = await import('/js/screens/auth.js');
    return [m.MIN_LEN, ...cs.map(([pw]) => m.strength(pw))];
  }, rule);
  assert.deepEqual(got, [10, ...rule.map((c) => c[1])]);

  await page.click('.auth .alt .link');
  await atStep(page, 'signup');
  const meter = () => page.evaluate(() => {
    const m = document.querySelector('.strength');
    const hint = m.nextElementSibling;
    return [m.className, hint.textContent, hint.className];
  });
  const cases = [
    ['', ['strength', 'At least 10 characters. A long phrase works well.', '']],
    ['abcdefghi', ['strength l1', '1 more characters needed', 'bad']],
    ['abcdefghij', ['strength l2', 'Okay. Longer is stronger.', '']],
    ['Abcdefgh1!xy', ['strength l3', 'Strong', '']],
    ['abcdefghijklmnop', ['strength l3', 'Strong', '']],
  ];
  for (const [pw, want] of cases) {
    await page.fill('.auth input[name="password"]', pw);
    assert.deepEqual(await meter(), want, `${pw.length} characters`);
  }
});

test('create account: the page rules, first failure wins, nothing sent; then both passwords emptied', async (t) => {
  const core = baseCore();
  const held = core.hold('auth_sign_up');
  const { page } = await open(t, { core });
  await atStep(page, 'signin');
  await page.click('.auth .alt .link');
  await atStep(page, 'signup');
  assert.equal(await page.evaluate(() => document.activeElement?.name), 'email');
  const cases = [
    ['ab', 'longenough1', 'longenough1', 'Username: 3 to 16 letters, numbers or underscores.'],
    ['ann smith', 'longenough1', 'longenough1', 'Username: 3 to 16 letters, numbers or underscores.'],
    [' ann', 'longenough1', 'longenough1', 'Username: 3 to 16 letters, numbers or underscores.'],
    ['ann', 'short', 'other', 'Use at least 10 characters for the password.'],
    ['ann', 'longenough1', 'longenough2', 'The passwords do not match.'],
  ];
  for (const [user, pw, confirm, message] of cases) {
    await page.fill('.auth input[name="username"]', user);
    await page.fill('.auth input[name="password"]', pw);
    await page.fill('.auth input[name="confirm"]', confirm);
    await page.click('.auth button[type="submit"]');
    assert.equal(await errLine(page), message, `${user} / ${pw} / ${confirm}`);
  }
  assert.deepEqual(core.called('auth_sign_up'), []);
  await page.fill('.auth input[name="email"]', ' New@Example.test ');
  await page.fill('.auth input[name="username"]', 'ann_1');
  await page.fill('.auth input[name="password"]', 'correct horse battery');
  await page.fill('.auth input[name="confirm"]', 'correct horse battery');
  await page.click('.auth button[type="submit"]');
  assert.deepEqual(await held.called, { email: 'New@Example.test', username: 'ann_1', password: 'correct horse battery' });
  assert.deepEqual([await page.inputValue('.auth input[name="password"]'), await page.inputValue('.auth input[name="confirm"]')], ['', '']);
  assert.equal(await errLine(page), '');
  held.resolve({ step: 'email' });
  await atStep(page, 'email');
});

test('second step: the guard answer shows its number and methods; a code with spaces is sent without them; done enters once', async (t) => {
  const core = baseCore();
  const signIn = core.hold('auth_sign_in');
  core.answer('auth_verify', failsFirst({ code: 'bad_code', message: 'That code is not right.' }, { step: 'done' }));
  const { page } = await open(t, { core, context: { permissions: ['clipboard-read', 'clipboard-write'] } });
  await atStep(page, 'signin');
  assert.equal(await page.evaluate(() => document.activeElement?.name), 'email');
  await page.click('.auth button[type="submit"]');
  assert.equal(await errLine(page), 'Enter your email and password.');
  await page.fill('.auth input[name="email"]', '  Ann@Example.test ');
  await page.fill('.auth input[name="password"]', 'hunter2 hunter2');
  await page.click('.auth button[type="submit"]');
  assert.deepEqual(await signIn.called, { email: 'Ann@Example.test', password: 'hunter2 hunter2' });
  assert.equal(await page.inputValue('.auth input[name="password"]'), '', 'the password stayed in its field');
  signIn.resolve(GUARD);
  await atStep(page, 'guard');
  assert.equal(await text(page, '.auth .lead'), 'This device is new to your account.');
  assert.equal(await text(page, '.guard-card .bignum'), '42');
  assert.deepEqual(await texts(page, '.methods .btn'), ['Use an ULVO code', 'Use a recovery code', 'Email me a code']);

  await page.click('.methods .btn:has-text("Use an ULVO code")');
  await until(async () => (await text(page, '.auth h1')) === 'ULVO code', 'the code mode');
  assert.equal(await page.evaluate(() => document.activeElement?.className), 'code');
  assert.deepEqual(core.called('auth_verify'), [], 'choosing a mode sent something');
  // Five digits and a space fill the field; the page refuses them.
  await page.keyboard.type('123 456');
  assert.equal(await page.inputValue('.auth input.code'), '123 45');
  await page.click('.auth button[type="submit"]');
  assert.equal(await errLine(page), 'Enter the 6 digit code.');
  // A pasted code loses its white space before the field's length cuts it.
  await page.fill('.auth input.code', '');
  await page.evaluate(() => navigator.clipboard.writeText(' 123 456\n'));
  await page.focus('.auth input.code');
  await page.keyboard.press('Control+V');
  assert.equal(await page.inputValue('.auth input.code'), '123456');
  await page.click('.auth button[type="submit"]');
  await until(() => errLine(page), 'the failure');
  assert.equal(await errLine(page), 'That code is not right.');
  assert.deepEqual(core.called('auth_verify')[0].args, { method: 'code', code: '123456' });
  assert.deepEqual(await page.evaluate(() => {
    const f = document.querySelector('.auth input.code');
    return [f.selectionStart, f.selectionEnd, f.readOnly];
  }), [0, 6, false], 'the failed code is not selected, or the field stayed read-only');
  // Set by script, past the field's length: white space anywhere is taken out before sending.
  await page.evaluate(() => { document.querySelector('.auth input.code').value = '65 43\t21'; });
  await page.click('.auth button[type="submit"]');
  await framed(page);
  assert.deepEqual(core.called('auth_verify')[1].args, { method: 'code', code: '654321' });
  // The event that the core may also send after the answer does not enter a second time.
  await core.push('auth_step', { step: 'done' });
  await settle(page);
  assert.equal(core.called('me').length, 1, 'entered the app twice');
  assert.equal(core.called('games_list').length, 1);
});

test('busy: checking reads "Checking…", a rejection with a wait gives the form back with the email kept', async (t) => {
  const core = baseCore();
  const held = core.hold('auth_sign_in');
  const { page } = await open(t, { core });
  await atStep(page, 'signin');
  await page.fill('.auth input[name="email"]', 'Ann@Example.test');
  await page.fill('.auth input[name="password"]', 'secret-secret');
  await page.click('.auth button[type="submit"]');
  await held.called;
  const form = () => page.evaluate(() => {
    const b = document.querySelector('.auth button[type="submit"]');
    return [b.disabled, b.textContent, !!b.querySelector('.spin'),
      [...document.querySelectorAll('.auth form input')].map((i) => i.readOnly)];
  });
  assert.deepEqual(await form(), [true, '', true, [true, true]]);
  await core.push('checking', true);
  await until(async () => (await form())[1] === 'Checking\u2026', 'the checking label');
  assert.deepEqual(await form(), [true, 'Checking\u2026', true, [true, true]]);
  await core.push('checking', false);
  await until(async () => (await form())[1] === '', 'the spinner alone');
  held.reject({ code: 'rate_limited', message: 'Too many tries.', retry_after: 30 });
  await until(() => errLine(page), 'the failure');
  assert.equal(await errLine(page), 'Too many tries. Try again in 30 s.');
  assert.deepEqual(await form(), [false, 'Sign in', false, [false, false]]);
  assert.equal(await page.inputValue('.auth input[name="email"]'), 'Ann@Example.test');
  assert.equal(await page.inputValue('.auth input[name="password"]'), '');
  assert.equal(await page.evaluate(() => document.activeElement?.name), 'password');
  // No form is busy now: a checking event changes nothing.
  await core.push('checking', true);
  assert.equal((await form())[1], 'Sign in');
});

test('guard: modes, the recovery form, and how a denied or expired wait ends', async (t) => {
  const cases = [
    ['denied', { state: 'denied' }, 'The sign-in was denied on the other PC. Nothing was signed in.'],
    ['expired', { state: 'expired' }, 'That sign-in expired. Sign in again.'],
    // Finishing an approved sign-in failed: the core says why.
    ['expired with a message', { state: 'expired', message: 'Could not reach ULVO. Check your connection.' }, 'Could not reach ULVO. Check your connection.'],
  ];
  for (const [name, payload, shown] of cases) {
    await t.test(name, async (t) => {
      const core = startingAt(GUARD);
      const { page } = await open(t, { core });
      await atStep(page, 'guard');
      await until(() => core.listening('guard'), 'the guard subscription');
      await core.push('guard', { state: 'approved' });
      await core.push('guard', { state: 'pending' });
      assert.equal(await stepOf(page), 'guard');
      assert.deepEqual(core.called('auth_cancel'), []);
      await page.click('.methods .btn:has-text("Email me a code")');
      await until(async () => (await text(page, '.auth h1')) === 'Email code', 'the email mode');
      await core.push('guard', payload);
      await atStep(page, 'signin');
      assert.equal(await errLine(page), shown);
      assert.equal(core.called('auth_cancel').length, 1);
      assert.deepEqual([await page.inputValue('.auth input[name="email"]'), await page.inputValue('.auth input[name="password"]')], ['', '']);
    });
  }

  await t.test('methods without approve, a null number, the recovery form and Back', async (t) => {
    const core = startingAt({ step: 'guard', number: null, methods: ['recovery'] });
    core.answer('auth_verify', { step: 'username' });
    const { page } = await open(t, { core });
    await atStep(page, 'guard');
    assert.equal(await text(page, '.auth .lead'), 'This device is new to your account. Choose a way to confirm it is you.');
    assert.equal(await count(page, '.guard-card'), 0);
    assert.deepEqual(await texts(page, '.methods .btn'), ['Use a recovery code']);
    await page.click('.methods .btn');
    await until(async () => (await text(page, '.auth h1')) === 'Recovery code', 'the recovery mode');
    await page.fill('.auth input.code', '   ');
    await page.click('.auth button[type="submit"]');
    assert.equal(await errLine(page), 'Enter a recovery code.');
    await page.click('.auth .link:has-text("Back")');
    await until(async () => (await text(page, '.auth h1')) === 'Confirm it is you', 'the wait mode');
    await page.click('.methods .btn');
    await page.fill('.auth input.code', ' abcd-efgh ');
    await page.click('.auth button[type="submit"]');
    await atStep(page, 'username');
    assert.deepEqual(core.called('auth_verify')[0].args, { method: 'recovery', code: 'abcd-efgh' });
    // No guard step on screen: a guard event is ignored.
    await core.push('guard', { state: 'denied' });
    assert.equal(await stepOf(page), 'username');
    assert.deepEqual(core.called('auth_cancel'), []);
  });

  await t.test('approve with a null number shows two dashes; Start over cancels', async (t) => {
    const core = startingAt({ step: 'guard', number: null, methods: ['approve'] });
    const { page } = await open(t, { core });
    await atStep(page, 'guard');
    assert.equal(await text(page, '.bignum'), '--');
    assert.equal(await count(page, '.methods'), 0);
    await page.click('.auth .link:has-text("Start over")');
    await atStep(page, 'signin');
    assert.equal(core.called('auth_cancel').length, 1);
    assert.equal(await errLine(page), '');
  });
});

test('user name and e-mail steps send what they are given', async (t) => {
  const core = startingAt({ step: 'username' });
  core.answer('auth_username', { step: 'email' }).answer('auth_verify', { step: 'signin', error: 'x' });
  const { page } = await open(t, { core });
  await atStep(page, 'username');
  assert.equal(await page.evaluate(() => document.activeElement?.name), 'username');
  await page.fill('.auth input[name="username"]', 'a-b');
  await page.click('.auth button[type="submit"]');
  assert.equal(await errLine(page), 'Username: 3 to 16 letters, numbers or underscores.');
  await page.fill('.auth input[name="username"]', 'ann_99');
  await page.click('.auth button[type="submit"]');
  await atStep(page, 'email');
  assert.deepEqual(core.called('auth_username')[0].args, { username: 'ann_99' });
  assert.equal(await text(page, '.auth .field small'), 'Codes expire after 10 minutes.');
  await page.fill('.auth input.code', '12345');
  await page.click('.auth button[type="submit"]');
  assert.equal(await errLine(page), 'Enter the 6 digit code.');
  await page.fill('.auth input.code', '000111');
  await page.click('.auth button[type="submit"]');
  await atStep(page, 'signin');
  assert.deepEqual(core.called('auth_verify')[0].args, { method: 'email', code: '000111' });
  assert.equal(await errLine(page), 'x');
});

test('recovery codes: Continue waits for the tick, Copy writes the codes by lines', async (t) => {
  const core = startingAt({ step: 'recovery', codes: CODES });
  core.answer('auth_codes_saved', failsFirst({ code: 'network', message: 'Could not reach ULVO. Check your connection.' }, { step: 'done' }));
  const { page } = await open(t, { core, context: { permissions: ['clipboard-read', 'clipboard-write'] } });
  await atStep(page, 'recovery');
  assert.deepEqual(await texts(page, '.codes > *'), CODES);
  const cont = () => page.evaluate(() => document.querySelector('.auth .btn.primary').disabled);
  assert.equal(await cont(), true);
  await page.click('.auth .btn:has-text("Copy codes")');
  await until(() => text(page, '#layer .toast'), 'the copy toast');
  assert.equal(await text(page, '#layer .toast'), 'Copied the recovery codes');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), CODES.join('\n'));
  await page.click('.auth .check');
  assert.equal(await cont(), false);
  await page.click('.auth .btn.primary');
  await until(() => text(page, '#layer .toast.bad'), 'the failure');
  assert.equal(await text(page, '#layer .toast.bad'), 'Could not reach ULVO. Check your connection.');
  assert.equal(await cont(), false);
  await page.click('.auth .btn.primary');
  await framed(page);
});

test('a refused clipboard says to copy by hand', async (t) => {
  const { page } = await open(t, { core: startingAt({ step: 'recovery', codes: CODES }) });
  await atStep(page, 'recovery');
  await page.evaluate(() => {
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('no')) } });
  });
  await page.click('.auth .btn:has-text("Copy codes")');
  await until(() => text(page, '#layer .toast.bad'), 'the refusal');
  assert.equal(await text(page, '#layer .toast.bad'), 'Could not copy. Select the codes and copy them by hand.');
});

test('Discord: the waiting step at once; Cancel returns, and the cancelled command then toasts over a fresh sign-in', async (t) => {
  const core = baseCore().answer('auth_cancel', null);
  const held = core.hold('auth_discord');
  const { page } = await open(t, { core });
  await atStep(page, 'signin');
  await page.fill('.auth input[name="email"]', 'typed@example.test');
  await page.click('.auth .btn:has-text("Sign in with Discord")');
  await atStep(page, 'discord');
  await held.called;
  assert.equal(await text(page, '.guard-wait'), 'Waiting for Discord');
  await page.click('.auth .link:has-text("Cancel")');
  await atStep(page, 'signin');
  assert.equal(core.called('auth_cancel').length, 1);
  await page.fill('.auth input[name="email"]', 'again@example.test');
  held.reject({ code: 'cancelled', message: 'Discord sign-in cancelled.' });
  await until(() => text(page, '#layer .toast.bad'), 'the toast');
  assert.equal(await text(page, '#layer .toast.bad'), 'Discord sign-in cancelled.');
  assert.equal(await page.inputValue('.auth input[name="email"]'), '', 'not a fresh sign-in step');
});

// The frame stops the screens before it enters the app; what the stopped screens still had in
// flight must not reach them.
test('a stopped sign-in screen ignores late answers and events', async (t) => {
  const core = startingAt({ step: 'email' });
  const verify = core.hold('auth_verify');
  const { page } = await open(t, { core });
  await atStep(page, 'email');
  await page.fill('.auth input.code', '123456');
  await page.click('.auth button[type="submit"]');
  await verify.called;
  // The approval finished on another path while the form was busy.
  await core.push('auth_step', { step: 'done' });
  await framed(page);
  verify.resolve({ step: 'done' });
  await until(() => core.listening('auth_step') === 0, 'the screens to stop listening');
  await settle(page);
  assert.equal(core.called('me').length, 1, 'a late done entered the app again');
  assert.equal(await count(page, '.auth'), 0);
});

test('a Discord sign-in that fails after the app was entered another way shows nothing', async (t) => {
  const core = baseCore();
  const held = core.hold('auth_discord');
  const { page } = await open(t, { core });
  await atStep(page, 'signin');
  await page.click('.auth .btn:has-text("Sign in with Discord")');
  await held.called;
  await core.push('auth_step', { step: 'done' });
  await framed(page);
  held.reject({ code: 'cancelled', message: 'Discord sign-in cancelled.' });
  await settle(page);
  assert.equal(await count(page, '#layer .toast'), 0, 'the stopped screens toasted over the frame');
  assert.equal(core.called('me').length, 1);
});

test('approval: a number approves, Deny sends null, and a dismissed item is never offered again', async (t) => {
  const core = baseCore({ signedIn: true }).answer('guard_answer', null);
  const item = rec.pending({ id: 'p2', device: 'Phone', place: '', numbers: [3, 9, 27] });
  core.answer('guard_pending', [item]);
  const { page } = await open(t, { core });
  await until(() => text(page, '#layer .modal h3'), 'the approval');
  assert.equal(await text(page, '#layer .modal h3'), 'Sign-in from Phone?');
  assert.deepEqual(await texts(page, '#layer .nums .btn'), ['3', '9', '27']);
  await shot(page, 'page-approval.png');
  await page.click('#layer .acts .btn:has-text("Deny")');
  await until(() => core.called('guard_answer').length, 'guard_answer');
  assert.deepEqual(core.called('guard_answer')[0].args, { id: 'p2', approve: false, number: null });
  await until(() => text(page, '#layer .toast'), 'the toast');
  assert.equal(await text(page, '#layer .toast'), 'Sign-in denied');
  await core.push('guard_pending', [item]);
  await settle(page);
  assert.equal(await count(page, '#layer .layerbox:not([data-leaving]) .modal'), 0, 'a dismissed item came back');

  // Closed with Escape counts as dismissed too; a failing answer toasts in red.
  core.reject('guard_answer', { code: 'error', message: 'That sign-in is gone.' });
  await core.push('guard_pending', [item, rec.pending({ id: 'p3', device: 'Desk', place: 'Bergen', numbers: [5] })]);
  await until(() => text(page, '#layer .layerbox:not([data-leaving]) .modal h3'), 'the second approval');
  assert.equal(await text(page, '#layer .layerbox:not([data-leaving]) .modal h3'), 'Sign-in from Desk, Bergen?');
  await page.click('#layer .layerbox:not([data-leaving]) .nums .btn');
  await until(() => text(page, '#layer .toast.bad'), 'the failure');
  assert.equal(await text(page, '#layer .toast.bad'), 'That sign-in is gone.');
  assert.deepEqual(core.called('guard_answer')[1].args, { id: 'p3', approve: true, number: 5 });
  await core.push('guard_pending', [item, rec.pending({ id: 'p3', device: 'Desk', place: 'Bergen', numbers: [5] })]);
  await settle(page);
  assert.equal(await count(page, '#layer .layerbox:not([data-leaving]) .modal'), 0);
});

test('screenshots of every sign-in step', async (t) => {
  const steps = [
    ['signin', { step: 'signin', error: 'That sign-in expired. Sign in again.' }],
    ['email', { step: 'email' }],
    ['username', { step: 'username' }],
    ['guard', GUARD],
    ['recovery', { step: 'recovery', codes: [...CODES, 'ghij-klmn', 'opqr-stuv'] }],
    ['discord', { step: 'discord' }],
  ];
  for (const [name, first] of steps) {
    await t.test(name, async (t) => {
      const { page } = await open(t, { core: startingAt(first) });
      await atStep(page, name);
      await shot(page, `page-auth-${name}.png`);
      if (name === 'signin') {
        await page.click('.auth .alt .link');
        await atStep(page, 'signup');
        await page.fill('.auth input[name="password"]', 'abcdefghijk');
        await shot(page, 'page-auth-signup.png');
      }
      if (name === 'guard') {
        await page.click('.methods .btn:has-text("Use an ULVO code")');
        await until(async () => (await text(page, '.auth h1')) === 'ULVO code', 'the code mode');
        await shot(page, 'page-auth-guard-code.png');
      }
      // The column is 400 px wide and centred.
      const col = await page.evaluate(() => {
        const r = document.querySelector('.auth .col').getBoundingClientRect();
        return [r.width, Math.round(r.left + r.width / 2)];
      });
      assert.deepEqual(col, [400, 640]);
    });
  }
});

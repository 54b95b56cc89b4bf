// The sign-in screens: one step at a time in the box the frame gives. The screens never pick
// the next step; every command answers with it, and the core may push one by event.
import { invoke, listen, errText } from '../bridge.js';
import { h, append, clear, icon, spinner } from '../dom.js';
import { toast } from '../layer.js';
import { field } from './common.js';

export const MIN_LEN = 10;

const USERNAME = /^[A-Za-z0-9_]{3,16}$/;
const BAD_USERNAME = 'Username: 3 to 16 letters, numbers or underscores.';
const DENIED = 'The sign-in was denied on the other PC. Nothing was signed in.';
const EXPIRED = 'That sign-in expired. Sign in again.';

function ignore() {}

// 0 for nothing, 1 too short, then 2 or 3 by length and the kinds of characters used.
export function strength(pw) {
  if (!pw) return 0;
  if (pw.length < MIN_LEN) return 1;
  const classes = [/[a-z]/, /[A-Z]/, /[0-9]/, /[^a-zA-Z0-9]/].filter((re) => re.test(pw)).length;
  if (pw.length >= 16 || (pw.length >= 12 && classes >= 3)) return 3;
  return 2;
}

function strengthHint(pw) {
  const level = strength(pw);
  if (level === 0) return [`At least ${MIN_LEN} characters. A long phrase works well.`, false];
  if (level === 1) return [`${MIN_LEN - pw.length} more characters needed`, true];
  return [level === 2 ? 'Okay. Longer is stronger.' : 'Strong', false];
}

// Every field is built with spell checking and autocomplete off unless it names its own.
function input(props) {
  return h('input', { type: 'text', spellcheck: 'false', autocomplete: 'off', ...props });
}

const errLine = (text = '') => h('div', { class: 'err', role: 'alert', text: text || null });

const submitButton = (label) => h('button', { class: 'btn primary block', type: 'submit' }, label);

const link = (label, run) => h('button', { class: 'link', type: 'button', text: label, onclick: run });

const alt = (...children) => h('p', { class: 'alt' }, children);

export function mountAuth(root, onDone, first = { step: 'signin' }) {
  // Once stopped, nothing that arrives late (an answer, an event, a confirmed subscription)
  // reaches this instance: the frame has moved on.
  let stopped = false;
  let left = false;
  let guardHandler = null;
  let busy = null; // { form, button, label }
  let discordRun = 0;
  const stops = [];

  const sub = (name, fn) => {
    listen(name, (payload) => {
      if (!stopped) fn(payload);
    }).then((stop) => {
      if (stopped) Promise.resolve().then(stop).catch(ignore);
      else stops.push(stop);
    }, ignore);
  };

  // Settles only while the instance lives.
  const ask = (cmd, args) => new Promise((resolve, reject) => {
    invoke(cmd, args).then((v) => { if (!stopped) resolve(v); }, (e) => { if (!stopped) reject(e); });
  });

  function dispatch(step) {
    if (stopped) return;
    if (!step || step.step === 'done') {
      if (left) return;
      left = true;
      onDone();
      return;
    }
    show(step);
  }

  function show(step) {
    guardHandler = null;
    const draw = STEPS[step.step] || STEPS.signin;
    draw(step);
  }

  // The step frame: drag strip, then the column with the brand, heading, lead and content.
  // The heading takes the focus, so a new step is read out from its top; a step with a field
  // then moves it there.
  function frame(name, heading, lead, ...content) {
    busy = null;
    const title = h('h1', { text: heading, tabindex: '-1' });
    clear(root).append(
      h('div', { class: 'drag', 'data-ulvo-drag-region': '' }),
      h('div', { class: 'auth', data: { step: name } },
        h('div', { class: 'col' },
          h('img', { class: 'logo', src: 'img/logo.png', alt: 'ULVO', width: '40', height: '48' }),
          title,
          h('p', { class: 'lead', text: lead }),
          content)));
    title.focus();
  }

  // --- Busy forms ---

  function setBusy(form, button) {
    busy = { form, button, label: [...button.childNodes] };
    button.disabled = true;
    append(clear(button), spinner());
    for (const el of form.querySelectorAll('input')) el.readOnly = true;
  }

  function unbusy() {
    if (!busy) return;
    const { form, button, label } = busy;
    busy = null;
    button.disabled = false;
    append(clear(button), label);
    for (const el of form.querySelectorAll('input')) el.readOnly = false;
  }

  // Sends a form's command: the answer goes to the dispatch, a failure back into the form.
  function send(form, button, err, cmd, args, onFail = ignore) {
    setBusy(form, button);
    ask(cmd, args).then(dispatch, (e) => {
      if (busy && busy.form === form) unbusy();
      err.textContent = errText(e);
      onFail();
    });
  }

  function form(onSubmit, ...children) {
    const f = h('form', { novalidate: true }, children);
    f.addEventListener('submit', (e) => {
      e.preventDefault();
      if (busy) return;
      onSubmit();
    });
    return f;
  }

  function startOver() {
    ask('auth_cancel').catch(ignore).then(() => show({ step: 'signin' }));
  }

  // --- Steps ---

  function signin(step) {
    const email = input({ type: 'email', name: 'email', autocomplete: 'username' });
    const pw = input({ type: 'password', name: 'password', autocomplete: 'current-password' });
    const err = errLine(step.error);
    const submit = submitButton('Sign in');
    const f = form(() => {
      err.textContent = '';
      if (email.value === '' || pw.value === '') {
        err.textContent = 'Enter your email and password.';
        return;
      }
      const password = pw.value;
      pw.value = '';
      send(f, submit, err, 'auth_sign_in', { email: email.value.trim(), password }, () => pw.focus());
    }, field('Email', email), field('Password', pw), err, submit);
    frame('signin', 'Sign in', 'Welcome back to ULVO.',
      f,
      h('div', { class: 'or' }, h('span', { text: 'or' })),
      h('button', { class: 'btn ghost block', type: 'button', onclick: discord }, icon('discord'), 'Sign in with Discord'),
      alt('New here? ', link('Create account', () => show({ step: 'signup' }))));
    email.focus();
  }

  function signup() {
    const email = input({ type: 'email', name: 'email', autocomplete: 'email' });
    const user = input({ name: 'username', maxlength: '16' });
    const pw = input({ type: 'password', name: 'password', autocomplete: 'new-password' });
    const confirm = input({ type: 'password', name: 'confirm', autocomplete: 'new-password' });
    const meter = h('div', { class: 'strength' }, h('i'), h('i'), h('i'));
    const pwHint = h('small');
    const rate = () => {
      const level = strength(pw.value);
      meter.className = level ? `strength l${level}` : 'strength';
      const [text, bad] = strengthHint(pw.value);
      pwHint.textContent = text;
      pwHint.className = bad ? 'bad' : '';
    };
    pw.addEventListener('input', rate);
    rate();
    const err = errLine();
    const submit = submitButton('Create account');
    const f = form(() => {
      err.textContent = '';
      let problem = null;
      if (!USERNAME.test(user.value)) problem = BAD_USERNAME;
      else if (pw.value.length < MIN_LEN) problem = `Use at least ${MIN_LEN} characters for the password.`;
      else if (pw.value !== confirm.value) problem = 'The passwords do not match.';
      if (problem) {
        err.textContent = problem;
        return;
      }
      const password = pw.value;
      pw.value = '';
      confirm.value = '';
      rate();
      send(f, submit, err, 'auth_sign_up', { email: email.value.trim(), username: user.value.trim(), password });
    },
    field('Email', email),
    field('Username', user, h('small', { text: '3 to 16 letters, numbers or underscores. Friends find you by this.' })),
    field('Password', pw, [meter, pwHint]),
    field('Confirm password', confirm),
    err, submit);
    frame('signup', 'Create account', 'One account for every ULVO game.',
      f, alt('Already have one? ', link('Sign in', () => show({ step: 'signin' }))));
    email.focus();
  }

  // The six-character code of the e-mail step and the guard modes "code" and "email".
  function codeForm(label, method, hint = null) {
    const code = input({ class: 'code', inputmode: 'numeric', maxlength: '6', autocomplete: 'one-time-code', placeholder: '000000' });
    // A pasted "123 456" would be cut to "123 45" by the field's length: take the white space
    // out before the field sees the text.
    code.addEventListener('paste', (e) => {
      const text = e.clipboardData ? e.clipboardData.getData('text') : '';
      e.preventDefault();
      code.setRangeText(text.replace(/\s+/g, ''), code.selectionStart, code.selectionEnd, 'end');
      if (code.value.length > 6) code.value = code.value.slice(0, 6);
    });
    const err = errLine();
    const submit = submitButton('Continue');
    const f = form(() => {
      err.textContent = '';
      const value = code.value.replace(/\s+/g, '');
      if (value.length < 6) {
        err.textContent = 'Enter the 6 digit code.';
        return;
      }
      send(f, submit, err, 'auth_verify', { method, code: value }, () => code.select());
    }, field(label, code, hint ? h('small', { text: hint }) : null), err, submit);
    return [f, code];
  }

  function email() {
    const [f, code] = codeForm('Email code', 'email', 'Codes expire after 10 minutes.');
    frame('email', 'Check your email', 'We sent a 6 digit code to confirm it is you.', f, alt(link('Start over', startOver)));
    code.focus();
  }

  function username() {
    const user = input({ name: 'username', maxlength: '16' });
    const err = errLine();
    const submit = submitButton('Continue');
    const f = form(() => {
      err.textContent = '';
      if (!USERNAME.test(user.value)) {
        err.textContent = BAD_USERNAME;
        return;
      }
      send(f, submit, err, 'auth_username', { username: user.value.trim() });
    }, field('Username', user, h('small', { text: '3 to 16 letters, numbers or underscores.' })), err, submit);
    frame('username', 'Pick a username', 'This is how friends find you in ULVO.', f, alt(link('Start over', startOver)));
    user.focus();
  }

  // A denied or expired wait ends the sign-in; the core's own message, when it sends one (a
  // finishing step that failed), says more than the fixed text.
  function onGuard(p) {
    const state = p && p.state;
    if (state !== 'denied' && state !== 'expired') return;
    guardHandler = null;
    const message = p.message || (state === 'denied' ? DENIED : EXPIRED);
    ask('auth_cancel').catch(ignore).then(() => show({ step: 'signin', error: message }));
  }

  function guard(step, mode = 'wait') {
    const methods = Array.isArray(step.methods) ? step.methods : [];
    const back = alt(link('Back', () => guard(step, 'wait')));
    let focus = null;
    if (mode === 'code' || mode === 'email') {
      const [f, code] = codeForm(mode === 'code' ? 'ULVO code' : 'Email code', mode);
      focus = code;
      if (mode === 'code') {
        frame('guard', 'ULVO code', 'Open Settings, Security in ULVO on a signed-in PC, or your authenticator app, and enter the 6 digit code.', f, back);
      } else {
        frame('guard', 'Email code', 'We sent a 6 digit code to your email.', f, back);
      }
    } else if (mode === 'recovery') {
      const code = input({ class: 'code', maxlength: '24', placeholder: 'xxxx-xxxx' });
      focus = code;
      const err = errLine();
      const submit = submitButton('Continue');
      const f = form(() => {
        err.textContent = '';
        const value = code.value.trim();
        if (!value) {
          err.textContent = 'Enter a recovery code.';
          return;
        }
        send(f, submit, err, 'auth_verify', { method: 'recovery', code: value }, () => code.select());
      }, field('Recovery code', code), err, submit);
      frame('guard', 'Recovery code', 'Enter one of the recovery codes you saved when you made your account. Each works once.', f, back);
    } else {
      const approve = methods.includes('approve');
      const offer = [['code', 'shield', 'Use an ULVO code'], ['recovery', 'copy', 'Use a recovery code'], ['email', 'mail', 'Email me a code']]
        .filter(([m]) => methods.includes(m))
        .map(([m, ic, label]) => h('button', { class: 'btn ghost', type: 'button', onclick: () => guard(step, m) }, icon(ic), label));
      const number = step.number === null || step.number === undefined ? '--' : String(step.number);
      frame('guard', 'Confirm it is you',
        approve ? 'This device is new to your account.' : 'This device is new to your account. Choose a way to confirm it is you.',
        approve ? h('div', { class: 'guard-card' },
          h('p', { text: 'Open ULVO on another PC and tap' }),
          h('div', { class: 'bignum num', text: number }),
          h('div', { class: 'guard-wait' }, h('span', { class: 'spin' }), h('span', { text: 'Waiting for approval' }))) : null,
        offer.length ? h('div', { class: 'methods' }, offer) : null,
        alt(link('Start over', startOver)));
    }
    root.querySelector('.auth').dataset.mode = mode;
    guardHandler = onGuard;
    if (focus) focus.focus();
  }

  function recovery(step) {
    const codes = Array.isArray(step.codes) ? step.codes : [];
    const tick = h('input', { type: 'checkbox' });
    const cont = h('button', { class: 'btn primary block', type: 'button', disabled: true, text: 'Continue' });
    tick.addEventListener('change', () => { cont.disabled = !tick.checked; });
    cont.addEventListener('click', () => {
      cont.disabled = true;
      ask('auth_codes_saved').then(dispatch, (e) => {
        toast(errText(e), true);
        cont.disabled = !tick.checked;
      });
    });
    const copy = () => {
      Promise.resolve().then(() => navigator.clipboard.writeText(codes.join('\n'))).then(
        () => toast('Copied the recovery codes'),
        () => toast('Could not copy. Select the codes and copy them by hand.', true));
    };
    frame('recovery', 'Save your recovery codes',
      'If you lose access to your devices, one of these gets you back in. Each works once. They are shown only now.',
      h('div', { class: 'codes' }, codes.map((c) => h('span', { class: 'selectable', text: c }))),
      h('button', { class: 'btn ghost block', type: 'button', onclick: copy }, icon('copy'), 'Copy codes'),
      h('label', { class: 'check' }, tick, h('span', { class: 'box' }, icon('check')), h('span', { text: 'I saved them somewhere safe' })),
      cont);
  }

  function discordStep() {
    frame('discord', 'Finish in your browser',
      'Sign in with Discord in the window that just opened. ULVO continues here when you are done.',
      h('div', { class: 'guard-card' }, h('div', { class: 'guard-wait' }, h('span', { class: 'spin' }), h('span', { text: 'Waiting for Discord' }))),
      alt(link('Cancel', startOver)));
  }

  function discord() {
    const run = ++discordRun;
    discordStep();
    ask('auth_discord').then(dispatch, (e) => {
      // A later attempt owns the screen; this one only reports.
      if (run === discordRun) show({ step: 'signin' });
      toast(errText(e), true);
    });
  }

  const STEPS = { signin, signup, email, guard: (s) => guard(s), username, recovery, discord: discordStep };

  sub('auth_step', dispatch);
  sub('guard', (p) => { if (guardHandler) guardHandler(p); });
  sub('checking', (on) => {
    if (!busy) return;
    if (on) append(clear(busy.button), [spinner(), 'Checking\u2026']);
    else append(clear(busy.button), spinner());
  });
  show(first || { step: 'signin' });

  return () => {
    stopped = true;
    guardHandler = null;
    for (const stop of stops.splice(0)) Promise.resolve().then(stop).catch(ignore);
  };
}

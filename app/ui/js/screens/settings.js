// The settings page: every change is saved the moment it is made, and the page redraws from the
// record the core answers, so a refused change springs back to what the core still holds.
import { invoke, errText } from '../bridge.js';
import { S, emit, live } from '../store.js';
import { h, icon, svg, sw, clear, append, uid } from '../dom.js';
import { modal, closeLayer, confirmBox, actionButton, toast } from '../layer.js';
import { ago } from '../fmt.js';
import { MIN_LEN, strength } from './auth.js';
import { emptyState, field } from './common.js';

const UNITS = ['KB/s', 'MB/s', 'Mbit/s'];
const CODE_POLL_MS = 1000;
const CODE_PERIOD = 30;
const RING_R = 12;
const RING_C = 2 * Math.PI * RING_R;

const ghost = (label, onclick) => h('button', { class: 'btn ghost small', type: 'button', onclick }, label);
const cancelButton = () => h('button', { class: 'btn ghost small', type: 'button', text: 'Cancel', onclick: closeLayer });
const errLine = () => h('div', { class: 'err', role: 'alert' });

// A row's switch is named by the row's title and described by its small line.
function row(title, line, ...controls) {
  const name = uid('k');
  const about = line ? uid('k') : null;
  for (const c of controls) {
    if (c instanceof Element && c.getAttribute('role') === 'switch') {
      c.setAttribute('aria-labelledby', name);
      if (about) c.setAttribute('aria-describedby', about);
    }
  }
  return h('div', { class: 'srow' },
    h('div', { class: 'k' }, h('b', { id: name, text: title }), line ? h('small', { id: about, text: line }) : null),
    controls.length ? h('div', { class: 'v' }, controls) : null);
}

const groupOf = (caption, rows) => [h('div', { class: 'sgl', text: caption }), h('div', { class: 'sgroup' }, rows)];

async function save(patch) {
  try {
    S.settings = await invoke('settings_set', { patch });
  } catch (e) {
    toast(errText(e), true);
  }
  emit('settings');
}

function enterPresses(input, button) {
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      button.click();
    }
  });
}

// --- General ----------------------------------------------------------------------------------

function findMe() {
  return sw(!S.user || S.user.by_username !== false, (on) => {
    invoke('set_by_username', { on }).then(() => {
      if (S.user) S.user.by_username = on;
    }, (e) => {
      toast(errText(e), true);
      emit('settings');
    });
  });
}

function general(s) {
  return groupOf('General', [
    row('Start with Windows', 'ULVO opens in the tray so friends can find you', sw(s.autostart, (v) => save({ autostart: v }))),
    row('Close to tray', 'The close button hides ULVO instead of quitting', sw(s.close_to_tray, (v) => save({ close_to_tray: v }))),
    row('Others can add me by username', 'Turn off to be found only by your friend code', findMe()),
  ]);
}

// --- Downloads --------------------------------------------------------------------------------

function pickFolder() {
  return invoke('settings_pick_folder').then((s) => {
    if (!s) return;
    S.settings = s;
    emit('settings');
  }, (e) => toast(errText(e), true));
}

// A number or time field that commits when it is left, or on Enter, which keeps the focus in
// it. Each text is sent once: leaving after Enter sends nothing more.
function commitField(input, commit) {
  let sent = input.value;
  const send = () => {
    if (input.value === sent) return;
    sent = input.value;
    commit();
  };
  input.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    send();
  });
  input.addEventListener('change', send);
  return input;
}

function speedRow(key, title, line, rate) {
  const send = (part) => save({ [key]: { on: rate.on, value: Number(amount.value), unit: rate.unit, ...part } });
  const amount = commitField(h('input', {
    class: 'n', type: 'number', min: '0.1', step: 'any', value: String(rate.value), 'aria-label': `${title} amount`, disabled: !rate.on,
  }), () => send({}));
  const units = h('div', { class: rate.on ? 'seg' : 'seg dim', role: 'group', 'aria-label': `${title} unit` }, UNITS.map((u) => h('button', {
    class: u === rate.unit ? 'on' : null, type: 'button', 'aria-pressed': String(u === rate.unit), disabled: !rate.on, text: u, onclick: () => send({ unit: u }),
  })));
  return row(title, line, amount, units, h('span', { class: 'lim', text: rate.on ? 'Limited' : 'Unlimited' }),
    sw(rate.on, (on) => send({ on })));
}

function scheduleRow(sc) {
  const time = (label, value) => h('input', { class: 'n', type: 'time', value, 'aria-label': label, disabled: !sc.on });
  const send = (on) => save({ schedule: { on, from: from.value || sc.from, to: to.value || sc.to } });
  const from = commitField(time('From', sc.from), () => send(sc.on));
  const to = commitField(time('To', sc.to), () => send(sc.on));
  return row('Only limit at certain times', 'Outside this window downloads run at full speed',
    from, h('span', { class: 'lim', text: 'to' }), to, sw(sc.on, send));
}

function downloads(s) {
  return groupOf('Downloads', [
    row('Game folder', 'New installs go here. Installed games stay where they are.',
      h('div', { class: 'path', title: s.games_dir, text: s.games_dir }), ghost('Change', pickFolder)),
    speedRow('speed', 'Download speed limit', 'Applies to every download', s.speed),
    speedRow('speed_playing', 'While a game is running', 'A lower limit so downloads do not lag your game', s.speed_playing),
    scheduleRow(s.schedule),
  ]);
}

// --- Security ---------------------------------------------------------------------------------

function deviceRow(d, reload) {
  const when = d.current ? 'Active now' : `Last used ${ago(d.last_seen)}`;
  const remove = () => confirmBox(`Remove ${d.name}?`, 'It is signed out and has to pass ULVO Guard to come back.', 'Remove', async () => {
    await invoke('device_remove', { id: d.id });
    reload();
  });
  return h('div', { class: 'dev' },
    h('span', { class: 'ico' }, icon('monitor')),
    h('div', { class: 'k' }, h('b', { text: d.name }), h('small', { text: d.place ? `${d.place} · ${when}` : when })),
    d.current ? h('span', { class: 'tag', text: 'This device' }) : ghost('Remove', remove));
}

function devicesBox() {
  const box = h('div', { class: 'devs' });
  const load = () => {
    append(clear(box), row('Loading devices', 'One moment'));
    invoke('devices_list').then((list) => {
      append(clear(box), list.length ? list.map((d) => deviceRow(d, load)) : row('No devices', null));
    }, (e) => append(clear(box), row('Could not load devices', errText(e), ghost('Try again', load))));
  };
  load();
  return box;
}

// Asks for the password once; the field is emptied as the step takes it.
function passwordPrompt(title, text, actionLabel, step) {
  const err = errLine();
  const input = h('input', { type: 'password', autocomplete: 'current-password' });
  const go = actionButton(actionLabel, 'primary small', async () => {
    if (!input.value) {
      err.textContent = 'Enter your password.';
      return;
    }
    const password = input.value;
    input.value = '';
    await step(password);
  }, err);
  enterPresses(input, go);
  modal(title, text, [field('Password', input), err], [cancelButton(), go]);
}

// The countdown ring, moved in place by set(remaining).
function ringOf() {
  const circle = (cls) => svg('circle', { class: cls, cx: '14', cy: '14', r: String(RING_R) });
  const arc = circle('fg');
  arc.setAttribute('stroke-dasharray', String(RING_C));
  const left = h('span');
  const el = h('span', { class: 'tleft' }, svg('svg', { width: '28', height: '28', viewBox: '0 0 28 28', 'aria-hidden': 'true' }, circle('bg'), arc), left);
  const set = (remaining) => {
    arc.setAttribute('stroke-dashoffset', String(RING_C * (1 - remaining / CODE_PERIOD)));
    left.textContent = String(remaining);
  };
  return { el, set };
}

// The answered SVG goes in as a parsed, imported element; anything that could run is dropped.
function qrElement(text) {
  const doc = new DOMParser().parseFromString(text, 'image/svg+xml');
  const root = doc.documentElement;
  if (root.namespaceURI !== 'http://www.w3.org/2000/svg' || root.localName !== 'svg') throw new Error('The QR picture could not be read.');
  for (const bad of root.querySelectorAll('script, foreignObject')) bad.remove();
  for (const el of [root, ...root.querySelectorAll('*')]) {
    for (const a of [...el.attributes]) if (/^on/i.test(a.name)) el.removeAttribute(a.name);
  }
  return document.importNode(root, true);
}

async function showQr() {
  let pic;
  try {
    pic = qrElement(await invoke('totp_qr'));
  } catch (e) {
    toast(errText(e), true);
    return;
  }
  modal('Add to an authenticator app',
    'Scan this with any authenticator app. It then shows the same ULVO code. Anyone who scans it can make your codes, so keep it private.',
    h('div', { class: 'qr' }, pic),
    [h('button', { class: 'btn primary small', type: 'button', text: 'Done', onclick: closeLayer })]);
}

// Drawn in its set-up form, then read at once and every second while it is on the page. One
// read at a time: a slow core gets no queue of reads, and answers cannot arrive out of order.
// A new answer moves the code and the ring in place, so the row's buttons keep the focus.
function codeRow() {
  const box = h('div', { class: 'totprow' });
  const setUp = () => row('ULVO code', 'A 6 digit code that proves it is you when you sign in on a new PC',
    ghost('Set up on this PC', () => passwordPrompt('Show your ULVO code', 'Enter your password once so this PC can keep the code.', 'Continue',
      async (password) => {
        await invoke('totp_setup', { password });
        closeLayer();
        readAgain();
      })));
  const code = h('span', { class: 'totp' });
  const ring = ringOf();
  const shown = row('ULVO code', 'Enter it on a new PC when asked. It changes every 30 seconds.', code, ring.el, ghost('Show QR', showQr));
  let showing = null; // 'setup' or 'code'
  const draw = (c) => {
    if (c && c.configured) {
      code.textContent = `${c.code.slice(0, 3)} ${c.code.slice(3)}`;
      ring.set(c.remaining);
      if (showing !== 'code') append(clear(box), shown);
      showing = 'code';
    } else {
      if (showing !== 'setup') append(clear(box), setUp());
      showing = 'setup';
    }
  };
  let reading = false;
  let stale = false; // the read in flight began before the code was set up
  const read = () => {
    reading = true;
    stale = false;
    invoke('totp_current').then((c) => { if (!stale) draw(c); }, () => { if (!stale) draw(null); }).finally(() => {
      reading = false;
      if (stale && box.isConnected) read();
    });
  };
  const readAgain = () => {
    if (reading) stale = true;
    else read();
  };
  draw(null);
  read();
  const timer = setInterval(() => {
    if (!box.isConnected) {
      clearInterval(timer);
      return;
    }
    if (!reading) read();
  }, CODE_POLL_MS);
  return box;
}

function copyCodes(codes) {
  navigator.clipboard.writeText(codes.join('\n')).then(() => toast('Copied'), () => toast('Could not copy', true));
}

function newCodes() {
  passwordPrompt('Make new recovery codes', 'Your old codes stop working. Enter your password to continue.', 'Make codes', async (password) => {
    const codes = await invoke('security_new_recovery', { password });
    closeLayer();
    modal('New recovery codes', 'Your old codes no longer work. Each new code works once. They are shown only now.',
      h('div', { class: 'codes' }, codes.map((c) => h('span', { text: c }))),
      [h('button', { class: 'btn ghost small', type: 'button', onclick: () => copyCodes(codes) }, icon('copy'), 'Copy'),
        h('button', { class: 'btn primary small', type: 'button', text: 'I saved them', onclick: closeLayer })],
      { sticky: true });
  });
}

// The sign-in screens' three bars and strength rule.
function meter() {
  const m = h('div', { class: 'strength' }, h('i'), h('i'), h('i'));
  const show = (pw) => {
    const level = strength(pw);
    m.className = level ? `strength l${level}` : 'strength';
  };
  return [m, show];
}

function changePassword() {
  const err = errLine();
  const pw = (autocomplete) => h('input', { type: 'password', autocomplete });
  const old = pw('current-password');
  const next = pw('new-password');
  const again = pw('new-password');
  const [bars, showStrength] = meter();
  next.addEventListener('input', () => showStrength(next.value));
  const go = actionButton('Change password', 'primary small', async () => {
    if (next.value.length < MIN_LEN) {
      err.textContent = `Use at least ${MIN_LEN} characters for the new password.`;
      return;
    }
    if (next.value !== again.value) {
      err.textContent = 'The new passwords do not match.';
      return;
    }
    const args = { oldPassword: old.value, newPassword: next.value };
    for (const f of [old, next, again]) f.value = '';
    showStrength('');
    await invoke('security_change_password', args);
    closeLayer();
    toast('Password changed');
  }, err);
  modal('Change password', 'You stay signed in on this PC. Other devices keep working.', [
    field('Current password', old),
    field('New password', next, [bars, h('small', { text: 'At least 10 characters.' })]),
    field('Confirm new password', again),
    err,
  ], [cancelButton(), go]);
}

function discordRow() {
  if (S.user && S.user.discord) return row('Discord', 'Linked. You can sign in with Discord', h('span', { text: 'Linked' }));
  return row('Discord', 'Link it to sign in with one click', actionButton(h('span', { class: 'btn-in' }, icon('discord'), 'Link Discord'), 'ghost small', async () => {
    await invoke('discord_link');
    S.user = await invoke('me');
    emit('session');
    toast('Discord linked');
  }));
}

function security() {
  return groupOf('Security', [
    devicesBox(),
    codeRow(),
    row('Recovery codes', 'Ten one-time codes for when you lose your devices', ghost('Make new codes', newCodes)),
    row('Password', 'Used only on this PC. ULVO never sends it anywhere', ghost('Change password', changePassword)),
    discordRow(),
  ]);
}

function body() {
  const s = S.settings;
  if (!s) return emptyState('Loading settings');
  return [
    general(s),
    downloads(s),
    security(),
    groupOf('About', [row('ULVO', `Version ${S.version || ''}`)]),
  ];
}

export function settingsPage() {
  return h('div', { class: 'set' }, h('h1', { text: 'Settings' }), live(['settings', 'session'], body));
}

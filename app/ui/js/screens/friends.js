// The friends page with its friend-code card, and the add-friend and report dialogs. The lists
// are the core's: every change is a command, and the page redraws on the core's "friends" event.
import { invoke, errText } from '../bridge.js';
import { S, live, game } from '../store.js';
import { h, icon, avatar } from '../dom.js';
import { modal, closeLayer, confirmBox, popover, actionButton, toast } from '../layer.js';
import { ago, span } from '../fmt.js';
import { emptyState, errorState, skeleton, field, redeemModal } from './common.js';

export const REASONS = [
  ['cheating', 'Cheating'], ['harassment', 'Harassment'], ['spam', 'Spam'],
  ['impersonation', 'Impersonation'], ['avatar', 'Profile picture'], ['other', 'Something else'],
];

const NO_CODE = '— — — —';

function ignore() {}

const errLine = () => h('div', { class: 'err', role: 'alert' });
const ghost = (label, onclick, ic) => h('button', { class: 'btn ghost small', type: 'button', onclick }, ic ? icon(ic) : null, label);
const primary = (label, onclick, ic) => h('button', { class: 'btn primary small', type: 'button', onclick }, ic ? icon(ic) : null, label);

// Enter in the field presses the dialog's action.
function enterPresses(input, button) {
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      button.click();
    }
  });
}

async function copyText(text, done) {
  try {
    await navigator.clipboard.writeText(text);
    toast(done);
  } catch {
    toast('Could not copy', true);
  }
}

// A request-row button: the core refreshes the lists itself; only a failure is ours to show.
const send = (cmd, id) => () => invoke(cmd, { id }).catch((e) => toast(errText(e), true));

function smallLine(f) {
  if (f.state === 'in_game') {
    const g = f.game ? game(f.game) : null;
    return h('small', { class: 'amber', text: g ? g.name : 'In a game' });
  }
  if (f.state === 'away') return h('small', { text: 'Away' });
  if (f.state === 'online') return h('small', { text: 'In ULVO' });
  return h('small', { text: `Last seen ${ago(f.last_seen)}` });
}

function friendMenu(anchor, f) {
  const head = h('div', { class: 'phead' }, avatar(f.username, f.state, 'av mini', f.avatar), h('span', { class: 'nm', text: f.username }));
  popover(anchor, [
    {
      label: 'Remove friend', icon: 'x',
      run: () => confirmBox(`Remove ${f.username}?`, 'You will not see each other in your friends lists anymore.', 'Remove',
        () => invoke('friend_remove', { id: f.id })),
    },
    { label: 'Report', icon: 'flag', run: () => reportModal(f) },
    {
      label: 'Block', icon: 'alert', red: true,
      run: () => confirmBox(`Block ${f.username}?`, 'They are removed from your friends and cannot send you requests.', 'Block',
        () => invoke('friend_block', { id: f.id })),
    },
  ], 'pop', head);
}

function friendRow(f) {
  const inGame = f.state === 'in_game';
  const more = h('button', { class: 'iconbtn sm', type: 'button', title: 'More', 'aria-label': 'More options', 'aria-haspopup': 'menu', data: { rowmenu: '' } },
    icon('more'));
  more.addEventListener('click', () => friendMenu(more, f));
  return h('div', { class: f.state === 'offline' ? 'frow off' : 'frow', data: { id: f.id } },
    avatar(f.username, f.state, 'av', f.avatar),
    h('div', { class: 'who' }, h('b', { text: f.username }), smallLine(f)),
    h('div', { class: 'end' },
      inGame && f.since ? h('span', { text: `for ${span(f.since)}` }) : null,
      inGame ? h('button', { class: 'btn primary small', type: 'button', disabled: true, title: 'Online play comes later', text: 'Join' }) : null,
      more));
}

function requestRow(f, incoming) {
  return h('div', { class: 'frow', data: { id: f.id } },
    avatar(f.username, 'offline', 'av'),
    h('div', { class: 'who' }, h('b', { text: f.username }), h('small', { text: incoming ? 'Wants to be friends' : 'Request sent' })),
    h('div', { class: 'end' }, incoming
      ? [ghost('Decline', send('friend_remove', f.id)), primary('Accept', send('friend_accept', f.id))]
      : ghost('Cancel', send('friend_remove', f.id))));
}

const group = (label, rows, cls = '') => (rows.length
  ? h('section', { class: cls ? `group ${cls}` : 'group' },
    h('div', { class: 'gl', text: `${label} · ${rows.length}` }), h('div', { class: 'list' }, rows))
  : null);

// The groups of the first column, in their order; empty groups are left out.
function lists() {
  const fr = S.friends;
  if (!fr) {
    if (S.friendsError) {
      return errorState('Could not load friends', S.friendsError, () => { invoke('friends_refresh').catch(ignore); });
    }
    return [skeleton('100%', '68px'), h('section', { class: 'group' }, skeleton('100%', '136px'))];
  }
  if (!fr.friends.length && !fr.incoming.length && !fr.outgoing.length) {
    return emptyState('No friends yet',
      'Add a friend by their username or friend code. Once they accept, you see when they are online and what they play.',
      primary('Add friend', addFriendModal, 'userplus'));
  }
  const q = (S.query || '').toLowerCase();
  const shown = q ? fr.friends.filter((f) => String(f.username).toLowerCase().includes(q)) : fr.friends;
  const by = (...states) => shown.filter((f) => states.includes(f.state)).map(friendRow);
  return [
    group('Requests', fr.incoming.map((f) => requestRow(f, true)), 'req'),
    group('In a game', by('in_game')),
    group('Online', by('online', 'away')),
    group('Offline', by('offline')),
    group('Sent', fr.outgoing.map((f) => requestRow(f, false)), 'req'),
    q && !shown.length && !fr.incoming.length ? emptyState('No match', `No friend matches "${S.query}".`) : null,
  ];
}

function codeCard() {
  const code = h('div', { class: 'fcode empty', 'aria-label': 'Your friend code', text: NO_CODE });
  const show = (c) => {
    code.textContent = c;
    code.classList.remove('empty');
    copy.disabled = false;
    renew.disabled = false;
  };
  const copy = h('button', { class: 'btn ghost small', type: 'button', disabled: true, onclick: () => copyText(code.textContent, 'Friend code copied') },
    icon('copy'), 'Copy');
  const renew = h('button', {
    class: 'btn ghost small', type: 'button', disabled: true,
    onclick: () => confirmBox('Make a new friend code?', 'Your old code stops working right away. Friends you already have stay.', 'New code', async () => {
      show(await invoke('friend_code', { new: true }));
      toast('New friend code ready');
    }, false),
  }, icon('refresh'), 'New code');
  invoke('friend_code', { new: false }).then(show, () => { code.textContent = 'Unavailable'; });
  return h('div', { class: 'side' },
    h('h3', { text: 'Your friend code' }),
    h('p', { text: 'Give this to a friend so they can add you, even if you have turned off adding by username.' }),
    code,
    h('div', { class: 'frow2' }, copy, renew));
}

export function friendsPage() {
  return h('div', { class: 'friends' },
    h('div', { class: 'fhead' }, h('h1', { text: 'Friends' }), ghost('Add friend', addFriendModal, 'userplus')),
    h('div', { class: 'fcols' },
      h('div', null, live(['friends', 'games', 'query'], lists)),
      h('div', null, codeCard(), h('div', { class: 'side' },
        h('h3', { text: 'Got an invite code?' }),
        h('p', { text: 'A friend can give you a code that unlocks a game. Once it is in your library ULVO downloads it and keeps it up to date.' }),
        ghost('Redeem invite', redeemModal)))));
}

export function addFriendModal() {
  const err = errLine();
  const input = h('input', {
    type: 'text', placeholder: 'Username or ABCD-EFGH', maxlength: '20', spellcheck: 'false', autocomplete: 'off', 'aria-label': 'Username or friend code',
  });
  const go = actionButton('Send request', 'primary small', async () => {
    const who = input.value.trim();
    if (!who) {
      err.textContent = "Enter your friend's username or friend code.";
      return;
    }
    await invoke('friend_request', { who });
    closeLayer();
    toast(who.includes('-') ? 'Request sent' : `Request sent to ${who}`);
  }, err);
  enterPresses(input, go);
  modal('Add friend', 'Type their ULVO username or their friend code. They get a request and show up here once they accept.',
    [field('Username or friend code', input), err],
    [h('button', { class: 'btn ghost small', type: 'button', text: 'Cancel', onclick: closeLayer }), go]);
}

export function reportModal(f) {
  const err = errLine();
  const radios = REASONS.map(([value, label]) => h('label', { class: 'radio' },
    h('input', { type: 'radio', name: 'reason', value }), h('span', { text: label })));
  const note = h('textarea', { rows: '3', maxlength: '500', placeholder: 'What happened? (optional)', spellcheck: 'true', 'aria-label': 'Note' });
  const cnt = h('div', { class: 'cnt', text: '0 / 500' });
  note.addEventListener('input', () => { cnt.textContent = `${note.value.length} / 500`; });
  const block = h('input', { type: 'checkbox' });
  const go = actionButton('Send report', 'primary small', async () => {
    const chosen = radios.map((r) => r.querySelector('input')).find((i) => i.checked);
    if (!chosen) {
      err.textContent = 'Choose a reason.';
      return;
    }
    const blocking = block.checked;
    await invoke('friend_report', { id: f.id, reason: chosen.value, note: note.value.trim(), block: blocking });
    closeLayer();
    toast(blocking ? `Report sent. ${f.username} is blocked.` : 'Report sent. Thank you.');
  }, err);
  modal(`Report ${f.username}`, 'Only the ULVO team reads reports. They do not tell the other player.', [
    h('div', { class: 'rwho' }, avatar(f.username, 'offline', 'av'), h('span', { text: f.username })),
    h('div', { class: 'radios', role: 'radiogroup', 'aria-label': 'Reason' }, radios),
    field('Note', note),
    cnt,
    h('label', { class: 'check' }, block, h('span', { class: 'box' }, icon('check')), h('span', { text: `Also block ${f.username}` })),
    err,
  ], [h('button', { class: 'btn ghost small', type: 'button', text: 'Cancel', onclick: closeLayer }), go]);
}

// The page's entry: start-up, the switch between the sign-in screens and the signed-in frame,
// the loads and events that keep S current, the frame itself and the router.
import { invoke, listen, errText, toggleMaximize } from './bridge.js';
import { S, on, emit, live, liveKeyed, online, gameState } from './store.js';
import { h, icon, clear, avatar, svg } from './dom.js';
import { openMenu, closeLayer, onLayerEmpty, toast, dropToasts } from './layer.js';
import { pct, eta, ago } from './fmt.js';
import { pic } from './pics.js';
import { mountAuth } from './screens/auth.js';
import { showApproval } from './screens/approval.js';
import { storePage } from './screens/store.js';
import { libraryPage } from './screens/library.js';
import { friendsPage, addFriendModal, reportModal } from './screens/friends.js';
import { settingsPage } from './screens/settings.js';
import { reportsPage } from './screens/reports.js';
import { changePicture } from './screens/avatar.js';
import { openDownloads } from './screens/downloads.js';
import { verifyModal } from './screens/verify.js';
import { art, playOrGet, redeemModal, createInviteModal } from './screens/common.js';

// The host's drag-region attribute: a left press directly on a marked element moves the window.
const DRAG = 'data-ulvo-drag-region';
const PAGE_FADE_MS = 140;

let stopAuth = null;
const unlisten = [];
const shellOffs = [];
const stack = [];
let shownKey = null;

const pages = { store: storePage, library: libraryPage, friends: friendsPage, settings: settingsPage, reports: reportsPage };

const appRoot = () => document.getElementById('app');

function ignore() {}

// --- Window buttons and drag strips ------------------------------------------------------------

function windowButtons() {
  const b = (cls, title, label, ic, cmd) => h('button', {
    class: cls, type: 'button', title, 'aria-label': label,
    onclick: () => { invoke(cmd).catch(ignore); },
  }, icon(ic));
  return h('div', { class: 'title' },
    b(null, 'Minimise', 'Minimise', 'min', 'win_minimize'),
    b(null, 'Maximise', 'Maximise', 'max', 'win_toggle_maximize'),
    b('close', 'Close to tray', 'Close', 'x', 'win_close'));
}

const dragStrip = () => h('div', { class: 'drag', [DRAG]: '' });

// Drawn before the core says whether anyone is signed in, so that the frameless window can be
// moved and closed while the session is restored (which can take up to a minute).
function drawWaiting() {
  clear(appRoot()).append(h('div', { class: 'authroot' },
    dragStrip(),
    h('div', { class: 'auth' }, h('div', { class: 'col' }, h('img', { class: 'logo', src: 'img/logo.png', alt: 'ULVO' })))),
  windowButtons());
}

// --- Sign-in and signed-in states --------------------------------------------------------------

function stopEvents() {
  for (const stop of unlisten.splice(0)) Promise.resolve().then(stop).catch(ignore);
}

function stopShell() {
  for (const off of shellOffs.splice(0)) off();
}

function showAuth(first) {
  if (stopAuth) {
    stopAuth();
    stopAuth = null;
  }
  stopEvents();
  stopShell();
  const box = h('div', { class: 'authroot' });
  clear(appRoot()).append(box, windowButtons());
  stopAuth = mountAuth(box, enterApp, first);
}

async function enterApp() {
  if (stopAuth) {
    stopAuth();
    stopAuth = null;
  }
  // Each await may end with the session gone (the event "signed_out"): nothing is drawn for it.
  const session = ++S.session;
  let user;
  try {
    user = await invoke('me');
  } catch (e) {
    if (S.session !== session) return;
    toast(errText(e), true);
    showAuth({ step: 'signin' });
    return;
  }
  if (S.session !== session) return;
  S.user = user;
  stopEvents();
  await bindEvents(session);
  if (S.session !== session) return;
  buildShell();
  await loadAll(session);
  if (S.session === session) route();
}

// Nothing of the account that left stays for the next one: its lists, its approvals, its open
// dialog or menu, its messages, its pages and its address. The settings, the game history and
// each game's last check belong to this PC.
function signedOut() {
  S.session += 1;
  Object.assign(S, {
    user: null,
    games: null,
    friends: null,
    friendsError: null,
    downloads: new Map(),
    updates: [],
    pending: [],
    dismissed: new Set(),
    // The next session starts unfiltered: its search field is drawn empty.
    query: '',
  });
  stack.length = 0;
  shownKey = null;
  history.replaceState(null, '', location.pathname + location.search);
  closeLayer();
  dropToasts();
  showAuth({ step: 'signin' });
}

// "Friends are still loading." is the core's answer until its first refresh: a state, not a fault.
const stillLoading = (e) => e !== null && typeof e === 'object' && e.code === 'loading';

async function loadAll(session) {
  try {
    S.version = await invoke('app_version');
  } catch {
    S.version = '';
  }
  const pull = async (topic, cmd, apply, fail = ignore) => {
    let answer;
    try {
      answer = await invoke(cmd);
    } catch (e) {
      if (S.session !== session) return;
      fail(e);
      emit(topic);
      return;
    }
    if (S.session !== session) return;
    apply(answer);
    emit(topic);
  };
  await Promise.all([
    pull('games', 'games_list', (v) => { S.games = v; }, (e) => { S.games = { error: errText(e) }; }),
    pull('friends', 'friends_list', (v) => {
      S.friends = v;
      S.friendsError = null;
    }, (e) => { S.friendsError = stillLoading(e) ? null : errText(e); }),
    pull('download', 'downloads_state', (v) => { S.downloads = new Map(v.map((d) => [d.id, d])); }),
    pull('history', 'downloads_history', (v) => { S.history = v; }),
    pull('updates', 'updates_list', (v) => { S.updates = v; }),
    pull('settings', 'settings_get', (v) => { S.settings = v; }),
    pull('pending', 'guard_pending', (v) => { S.pending = v; }),
  ]);
}

const events = [
  ['games', (v) => { S.games = v; emit('games'); }],
  ['friends', (v) => {
    S.friends = v;
    S.friendsError = null;
    emit('friends');
  }],
  ['friends_error', (v) => { S.friendsError = v; emit('friends'); }],
  ['download', (d) => {
    if (d.stage === 'done' || d.stage === 'cancelled') {
      S.downloads.delete(d.id);
      S.ended.set(d.id, d);
    } else {
      S.downloads.set(d.id, d);
    }
    emit('download');
  }],
  ['history', (v) => { S.history = v; emit('history'); }],
  ['updates', (v) => { S.updates = v; emit('updates'); }],
  ['guard_pending', (v) => { S.pending = v; emit('pending'); }],
  ['verify', (v) => {
    if (!S.verify) S.verify = new Map();
    S.verify.set(v.id, v);
    emit('verify');
  }],
  ['signed_out', () => signedOut()],
  ['notice', (n) => toast(n.text, n.bad)],
];

// One after the other, so that they come into force in this order. Each handler ends with its
// session, before the host has confirmed the stop.
async function bindEvents(session) {
  for (const [name, fn] of events) {
    let stop;
    try {
      stop = await listen(name, (v) => {
        if (S.session === session) fn(v);
      });
    } catch (e) {
      if (S.session === session) toast(errText(e), true);
      continue;
    }
    if (S.session !== session) {
      Promise.resolve().then(stop).catch(ignore);
      return;
    }
    unlisten.push(stop);
  }
}

// --- Approvals ---------------------------------------------------------------------------------

// An open dialog is never interrupted. The core sends the list only when it changes, so an
// approval held back by a dialog is offered again once the layer is empty.
function offerApproval() {
  if (!S.user) return;
  if (document.querySelector('#layer .layerbox:not([data-leaving]) .modal')) return;
  const item = S.pending.find((p) => !S.dismissed.has(p.id));
  if (item) showApproval(item);
}

// --- The frame ---------------------------------------------------------------------------------

function railLink(key, ic, label, end) {
  return h('a', {
    href: `#/${key}`,
    class: key === shownKey ? 'on' : null,
    'aria-current': key === shownKey ? 'page' : null,
    data: { p: key },
    onclick: (e) => {
      e.preventDefault();
      location.hash = `#/${key}`;
    },
  }, icon(ic), h('span', { text: label }), end);
}

function nav() {
  const requests = S.friends ? S.friends.incoming.length : 0;
  const n = online().length;
  let end = null;
  if (requests) end = h('span', { class: 'badge num', title: 'Friend requests', text: String(requests) });
  else if (n) end = h('span', { class: 'meta num', text: `${n} online` });
  return h('nav', { class: 'nav' },
    railLink('store', 'store', 'Store'),
    railLink('library', 'library', 'Library'),
    railLink('friends', 'users', 'Friends', end));
}

const QUICK_LINES = {
  playing: 'Playing now', update: 'Update ready', downloading: 'Updating', paused: 'Paused', repair: 'Needs repair', get: '',
};

function quickLine(g) {
  const state = gameState(g);
  if (state === 'ready') return g.last_played ? `Played ${ago(g.last_played)}` : 'Ready to play';
  return QUICK_LINES[state];
}

const quickGames = () => (Array.isArray(S.games) ? S.games.filter((g) => g.access === true && g.installed_version != null).slice(0, 4) : []);

// A download tick redraws the list only when a line changes, so the focus is left alone.
const quickKey = () => quickGames().map((g) => `${g.id}:${quickLine(g)}`).join();

function quickLaunch() {
  const list = quickGames();
  if (!list.length) return h('div', { class: 'quick' }, h('div', { class: 'none', text: 'Installed games show up here' }));
  return h('div', { class: 'quick' }, list.map((g) => h('a', {
    href: '#',
    role: 'button',
    onclick: (e) => {
      e.preventDefault();
      playOrGet(g);
    },
    // A link takes Enter; as a button it takes Space too.
    onkeydown: (e) => {
      if (e.key !== ' ') return;
      e.preventDefault();
      e.currentTarget.click();
    },
  },
  g.art && g.art.cover ? art(g.art.cover, 'art', '') : h('div', { class: 'ph' }),
  h('div', null, h('b', { text: g.name }), h('small', { text: quickLine(g) })))));
}

const RING_R = 19.5;
const RING_C = 2 * Math.PI * RING_R;

function downloadRing() {
  const all = [...S.downloads.values()];
  const p = all.reduce((m, d) => Math.max(m, pct(d)), 0);
  // A running download always shows a little arc, even at 0%.
  const len = all.length ? (RING_C * Math.max(p, 2)) / 100 : 0;
  // Idle, the ring is hidden: round caps would draw its zero-length dash as a dot.
  return [
    svg('svg', { class: all.length ? 'ring' : 'ring idle', viewBox: '0 0 40 40', 'aria-hidden': 'true' },
      svg('circle', { cx: '20', cy: '20', r: String(RING_R), 'stroke-dasharray': `${len} ${RING_C}` })),
    icon('download'),
    all.length ? h('span', { class: 'badge num', text: String(all.length) }) : null,
  ];
}

function downloadLine() {
  const first = S.downloads.values().next().value;
  if (!first) return [h('b', { text: 'Downloads' }), h('small', { text: 'Nothing in progress' })];
  const paused = first.stage === 'paused' || first.paused;
  let line = `${pct(first)}%`;
  if (!paused && first.eta_s !== null && first.eta_s !== undefined) line += ` · ${eta(first.eta_s)}`;
  return [h('b', { text: paused ? 'Paused' : 'Downloading' }), h('small', { class: 'num', text: line })];
}

function accountBadge() {
  const u = S.user || {};
  const name = u.username || '';
  const first = Array.from(name)[0];
  let dot = 'dot';
  if (S.settings && S.settings.appear_offline) dot += ' off';
  else if (Array.isArray(S.games) && S.games.some((g) => g.playing)) dot += ' play';
  return [first ? first.toUpperCase() : '?', pic(u.avatar), h('span', { class: dot })];
}

function setAppearOffline(item, look) {
  const next = !look.classList.contains('on');
  const show = (v) => {
    look.classList.toggle('on', v);
    item.setAttribute('aria-checked', String(v));
  };
  show(next);
  invoke('settings_set', { patch: { appear_offline: next } }).then((s) => {
    S.settings = s;
    emit('settings');
  }, (e) => {
    // The switch goes back to what the core still holds.
    show(!next);
    toast(errText(e), true);
  });
}

function accountMenu(button) {
  const u = S.user || {};
  const off = !!(S.settings && S.settings.appear_offline);
  const n = online().length;
  let line = off ? 'Appearing offline' : 'Online';
  if (n) line += ` · ${n} friend${n === 1 ? '' : 's'} online`;
  const item = (ic, label, run, end) => h('button', { class: 'mi', type: 'button', role: 'menuitem', onclick: run },
    icon(ic), h('span', { text: label }), end);
  const go = (hash) => () => {
    closeLayer();
    location.hash = hash;
  };
  const open = (fn) => () => {
    closeLayer();
    fn();
  };
  const owner = u.role === 'owner';
  const look = h('span', { class: off ? 'sw on' : 'sw', 'aria-hidden': 'true' });
  const offline = h('button', {
    class: 'mi', type: 'button', role: 'menuitemcheckbox', 'aria-checked': String(off), onclick: () => setAppearOffline(offline, look),
  }, icon('eye'), h('span', { text: 'Appear offline' }), look);
  const menu = h('div', { class: 'fly menu', role: 'menu', 'aria-label': 'Account' },
    h('div', { class: 'mhead' },
      avatar(u.username, 'online', 'avatar', u.avatar || null),
      h('div', null, h('b', { text: u.username || '' }), h('small', { text: line }))),
    item('image', 'Profile picture', open(changePicture)),
    item('users', 'Friends', go('#/friends'), n ? h('span', { class: 'meta num', text: `${n} online` }) : null),
    item('settings', 'Settings', go('#/settings')),
    item('folder', 'Redeem invite code', open(redeemModal)),
    owner && item('userplus', 'Make invite code', open(createInviteModal)),
    owner && item('flag', 'Reports', go('#/reports')),
    offline,
    h('div', { class: 'mdiv', role: 'separator' }),
    item('logout', 'Sign out', () => {
      closeLayer();
      invoke('sign_out').catch((e) => toast(errText(e), true));
    }),
    item('power', 'Quit ULVO', () => { invoke('quit_app').catch(ignore); }));
  openMenu(menu, button);
}

function searchBox() {
  const field = h('input', { type: 'text', placeholder: 'Search', 'aria-label': 'Search', spellcheck: 'false' });
  field.value = S.query || '';
  field.addEventListener('input', () => {
    S.query = field.value;
    emit('query');
  });
  field.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      const name = parseHash().name || 'store';
      if (name !== 'library' && name !== 'friends') location.hash = '#/library';
    } else if (e.key === 'Escape') {
      field.value = '';
      S.query = '';
      emit('query');
      field.blur();
    }
  });
  return h('div', { class: 'search' }, icon('search'), field, h('kbd', { text: 'Ctrl F' }));
}

function buildShell() {
  stopShell();
  const back = h('button', { class: 'back', type: 'button', title: 'Back', 'aria-label': 'Back', onclick: () => history.back() }, icon('left'));
  const gear = h('button', {
    class: 'iconbtn', id: 'gear', type: 'button', title: 'Settings', 'aria-label': 'Settings',
    onclick: () => { location.hash = '#/settings'; },
  }, icon('settings'));
  const me = h('button', {
    class: 'avatar', id: 'me', type: 'button', title: 'Account', 'aria-label': 'Account menu', 'aria-haspopup': 'menu', 'aria-expanded': 'false',
    onclick: (e) => accountMenu(e.currentTarget),
  }, live(['friends', 'settings', 'session', 'games'], accountBadge, 'span'));
  const dl = h('button', { class: 'dl', type: 'button', title: 'Downloads', 'aria-label': 'Downloads', 'aria-haspopup': 'dialog', 'aria-expanded': 'false' },
    live(['download'], downloadRing, 'span'));
  dl.addEventListener('click', () => {
    dl.classList.add('open');
    dl.setAttribute('aria-expanded', 'true');
    openDownloads(() => {
      dl.classList.remove('open');
      dl.setAttribute('aria-expanded', 'false');
    });
  });
  const syncBack = () => { back.disabled = stack.length < 2; };
  const syncGear = () => gear.classList.toggle('on', shownKey === 'settings');
  syncBack();
  syncGear();
  shellOffs.push(on('nav', syncBack), on('route', syncGear));

  clear(appRoot()).append(h('div', { class: 'app' },
    h('aside', { class: 'rail' },
      dragStrip(),
      h('div', { class: 'brand' }, h('img', { src: 'img/logo.png', alt: 'ULVO' })),
      live(['friends', 'pending'], nav),
      h('div', { class: 'label', text: 'Quick launch' }),
      liveKeyed(['games', 'friends'], ['download'], quickKey, quickLaunch),
      h('div', { class: 'foot' }, dl, h('div', { class: 'state' }, live(['download'], downloadLine)))),
    h('main', { class: 'main' },
      dragStrip(),
      h('header', { class: 'top', [DRAG]: '' },
        back,
        searchBox(),
        h('div', { class: 'right' }, gear, h('div', { class: 'sep' }), me)),
      h('div', { class: 'pagehost', id: 'pagehost' }, h('section', { class: 'page', id: 'page' })),
      // Placed by the theme at the top right; last in the Tab order, after the page.
      windowButtons())));
}

// --- Router ------------------------------------------------------------------------------------

function parseHash() {
  const rest = location.hash.replace(/^#/, '').replace(/^\//, '');
  const plus = rest.indexOf('+');
  return plus < 0 ? { name: rest, overlay: null } : { name: rest.slice(0, plus), overlay: rest.slice(plus + 1) };
}

const firstFriend = () => (S.friends && S.friends.friends.length ? S.friends.friends[0] : null);
const firstGame = () => (Array.isArray(S.games) && S.games.length ? S.games[0] : null);

// Dialogs that an address can open straight away ("#/friends+add"). A screen marks the menu
// button of its rows with data-rowmenu.
const overlays = {
  downloads: () => document.querySelector('.rail .dl')?.click(),
  menu: () => document.getElementById('me')?.click(),
  add: () => addFriendModal(),
  rowmenu: () => document.querySelector('#page [data-rowmenu]')?.click(),
  redeem: () => redeemModal(),
  report: () => { const f = firstFriend(); if (f) reportModal(f); },
  verify: () => { const g = firstGame(); if (g) verifyModal(g); },
  approval: () => offerApproval(),
};

function route() {
  let page = document.getElementById('page');
  if (!page) return;
  const { name, overlay } = parseHash();
  const key = Object.hasOwn(pages, name) ? name : 'store';
  shownKey = key;
  for (const a of document.querySelectorAll('.nav a')) {
    a.classList.toggle('on', a.dataset.p === key);
    if (a.dataset.p === key) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  if (page.dataset.key && page.dataset.key !== key) {
    // The old page fades out on top of the new one.
    const old = page;
    old.removeAttribute('id');
    old.classList.add('leaving');
    setTimeout(() => old.remove(), PAGE_FADE_MS);
    page = h('section', { class: 'page', id: 'page' });
    document.getElementById('pagehost').append(page);
  } else {
    clear(page);
  }
  page.dataset.key = key;
  page.scrollTop = 0;
  page.append(pages[key]());
  if (stack[stack.length - 1] !== key) {
    if (stack.length > 1 && stack[stack.length - 2] === key) stack.pop();
    else stack.push(key);
  }
  emit('nav');
  emit('route');
  if (overlay && Object.hasOwn(overlays, overlay)) overlays[overlay]();
}

// --- Start-up ----------------------------------------------------------------------------------

document.addEventListener('contextmenu', (e) => e.preventDefault());

document.addEventListener('keydown', (e) => {
  if (e.ctrlKey && !e.altKey && e.key.toLowerCase() === 'f') {
    e.preventDefault();
    document.querySelector('.search input')?.focus();
  }
});

// The host starts a drag on the first press; the second of a double press maximises or
// restores, as a title bar does.
document.addEventListener('dblclick', (e) => {
  if (e.button === 0 && e.target instanceof Element && e.target.hasAttribute(DRAG)) toggleMaximize().catch(ignore);
});

window.addEventListener('hashchange', () => {
  if (!document.getElementById('page')) return;
  closeLayer();
  route();
});

on('pending', offerApproval);
onLayerEmpty(offerApproval);

async function boot() {
  // Busy until the first real screen is drawn: the shell counts the window as drawn only then.
  // Set here, before the page's load event, which the shell waits for first.
  document.body.setAttribute('aria-busy', 'true');
  drawWaiting();
  let state;
  try {
    state = await invoke('session_state');
  } catch {
    state = { signed_in: false };
  }
  try {
    if (state && state.signed_in) await enterApp();
    else showAuth((state && state.first) || { step: 'signin' });
  } finally {
    document.body.removeAttribute('aria-busy');
  }
}

boot();

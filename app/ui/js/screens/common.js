// What the games screens share: art, the main action of a game, the state boxes, form fields and
// the invite dialogs.
import { invoke, errText } from '../bridge.js';
import { S, on, emit, gameState } from '../store.js';
import { h, icon, clear } from '../dom.js';
import { actionButton, closeLayer, modal, toast } from '../layer.js';
import { pct } from '../fmt.js';

// The art the screens show, by key: its address and its pictures on the page. A key whose
// pictures have all left the document is let go (a picture can be megabytes); shown again, it
// is asked of the core once more, which keeps recent art itself.
const artCache = new Map();
// Pictures not yet asked for, with their keys: a picture asks once it comes within a screen's
// height of the view, so a library of a thousand games asks for the covers in and near view,
// not for every one on each visit.
const waiting = new Map();
let near = null;
let pruning = null;

function pruneArt() {
  pruning = null;
  for (const [key, kept] of artCache) {
    for (const img of kept.imgs) if (!img.isConnected) kept.imgs.delete(img);
    if (!kept.imgs.size) artCache.delete(key);
  }
  // The observer holds what it watches: a picture that left unseen is let go here.
  for (const img of waiting.keys()) {
    if (!img.isConnected) {
      near.unobserve(img);
      waiting.delete(img);
    }
  }
}

// After the screens have settled: a picture just made is placed in the same turn.
function pruneSoon() {
  pruning ??= setTimeout(pruneArt, 0);
}

let watcher = null;

function watchArt() {
  if (!watcher) {
    watcher = new MutationObserver(pruneSoon);
    watcher.observe(document.body, { childList: true, subtree: true });
  }
  pruneSoon();
}

function keepArt(key, url, img) {
  let kept = artCache.get(key);
  if (!kept || kept.url !== url) artCache.set(key, (kept = { url, imgs: new Set() }));
  kept.imgs.add(img);
  watchArt();
}

function showArt(key, img) {
  const kept = artCache.get(key);
  if (kept) {
    img.src = kept.url;
    keepArt(key, kept.url, img);
    return;
  }
  invoke('art', { key }).then((u) => {
    img.src = u;
    keepArt(key, u, img);
  }, () => img.classList.add('hidden'));
}

function showWhenNear(key, img) {
  near ??= new IntersectionObserver((entries) => {
    for (const e of entries) {
      const k = e.isIntersecting ? waiting.get(e.target) : undefined;
      if (k === undefined) continue;
      near.unobserve(e.target);
      waiting.delete(e.target);
      showArt(k, e.target);
    }
  }, { scrollMargin: '100% 0px' });
  waiting.set(img, key);
  near.observe(img);
  watchArt();
}

// Art already on the page shows at once. Requests for one key are not merged: each picture
// that comes near before the first answer asks itself.
export function art(key, cls, alt = '') {
  const img = h('img', { class: key ? cls : `${cls} hidden`, alt, draggable: 'false' });
  if (!key) return img;
  if (artCache.has(key)) showArt(key, img);
  else showWhenNear(key, img);
  return img;
}

const ACTIONS = { ready: 'game_play', get: 'game_install', update: 'game_install', repair: 'game_repair', paused: 'game_resume' };

// Games whose start (play, install, update, repair, resume) the core has not answered yet. Nothing
// else changes on screen until a download's manifest is in, so a second press would send the
// command again: it is ignored, and the screens show the game as starting (topic "starting").
const inFlight = new Set();

export const starting = (id) => inFlight.has(id);

export function startGame(cmd, id) {
  if (inFlight.has(id)) return;
  inFlight.add(id);
  emit('starting');
  invoke(cmd, { id }).catch((e) => toast(errText(e), true)).finally(() => {
    inFlight.delete(id);
    emit('starting');
  });
}

export function playOrGet(g) {
  const cmd = ACTIONS[gameState(g)];
  if (cmd) startGame(cmd, g.id);
}

const LABELS = { ready: 'Play', get: 'Get', update: 'Update', playing: 'Playing', downloading: 'Downloading', paused: 'Resume', repair: 'Repair' };

export function mainLabel(g) {
  return starting(g.id) ? 'Starting' : LABELS[gameState(g)];
}

export function pctOf(id) {
  return pct(S.downloads.get(id));
}

// "Try again" on the games error boxes; the library arrives by the core's "games" event.
export function retryGames() {
  invoke('games_refresh').catch(() => {});
}

// Keeps el current in place: runs update now and on every emit of the topics while el is in the
// document, so a tick moves numbers without replacing elements.
export function follow(el, topics, update) {
  const offs = [];
  const run = () => {
    if (!el.isConnected) {
      for (const off of offs.splice(0)) off();
      return;
    }
    update();
  };
  update();
  for (const t of topics) offs.push(on(t, run));
  return el;
}

// A progress bar named by label, whose fill is set through its style object.
export function bar(classes, label) {
  const fill = h('i');
  const el = h('div', {
    class: `meter ${classes}`.trim(), role: 'progressbar', 'aria-label': label, 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': '0',
  }, fill);
  return {
    el,
    set: (p) => {
      fill.style.width = `${p}%`;
      el.setAttribute('aria-valuenow', String(p));
    },
  };
}

export function emptyState(title, text, action) {
  return h('div', { class: 'state-box' }, h('b', { text: title }), text ? h('p', { text }) : null, action);
}

export function errorState(title, text, retry) {
  return h('div', { class: 'state-box' }, icon('alert'), h('b', { text: title }), text ? h('p', { text }) : null,
    retry ? h('button', { class: 'btn ghost small', type: 'button', text: 'Try again', onclick: retry }) : null);
}

export function skeleton(width, height) {
  return h('div', { class: 'skel', style: { width, height } });
}

// A labelled input: the label, the input and an optional hint below it.
export function field(label, input, hint = null) {
  return h('label', { class: 'field' }, h('span', { text: label }), input, hint);
}

const ghostClose = (label = 'Close') => h('button', { class: 'btn ghost small', type: 'button', text: label, onclick: closeLayer });

// Enter in the field presses the dialog's action.
function submitsWith(input, button) {
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      button.click();
    }
  });
}

// The library fills through the core's "games" event, not from this answer.
export function redeemModal() {
  const code = h('input', { type: 'text', placeholder: 'Invite code', spellcheck: 'false', autocomplete: 'off' });
  const err = h('div', { class: 'err', role: 'alert' });
  const redeem = actionButton('Redeem', 'primary small', async () => {
    const value = code.value.trim();
    if (!value) {
      err.textContent = 'Enter the invite code.';
      return;
    }
    await invoke('invite_redeem', { code: value });
    closeLayer();
    toast('Invite redeemed. The game is in your library.');
  }, err);
  submitsWith(code, redeem);
  modal('Redeem an invite', 'Enter the code a friend gave you to unlock a game.', [field('Invite code', code), err],
    [ghostClose('Cancel'), redeem]);
}

// The owner's invite for the first game of the library; each press makes a new code.
export function createInviteModal() {
  const g = Array.isArray(S.games) && S.games.length ? S.games[0] : null;
  const num = (value, max) => h('input', { type: 'number', value: String(value), min: '1', max: String(max), step: '1' });
  const uses = num(5, 100);
  const days = num(7, 365);
  const err = h('div', { class: 'err', role: 'alert' });
  const box = h('div', { class: 'codes invite hidden' });
  const make = actionButton('Make code', 'primary small', async () => {
    if (!g) {
      err.textContent = 'There is no game to invite people to.';
      return;
    }
    // The bounds are the fields' own; the core and the service judge what is sent.
    const code = await invoke('invite_create', { game: g.id, uses: Number(uses.value), days: Number(days.value) });
    clear(box).append(h('span', { class: 'selectable', text: String(code) }));
    box.classList.remove('hidden');
  }, err);
  modal('Invite a friend',
    g ? `Make a code that unlocks ${g.name}. Send it to your friend; they enter it under Redeem invite code.` : 'No games yet.',
    [h('div', { class: 'invfields' }, field('How many people can use it', uses), field('Days until it expires', days)), err, box],
    [ghostClose(), make]);
}

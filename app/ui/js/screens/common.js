// What the games screens share: art, the main action of a game, and the state boxes.
import { invoke, errText } from '../bridge.js';
import { S, gameState } from '../store.js';
import { h, icon } from '../dom.js';
import { closeLayer, modal, toast } from '../layer.js';
import { pct } from '../fmt.js';

const artCache = new Map();

// Requests for one key are not merged: each element made before the first answer asks itself.
export function art(key, cls, alt = '') {
  const img = h('img', { class: key ? cls : `${cls} hidden`, alt, draggable: 'false' });
  if (!key) return img;
  const url = artCache.get(key);
  if (url !== undefined) {
    img.src = url;
    return img;
  }
  invoke('art', { key }).then((u) => {
    artCache.set(key, u);
    img.src = u;
  }, () => img.classList.add('hidden'));
  return img;
}

const ACTIONS = { ready: 'game_play', get: 'game_install', update: 'game_install', repair: 'game_repair', paused: 'game_resume' };

export function playOrGet(g) {
  const cmd = ACTIONS[gameState(g)];
  if (!cmd) return;
  invoke(cmd, { id: g.id }).catch((e) => toast(errText(e), true));
}

const LABELS = { ready: 'Play', get: 'Get', update: 'Update', playing: 'Playing', downloading: 'Downloading', paused: 'Resume', repair: 'Repair' };

export function mainLabel(g) {
  return LABELS[gameState(g)];
}

export function pctOf(id) {
  return pct(S.downloads.get(id));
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

// Stand-ins until the invite dialogs are built: they say so and offer nothing else.
export function notYet(title) {
  modal(title, 'This part of ULVO is not built yet.', null,
    [h('button', { class: 'btn primary small', type: 'button', text: 'Close', onclick: closeLayer })]);
}

export function redeemModal() {
  notYet('Redeem an invite');
}

export function createInviteModal() {
  notYet('Make an invite code');
}

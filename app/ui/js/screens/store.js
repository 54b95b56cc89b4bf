// The home page: the hero of the first game, its patch notes and the friends playing now.
import { invoke, errText } from '../bridge.js';
import { S, live, liveKeyed, online, unlocked, gameState } from '../store.js';
import { h, icon, avatar } from '../dom.js';
import { toast } from '../layer.js';
import { bytes, eta, when } from '../fmt.js';
import {
  art, playOrGet, startGame, starting, mainLabel, pctOf, emptyState, errorState, skeleton, redeemModal, retryGames, follow, bar,
} from './common.js';

const heroGame = () => (Array.isArray(S.games) ? S.games.find(unlocked) || null : null);

const playingIn = (id) => (S.friends ? S.friends.friends.find((f) => f.state === 'in_game' && f.game === id) : null);

const redeemButton = () => h('button', { class: 'btn primary', type: 'button', text: 'Redeem invite', onclick: redeemModal });

const MAIN_ICON = { ready: ['play', 'fill'], playing: ['play', 'fill'], repair: ['wrench', ''] };

function send(cmd, id) {
  invoke(cmd, { id }).catch((e) => toast(errText(e), true));
}

function heroActions(g, state) {
  if (state === 'downloading' || state === 'paused') {
    const paused = state === 'paused';
    const meter = bar('amber', `${g.name} download`);
    const text = h('span', { class: 'num' });
    const prog = h('div', { class: 'prog' }, meter.el, text);
    follow(prog, ['download'], () => {
      const p = pctOf(g.id);
      const d = S.downloads.get(g.id);
      meter.set(p);
      let line = `${p}%`;
      if (paused) line += ' · Paused';
      else if (d && d.eta_s !== null && d.eta_s !== undefined) line += ` · ${eta(d.eta_s)}`;
      text.textContent = line;
    });
    return [prog, paused
      ? h('button', { class: 'btn ghost', type: 'button', onclick: () => startGame('game_resume', g.id) }, icon('play', 'fill'), starting(g.id) ? 'Starting' : 'Resume')
      : h('button', { class: 'btn ghost', type: 'button', onclick: () => send('game_pause', g.id) }, icon('pause'), 'Pause')];
  }
  const [ic, extra] = MAIN_ICON[state] || ['download', ''];
  // A start in flight keeps the button (and the focus on it) but ignores presses.
  const busy = starting(g.id);
  return [
    h('button', {
      class: 'btn primary', type: 'button', disabled: state === 'playing', 'aria-disabled': busy ? 'true' : null, onclick: () => playOrGet(g),
    }, icon(ic, extra), mainLabel(g)),
    h('button', {
      class: 'btn ghost', type: 'button', text: 'Patch notes',
      onclick: () => document.getElementById('updates')?.scrollIntoView({ behavior: 'smooth' }),
    }),
  ];
}

function versionLine(g) {
  let line = `Version ${g.version}`;
  if (g.installed_version !== null && g.installed_version !== undefined && g.installed_version < g.version) {
    line += ` · You have version ${g.installed_version}`;
  }
  if (g.size) line += ` · ${bytes(g.size)}`;
  return line;
}

function hero(g) {
  const friend = playingIn(g.id);
  return h('div', { class: 'hero' },
    art(g.art.hero, 'bg'),
    friend ? h('div', { class: 'live who' },
      h('span', { class: 'pulse' }),
      avatar(friend.username, friend.state, 'av mini', friend.avatar),
      h('span', { text: `${friend.username} is playing ${g.name}` })) : null,
    h('div', { class: 'copy' },
      g.art.logo ? art(g.art.logo, 'logo', g.name) : h('h1', { text: g.name }),
      h('p', { text: g.notes.length ? g.notes[0] : '' }),
      h('div', { class: 'ver num', text: versionLine(g) }),
      h('div', { class: 'acts' }, heroActions(g, gameState(g)))));
}

function heroBox() {
  if (S.games === null) return skeleton('100%', '440px');
  if (!Array.isArray(S.games)) return errorState('Could not load games', S.games.error, retryGames);
  const g = heroGame();
  if (!g) {
    return emptyState('No games yet', 'Games appear here once someone invites you. Enter the invite code you were given.', redeemButton());
  }
  return hero(g);
}

// A tick redraws the hero only when the game's state changes; the bar follows in place.
function heroKey() {
  const g = heroGame();
  return g ? `${g.id}:${gameState(g)}:${starting(g.id)}` : '';
}

function updates() {
  if (!Array.isArray(S.games)) return h('div', { class: 'updates' }, [1, 2, 3].map(() => skeleton('100%', '152px')));
  const g = heroGame();
  if (!g) return emptyState('No patch notes yet', 'Notes for each version show up here once you have a game.');
  let list = S.updates.filter((u) => u.game === g.id).sort((a, b) => b.version - a.version).slice(0, 3);
  if (!list.length && g.notes.length) list = [{ version: g.version, notes: g.notes, seen: null }];
  if (!list.length) return emptyState('No patch notes yet');
  return h('div', { class: 'updates' }, list.map((u) => h('div', { class: 'upd' },
    h('div', { class: 'v' }, h('span', { text: `Version ${u.version}` }), h('small', { class: 'num', text: when(u.seen) })),
    h('ul', null, u.notes.map((n) => h('li', { text: n }))))));
}

function friendLine(f) {
  if (f.state === 'in_game') {
    const g = Array.isArray(S.games) ? S.games.find((x) => x.id === f.game) : null;
    return g ? g.name : 'In a game';
  }
  return f.state === 'away' ? 'Away' : 'Online · in ULVO';
}

const plainRow = (title, text) => h('div', { class: 'playing' }, h('div', { class: 'prow' }, h('div', { class: 'who' }, h('b', { text: title }), h('small', { text }))));

function playingNow() {
  if (!S.friends) {
    if (S.friendsError) return plainRow('Friends are not loading', 'Check your connection');
    return skeleton('100%', '64px');
  }
  const on = online();
  if (!on.length) return plainRow('Nobody is online', 'Friends show up here when they open ULVO');
  const rows = [...on.filter((f) => f.state === 'in_game'), ...on.filter((f) => f.state !== 'in_game')].slice(0, 4);
  return h('div', { class: 'playing' }, rows.map((f) => h('div', { class: 'prow' },
    avatar(f.username, f.state, 'av', f.avatar || null),
    h('div', { class: 'who' }, h('b', { text: f.username }), h('small', { text: friendLine(f) })),
    f.state === 'in_game' ? h('button', { class: 'btn ghost small', type: 'button', disabled: true, title: 'Online play comes later', text: 'Join' }) : null)));
}

export function storePage() {
  return h('div', { class: 'store' },
    liveKeyed(['games', 'friends'], ['download', 'starting'], heroKey, heroBox),
    h('div', { class: 'row2' },
      h('div', { id: 'updates' }, h('h2', { text: 'Updates' }), live(['games', 'updates'], updates)),
      h('div', null, h('h2', { text: 'Playing now' }), live(['friends', 'games'], playingNow))));
}

// The library: every unlocked game as a card, filtered by the search text.
import { invoke, errText } from '../bridge.js';
import { S, game, unlocked, gameState, liveKeyed } from '../store.js';
import { h, icon, avatar } from '../dom.js';
import { confirmBox, popover, toast } from '../layer.js';
import { art, playOrGet, starting, mainLabel, pctOf, emptyState, errorState, skeleton, redeemModal, retryGames, follow } from './common.js';
import { verifyModal } from './verify.js';

const installed = (g) => g.installed_version !== null && g.installed_version !== undefined;

// The status line under a card: its icon, whether it is amber, and its text.
function status(g, state) {
  if (starting(g.id)) return ['refresh', true, 'Starting'];
  const p = pctOf(g.id);
  switch (state) {
    case 'downloading': {
      const d = S.downloads.get(g.id);
      const text = installed(g) ? `Updating to version ${d ? d.version : g.version} · ${p}%` : `Downloading · ${p}%`;
      return ['refresh', true, text];
    }
    case 'paused': return ['pause', true, `Paused · ${p}%`];
    case 'playing': return ['play', true, 'Playing now'];
    case 'get': return [null, false, 'Not installed'];
    case 'update': return ['download', false, `Update to version ${g.version} ready`];
    case 'repair': return ['wrench', false, 'Some files need repair'];
    default: return [null, false, `Version ${g.installed_version}`];
  }
}

const OVER = { ready: ['play', 'fill', 'Play'], repair: ['wrench', '', 'Repair'], paused: ['download', '', 'Resume'], update: ['download', '', 'Update'] };

function menuItems(g) {
  const state = gameState(g);
  if (!installed(g)) return [{ label: 'Install', icon: 'download', run: () => playOrGet(g) }];
  const items = [];
  if (state === 'ready') items.push({ label: 'Play', icon: 'play', run: () => playOrGet(g) });
  if (state !== 'downloading' && state !== 'paused' && state !== 'playing') {
    items.push({ label: 'Verify files', icon: 'shieldcheck', run: () => verifyModal(g) });
  }
  if (state === 'repair') items.push({ label: 'Repair', icon: 'wrench', run: () => playOrGet(g) });
  items.push({
    label: 'Show folder', icon: 'folder',
    run: () => { invoke('game_show_folder', { id: g.id }).catch((e) => toast(errText(e), true)); },
  });
  items.push({
    label: 'Uninstall', icon: 'trash', red: true,
    run: () => confirmBox(`Uninstall ${g.name}?`, 'The game files are deleted from this PC. You can install it again any time.', 'Uninstall',
      () => invoke('game_uninstall', { id: g.id })),
  });
  return items;
}

// The first friend in the list playing each game.
function playingFriends() {
  const by = new Map();
  if (S.friends) for (const f of S.friends.friends) if (f.state === 'in_game' && !by.has(f.game)) by.set(f.game, f);
  return by;
}

function card(g, playing) {
  const state = gameState(g);
  const friend = playing.get(g.id) || null;
  // Nothing to start while it downloads, plays or is starting: the cover says so and does nothing.
  const idle = state === 'downloading' || state === 'playing' || starting(g.id);
  const over = idle ? null : OVER[state] || ['download', '', 'Get'];
  const [ic, amber, text] = status(g, state);
  const line = h('span', { text });
  // Within one state only a download's percent moves: its line follows in place. Any other
  // state's line holds until the grid is drawn again, which a change of state brings.
  if (state === 'downloading' || state === 'paused') {
    follow(line, ['download'], () => {
      const now = status(g, gameState(g))[2];
      if (line.textContent !== now) line.textContent = now;
    });
  }
  // The cover is the game's main button: Enter and Space do what a click does.
  const label = `${mainLabel(g)} ${g.name}${friend ? `, ${friend.username} is playing` : ''}`;
  return h('div', { class: 'card', data: { id: g.id } },
    h('button', { class: 'cover', type: 'button', 'aria-label': label, 'aria-disabled': idle ? 'true' : null, onclick: () => playOrGet(game(g.id) || g) },
      g.art.cover ? art(g.art.cover, 'art', g.name) : h('span', { class: 'noart', text: g.name }),
      g.art.cover && g.art.logo ? art(g.art.logo, 'glogo') : null,
      friend ? h('span', { class: 'chip' },
        h('span', { class: 'pulse' }),
        avatar(friend.username, friend.state, 'av mini', friend.avatar || null),
        h('span', { text: `${friend.username} is playing` })) : null,
      over ? h('span', { class: 'over' }, h('span', { class: 'btn primary small' }, icon(over[0], over[1]), over[2])) : null),
    h('div', { class: 'name' },
      h('span', { text: g.name }),
      h('button', {
        class: 'more', type: 'button', title: 'More', 'aria-label': 'More options', 'aria-haspopup': 'menu', data: { rowmenu: '' },
        onclick: (e) => popover(e.currentTarget, menuItems(game(g.id) || g)),
      }, icon('more'))),
    h('div', { class: amber ? 'sub amber' : 'sub' }, ic ? icon(ic) : null, line));
}

const shown = () => {
  const q = (S.query || '').toLowerCase();
  return S.games.filter((g) => unlocked(g) && g.name.toLowerCase().includes(q));
};

function grid() {
  if (S.games === null) return h('div', { class: 'grid' }, skeleton('208px', '278px'), skeleton('208px', '278px'));
  if (!Array.isArray(S.games)) return errorState('Could not load your library', S.games.error, retryGames);
  if (!S.games.some(unlocked)) {
    return emptyState('Your library is empty', 'Enter an invite code to unlock a game.',
      h('button', { class: 'btn primary', type: 'button', text: 'Redeem invite', onclick: redeemModal }));
  }
  const list = shown();
  if (!list.length) return emptyState('No match', `Nothing in your library matches "${S.query}".`);
  const playing = playingFriends();
  return [h('div', { class: 'grid' }, list.map((g) => card(g, playing))), h('div', { class: 'count', text: `${list.length} game${list.length === 1 ? '' : 's'}` })];
}

// A download tick redraws the grid only when a shown game changes state.
const gridKey = () => (Array.isArray(S.games) ? shown().map((g) => `${gameState(g)}${starting(g.id) ? '+' : ''}`).join() : '');

export function libraryPage() {
  return h('div', { class: 'library' }, h('h1', { text: 'Library' }), liveKeyed(['games', 'friends', 'query'], ['download', 'starting'], gridKey, grid));
}

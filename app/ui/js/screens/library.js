// The library: every unlocked game as a card, filtered by the search text.
import { invoke, errText } from '../bridge.js';
import { S, game, unlocked, gameState, liveKeyed } from '../store.js';
import { h, icon, avatar } from '../dom.js';
import { confirmBox, popover, toast } from '../layer.js';
import { art, playOrGet, starting, pctOf, emptyState, errorState, skeleton, redeemModal, retryGames, follow } from './common.js';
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

function card(g) {
  const state = gameState(g);
  const friend = S.friends ? S.friends.friends.find((f) => f.state === 'in_game' && f.game === g.id) : null;
  const over = state === 'downloading' || state === 'playing' || starting(g.id) ? null : OVER[state] || ['download', '', 'Get'];
  const [ic, amber] = status(g, state);
  const line = h('span');
  // Within one state only the percent moves: the line follows in place.
  follow(line, ['download'], () => { line.textContent = status(g, gameState(g))[2]; });
  return h('div', { class: 'card', data: { id: g.id } },
    h('div', { class: 'cover', onclick: () => playOrGet(game(g.id) || g) },
      g.art.cover ? art(g.art.cover, 'art', g.name) : h('div', { class: 'noart', text: g.name }),
      g.art.cover && g.art.logo ? art(g.art.logo, 'glogo') : null,
      friend ? h('div', { class: 'chip' },
        h('span', { class: 'pulse' }),
        avatar(friend.username, friend.state, 'av mini', friend.avatar || null),
        h('span', { text: `${friend.username} is playing` })) : null,
      over ? h('div', { class: 'over' }, h('span', { class: 'btn primary small' }, icon(over[0], over[1]), over[2])) : null),
    h('div', { class: 'name' },
      h('span', { text: g.name }),
      h('button', {
        class: 'more', type: 'button', title: 'More', 'aria-label': 'More options', data: { rowmenu: '' },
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
  return [h('div', { class: 'grid' }, list.map(card)), h('div', { class: 'count', text: `${list.length} game${list.length === 1 ? '' : 's'}` })];
}

// A download tick redraws the grid only when a shown game changes state.
const gridKey = () => (Array.isArray(S.games) ? shown().map((g) => `${gameState(g)}${starting(g.id) ? '+' : ''}`).join() : '');

export function libraryPage() {
  return h('div', { class: 'library' }, h('h1', { text: 'Library' }), liveKeyed(['games', 'friends', 'query'], ['download', 'starting'], gridKey, grid));
}

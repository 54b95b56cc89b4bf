// The one client state object, its topics, live boxes and the rules that derive a game's state.
import { append, clear, FOCUSABLE } from './dom.js';

export const S = {
  // The number of the signed-in session, counted up when one begins and when it ends: an answer
  // or an event that comes for an older one changes nothing.
  session: 0,
  user: null,
  games: null,
  friends: null,
  friendsError: null,
  downloads: new Map(),
  history: [],
  updates: [],
  settings: null,
  pending: [],
  dismissed: new Set(),
  // Game id to the record that ended its last job ("done" or "cancelled"): the entry itself
  // leaves downloads, and a repair's follow-up needs to know how it ended.
  ended: new Map(),
};

const topics = new Map();

export function on(topic, fn) {
  let set = topics.get(topic);
  if (!set) topics.set(topic, (set = new Set()));
  set.add(fn);
  return () => set.delete(fn);
}

// Walks a copy, so a subscriber that subscribes or leaves during an emit changes only the next one.
export function emit(topic) {
  const set = topics.get(topic);
  if (!set) return;
  for (const fn of [...set]) fn();
}

// A box that redraws when one of its topics is emitted. A box that has left the document drops
// its subscriptions at the next emit instead of redrawing.
export function live(names, render, tag = 'div') {
  return liveKeyed(names, [], null, render, tag);
}

// A live box whose `keyed` topics redraw it only when key() differs from its value at the last
// draw. Progress ticks come ten times a second: a box redrawn on each would replace the buttons
// under the pointer (a press that spans a redraw is lost) and restart their animations.
export function liveKeyed(always, keyed, key, render, tag = 'div') {
  const box = document.createElement(tag);
  box.className = 'live';
  let last;
  const draw = () => {
    if (key) last = key();
    const focus = focusPath(box);
    append(clear(box), render());
    if (focus) refocus(box, focus);
  };
  const offs = [];
  const redraw = (force) => () => {
    if (!box.isConnected) {
      for (const off of offs.splice(0)) off();
      return;
    }
    if (force || key() !== last) draw();
  };
  draw();
  for (const t of always) offs.push(on(t, redraw(true)));
  for (const t of keyed) offs.push(on(t, redraw(false)));
  return box;
}

// A redraw keeps the keyboard focus where it was: the place of the focused control, a row found
// again by its data-id and anything else by its position.
function focusPath(box) {
  const at = document.activeElement;
  if (!at || at === box || !box.contains(at)) return null;
  const path = [];
  for (let el = at; el !== box; el = el.parentElement) {
    path.unshift(el.dataset.id !== undefined ? { id: el.dataset.id } : { i: Array.prototype.indexOf.call(el.parentElement.children, el) });
  }
  return path;
}

// The control at the same place, or, where the redraw changed it (a Play button that became
// Pause, a row that left), the first control of the nearest part that is still there.
function refocus(box, path) {
  let at = box;
  for (const step of path) {
    const next = step.id !== undefined ? [...at.children].find((c) => c.dataset.id === step.id) : at.children[step.i];
    if (!next) break;
    at = next;
  }
  for (let el = at; el; el = el === box ? null : el.parentElement) {
    const c = el.matches(FOCUSABLE) ? el : el.querySelector(FOCUSABLE);
    if (c) {
      c.focus();
      return;
    }
  }
}

export function game(id) {
  if (!Array.isArray(S.games)) return null;
  return S.games.find((g) => g.id === id);
}

export function unlocked(g) {
  return g.access === true;
}

export function gameState(g) {
  const d = S.downloads.get(g.id);
  if (d) return d.stage === 'paused' || d.paused ? 'paused' : 'downloading';
  if (g.playing) return 'playing';
  if (g.installed_version === null || g.installed_version === undefined) return 'get';
  if (g.installed_version < g.version) return 'update';
  if (g.needs_repair) return 'repair';
  return 'ready';
}

export function online() {
  if (!S.friends) return [];
  return S.friends.friends.filter((f) => f.state !== 'offline');
}

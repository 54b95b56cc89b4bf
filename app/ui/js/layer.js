// The floating layer (one modal, flyout or popover at a time) and the toasts, both in #layer.
import { errText } from './bridge.js';
import { h, append, clear, icon, spinner, uid, FOCUSABLE } from './dom.js';

export const OUT_MS = 120;
const TOAST_MS = 4000;

let current = null; // { box, el, onClose, opener, watch }
let toastTimer = 0;
const closedHooks = new Set();

const root = () => document.getElementById('layer');
const app = () => document.getElementById('app');

// The fields that take the focus when a dialog opens, and a menu's items.
const FIELDS = 'input:not(:disabled), select:not(:disabled), textarea:not(:disabled)';
const ITEMS = '[role^="menuitem"]';

// Toasts are spoken through this one region, present from the start: screen readers often miss
// a live region that is inserted together with its text.
const spoken = h('div', { class: 'sr-only', role: 'status' });
root().append(spoken);

const nobodyFocused = () => !document.activeElement || document.activeElement === document.body;

// A menu's first item takes the focus; a dialog's first field, or else the dialog itself.
function takeFocus(el) {
  if (el.matches('[role="menu"]')) {
    el.querySelector(ITEMS)?.focus();
    return;
  }
  const dialog = el.matches('[role="dialog"]') ? el : el.querySelector('[role="dialog"]') || el;
  (dialog.querySelector(FIELDS) || dialog).focus();
}

const tabbables = (el) => [...el.querySelectorAll(FOCUSABLE)].filter((x) => x.getClientRects().length > 0);

// Plays the out-animation once and removes the element on a timer, not on animation events.
function leave(el) {
  if (el.dataset.leaving) return;
  el.dataset.leaving = '1';
  el.classList.add('out');
  el.inert = true;
  setTimeout(() => el.remove(), OUT_MS + 30);
}

// The page behind a floating thing is inert: the shade already keeps the pointer from it, and
// the keyboard stays in the floating thing too. Focus goes back to whatever had it on closing.
export function openLayer(el, { onClose, dim, clear: clearShade } = {}) {
  closeLayer();
  let cls = 'shade';
  if (dim) cls += ' dark';
  if (clearShade) cls += ' clear';
  const opener = document.activeElement;
  const box = h('div', { class: 'layerbox' }, h('div', { class: cls, onclick: closeLayer }), el);
  root().append(box);
  app().inert = true;
  // Content redrawn under the focus (a dialog moving to its next view) would drop it to the body.
  const watch = new MutationObserver(() => {
    if (current && current.box === box && nobodyFocused()) takeFocus(el);
  });
  watch.observe(box, { childList: true, subtree: true });
  current = { box, el, onClose, opener, watch };
  takeFocus(el);
  return box;
}

export function closeLayer() {
  if (!current) return;
  const { box, onClose, opener, watch } = current;
  current = null;
  watch.disconnect();
  const focusInside = box.contains(document.activeElement) || nobodyFocused();
  leave(box);
  app().inert = false;
  if (focusInside && opener instanceof HTMLElement && opener.isConnected) opener.focus();
  if (onClose) onClose();
  // Told only when the layer stays empty: openLayer closes the old thing just before it fills
  // the layer again, and by the time this runs the new one is current.
  queueMicrotask(() => {
    if (current) return;
    for (const fn of [...closedHooks]) fn();
  });
}

export function isOpen() {
  return current !== null;
}

// Called after a floating thing has closed and nothing took its place.
export function onLayerEmpty(fn) {
  closedHooks.add(fn);
  return () => closedHooks.delete(fn);
}

// Escape closes; Tab leaves a menu (as from its button) and goes round inside anything else.
document.addEventListener('keydown', (e) => {
  if (!current) return;
  if (e.key === 'Escape') {
    closeLayer();
    return;
  }
  if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey) return;
  if (current.el.matches('[role="menu"]')) {
    closeLayer();
    return;
  }
  const list = tabbables(current.el);
  const i = list.indexOf(document.activeElement);
  if (!list.length) e.preventDefault();
  else if (i < 0 || (e.shiftKey ? i === 0 : i === list.length - 1)) {
    e.preventDefault();
    list[e.shiftKey ? list.length - 1 : 0].focus();
  }
});

// Arrow keys, Home and End move between a menu's items, round at the ends.
function menuKeys(menu) {
  menu.addEventListener('keydown', (e) => {
    const items = [...menu.querySelectorAll(ITEMS)];
    const i = items.indexOf(document.activeElement);
    const to = { ArrowDown: i + 1, ArrowUp: i - 1, Home: 0, End: items.length - 1 }[e.key];
    if (to === undefined || !items.length) return;
    e.preventDefault();
    items[(to + items.length) % items.length].focus();
  });
}

// Opens a menu from its button, which tells whether the menu is open.
export function openMenu(menu, button) {
  menuKeys(menu);
  button.setAttribute('aria-expanded', 'true');
  openLayer(menu, { clear: true, onClose: () => button.setAttribute('aria-expanded', 'false') });
}

export function modal(title, text, body, actions, options = {}) {
  const said = text ? uid('d') : null;
  const dialog = h('div', { class: 'modal', role: 'dialog', 'aria-modal': 'true', 'aria-label': title, 'aria-describedby': said, tabindex: '-1' },
    h('h3', { text: title }),
    text ? h('p', { id: said, text }) : null,
    body,
    h('div', { class: 'acts' }, actions));
  const wrap = h('div', { class: 'modalwrap' }, dialog);
  wrap.addEventListener('mousedown', (e) => {
    if (e.target === wrap && !options.sticky) closeLayer();
  });
  openLayer(wrap, { dim: true, onClose: options.onClose });
  return wrap;
}

export function actionButton(label, classes, handler, errEl) {
  const b = h('button', { class: `btn ${classes}`, type: 'button' }, label);
  b.addEventListener('click', async () => {
    if (b.disabled) return;
    b.disabled = true;
    append(clear(b), spinner());
    if (errEl) errEl.textContent = '';
    try {
      await handler();
    } catch (e) {
      if (errEl) errEl.textContent = errText(e);
      else toast(errText(e), true);
    }
    if (b.isConnected) {
      b.disabled = false;
      append(clear(b), label);
    }
  });
  return b;
}

export function confirmBox(title, text, actionLabel, handler, danger = true) {
  const err = h('div', { class: 'err' });
  const cancel = h('button', { class: 'btn ghost small', type: 'button', text: 'Cancel', onclick: closeLayer });
  const act = actionButton(actionLabel, danger ? 'danger small' : 'primary small', async () => {
    await handler();
    closeLayer();
  }, err);
  return modal(title, text, err, [cancel, act]);
}

// Kept clear of the window's edges.
const EDGE = 16;
const GAP = 6;

// items: { label, icon, red, run }; a press closes the layer, then runs the item. It opens
// below its anchor, or above it where the window ends first.
export function popover(anchor, items, cls = 'pop', head = null) {
  const fly = h('div', { class: `fly ${cls}`, role: 'menu' }, head, items.map((it) => h('button', {
    class: it.red ? 'mi red' : 'mi',
    type: 'button',
    role: 'menuitem',
    onclick: () => {
      closeLayer();
      it.run();
    },
  }, it.icon ? icon(it.icon) : null, h('span', { text: it.label }))));
  openMenu(fly, anchor);
  // Measured in place before the first paint; offsets, since the entrance animation scales it.
  const r = anchor.getBoundingClientRect();
  const below = r.bottom + GAP;
  const fits = below + fly.offsetHeight <= window.innerHeight - EDGE;
  fly.style.left = `${Math.max(EDGE, Math.min(r.left, window.innerWidth - fly.offsetWidth - EDGE))}px`;
  fly.style.top = `${fits ? below : Math.max(EDGE, r.top - GAP - fly.offsetHeight)}px`;
  return fly;
}

// Takes every toast away at once: the messages of a session that ended go with it.
export function dropToasts() {
  clearTimeout(toastTimer);
  for (const b of root().querySelectorAll('.toastbox')) b.remove();
}

export function toast(text, bad) {
  const r = root();
  for (const b of r.querySelectorAll('.toastbox')) leave(b);
  // Seen here, heard through the one region.
  const box = h('div', { class: 'toastbox', 'aria-hidden': 'true' }, h('div', { class: bad ? 'toast bad' : 'toast', text }));
  r.append(box);
  spoken.replaceChildren(text);
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => leave(box), TOAST_MS);
}

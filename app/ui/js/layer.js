// The floating layer (one modal, flyout or popover at a time) and the toasts, both in #layer.
import { errText } from './bridge.js';
import { h, append, clear, icon, spinner } from './dom.js';

export const OUT_MS = 120;
const TOAST_MS = 4000;

let current = null; // { box, onClose }
let toastTimer = 0;
const closedHooks = new Set();

const root = () => document.getElementById('layer');

// Plays the out-animation once and removes the element on a timer, not on animation events.
function leave(el) {
  if (el.dataset.leaving) return;
  el.dataset.leaving = '1';
  el.classList.add('out');
  el.inert = true;
  setTimeout(() => el.remove(), OUT_MS + 30);
}

export function openLayer(el, { onClose, dim, clear: clearShade } = {}) {
  closeLayer();
  let cls = 'shade';
  if (dim) cls += ' dark';
  if (clearShade) cls += ' clear';
  const box = h('div', { class: 'layerbox' }, h('div', { class: cls, onclick: closeLayer }), el);
  root().append(box);
  current = { box, onClose };
  return box;
}

export function closeLayer() {
  if (!current) return;
  const { box, onClose } = current;
  current = null;
  leave(box);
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

document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape' && current) closeLayer();
});

export function modal(title, text, body, actions, options = {}) {
  const dialog = h('div', { class: 'modal', role: 'dialog', 'aria-label': title },
    h('h3', { text: title }),
    text ? h('p', { text }) : null,
    body,
    h('div', { class: 'acts' }, actions));
  const wrap = h('div', { class: 'modalwrap' }, dialog);
  wrap.addEventListener('mousedown', (e) => {
    if (e.target === wrap && !options.sticky) closeLayer();
  });
  openLayer(wrap, { dim: true, onClose: options.onClose });
  const first = dialog.querySelector('input, .btn.primary');
  if (first) first.focus();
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

// items: { label, icon, red, run }; a press closes the layer, then runs the item.
export function popover(anchor, items, cls = 'pop', head = null) {
  const r = anchor.getBoundingClientRect();
  const fly = h('div', {
    class: `fly ${cls}`,
    role: 'menu',
    style: { left: `${Math.min(r.left, window.innerWidth - 216)}px`, top: `${r.bottom + 6}px` },
  }, head, items.map((it) => h('button', {
    class: it.red ? 'mi red' : 'mi',
    type: 'button',
    role: 'menuitem',
    onclick: () => {
      closeLayer();
      it.run();
    },
  }, it.icon ? icon(it.icon) : null, h('span', { text: it.label }))));
  openLayer(fly, { clear: true });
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
  const box = h('div', { class: 'toastbox' }, h('div', { class: bad ? 'toast bad' : 'toast', role: 'status', text }));
  r.append(box);
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => leave(box), TOAST_MS);
}

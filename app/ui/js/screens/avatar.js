// The profile-picture dialog: a circular cropper over the core's preview of the picked picture.
// The core keeps the whole picture; the page only chooses the square to cut from it.
import { invoke, errText } from '../bridge.js';
import { S, emit } from '../store.js';
import { h, icon } from '../dom.js';
import { modal, closeLayer, actionButton, toast } from '../layer.js';

const STAGE = 320;
const RING = 280;
const MIN_ZOOM = 1;
const MAX_ZOOM = 4;
// Wheel notches differ between devices; an exponential step keeps zoom speed even at any zoom.
const WHEEL_RATE = 0.0015;
const STEP = 10;
const BIG_STEP = 40;
const KEY_ZOOM = 1.1;

function ignore() {}

// The wait of a "rate_limited" refusal in whole hours, or in minutes below an hour.
export function waitText(retryAfter) {
  const s = retryAfter === null || retryAfter === undefined ? 3600 : retryAfter;
  if (s >= 3600) return `${Math.ceil(s / 3600)} h`;
  return `${Math.max(1, Math.ceil(s / 60))} min`;
}

function saveError(e) {
  if (e && e.code === 'rate_limited') {
    return `You have changed your picture too many times today. Try again in ${waitText(e.retry_after)}.`;
  }
  return errText(e);
}

function cropper(p) {
  const W = p.width;
  const H = p.height;
  const cover = RING / Math.min(W, H);
  let zoom = 1;
  let cx = W / 2;
  let cy = H / 2;

  const img = h('img', { class: 'cropimg', src: p.preview, alt: '', draggable: 'false' });
  const stage = h('div', {
    class: 'crop', tabindex: '0', role: 'application',
    'aria-label': 'Picture position. Drag or use the arrow keys, plus and minus to zoom.',
  }, img, h('div', { class: 'cropring' }));
  const slider = h('input', { type: 'range', min: String(MIN_ZOOM), max: String(MAX_ZOOM), step: '0.01', value: '1', 'aria-label': 'Zoom' });
  const err = h('div', { class: 'err', role: 'alert' });

  const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);
  const draw = () => {
    const s = cover * zoom;
    const half = RING / 2 / s;
    cx = clamp(cx, half, W - half);
    cy = clamp(cy, half, H - half);
    img.style.width = `${W * s}px`;
    img.style.height = `${H * s}px`;
    img.style.left = `${STAGE / 2 - cx * s}px`;
    img.style.top = `${STAGE / 2 - cy * s}px`;
  };
  const move = (dx, dy) => {
    const s = cover * zoom;
    cx -= dx / s;
    cy -= dy / s;
    draw();
  };
  // (px, py): the fixed point, from the stage's centre in screen pixels.
  const zoomTo = (z, px = 0, py = 0) => {
    const before = cover * zoom;
    zoom = clamp(z, MIN_ZOOM, MAX_ZOOM);
    const after = cover * zoom;
    cx += px / before - px / after;
    cy += py / before - py / after;
    slider.value = String(zoom);
    draw();
  };

  let drag = null;
  stage.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    stage.setPointerCapture(e.pointerId);
    drag = { id: e.pointerId, x: e.clientX, y: e.clientY };
    stage.classList.add('grab');
  });
  stage.addEventListener('pointermove', (e) => {
    if (!drag || e.pointerId !== drag.id) return;
    move(e.clientX - drag.x, e.clientY - drag.y);
    drag.x = e.clientX;
    drag.y = e.clientY;
  });
  const release = (e) => {
    if (!drag || e.pointerId !== drag.id) return;
    drag = null;
    stage.classList.remove('grab');
  };
  stage.addEventListener('pointerup', release);
  stage.addEventListener('pointercancel', release);
  stage.addEventListener('wheel', (e) => {
    e.preventDefault();
    const r = stage.getBoundingClientRect();
    zoomTo(zoom * Math.exp(-e.deltaY * WHEEL_RATE), e.clientX - r.left - STAGE / 2, e.clientY - r.top - STAGE / 2);
  }, { passive: false });
  slider.addEventListener('input', () => zoomTo(Number(slider.value)));

  const save = actionButton('Save', 'primary small', async () => {
    const size = RING / (cover * zoom);
    let me;
    try {
      me = await invoke('avatar_save', { x: Math.max(0, cx - size / 2), y: Math.max(0, cy - size / 2), size });
    } catch (e) {
      err.textContent = saveError(e);
      return;
    }
    S.user = me;
    emit('session');
    closeLayer();
    toast('Profile picture saved');
  }, err);

  stage.addEventListener('keydown', (e) => {
    const step = e.shiftKey ? BIG_STEP : STEP;
    const moves = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] };
    if (moves[e.key]) move(...moves[e.key]);
    else if (e.key === '+' || e.key === '=') zoomTo(zoom * KEY_ZOOM);
    else if (e.key === '-') zoomTo(zoom / KEY_ZOOM);
    else if (e.key === 'Enter') save.click();
    else return;
    e.preventDefault();
    e.stopPropagation();
  });

  const remove = S.user && S.user.avatar
    ? actionButton('Remove picture', 'ghost small left', async () => {
      S.user = await invoke('avatar_remove');
      emit('session');
      closeLayer();
      toast('Profile picture removed');
    }, err)
    : null;

  draw();
  modal('Profile picture', 'Drag the picture to move it. Scroll or use the slider to zoom.',
    [stage, h('div', { class: 'zoom' }, icon('image', 'sm'), slider, icon('image')), err],
    [remove, h('button', { class: 'btn ghost small', type: 'button', text: 'Cancel', onclick: closeLayer }), save],
    { onClose: () => { invoke('avatar_cancel').catch(ignore); } });
  stage.focus();
}

export function changePicture() {
  invoke('avatar_pick').then((p) => {
    if (p) cropper(p);
  }, (e) => toast(errText(e), true));
}

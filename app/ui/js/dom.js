// Element building, icons, person circles, the spinner and the switch. Text always goes in as
// text; styles only through an element's style object.
import { pic } from './pics.js';

const SVG = 'http://www.w3.org/2000/svg';

export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k === 'class') el.className = v;
    else if (k === 'text') el.textContent = v;
    else if (k === 'style') setStyle(el, v);
    else if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k === 'data') Object.assign(el.dataset, v);
    else if (v === true) el.setAttribute(k, '');
    else el.setAttribute(k, v);
  }
  return append(el, children);
}

function setStyle(el, styles) {
  for (const [p, v] of Object.entries(styles)) {
    if (p.includes('-')) el.style.setProperty(p, v);
    else el.style[p] = v;
  }
}

export function append(el, children) {
  const add = (c) => {
    if (c === null || c === undefined || c === false) return;
    if (Array.isArray(c)) c.forEach(add);
    else el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  };
  add(children);
  return el;
}

// An SVG element with its attributes (the download ring).
export function svg(tag, attrs, ...children) {
  const el = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) el.setAttribute(k, v);
  for (const c of children) el.append(c);
  return el;
}

export function icon(id, extra = '') {
  const use = svg('use', { href: `#${id}` });
  return svg('svg', { class: extra ? `i ${extra}` : 'i', 'aria-hidden': 'true' }, use);
}

// What the keyboard can reach: Tab stops at these.
export const FOCUSABLE = 'a[href], button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

// A page-unique id, for the attributes that name one element by another's id.
let lastId = 0;
export function uid(prefix = 'u') {
  lastId += 1;
  return `${prefix}${lastId}`;
}

export function clear(el) {
  el.replaceChildren();
  return el;
}

// One colour per person, the same everywhere: a 32-bit rolling hash of the name's code points.
export function hue(name) {
  let n = 0;
  for (const ch of name === null || name === undefined ? '' : String(name)) {
    n = (Math.imul(n, 31) + ch.charCodeAt(0)) >>> 0;
  }
  return `c${n % 6}`;
}

export function avatar(name, state, cls = 'av', path = null) {
  const first = Array.from(name === null || name === undefined ? '' : String(name))[0];
  let dot = null;
  if (state === 'in_game') dot = h('span', { class: 'dot play' });
  else if (state === 'online' || state === 'away') dot = h('span', { class: 'dot' });
  return h('span', { class: `${cls} ${state === 'offline' ? 'offc' : hue(name)}` },
    first ? first.toUpperCase() : '?', path ? pic(path) : null, dot);
}

export function spinner() {
  return h('span', { class: 'spin' });
}

// Flips at once and reports the new value; it neither waits for the callback nor flips back.
export function sw(isOn, onToggle) {
  const b = h('button', { class: isOn ? 'sw on' : 'sw', type: 'button', role: 'switch', 'aria-checked': String(!!isOn) });
  b.addEventListener('click', () => {
    const next = !b.classList.contains('on');
    b.classList.toggle('on', next);
    b.setAttribute('aria-checked', String(next));
    onToggle(next);
  });
  return b;
}

// Profile pictures through the core, each path fetched once for the page's life. A failure is
// not remembered: the next request for the path asks again.
import { invoke } from './bridge.js';

const done = new Map();
const inFlight = new Map();

function fetchPic(path) {
  let p = inFlight.get(path);
  if (!p) {
    p = invoke('avatar', { path }).then((url) => {
      done.set(path, url);
      return url;
    });
    const forget = () => inFlight.delete(path);
    p.then(forget, forget);
    inFlight.set(path, p);
  }
  return p;
}

// Given at once; the theme hides it until it has a source, and a failed fetch removes it so
// that the person's letter stays.
export function pic(path) {
  if (!path) return null;
  const img = document.createElement('img');
  img.className = 'pic';
  img.alt = '';
  img.draggable = false;
  const url = done.get(path);
  if (url !== undefined) {
    img.src = url;
    return img;
  }
  fetchPic(path).then((u) => { img.src = u; }, () => img.remove());
  return img;
}

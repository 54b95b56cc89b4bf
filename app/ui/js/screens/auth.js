// Stand-in for the sign-in screens until they are built: it shows the step it was handed and
// finishes when the core reports a finished sign-in (the event "auth_step" with step "done").
import { listen } from '../bridge.js';
import { h, clear } from '../dom.js';

export const MIN_LEN = 10;

export function mountAuth(root, onDone, first = { step: 'signin' }) {
  let stopped = false;
  const stops = [];
  listen('auth_step', (s) => {
    if (!stopped && s && s.step === 'done') onDone();
  }).then((stop) => {
    if (stopped) stop().catch(() => {});
    else stops.push(stop);
  }, () => {});
  clear(root).append(
    h('div', { class: 'drag', 'data-ulvo-drag-region': '' }),
    h('div', { class: 'auth', data: { step: first.step } },
      h('div', { class: 'col' },
        h('img', { class: 'logo', src: 'img/logo.png', alt: 'ULVO', width: '40', height: '48' }),
        h('h1', { text: 'Sign in' }),
        h('p', { class: 'lead', text: 'The sign-in screens are not built yet.' }),
        first.error ? h('div', { class: 'err', text: first.error }) : null)));
  return () => {
    stopped = true;
    for (const stop of stops.splice(0)) stop().catch(() => {});
  };
}

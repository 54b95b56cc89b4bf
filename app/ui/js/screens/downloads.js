// The downloads flyout: the jobs in hand with their progress and controls, then the history.
// It never closes by itself: an ended job leaves the list, the history grows by its event.
import { invoke, errText } from '../bridge.js';
import { S, game, liveKeyed } from '../store.js';
import { h, icon } from '../dom.js';
import { openLayer, toast } from '../layer.js';
import { bytes, rate, eta, pct, when } from '../fmt.js';
import { art, follow, bar } from './common.js';

const isPaused = (d) => d.stage === 'paused' || d.paused;

function detail(d) {
  if (d.stage === 'verifying') return 'Checking files';
  if (d.stage === 'installing') return 'Installing';
  return `${bytes(d.done_bytes)} of ${bytes(d.total_bytes)}`;
}

function control(label, title, ic, cmd, id) {
  return h('button', {
    class: 'iconbtn sm', type: 'button', title, 'aria-label': label,
    onclick: () => { invoke(cmd, { id }).catch((e) => toast(errText(e), true)); },
  }, icon(ic));
}

function item(d) {
  const g = game(d.id);
  const paused = isPaused(d);
  const sub = h('small', { class: 'num' });
  const meter = bar('amber wide', `${d.name} download`);
  const speed = h('span', { class: 'num' });
  const left = h('span', { class: 'num' });
  const el = h('div', { class: 'ditem', data: { id: d.id } },
    g && g.art.cover ? art(g.art.cover, 'art') : h('div', { class: 'art' }),
    h('div', { class: 'n' }, h('b', { text: d.name }), sub, meter.el, h('div', { class: 'rate' }, speed, left)),
    h('div', { class: 'btns' },
      paused ? control('Resume', 'Resume', 'play', 'game_resume', d.id) : control('Pause', 'Pause', 'pause', 'game_pause', d.id),
      control('Cancel download', 'Cancel', 'x', 'game_cancel', d.id)));
  follow(el, ['download'], () => {
    const cur = S.downloads.get(d.id);
    if (!cur) return;
    sub.textContent = `Version ${cur.version} · ${detail(cur)}`;
    meter.set(pct(cur));
    speed.textContent = paused ? 'Paused' : cur.speed ? rate(cur.speed) : 'Starting';
    left.textContent = paused || cur.eta_s === null || cur.eta_s === undefined ? '' : eta(cur.eta_s);
  });
  return el;
}

function items() {
  if (!S.downloads.size) return h('p', { class: 'none', text: 'Nothing is downloading. Updates start by themselves when a new version is out.' });
  return [...S.downloads.values()].map(item);
}

// Which jobs there are and whether each is paused: only that rebuilds the rows.
const itemsKey = () => [...S.downloads.values()].map((d) => `${d.id}:${isPaused(d) ? 1 : 0}`).join();

function finished() {
  return [
    h('div', { class: S.downloads.size ? 'gl' : 'gl first', text: 'Done' }),
    S.history.length
      ? S.history.slice(0, 6).map((x) => h('div', { class: 'hist' },
        h('span', { text: `${x.name} version ${x.version}` }),
        // A part that is not known is left out, with its separator.
        h('small', { class: 'num', text: [when(x.when), bytes(x.bytes)].filter(Boolean).join(' · ') })))
      : h('p', { class: 'none', text: 'Finished downloads show up here.' }),
  ];
}

export function openDownloads(onClose) {
  const count = h('small', { class: 'num' });
  follow(count, ['download'], () => { count.textContent = S.downloads.size ? `${S.downloads.size} active` : ''; });
  const fly = h('div', { class: 'fly downloads', role: 'dialog', 'aria-label': 'Downloads', tabindex: '-1' },
    h('h4', null, h('span', { text: 'Downloads' }), count),
    liveKeyed(['games'], ['download'], itemsKey, items),
    liveKeyed(['history'], ['download'], () => S.downloads.size > 0, finished));
  openLayer(fly, { clear: true, onClose });
}

// Stand-in for the downloads flyout until the games screens are built: the jobs in hand and
// their progress, nothing more.
import { S, live } from '../store.js';
import { h } from '../dom.js';
import { openLayer } from '../layer.js';
import { pct } from '../fmt.js';

export function openDownloads(onClose) {
  const list = live(['download'], () => {
    if (!S.downloads.size) return h('p', { text: 'Nothing in progress' });
    return [...S.downloads.values()].map((d) => h('div', { class: 'ditem' }, h('b', { text: d.name }), ` ${pct(d)}%`));
  });
  const fly = h('div', { class: 'fly downloads', role: 'dialog', 'aria-label': 'Downloads' }, h('h3', { text: 'Downloads' }), list);
  openLayer(fly, { clear: true, onClose });
}

// The owner's reports page: the server's reports as it sends them, loaded once per visit.
import { invoke, errText } from '../bridge.js';
import { h, avatar, clear, append } from '../dom.js';
import { ago } from '../fmt.js';
import { emptyState, errorState, skeleton } from './common.js';

const LABELS = {
  cheating: 'Cheating', harassment: 'Harassment', spam: 'Spam',
  impersonation: 'Impersonation', avatar: 'Profile picture', other: 'Other',
};

export const reasonLabel = (r) => (Object.hasOwn(LABELS, r) ? LABELS[r] : String(r));

function reportRow(r) {
  const who = r.reported || {};
  const by = r.reporter || {};
  return h('div', { class: 'rrow' },
    avatar(who.username, 'offline', 'av', who.avatar),
    h('div', { class: 'n' },
      h('div', null, h('b', { text: who.username }), h('span', { class: 'why', text: ` · ${reasonLabel(r.reason)}` })),
      h('small', { class: 'by' }, 'Reported by', avatar(by.username, 'offline', 'av mini', by.avatar),
        h('span', { text: by.username }), h('span', { text: ` · ${ago(Math.floor(r.created / 1000))}` })),
      r.note ? h('p', { class: 'note', text: r.note }) : null),
    h('span', { class: 'tag', text: r.status }));
}

export function reportsPage() {
  const box = h('div', { class: 'reports' });
  const load = () => {
    append(clear(box), skeleton('100%', '136px'));
    invoke('reports_list').then((ans) => {
      const list = ans && Array.isArray(ans.reports) ? ans.reports : [];
      append(clear(box), list.length
        ? h('section', { class: 'group' }, h('div', { class: 'gl', text: `Reports · ${list.length}` }), h('div', { class: 'list' }, list.map(reportRow)))
        : emptyState('No reports', 'When a player reports someone, it shows up here.'));
    }, (e) => append(clear(box), errorState('Could not load reports', errText(e), load)));
  };
  load();
  return h('div', null, h('h1', { text: 'Reports' }), box);
}

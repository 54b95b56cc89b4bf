// Stand-in for the owner's reports list until the friends screens are built.
import { h } from '../dom.js';
import { emptyState } from './common.js';

export function reportsPage() {
  return h('div', null, h('h1', { text: 'Reports' }), emptyState('Not built yet', 'The reports list arrives with the friends screens.'));
}

// Stand-in for the home page until the games screens are built.
import { h } from '../dom.js';
import { emptyState } from './common.js';

export function storePage() {
  return h('div', null, h('h1', { text: 'Store' }), emptyState('Not built yet', 'The home page arrives with the games screens.'));
}

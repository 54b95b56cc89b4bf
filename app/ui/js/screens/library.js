// Stand-in for the library grid until the games screens are built.
import { h } from '../dom.js';
import { emptyState } from './common.js';

export function libraryPage() {
  return h('div', null, h('h1', { text: 'Library' }), emptyState('Not built yet', 'The library arrives with the games screens.'));
}

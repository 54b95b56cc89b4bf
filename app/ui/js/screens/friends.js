// Stand-ins for the friends page and its dialogs until the friends screens are built.
import { h } from '../dom.js';
import { emptyState, notYet } from './common.js';

export function friendsPage() {
  return h('div', null, h('h1', { text: 'Friends' }), emptyState('Not built yet', 'The friends page arrives with the friends screens.'));
}

export function addFriendModal() {
  notYet('Add friend');
}

export function reportModal(f) {
  notYet(`Report ${f.username}`);
}

// Stand-in for the settings page until the settings screen is built.
import { h } from '../dom.js';
import { emptyState } from './common.js';

export function settingsPage() {
  return h('div', null, h('h1', { text: 'Settings' }), emptyState('Not built yet', 'The settings page arrives with the settings screen.'));
}

// The dialog in which this PC approves or denies another device's sign-in.
import { invoke, errText } from '../bridge.js';
import { S } from '../store.js';
import { h } from '../dom.js';
import { closeLayer, modal, toast } from '../layer.js';

export function showApproval(item) {
  const where = item.place ? `${item.device}, ${item.place}` : item.device;
  let answered = false;
  const answer = (approve, number) => {
    if (answered) return;
    answered = true;
    invoke('guard_answer', { id: item.id, approve, number }).then(
      () => toast(approve ? 'Sign-in approved' : 'Sign-in denied'),
      (e) => toast(errText(e), true));
    closeLayer();
  };
  const nums = h('div', { class: 'nums' },
    item.numbers.map((n) => h('button', { class: 'btn', type: 'button', text: String(n), onclick: () => answer(true, n) })));
  const deny = h('button', { class: 'btn ghost', type: 'button', text: 'Deny', onclick: () => answer(false, null) });
  modal(`Sign-in from ${where}?`, 'Tap the number shown on that PC. If you do not know this device, deny it.', nums, [deny], {
    sticky: true,
    // Whatever ends the dialog, the item is not offered again.
    onClose: () => S.dismissed.add(item.id),
  });
}

// The verify dialog: checks a game against its signed record, shows what is wrong and follows
// the repair it offers to its end. The check runs in the core whether or not the dialog stays.
import { invoke, errText } from '../bridge.js';
import { S, on } from '../store.js';
import { h, icon, clear, append } from '../dom.js';
import { actionButton, closeLayer, modal, toast } from '../layer.js';
import { eta, pct } from '../fmt.js';
import { bar } from './common.js';

const SHOWN = 6;

function result(ok, ic, title, text) {
  return h('div', { class: ok ? 'vres ok' : 'vres bad' }, icon(ic), h('div', null, h('b', { text: title }), h('small', { text })));
}

function pathList(title, paths) {
  if (!paths || !paths.length) return null;
  return h('div', { class: 'vlist' },
    h('b', { text: title }),
    // Focusable, so that a long list scrolls by keyboard too.
    h('div', { class: 'paths', tabindex: '0', role: 'group', 'aria-label': title },
      paths.slice(0, SHOWN).map((p) => h('div', { class: 'selectable', text: p })),
      paths.length > SHOWN ? h('div', { class: 'more', text: `and ${paths.length - SHOWN} more` }) : null));
}

export function verifyModal(g) {
  const id = g.id;
  const body = h('div', { class: 'vbody' });
  const offs = [];
  let closed = false;
  let repairing = false;
  let stuck = false; // the check could not start: the dialog shows that until it closes
  let kind = null; // what the body shows now
  let tick = null; // moves the progress of the view in place
  // A record that was there before this dialog opened belongs to an earlier check: until this
  // check's first "checking" record arrives, the dialog shows its own check as starting.
  const before = S.verify ? S.verify.get(id) : undefined;
  let fresh = false;
  let endedBefore;

  const end = () => {
    closed = true;
    for (const off of offs.splice(0)) off();
  };
  const closing = (label, classes, send) => h('button', {
    class: `btn ${classes}`, type: 'button', text: label,
    onclick: () => {
      end();
      if (send) invoke(send, { id }).catch((e) => toast(errText(e), true));
      closeLayer();
    },
  });

  const wrap = modal(`Verify ${g.name}`, '', body, [], { sticky: true, onClose: end });
  const acts = wrap.querySelector('.acts');

  function view(name, content, actions, update = null) {
    kind = name;
    tick = update;
    append(clear(body), content);
    append(clear(acts), actions);
    if (tick) tick();
  }

  function progress(text, meterClass, label, cancelCmd, read) {
    const line = h('p', { class: 'vtext' }, text);
    const meter = bar(meterClass, label);
    const left = h('span', { class: 'num' });
    const right = h('span', { class: 'num' });
    return [[line, meter.el, h('div', { class: 'vrate' }, left, right)], [closing('Stop', 'ghost small', cancelCmd)], () => {
      const r = read();
      meter.set(r.p);
      left.textContent = r.left;
      right.textContent = r.right;
      if (r.text) line.textContent = r.text;
    }];
  }

  function checking() {
    const [content, actions, update] = progress('Checking every file against the signed record.', 'wide', 'Check progress', 'game_verify_cancel', () => {
      const r = fresh && S.verify ? S.verify.get(id) : null;
      return { p: pct(r), left: `${pct(r)}%`, right: r ? `${r.files_done} of ${r.files_total} files` : '' };
    });
    view('checking', content, actions, update);
  }

  function repairButton() {
    return actionButton([icon('wrench'), 'Repair'], 'primary small', async () => {
      const mark = S.ended ? S.ended.get(id) : undefined;
      await invoke('game_repair', { id });
      if (closed) return;
      endedBefore = mark;
      repairing = true;
      offs.push(on('download', drawRepair));
      drawRepair();
    });
  }

  function drawCheck() {
    if (closed || repairing || stuck) return;
    const r = S.verify ? S.verify.get(id) : undefined;
    if (!fresh) {
      if (!r || r === before || r.stage !== 'checking') return;
      fresh = true;
    }
    const close = () => closing('Close', 'ghost small');
    switch (r.stage) {
      case 'checking':
        if (kind === 'checking') tick();
        else checking();
        return;
      case 'clean':
        view('clean', [result(true, 'shieldcheck', 'All files are good', `${r.files_total} files match the signed record.`),
          pathList('Extra files, left alone', r.extra)], [closing('Done', 'primary small')]);
        return;
      case 'damaged': {
        const n = r.bad.length + r.missing.length;
        view('damaged', [result(false, 'alert', `${n} ${n === 1 ? 'file is' : 'files are'} damaged or missing`, 'Repair downloads only the pieces those files need.'),
          pathList('Damaged', r.bad), pathList('Missing', r.missing), pathList('Extra files, left alone', r.extra)],
        [close(), repairButton()]);
        return;
      }
      case 'failed':
        view('failed', result(false, 'alert', 'Could not check the files', r.message), [close(), repairButton()]);
        return;
      default:
    }
  }

  // The core sends a repair's first "download" record before game_repair answers, and its
  // "verify" outcome before the record that ends the job. A repair that the core ran as an
  // update, or a resumed one, ends "done" without a verify outcome: that is success too.
  function drawRepair() {
    if (closed || kind === 'end') return;
    const d = S.downloads.get(id);
    if (d) {
      if (kind !== 'repair') {
        const [content, actions, update] = progress('', 'amber wide', 'Repair progress', 'game_cancel', () => {
          const cur = S.downloads.get(id);
          if (!cur) return { p: 0, left: '', right: '' };
          let text = 'Downloading only what is needed';
          if (cur.stage === 'verifying') text = 'Checking files';
          else if (cur.stage === 'installing') text = 'Putting the files back';
          return { text, p: pct(cur), left: `${pct(cur)}%`, right: cur.eta_s === null || cur.eta_s === undefined ? '' : eta(cur.eta_s) };
        });
        view('repair', content, actions, update);
      } else {
        tick();
      }
      return;
    }
    const v = S.verify ? S.verify.get(id) : undefined;
    const ended = S.ended ? S.ended.get(id) : undefined;
    const ok = (v && (v.stage === 'repaired' || v.stage === 'clean')) || (ended && ended !== endedBefore && ended.stage === 'done');
    view('end', ok ? result(true, 'shieldcheck', 'Repaired', 'The game is ready to play.')
      : result(false, 'alert', 'Repair did not finish', 'Nothing was changed that you need to undo. Try again.'),
    [closing('Done', 'primary small')]);
  }

  offs.push(on('verify', drawCheck));
  checking();
  invoke('game_verify', { id }).catch((e) => {
    if (closed || repairing) return;
    stuck = true;
    view('stuck', result(false, 'alert', 'Could not start', errText(e)), [closing('Close', 'primary small')]);
  });
}

// A fake core behind the real host script: the page's messages reach it through a swapped
// transport (window.webkit.messageHandlers.ulvo), it answers like the shell's bridge (resolved
// "1" + JSON, rejected "0" + JSON), records every call, and can reject, hold answers and push
// events. Records it sends are checked against the native writers' shapes.
import { randomBytes } from 'node:crypto';
import { fixture } from './fixture.mjs';
import { answerKinds, eventKinds, checkKind, check } from './records.mjs';

const ok = (v) => `1${JSON.stringify(v === undefined ? null : v)}`;
const no = (e) => `0${JSON.stringify(e)}`;

export class FakeCore {
  constructor() {
    this.token = randomBytes(16).toString('hex');
    this.calls = []; // { cmd, args }
    this.timeline = []; // "cmd name" and "op name event", in arrival order
    this.ops = []; // { op, args }
    this.faults = []; // anything a test did not mean: unknown commands, records that drifted
    this.handlers = new Map();
    this.listeners = new Map(); // id -> event
    this.nextListener = 1;
    this.page = null;
  }

  // The page side: the transport the host script posts to, then the host script itself.
  async attach(page) {
    this.page = page;
    await page.exposeBinding('__fakeCorePost', (_source, body) => this.handle(body));
    await page.addInitScript(() => {
      Object.defineProperty(window, 'webkit', {
        value: { messageHandlers: { ulvo: { postMessage: (body) => window.__fakeCorePost(body) } } },
      });
    });
    await page.addInitScript({ content: `(${fixture.host_script})(${JSON.stringify(this.token)});` });
  }

  // value: an answer, or a function of the arguments giving one (it may throw to reject).
  answer(cmd, value) {
    this.handlers.set(cmd, { value });
    return this;
  }

  reject(cmd, error) {
    if (typeof error !== 'string') this.noteDrift('AppError', error, `rejection of ${cmd}`);
    this.handlers.set(cmd, { error });
    return this;
  }

  // The next call of cmd waits until the test settles it.
  hold(cmd) {
    let settle;
    const held = { called: null };
    held.promise = new Promise((resolve) => { settle = resolve; });
    held.resolve = (v) => settle({ value: v });
    held.reject = (e) => {
      if (typeof e !== 'string') this.noteDrift('AppError', e, `rejection of ${cmd}`);
      settle({ error: e });
    };
    held.called = new Promise((resolve) => { held.onCall = resolve; });
    this.handlers.set(cmd, { held });
    return held;
  }

  noteDrift(kind, value, where) {
    for (const m of kind === 'AppError' ? check(kind, value) : checkKind(kind, value)) this.faults.push(`${where}: ${m}`);
  }

  async handle(body) {
    let msg;
    try {
      msg = JSON.parse(body);
    } catch {
      return no('messages must be JSON text');
    }
    if (msg.token !== this.token) return no("message refused: not from this window's page");
    const args = msg.args === undefined ? {} : msg.args;
    if (typeof msg.cmd === 'string') return this.command(msg.cmd, args);
    if (typeof msg.op !== 'string') return no('message refused: no cmd or op');
    this.ops.push({ op: msg.op, args });
    this.timeline.push(`op ${msg.op}${args.event ? ` ${args.event}` : ''}`);
    if (!fixture.granted.includes(msg.op)) return no(`host operation ${msg.op} is not allowed for window main`);
    if (msg.op === 'event.listen') {
      const id = this.nextListener++;
      this.listeners.set(id, args.event);
      return ok(id);
    }
    if (msg.op === 'event.unlisten') {
      this.listeners.delete(args.id);
      return ok(null);
    }
    return ok(null);
  }

  async command(cmd, args) {
    this.calls.push({ cmd, args });
    this.timeline.push(`cmd ${cmd}`);
    const h = this.handlers.get(cmd);
    if (!h) {
      this.faults.push(`unexpected command ${cmd}`);
      return no(`unknown command ${cmd}`);
    }
    let outcome = h;
    if (h.held) {
      this.handlers.delete(cmd);
      h.held.onCall(args);
      outcome = await h.held.promise;
    }
    if (outcome.error !== undefined) return no(outcome.error);
    let value = outcome.value;
    if (typeof value === 'function') {
      try {
        value = await value(args);
      } catch (e) {
        return no(e);
      }
    }
    if (answerKinds[cmd]) this.noteDrift(answerKinds[cmd], value, `answer of ${cmd}`);
    return ok(value);
  }

  // Delivered like the shell's push: a name and JSON text, to whoever listens.
  async push(event, payload = null) {
    if (eventKinds[event]) this.noteDrift(eventKinds[event], payload, `event ${event}`);
    await this.page.evaluate(([n, p]) => window.__ulvoEvent(n, p), [event, JSON.stringify(payload)]);
  }

  listening(event) {
    return [...this.listeners.values()].filter((e) => e === event).length;
  }

  called(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

// A small client of the WebDriver protocol for WebKitWebDriver: it starts the driver (which
// starts the program), drives the one page through it, and waits only on conditions with a
// deadline. The driver runs in a process group of its own, so that stopping it takes the program
// it started, and the program's web processes, with it on every way out.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { writeFile } from 'node:fs/promises';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const POLL_MS = 100;
export const WAIT_MS = 30_000;
// No command takes this long unless the driver or the program hangs (a program that does not
// let the driver in leaves the new session waiting for ever).
const COMMAND_MS = 60_000;

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Polls fn until it gives a truthy value and returns that value; fails after the deadline with
// what it waited for (a text, or a function giving one then) and the last value or error seen.
export async function until(what, fn, ms = WAIT_MS) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
      last = v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) {
      const seen = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`timed out after ${ms} ms waiting for ${typeof what === 'function' ? what() : what} (last: ${seen})`);
    }
    await sleep(POLL_MS);
  }
}

class DriverError extends Error {
  constructor(method, path, status, value) {
    super(`${method} ${path}: ${status} ${value && value.error} ${value && value.message}`);
    this.code = value && value.error;
  }
}

export class Driver {
  constructor(child, port, output) {
    this.child = child;
    this.base = `http://127.0.0.1:${port}`;
    this.output = output;
    this.session = null;
  }

  // Starts WebKitWebDriver on a free port with env (which the program inherits) and opens a
  // session whose browser is `program args`.
  static async start({ driver, program, args, env }) {
    for (let attempt = 1; ; attempt += 1) {
      const port = await freePort();
      const output = [];
      const child = spawn(driver, [`--port=${port}`], { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
      for (const s of [child.stdout, child.stderr]) s.on('data', (b) => output.push(b.toString()));
      const d = new Driver(child, port, output);
      const exited = new Promise((resolve) => { child.once('exit', () => resolve(true)); });
      child.once('error', (e) => output.push(String(e)));
      try {
        // Another process can take the port between our look and the driver's bind: the driver
        // then ends at once, and we try another port.
        await until('the driver to listen', () => Promise.race([
          exited.then(() => { throw new Error(`the driver ended: ${output.join('')}`); }),
          d.send('GET', '/status').then((v) => v && v.ready),
        ]), WAIT_MS);
      } catch (e) {
        d.kill();
        if (attempt < 3) continue;
        throw e;
      }
      try {
        const v = await d.send('POST', '/session', {
          capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args } } },
        });
        d.session = v.sessionId;
      } catch (e) {
        d.kill();
        throw e;
      }
      return d;
    }
  }

  async send(method, path, body) {
    const r = await fetch(this.base + path, {
      method,
      signal: AbortSignal.timeout(COMMAND_MS),
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    const value = text ? JSON.parse(text).value : null;
    if (!r.ok) throw new DriverError(method, path, r.status, value);
    return value;
  }

  cmd(method, path, body) {
    return this.send(method, `/session/${this.session}${path}`, body);
  }

  // The element for a CSS selector, or (with a leading "/") an XPath; null when there is none.
  async find(selector) {
    const by = selector.startsWith('/') ? { using: 'xpath', value: selector } : { using: 'css selector', value: selector };
    try {
      const v = await this.cmd('POST', '/element', by);
      return v[ELEMENT];
    } catch (e) {
      if (e.code === 'no such element') return null;
      throw e;
    }
  }

  // Clicks the element once it is there and can take the click (a dialog fading in, a page
  // being drawn again): a real pointer press at its centre, as a user would.
  click(selector) {
    return until(`${selector} to take a click`, async () => {
      const el = await this.find(selector);
      if (!el) return false;
      await this.cmd('POST', `/element/${el}/click`, {});
      return true;
    });
  }

  // Types into the element: real key presses; "\uE007" is Enter.
  type(selector, text, { clear = false } = {}) {
    return until(`${selector} to take typing`, async () => {
      const el = await this.find(selector);
      if (!el) return false;
      if (clear) await this.cmd('POST', `/element/${el}/clear`, {});
      await this.cmd('POST', `/element/${el}/value`, { text });
      return true;
    });
  }

  // Runs fn(...args) in the page and gives its JSON result.
  run(fn, ...args) {
    return this.cmd('POST', '/execute/sync', { script: `return (${fn})(...arguments);`, args });
  }

  // WebKit takes the picture at the view's next paint, which a still page may not have for half
  // a minute: a dot of the page's corner, all but transparent, changes at every frame meanwhile.
  // It is taken once the page's transitions have ended (spinners loop for ever and do not count):
  // mid-fade, a picture looks washed out.
  async screenshot(file) {
    await until('the page to come to rest', () => this.run(() => !document.getAnimations()
      .some((a) => a.playState === 'running' && a.effect && a.effect.getComputedTiming().endTime !== Infinity)));
    await this.run(() => {
      const dot = document.createElement('div');
      dot.id = 'e2e-tick';
      Object.assign(dot.style, { position: 'fixed', left: '0', top: '0', width: '1px', height: '1px', pointerEvents: 'none', opacity: '0.01' });
      document.documentElement.append(dot);
      let on = false;
      const tick = () => { if (!dot.isConnected) return; on = !on; dot.style.background = on ? '#000' : '#fff'; requestAnimationFrame(tick); };
      tick();
      return true;
    });
    const png = await this.cmd('GET', '/screenshot');
    await this.run(() => { document.getElementById('e2e-tick')?.remove(); return true; });
    await writeFile(file, Buffer.from(png, 'base64'));
  }

  async quit() {
    if (this.session) {
      // The driver then closes the program; its answer matters less than what follows.
      await this.cmd('DELETE', '').catch(() => {});
      this.session = null;
    }
    this.kill();
    // The driver is ours to reap; the program, its child, goes to the system's reaper once the
    // group is gone. Waited for a while, so that nothing of this run outlives it.
    await until('the driver and the program to end', () => {
      try {
        process.kill(-this.child.pid, 0);
        return false;
      } catch {
        return this.child.exitCode !== null || this.child.signalCode !== null;
      }
    }, 10_000).catch(() => {});
  }

  // The driver's whole process group: the driver, the program and its web processes.
  kill() {
    try {
      process.kill(-this.child.pid, 'SIGKILL');
    } catch {
      // Already gone.
    }
  }
}

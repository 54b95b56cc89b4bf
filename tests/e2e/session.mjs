// What the end-to-end tests share: the fake service as a child process and a throw-away home.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { access, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { until } from './webdriver.mjs';

const FAKE = process.env.ULVO_FAKE_SERVICE;

export const exists = (p) => access(p).then(() => true, () => false);

// A failed run's error with the last lines the program and its driver wrote, which say why.
export function withOutput(e, driver) {
  const tail = driver ? driver.output.join('').split('\n').slice(-40).join('\n') : '';
  e.message += `\nthe program's and the driver's output:\n${tail}`;
  return e;
}

// The fake service on a free port of its own choosing; its e-mails are lines on its output.
export async function startFake(dir) {
  const child = spawn(FAKE, ['--port', '0', '--ca', path.join(dir, 'ca.pem')], { stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  createInterface({ input: child.stdout }).on('line', (l) => lines.push(l));
  child.stderr.on('data', (b) => lines.push(b.toString()));
  const base = await until('the fake service to listen', () => {
    if (child.exitCode !== null) throw new Error(`the fake service ended: ${lines.join('\n')}`);
    const l = lines.find((x) => x.startsWith('ulvo-fake-service listening on '));
    return l && l.slice('ulvo-fake-service listening on '.length);
  });
  const codes = (email) => lines.map((l) => l.match(/^e-mail to (\S+): code (\d{6})$/))
    .filter((m) => m && m[1] === email).map((m) => m[2]);
  return {
    base,
    ca: path.join(dir, 'ca.pem'),
    // The code of the e-mail numbered `nth` (1 = the first) sent to the address.
    code: (email, nth) => until(`e-mail ${nth} to ${email}`, () => codes(email)[nth - 1]),
    kill: () => child.kill('SIGKILL'),
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      child.once('exit', resolve);
      child.kill('SIGKILL');
    }),
  };
}

// The environment of a program with a home of its own under root: the program, its keyring and
// its data folder keep nothing of the user's.
export async function homeEnv(root) {
  const home = path.join(root, 'home');
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_STATE_HOME: path.join(home, '.local/state'),
    LOCALAPPDATA: path.join(home, 'AppData/Local'),
  };
  for (const k of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME', 'LOCALAPPDATA']) {
    await mkdir(env[k], { recursive: true });
  }
  return env;
}

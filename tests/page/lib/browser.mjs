// Debian's headless Chromium with a home of its own (profile, caches, certificate store), for the
// page tests and the page benchmark.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

function chromiumPath() {
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

// The browser, and the function that closes it and removes its home.
export async function launchBrowser() {
  // As root (CI) Chromium refuses to start its sandbox.
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  const home = mkdtempSync(path.join(os.tmpdir(), 'ulvo-page-'));
  const env = { ...process.env, HOME: home };
  for (const [k, d] of [['XDG_CONFIG_HOME', 'config'], ['XDG_CACHE_HOME', 'cache'], ['XDG_DATA_HOME', 'data'], ['XDG_RUNTIME_DIR', 'run']]) {
    env[k] = path.join(home, d);
    mkdirSync(env[k], { mode: 0o700 });
  }
  let browser;
  try {
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args, env });
  } catch (e) {
    rmSync(home, { recursive: true, force: true });
    throw e;
  }
  return {
    browser,
    close: async () => {
      await browser.close();
      rmSync(home, { recursive: true, force: true });
    },
  };
}

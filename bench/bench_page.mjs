// The page at scale, in headless Chromium against the page tests' fake core: a signed-in page
// with 1,000 games and 1,000 friends beside the same page with 10 of each, measured alternately
// in the same run (seven rounds, the medians compared):
//   page_library_ms  from the address of the library to the frame that shows it drawn
//   page_friends_ms  the same for the friends screen
//   page_tick_ms     one download progress event on the library screen (one game downloading),
//                    its handling with the style and layout it causes
// Run by the bench_page program the build makes (ULVO_PAGE_FIXTURE: the page fixture program).
import assert from 'node:assert/strict';
import { baseCore, PIXEL } from '../tests/page/lib/base-core.mjs';
import { launchBrowser } from '../tests/page/lib/browser.mjs';
import { rec, friendsResp } from '../tests/page/lib/records.mjs';
import { startServer } from '../tests/page/lib/server.mjs';

const ROUNDS = 7;
const TICKS = 5; // progress events a round, each one sample
const SETTLE_MS = 300; // past the old page's fade-out

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

function library(n) {
  const games = [];
  for (let i = 0; i < n; i += 1) {
    const id = `game-${String(i).padStart(4, '0')}`;
    // Three in ten installed, one of them behind, one damaged; the art of every game.
    const installed = i % 10 < 3 ? 3 - (i % 10 === 1 ? 1 : 0) : null;
    games.push(rec.game({
      id, name: `Game ${String(i).padStart(4, '0')}`, version: 3, size: 1 << 30, notes: ['Faster loading.'],
      art: { cover: `${id}/cover.png`, hero: `${id}/hero.png`, logo: `${id}/logo.png` },
      installed_version: installed, needs_repair: i % 10 === 2, last_played: installed ? 1700000000 + i : null,
    }));
  }
  return games;
}

function friends(n) {
  const states = ['in_game', 'online', 'online', 'away', 'offline', 'offline', 'offline', 'offline', 'offline', 'offline'];
  const list = [];
  for (let i = 0; i < n; i += 1) {
    const state = states[i % states.length];
    list.push(rec.friend({
      id: `f${i}`, username: `player${String(i).padStart(4, '0')}`, state,
      avatar: i % 3 === 0 ? `/v1/avatars/${String(i).padStart(16, '0')}.png` : null,
      game: state === 'in_game' ? `game-${String(i % 10).padStart(4, '0')}` : null,
      since: state === 'in_game' ? 1700000000 : null, last_seen: 1700000000 - i,
    }));
  }
  const requests = Math.min(5, n);
  return friendsResp(list, list.slice(0, requests).map((f) => ({ ...f, id: `in${f.id}` })),
    list.slice(0, requests).map((f) => ({ ...f, id: `out${f.id}` })));
}

function download(done) {
  return rec.download({ id: 'game-0003', name: 'Game 0003', version: 3, stage: 'fetching', done_bytes: done, total_bytes: 1 << 30, speed: 5e7, eta_s: 20, paused: false });
}

// One signed-in page over a library and friends list of n entries each.
async function openPage(browser, origin, n) {
  const core = baseCore({ signedIn: true });
  core.answer('games_list', library(n));
  core.answer('friends_list', friends(n));
  core.answer('art', PIXEL);
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await core.attach(page);
  await page.goto(`${origin}/index.html#/store`);
  await page.waitForFunction(() => document.querySelector('#page .store') && !document.body.hasAttribute('aria-busy'));
  return { page, core, problems, context, n };
}

// From setting the address to the frame after the one that drew the route's screen: the
// hashchange listener added here runs after the page's own, which draws the screen.
function drawn(p, hash) {
  return p.page.evaluate((h) => new Promise((resolve) => {
    const t0 = performance.now();
    window.addEventListener('hashchange', () => {
      requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0)));
    }, { once: true });
    location.hash = h;
  }), hash);
}

async function away(p) {
  await p.page.evaluate(() => { location.hash = '#/store'; });
  await p.page.waitForTimeout(SETTLE_MS);
}

function tick(p, done) {
  return p.page.evaluate((text) => {
    const t0 = performance.now();
    window.__ulvoEvent('download', text);
    document.body.getBoundingClientRect();
    return performance.now() - t0;
  }, JSON.stringify(download(done)));
}

async function main() {
  const server = await startServer();
  const { browser, close } = await launchBrowser();
  try {
    const big = await openPage(browser, server.origin, 1000);
    const small = await openPage(browser, server.origin, 10);
    const pages = [big, small];
    const samples = new Map(pages.map((p) => [p, { library: [], friends: [], tick: [] }]));
    // A first visit of each screen fetches the art and pictures once, as a running page has.
    for (const p of pages) {
      for (const hash of ['#/library', '#/friends']) {
        await drawn(p, hash);
        await p.page.waitForTimeout(1000);
        await away(p);
      }
    }
    for (let round = 0; round < ROUNDS; round += 1) {
      for (const screen of ['library', 'friends']) {
        for (const p of pages) {
          samples.get(p)[screen].push(await drawn(p, `#/${screen}`));
          await away(p);
        }
      }
    }
    // The ticks: a download under way on the library screen, one event after another.
    for (const p of pages) {
      await drawn(p, '#/library');
      await tick(p, 0);
      await p.page.waitForTimeout(SETTLE_MS);
    }
    let done = 1 << 20;
    for (let round = 0; round < ROUNDS * TICKS; round += 1) {
      for (const p of pages) samples.get(p).tick.push(await tick(p, done));
      done += 1 << 20;
    }
    for (const p of pages) {
      p.core.noteDrift('DownloadState', download(0), 'download event');
      assert.deepEqual(p.problems, [], `the page with ${p.n} entries reported problems`);
      assert.deepEqual(p.core.faults, [], `the fake core of the page with ${p.n} entries saw something unexpected`);
      await p.context.close();
    }
    const m = (p, k) => median(samples.get(p)[k]);
    const line = (what, k) => console.log(`${what}: ${m(big, k).toFixed(1)} ms with 1,000 entries, ${m(small, k).toFixed(1)} ms with 10 (median of ${samples.get(big)[k].length})`);
    line('library screen drawn', 'library');
    line('friends screen drawn', 'friends');
    line('download tick', 'tick');
    console.log(`page_library_ms: ${m(big, 'library').toFixed(1)}`);
    console.log(`page_friends_ms: ${m(big, 'friends').toFixed(1)}`);
    console.log(`page_tick_ms: ${m(big, 'tick').toFixed(2)}`);
  } finally {
    await close();
    await server.close();
  }
}

main().catch((e) => {
  console.error(`bench_page: ${e.stack || e}`);
  process.exit(1);
});

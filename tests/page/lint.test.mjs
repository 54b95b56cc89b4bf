// The page's own rules, read from its files: nothing parsed as HTML, no style attribute or
// element, no inline script or handler attribute, and the sprite as the theme lists it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fixture, pageDir } from './lib/fixture.mjs';

const files = readdirSync(pageDir, { recursive: true }).map(String).filter((f) => /\.(js|html|css)$/.test(f));
const read = (f) => readFileSync(path.join(pageDir, f), 'utf8');
// Comments may name what they avoid.
const code = (f) => read(f).replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '').replace(/<!--[\s\S]*?-->/g, '');

const SPRITE = ['store', 'library', 'image', 'users', 'userplus', 'download', 'settings', 'search', 'left', 'down', 'more',
  'play', 'pause', 'x', 'min', 'max', 'check', 'power', 'folder', 'refresh', 'copy', 'trash', 'monitor', 'shield', 'logout',
  'alert', 'eye', 'discord', 'flag', 'wrench', 'shieldcheck', 'mail'];

test('scripts never parse text as HTML or write a style attribute', () => {
  const banned = [
    [/\binnerHTML\b|\bouterHTML\b|insertAdjacentHTML|createContextualFragment/, 'HTML parsing'],
    [/document\.write/, 'document.write'],
    [/setAttribute\(\s*['"]style['"]|\.cssText\b|\[['"]style['"]\]\s*=|\.style\s*=[^=]|<style/, 'a style attribute as text'],
    [/\beval\s*\(|new\s+Function\s*\(|setTimeout\(\s*['"`]/, 'code from text'],
  ];
  const hits = [];
  for (const f of files.filter((x) => x.endsWith('.js'))) {
    for (const [re, what] of banned) if (re.test(code(f))) hits.push(`${f}: ${what}`);
    // A parser is used only for SVG (the QR picture), which is XML and never runs as page markup.
    for (const m of code(f).matchAll(/parseFromString\(([^)]*)\)/g)) {
      if (!/,\s*'image\/svg\+xml'\s*$/.test(m[1])) hits.push(`${f}: a parser for something other than SVG`);
    }
  }
  assert.deepEqual(hits, []);
});

test('the page shell holds no inline script, style or handler, and links its two style sheets', () => {
  const html = code('index.html');
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  assert.deepEqual(scripts.map((m) => [m[1].trim(), m[2].trim()]), [['type="module" src="js/main.js"', '']]);
  assert.doesNotMatch(html, /<style\b/);
  assert.doesNotMatch(html, /\sstyle\s*=/);
  assert.doesNotMatch(html, /\son[a-z]+\s*=/);
  assert.doesNotMatch(html, /javascript:/i);
  const sheets = [...html.matchAll(/<link rel="stylesheet" href="([^"]+)">/g)].map((m) => m[1]);
  assert.deepEqual(sheets, ['css/app.css', 'css/live.css']);
  const body = html.slice(html.indexOf('<body>') + 6).trim();
  assert.match(body, /^<svg class="sprite" width="0" height="0" aria-hidden="true"/);
  const order = [...body.matchAll(/<(svg class="sprite"|div id="app"|div id="layer"|script)/g)].map((m) => m[1]);
  assert.deepEqual(order, ['svg class="sprite"', 'div id="app"', 'div id="layer"', 'script']);
});

test('the sprite holds the 32 symbols in order, and every icon the scripts name is one of them', () => {
  const html = read('index.html');
  const symbols = [...html.matchAll(/<symbol id="([a-z]+)" viewBox="0 0 24 24">/g)].map((m) => m[1]);
  assert.deepEqual(symbols, SPRITE);
  assert.equal((html.match(/<symbol\b/g) || []).length, 32);
  const named = new Set();
  for (const f of files.filter((x) => x.endsWith('.js'))) {
    for (const m of code(f).matchAll(/\bicon\(\s*'([a-z]+)'/g)) named.add(m[1]);
    for (const m of code(f).matchAll(/\bicon:\s*'([a-z]+)'/g)) named.add(m[1]);
  }
  assert.deepEqual([...named].filter((n) => !SPRITE.includes(n)), []);
});

test('the theme defines its named values once, on the document root', () => {
  const css = code('css/app.css');
  const root = /:root\s*{([^}]*)}/.exec(css)[1];
  const names = [...root.matchAll(/(--[a-z0-9]+):/g)].map((m) => m[1]);
  assert.deepEqual(names, ['--bg', '--s1', '--s2', '--s3', '--line', '--line2', '--t1', '--t2', '--t3', '--amber', '--green', '--red',
    '--ui', '--display', '--ease', '--in', '--out']);
  assert.equal(code('css/live.css').trim(), '.live { display: contents; }');
});

// Where the Windows fonts are missing the window hands the page its own stacks without them
// (platform/page_fonts.hpp): the two must not drift apart.
test('the font stacks come to the window\'s stand-in without the Windows fonts', () => {
  const root = /:root\s*{([^}]*)}/.exec(code('css/app.css'))[1];
  const stand = fixture.page_fonts.fallback;
  const windows = new Set(fixture.page_fonts.windows);
  const stack = (text, name) => new RegExp(`${name}:\\s*([^;!]*?)\\s*(?:!important\\s*)?;`).exec(text)[1]
    .split(',').map((f) => f.trim().replace(/^"(.*)"$/, '$1'));
  for (const name of ['--ui', '--display']) {
    const own = stack(root, name);
    assert.ok(windows.has(own[0]), `${name} starts with a Windows font`);
    assert.deepEqual(own.filter((f) => !windows.has(f)), stack(stand, name), name);
  }
});

// Serves the page folder the way the shell serves its embedded table: only the files it holds,
// each with the shell's content type, every answer under the shell's policy.
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fixture, pageDir } from './fixture.mjs';

export async function startServer() {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const key = url.pathname === '/' ? `/${fixture.start_page}` : url.pathname;
    const headers = { 'Content-Security-Policy': fixture.csp, 'X-Content-Type-Options': 'nosniff' };
    // Chromium asks every origin for a tab icon, which the webview never does.
    if (key === '/favicon.ico') {
      res.writeHead(204, headers).end();
      return;
    }
    const type = Object.hasOwn(fixture.types, key) ? fixture.types[key] : null;
    if (!type) {
      res.writeHead(404, { ...headers, 'Content-Type': 'text/plain' }).end('404 no such page file');
      return;
    }
    try {
      const body = await readFile(path.join(pageDir, key));
      res.writeHead(200, { ...headers, 'Content-Type': type, 'Cache-Control': 'no-store' }).end(body);
    } catch {
      res.writeHead(500, { ...headers, 'Content-Type': 'text/plain' }).end('500 page file unavailable');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

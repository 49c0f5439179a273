// A loopback server that replays one recorded provider stream.
//
// Every POST, whatever its path, is answered with the fixture file's bytes as
// `text/event-stream`; the request (method, path, headers, body) is recorded so a
// test can check what the client sent. Any other method gets 405. The server
// listens on 127.0.0.1 port 0 only.
import http from 'node:http';
import { readFile } from 'node:fs/promises';

/**
 * @param {string} path fixture file to serve
 * @returns {Promise<{url: string, requests: Array<{method: string, path: string,
 *   headers: object, body: string}>, close: () => Promise<void>}>}
 *   `url` is the server's base address without a trailing slash.
 */
export async function serveFixture(path) {
  const payload = await readFile(path);
  const requests = [];

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      requests.push({
        method: req.method,
        path: req.url,
        headers: req.headers,
        body: Buffer.concat(chunks).toString('utf8'),
      });
      if (req.method !== 'POST') {
        res.writeHead(405, { 'content-type': 'text/plain' });
        res.end('method not allowed');
        return;
      }
      res.writeHead(200, {
        'content-type': 'text/event-stream',
        'cache-control': 'no-cache',
        'content-length': payload.length,
      });
      res.end(payload);
    });
  });
  const { port, close } = await listenOnLoopback(server);

  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close,
  };
}

/**
 * Starts `server` on 127.0.0.1 port 0.
 * @param {http.Server} server
 * @returns {Promise<{port: number, close: () => Promise<void>}>} `close` also
 *   ends open connections: keep-alive sockets and answers that never finish
 *   would otherwise hold it open.
 */
export async function listenOnLoopback(server) {
  const sockets = new Set();
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  const close = () =>
    new Promise((resolve) => {
      for (const socket of sockets) socket.destroy();
      server.close(() => resolve());
    });
  return { port, close };
}

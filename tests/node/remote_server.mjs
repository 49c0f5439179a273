// A remote agent server for the remote connection's tests: an independent
// WebSocket peer (`ws`) in front of the project's real engine.
//
//   node remote_server.mjs --agent <qm_acp_agent> [--token T] [--port N]
//                          [--tls-cert cert.pem --tls-key key.pem]
//
// Listens on 127.0.0.1 (port 0 unless given) and prints one JSON line
// {"port": N, "work_dir": "..."} on stdout once it serves. "/ws" is upgraded
// only with "Authorization: Bearer <token>" when a token is set (else 401);
// each socket gets its own `qm_acp_agent` on a temporary config.toml whose
// provider is a loopback mock, and every envelope on the "agent" channel is
// bridged to one line of the agent's stdio. A "session/new" or
// "session/load" with the working directory "/" is placed in the server's
// work directory. The REST API answers /api/config, /api/models, /api/tools,
// /api/mcp-servers, /api/skills (from the agent's `initialize` status) and
// /api/sessions[/id] (from its history files).
//
// Test switches (no token, loopback only):
//   POST /test/inject {"kind": "ping"|"binary"|"fs"|"badutf8"|"close"|"drop"
//        |"bigframe"|"bigfragments"|"huge"} sends that to every open socket
//        (the big ones: an "fs" frame of 17 MiB, an "fs" message of 20 MiB in
//        two frames, an "fs" message of 65 MiB in five frames);
//   POST /test/mode {"silentInitialize": bool, "rest": null | {"status": N,
//        "body": "...", "type": "..."}, "upgrade": null | "bigframe",
//        "holdLoad": null | "<session id>"} changes later behaviour
//        ("bigframe": the upgrade is answered 101 and, in the same write, the
//        head of a 17 MiB frame; "holdLoad": a "session/load" of that session
//        is kept from its agent until released);
//   POST /test/release-loads hands the held "session/load" requests to their
//        agents;
//   GET /test/state: open sockets, pongs received, Authorization headers
//        seen, REST request targets, agent methods received, the header names
//        of each upgrade request, the number of "session/load" requests held.
// Scripted prompts: "Say hello." streams two pieces of text; "Write the notes
// file." calls write_file (a permission request), then answers; "Start a long
// answer." streams one piece and hangs until cancelled; "Stream N updates."
// streams N pieces.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdir, mkdtemp, readdir, readFile, realpath, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { parseArgs } from 'node:util';
import { WebSocketServer } from 'ws';

import { lastUserText, startMockProvider } from './acp_mock_provider.mjs';

const { values: args } = parseArgs({
  options: {
    agent: { type: 'string' },
    token: { type: 'string' },
    port: { type: 'string', default: '0' },
    'tls-cert': { type: 'string' },
    'tls-key': { type: 'string' },
  },
});
if (!args.agent) {
  process.stderr.write('remote_server: --agent is required\n');
  process.exit(2);
}

function script(body) {
  const last = body.messages?.at(-1);
  if (last?.role === 'tool') return { deltas: [{ role: 'assistant', content: 'Wrote it.' }] };
  const text = lastUserText(body);
  if (text === 'Say hello.') {
    return { deltas: [{ role: 'assistant', content: 'Hello' }, { content: ', world.' }] };
  }
  if (text === 'Write the notes file.') {
    const args = JSON.stringify({ path: 'out.txt', content: 'written by the model\n' });
    return {
      deltas: [
        {
          role: 'assistant',
          content: null,
          tool_calls: [
            { index: 0, id: 'call_w1', type: 'function', function: { name: 'write_file', arguments: args } },
          ],
        },
      ],
      finish: 'tool_calls',
    };
  }
  if (text === 'Start a long answer.') {
    return { deltas: [{ role: 'assistant', content: 'Once upon' }], hang: true };
  }
  const stream = /^Stream (\d+) updates(?: every (\d+) ms)?\.$/.exec(text);
  if (stream) {
    const n = Number(stream[1]);
    const deltas = [{ role: 'assistant', content: 'u0 ' }];
    for (let i = 1; i < n; i++) deltas.push({ content: `u${i} ` });
    return stream[2] ? { deltas, delayMs: Number(stream[2]) } : { deltas };
  }
  return { deltas: [{ role: 'assistant', content: 'OK.' }] };
}

const root = await realpath(await mkdtemp(path.join(os.tmpdir(), 'qm-remote-')));
const workDir = path.join(root, 'work');
const agentDir = path.join(root, 'agent');
const home = path.join(root, 'home');
for (const dir of [workDir, agentDir, home, path.join(agentDir, 'skills')]) {
  await mkdir(dir, { recursive: true });
}
await writeFile(path.join(agentDir, 'skills', 'review.md'), '# Review\nLook twice.\n');
const provider = await startMockProvider(script);
const configPath = path.join(agentDir, 'config.toml');
await writeFile(
  configPath,
  [
    'default_provider = "mock"',
    `work_dir = ${JSON.stringify(workDir)}`,
    '',
    '[providers.mock]',
    'kind = "openai_compatible"',
    `api_base = ${JSON.stringify(provider.url)}`,
    'default_model = "mock-model"',
    'models = ["mock-model", "mock-2"]',
    '',
  ].join('\n'),
);

const agentEnv = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') };
for (const key of Object.keys(agentEnv)) {
  if (/_API_KEY$|^QUILLMAR_/.test(key)) delete agentEnv[key];
}

function spawnAgent() {
  return spawn(args.agent, ['--config', configPath], { env: agentEnv, stdio: ['pipe', 'pipe', 'inherit'] });
}

// The catalogue comes from one agent's `initialize` status.
async function readStatus() {
  const child = spawnAgent();
  const lines = readline.createInterface({ input: child.stdout });
  child.stdin.write(
    JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: 1 } }) + '\n',
  );
  for await (const line of lines) {
    const msg = JSON.parse(line);
    if (msg.id === 1) {
      child.stdin.end();
      return msg.result._meta;
    }
  }
  throw new Error('the agent ended before answering initialize');
}
const status = await readStatus();

const state = {
  sockets: new Set(),
  pongs: [],
  authorizations: [],
  restTargets: [],
  methods: [],
  upgradeHeaders: [],
  silentInitialize: false,
  holdLoad: null,
  heldLoads: [],
  rest: null,
  upgrade: null,
};

function bridge(ws) {
  state.sockets.add(ws);
  const agent = spawnAgent();
  const lines = readline.createInterface({ input: agent.stdout });
  lines.on('line', (line) => {
    if (ws.readyState === ws.OPEN) ws.send(`{"channel":"agent","data":${line}}`);
  });
  ws.on('pong', (data) => state.pongs.push(data.toString()));
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    let envelope;
    try {
      envelope = JSON.parse(data.toString());
    } catch {
      return;
    }
    if (envelope?.channel !== 'agent') return;
    const msg = envelope.data;
    if (msg?.method) state.methods.push({ method: msg.method, params: structuredClone(msg.params ?? null) });
    if (msg?.method === 'initialize' && state.silentInitialize) return;
    if ((msg?.method === 'session/new' || msg?.method === 'session/load') && msg.params?.cwd === '/') {
      msg.params.cwd = workDir;
    }
    if (msg?.method === 'session/load' && state.holdLoad !== null && msg.params?.sessionId === state.holdLoad) {
      state.heldLoads.push({ agent, msg });
      return;
    }
    agent.stdin.write(JSON.stringify(msg) + '\n');
  });
  const end = () => {
    state.sockets.delete(ws);
    agent.stdin.end();
    setTimeout(() => agent.kill('SIGKILL'), 2000).unref();
  };
  ws.on('close', end);
  ws.on('error', end);
}

async function storedSessions() {
  const dir = path.join(agentDir, 'history');
  let names = [];
  try {
    names = await readdir(dir);
  } catch {
    return [];
  }
  const metas = [];
  for (const name of names.filter((n) => n.endsWith('.json')).sort()) {
    metas.push(JSON.parse(await readFile(path.join(dir, name), 'utf8')).meta);
  }
  return metas;
}

async function storedSession(id) {
  if (!/^[0-9a-f-]{36}$/.test(id)) return null;
  const dir = path.join(agentDir, 'history');
  try {
    const meta = JSON.parse(await readFile(path.join(dir, `${id}.json`), 'utf8')).meta;
    const lines = (await readFile(path.join(dir, `${id}.jsonl`), 'utf8').catch(() => ''))
      .split('\n')
      .filter((l) => l.trim() !== '');
    // Written as text, so the messages stay exactly as stored.
    return `{"meta":${JSON.stringify(meta)},"messages":[${lines.join(',')}]}`;
  } catch {
    return null;
  }
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (p) => parts.push(p));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

function authorized(req) {
  if (args.token === undefined) return true;
  return req.headers.authorization === `Bearer ${args.token}`;
}

function json(res, status, body) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
}

// An "fs" envelope of exactly `size` bytes, which the client drops.
function fsEnvelope(size) {
  const head = '{"channel":"fs","data":"';
  return head + 'x'.repeat(size - head.length - 2) + '"}';
}

function inject(kind) {
  for (const ws of state.sockets) {
    if (kind === 'ping') ws.ping('are you there');
    else if (kind === 'binary') ws.send(Buffer.from('{"channel":"agent","data":{"jsonrpc":"2.0","method":"x"}}'), { binary: true });
    else if (kind === 'fs') ws.send('{"channel":"fs","data":{"path":"/etc/hosts"}}');
    else if (kind === 'badutf8') ws.send(Buffer.from([0x7b, 0xff, 0xfe, 0x7d]), { binary: false });
    else if (kind === 'close') ws.close(1000, 'bye');
    else if (kind === 'drop') ws.terminate();
    else if (kind === 'bigframe') ws.send(fsEnvelope(17 * 1024 * 1024));
    else if (kind === 'bigfragments') {
      // One 20 MiB message in two frames of 10 MiB.
      const text = fsEnvelope(20 * 1024 * 1024);
      const half = Buffer.from(text).subarray(0, text.length / 2);
      ws.send(half, { binary: false, fin: false });
      ws.send(Buffer.from(text).subarray(text.length / 2), { fin: true });
    } else if (kind === 'huge') {
      // Over the 64 MiB bound of a message, in frames within theirs.
      const text = Buffer.from(fsEnvelope(65 * 1024 * 1024));
      const frame = text.length / 5;
      for (let i = 0; i < 5; i++) {
        ws.send(text.subarray(i * frame, (i + 1) * frame), { binary: false, fin: i === 4 });
      }
    }
  }
}

async function handle(req, res) {
  const url = new URL(req.url, 'http://localhost');
  if (url.pathname.startsWith('/test/')) {
    const body = req.method === 'POST' ? JSON.parse((await readBody(req)) || '{}') : {};
    if (url.pathname === '/test/inject') {
      inject(body.kind);
      return json(res, 200, {});
    }
    if (url.pathname === '/test/mode') {
      if ('silentInitialize' in body) state.silentInitialize = body.silentInitialize;
      if ('rest' in body) state.rest = body.rest;
      if ('upgrade' in body) state.upgrade = body.upgrade;
      if ('holdLoad' in body) state.holdLoad = body.holdLoad;
      return json(res, 200, {});
    }
    if (url.pathname === '/test/release-loads') {
      for (const { agent, msg } of state.heldLoads.splice(0)) {
        if (agent.stdin.writable) agent.stdin.write(JSON.stringify(msg) + '\n');
      }
      return json(res, 200, {});
    }
    if (url.pathname === '/test/state') {
      return json(res, 200, {
        sockets: state.sockets.size,
        pongs: state.pongs,
        authorizations: state.authorizations,
        restTargets: state.restTargets,
        methods: state.methods,
        upgradeHeaders: state.upgradeHeaders,
        heldLoads: state.heldLoads.length,
      });
    }
    return json(res, 404, {});
  }
  state.restTargets.push(req.url);
  state.authorizations.push(req.headers.authorization ?? null);
  if (!authorized(req)) return json(res, 401, { error: 'unauthorized' });
  if (state.rest) {
    res.writeHead(state.rest.status, { 'content-type': state.rest.type ?? 'application/json' });
    return res.end(state.rest.body ?? '');
  }
  const p = url.pathname;
  if (p === '/api/config') return json(res, 200, { work_dir: workDir, providers: { mock: { effort: 'high' } } });
  if (p === '/api/models') return json(res, 200, status.models);
  if (p === '/api/tools') return json(res, 200, status.tools);
  if (p === '/api/mcp-servers') return json(res, 200, status.mcp_servers);
  if (p === '/api/skills') return json(res, 200, status.skills);
  if (p === '/api/sessions') return json(res, 200, await storedSessions());
  if (p.startsWith('/api/sessions/')) {
    const raw = req.url.slice('/api/sessions/'.length).split('?')[0];
    const found = await storedSession(decodeURIComponent(raw));
    return found ? json(res, 200, found) : json(res, 404, { error: 'no such session' });
  }
  return json(res, 404, { error: 'not found' });
}

const server = args['tls-cert']
  ? https.createServer({ cert: await readFile(args['tls-cert']), key: await readFile(args['tls-key']) })
  : http.createServer();
server.on('request', (req, res) => {
  handle(req, res).catch((err) => json(res, 500, { error: String(err) }));
});
const wss = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 * 1024 });
server.on('upgrade', (req, socket, head) => {
  state.authorizations.push(req.headers.authorization ?? null);
  state.upgradeHeaders.push(req.rawHeaders.filter((_, i) => i % 2 === 0).map((n) => n.toLowerCase()));
  const refuse = (line) => {
    socket.end(`HTTP/1.1 ${line}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
  };
  if (new URL(req.url, 'http://localhost').pathname !== '/ws') return refuse('404 Not Found');
  if (!authorized(req)) return refuse('401 Unauthorized');
  if (state.upgrade === 'bigframe') {
    const accept = createHash('sha1')
      .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
      .digest('base64');
    const head = Buffer.from(
      `HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
    // A text frame announcing 17 MiB (64-bit length form), and its first bytes.
    const frame = Buffer.alloc(10 + 16);
    frame[0] = 0x81;
    frame[1] = 127;
    frame.writeBigUInt64BE(BigInt(17 * 1024 * 1024), 2);
    frame.fill('x', 10);
    socket.write(Buffer.concat([head, frame]));
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => bridge(ws));
});
server.listen(Number(args.port), '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port, work_dir: workDir }) + '\n');
});

const shutdown = async () => {
  for (const ws of state.sockets) ws.terminate();
  server.close();
  await provider.close();
  await rm(root, { recursive: true, force: true });
  process.exit(0);
};
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
process.stdin.on('end', shutdown);
process.stdin.resume();

// A small streamable-HTTP MCP server on 127.0.0.1 for the engine's MCP client
// tests, built on the official SDK. Prints "PORT <n>" once listening.
//
//   node http_server.mjs [--json] [--cert FILE --key FILE]
//
// --json answers requests with JSON bodies instead of event streams; with a
// certificate it serves https. Every request to /mcp is recorded (method and
// headers as received) and listed by GET /requests; POST /expire makes the
// server forget its sessions, so the next message of a client gets a 404.
// Any request to /redirect?to=URL is answered 307 with Location: URL.
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import {
  CallToolRequestSchema,
  ListToolsRequestSchema,
} from '@modelcontextprotocol/sdk/types.js';

const argv = process.argv.slice(2);
const flag = (name) => argv.includes(name);
const option = (name) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : undefined;
};
const jsonReplies = flag('--json');

const requests = [];
let sessions = new Map();

function newMcpServer() {
  const server = new Server({ name: 'qm-http-fixture', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [
      {
        name: 'echo',
        description: 'Echoes its message',
        inputSchema: { type: 'object', properties: { message: { type: 'string' } } },
      },
    ],
  }));
  server.setRequestHandler(CallToolRequestSchema, async (req) => ({
    content: [{ type: 'text', text: `Echo: ${req.params.arguments?.message ?? ''}` }],
  }));
  return server;
}

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString('utf8');
  return text ? JSON.parse(text) : undefined;
}

async function handle(req, res) {
  if (req.url === '/requests') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(requests));
    return;
  }
  const address = new URL(req.url, 'http://127.0.0.1');
  if (address.pathname === '/redirect') {
    res.writeHead(307, { location: address.searchParams.get('to') ?? '/mcp' }).end();
    return;
  }
  if (req.url === '/expire') {
    sessions = new Map();
    res.writeHead(200).end();
    return;
  }
  requests.push({ method: req.method, headers: req.headers });
  const body = req.method === 'POST' ? await readBody(req) : undefined;
  const sid = req.headers['mcp-session-id'];
  let transport = sid ? sessions.get(sid) : undefined;
  if (sid && !transport) {
    res.writeHead(404, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null }));
    return;
  }
  if (!transport) {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: jsonReplies,
      onsessioninitialized: (id) => sessions.set(id, transport),
    });
    await newMcpServer().connect(transport);
  }
  await transport.handleRequest(req, res, body);
}

const onRequest = (req, res) => {
  handle(req, res).catch((e) => {
    if (!res.headersSent) res.writeHead(500);
    res.end(String(e));
  });
};
const cert = option('--cert');
const server = cert
  ? https.createServer({ cert: readFileSync(cert), key: readFileSync(option('--key')) }, onRequest)
  : http.createServer(onRequest);
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
// Ends with its parent: the test holds our stdin.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

// The MCP SDK's own Node client calling server-everything's `echo` over
// stdio, for comparison with bench_mcp_echo (bench/mcp_echo_vs_node.sh).
//
//   node bench/node/mcp_echo.mjs [CALLS] [WARMUP]
//
// Sequential calls, each timed from the request to its result. Prints one
// JSON line: calls, p50_ms, p95_ms.
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, '..', '..', 'tests', 'node', 'node_modules');
const load = (p) => import(pathToFileURL(path.join(modules, p)).href);
const { Client } = await load('@modelcontextprotocol/sdk/dist/esm/client/index.js');
const { StdioClientTransport } = await load('@modelcontextprotocol/sdk/dist/esm/client/stdio.js');

const calls = Number(process.argv[2] ?? 1000);
const warmup = Number(process.argv[3] ?? 20);
const server = path.join(modules, '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');

const client = new Client({ name: 'bench', version: '1.0.0' });
await client.connect(new StdioClientTransport({ command: process.execPath, args: [server, 'stdio'], stderr: 'ignore' }));

const times = [];
for (let i = 0; i < warmup + calls; i++) {
  const start = performance.now();
  const result = await client.callTool({ name: 'echo', arguments: { message: `call ${i}` } });
  const ms = performance.now() - start;
  if (result.content?.[0]?.text !== `Echo: call ${i}`) throw new Error('unexpected result');
  if (i >= warmup) times.push(ms);
}
await client.close();

times.sort((a, b) => a - b);
const pct = (p) => times[Math.min(times.length - 1, Math.ceil((p / 100) * times.length) - 1)];
console.log(JSON.stringify({ calls, p50_ms: pct(50), p95_ms: pct(95) }));

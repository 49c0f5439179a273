// Stdio MCP servers that misbehave in one way each, built on the official
// SDK, for the engine's MCP client tests.
//
//   node misbehaving_server.mjs MODE
//
// endless-cursor  every tools/list page names a further page
// silent-list     tools/list is never answered
// exit-after-call the process exits right after answering its first call
// garbage-line    a line that is not JSON goes out before each call's answer
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import {
  CallToolRequestSchema,
  ListToolsRequestSchema,
} from '@modelcontextprotocol/sdk/types.js';

const mode = process.argv[2];
const server = new Server({ name: 'qm-misbehaving', version: '1.0.0' }, { capabilities: { tools: {} } });
const tool = {
  name: 'echo',
  description: 'Echoes its message',
  inputSchema: { type: 'object', properties: { message: { type: 'string' } } },
};

let page = 0;
server.setRequestHandler(ListToolsRequestSchema, async () => {
  if (mode === 'silent-list') return new Promise(() => {});
  if (mode === 'endless-cursor') {
    page += 1;
    return { tools: [{ ...tool, name: `echo${page}` }], nextCursor: `page-${page}` };
  }
  return { tools: [tool] };
});
server.setRequestHandler(CallToolRequestSchema, async (req) => {
  if (mode === 'exit-after-call') setTimeout(() => process.exit(0), 10);
  if (mode === 'garbage-line') process.stdout.write('this is not JSON\n');
  return { content: [{ type: 'text', text: `Echo: ${req.params.arguments?.message ?? ''}` }] };
});
await server.connect(new StdioServerTransport());

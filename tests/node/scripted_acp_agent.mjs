// A scripted ACP agent on stdio, for the application's ACP client tests: it
// sends what the engine never sends (ignored update kinds, image chunks,
// updates without a status, subagent tool-call ids, a reused tool-call id,
// odd configOptions, every stop reason, error data of each kind and
// malformed ones) and validates every message the client writes against the
// JSON schema shipped with the ACP SDK.
//
// The text of each prompt picks its script (see `turn` below); the prompt
// "report" answers with one text chunk holding the schema problems found so
// far as JSON ("[]" when the client wrote nothing invalid).
import readline from 'node:readline';
import { loadAcpSchema } from './acp_wire.mjs';

const schema = await loadAcpSchema();
const problems = [];
const sentRequests = new Map(); // our request id -> method
const waiting = new Map(); // our request id -> resolve
let nextId = 1;

function send(message) {
  process.stdout.write(JSON.stringify({ jsonrpc: '2.0', ...message }) + '\n');
}
function notify(sessionId, update) {
  send({ method: 'session/update', params: { sessionId, update } });
}
function request(method, params) {
  const id = `agent-${nextId++}`;
  sentRequests.set(id, method);
  send({ id, method, params });
  return new Promise((resolve) => waiting.set(id, resolve));
}

function check(type, value, what) {
  const errors = schema.check(type, value);
  if (errors) problems.push({ what, type, errors: errors.map((e) => `${e.instancePath} ${e.message}`) });
}

function validate(message) {
  const { byMethod } = schema;
  if (typeof message.method === 'string') {
    const isRequest = message.id !== undefined;
    check(isRequest ? 'ClientRequest' : 'ClientNotification', message, message.method);
    const type = byMethod.agent[isRequest ? 'Request' : 'Notification'].get(message.method);
    if (!type) problems.push({ what: message.method, reason: 'no schema type' });
    else check(type, message.params, `params of ${message.method}`);
    return;
  }
  check('ClientResponse', message, 'response');
  const method = sentRequests.get(message.id);
  const type = method && byMethod.client.Response.get(method);
  if (type && Object.hasOwn(message, 'result')) check(type, message.result, `result of ${method}`);
}

const text = (t, meta) => ({ type: 'text', text: t, ...(meta ? { _meta: meta } : {}) });

const ERRORS = {
  http: { kind: 'http_error', status: 429, body: 'slow down', retry_after_secs: 7 },
  http_json_body: { kind: 'http_error', status: 500, body: { error: 'boom' } },
  locked: { kind: 'session_locked', session_id: 'abc', pid: 42, host: 'box' },
  http_bad_status: { kind: 'http_error', status: '429', body: 'x' },
  http_huge_status: { kind: 'http_error', status: 70000, body: 'x' },
  locked_no_pid: { kind: 'session_locked', session_id: 'abc', host: 'box' },
  unknown_kind: { kind: 'meteor', status: 1 },
  not_object: 'http_error',
};

async function turn(sessionId, prompt) {
  if (prompt === 'updates') {
    notify(sessionId, { sessionUpdate: 'plan', entries: [] });
    notify(sessionId, { sessionUpdate: 'available_commands_update', availableCommands: [] });
    notify(sessionId, { sessionUpdate: 'agent_message_chunk', content: { type: 'image', data: 'AAAA', mimeType: 'image/png' } });
    notify(sessionId, { sessionUpdate: 'agent_message_chunk', content: text('Hmm', { kind: 'thinking' }) });
    notify(sessionId, { sessionUpdate: 'agent_message_chunk', content: text('Hi') });
    notify(sessionId, { sessionUpdate: 'tool_call', toolCallId: 'subagent:helper:c1', title: "Read (subagent 'helper')", rawInput: { path: 'a' } });
    notify(sessionId, { sessionUpdate: 'tool_call_update', toolCallId: 'subagent:helper:c1' });
    notify(sessionId, { sessionUpdate: 'tool_call', toolCallId: 't1', title: 'Edit' });
    notify(sessionId, { sessionUpdate: 'tool_call_update', toolCallId: 't1', status: 'completed', rawOutput: 'ok' });
    notify(sessionId, { sessionUpdate: 'tool_call', toolCallId: 't1', title: 'Edit again' });
    notify(sessionId, { sessionUpdate: 'tool_call_update', toolCallId: 't1', status: 'weird' });
    return { result: { stopReason: 'end_turn' } };
  }
  if (prompt.startsWith('stop:')) return { result: { stopReason: prompt.slice(5) } };
  if (prompt.startsWith('error:')) {
    const data = ERRORS[prompt.slice(6)];
    return { error: { code: -32603, message: 'Internal error', ...(data === undefined ? {} : { data }) } };
  }
  if (prompt === 'permission') {
    const answer = await request('session/request_permission', {
      sessionId,
      toolCall: { toolCallId: 'p1', title: 'Write', rawInput: { path: 'x' } },
      options: [
        { optionId: 'allow_once', name: 'Allow once', kind: 'allow_once' },
        { optionId: 'reject_once', name: 'Reject once', kind: 'reject_once' },
      ],
    });
    const outcome = answer.result?.outcome;
    notify(sessionId, { sessionUpdate: 'agent_message_chunk', content: text(JSON.stringify(outcome ?? null)) });
    return { result: { stopReason: 'end_turn' } };
  }
  if (prompt === 'report') {
    notify(sessionId, { sessionUpdate: 'agent_message_chunk', content: text(JSON.stringify(problems)) });
    return { result: { stopReason: 'end_turn' } };
  }
  return { result: { stopReason: 'end_turn' } };
}

const ODD_CONFIG = [
  { id: 'mystery', name: 'Mystery', type: 'select', currentValue: 'x', options: [] },
  { id: 'effort', name: 'Effort', type: 'select', currentValue: 7, options: [] },
  { name: 'no id' },
  'not an object',
];

async function handle(message) {
  const { id, method, params } = message;
  switch (method) {
    case 'initialize':
      return send({ id, result: { protocolVersion: 1, agentCapabilities: { loadSession: true } } });
    case 'session/new':
      return send({
        id,
        result: { sessionId: 'scripted-1', modes: { currentModeId: 'nonsense', availableModes: [] }, configOptions: ODD_CONFIG },
      });
    case 'session/prompt': {
      const prompt = (params?.prompt ?? []).filter((b) => b.type === 'text').map((b) => b.text).join('');
      const reply = await turn(params.sessionId, prompt);
      return send({ id, ...reply });
    }
    case 'session/cancel':
      return undefined;
    default:
      if (id !== undefined) send({ id, error: { code: -32601, message: `Method not found: ${method}` } });
  }
}

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  if (line.trim() === '') return;
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    problems.push({ what: 'line', reason: `not JSON: ${line.slice(0, 80)}` });
    return;
  }
  validate(message);
  if (message.method === undefined && waiting.has(message.id)) {
    const resolve = waiting.get(message.id);
    waiting.delete(message.id);
    resolve(message);
    return;
  }
  handle(message).catch((err) => process.stderr.write(`scripted agent: ${err.stack}\n`));
});
lines.on('close', () => process.exit(0));

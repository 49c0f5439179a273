// A loopback OpenAI-compatible provider whose replies are scripted per request.
//
// Only POST /v1/chat/completions is served. `reply(body, index)` gets the parsed
// request body and its zero-based index and returns the reply:
//   { deltas: [delta, ...], finish: 'stop' | 'tool_calls' | ..., hang: false }
// Each delta becomes one `chat.completion.chunk` event of a `text/event-stream`
// answer; `finish` closes the choice, a usage chunk and `[DONE]` follow. With
// `hang: true` the deltas are sent and the answer then stays open until the
// client goes away, which is how a test holds a turn in the middle of a reply.
// `delayMs` spaces the deltas out (a reply that streams for a while). With
// `more` (a promise of further deltas) the answer waits after the first
// deltas until it resolves, sends those and then ends as usual: a test holds
// a turn open and lets it go on when it is ready.
//
// An error answer instead: { status: 429, error: 'message' | {...}, retryAfter: 90 }
// gives that status with the JSON body {"error": {"message": ...}} (an object
// `error` is sent as the whole "error" member) and, when `retryAfter` is set,
// a Retry-After header with it.
//
// thinkingDelta, textDelta and toolCallDeltas build the deltas of a reply.
// Listens on 127.0.0.1 port 0 only.
import http from 'node:http';

import { listenOnLoopback } from './fixture_server.mjs';

function event(payload) {
  return `data: ${JSON.stringify(payload)}\n\n`;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function errorBody(error) {
  const member =
    typeof error === 'object' && error !== null
      ? error
      : { message: String(error ?? 'mock error'), type: 'mock_error', code: null };
  return JSON.stringify({ error: member });
}

function chunk(delta, finishReason) {
  return {
    id: 'chatcmpl-mock',
    object: 'chat.completion.chunk',
    created: 1727300000,
    model: 'mock-model',
    choices: [{ index: 0, delta, logprobs: null, finish_reason: finishReason }],
  };
}

/**
 * @param {(body: any, index: number) => {
 *   deltas?: object[], finish?: string, hang?: boolean, delayMs?: number, more?: Promise<object[]>,
 *   status?: number, error?: string | object, retryAfter?: number | string,
 * }} reply
 * @returns {Promise<{
 *   url: string,
 *   requests: Array<{path: string, headers: object, body: any, closed: Promise<void>}>,
 *   close: () => Promise<void>,
 * }>} `url` is the API base to configure (ending in /v1).
 */
export async function startMockProvider(reply) {
  const requests = [];

  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (part) => parts.push(part));
    req.on('end', () => {
      if (req.method !== 'POST' || req.url !== '/v1/chat/completions') {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { message: `no route for ${req.method} ${req.url}` } }));
        return;
      }
      let body;
      try {
        body = JSON.parse(Buffer.concat(parts).toString('utf8'));
      } catch (err) {
        res.writeHead(400, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { message: `request body is not JSON: ${err.message}` } }));
        return;
      }
      // Resolved when the client drops the answer (or it ends normally).
      const closed = new Promise((resolve) => res.on('close', resolve));
      const index = requests.length;
      requests.push({ path: req.url, headers: req.headers, body, closed });

      let plan;
      try {
        plan = reply(body, index);
      } catch (err) {
        res.writeHead(500, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { message: `mock script failed: ${err.message}` } }));
        return;
      }
      if (plan.status !== undefined && plan.status !== 200) {
        const headers = { 'content-type': 'application/json' };
        if (plan.retryAfter !== undefined) headers['retry-after'] = String(plan.retryAfter);
        res.writeHead(plan.status, headers);
        res.end(errorBody(plan.error));
        return;
      }
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      if (plan.delayMs) {
        streamSlowly(res, plan).catch(() => res.destroy());
        return;
      }
      for (const delta of plan.deltas ?? []) res.write(event(chunk(delta, null)));
      if (plan.more) {
        plan.more.then((deltas) => {
          if (res.destroyed || res.writableEnded) return;
          for (const delta of deltas) res.write(event(chunk(delta, null)));
          if (!plan.hang) finishReply(res, plan);
        });
        return;
      }
      if (plan.hang) return;
      finishReply(res, plan);
    });
  });
  const { port, close } = await listenOnLoopback(server);

  return {
    url: `http://127.0.0.1:${port}/v1`,
    requests,
    close,
  };
}

// The deltas one by one, `delayMs` apart; stops early when the client left.
async function streamSlowly(res, plan) {
  for (const delta of plan.deltas ?? []) {
    if (res.destroyed || res.writableEnded) return;
    res.write(event(chunk(delta, null)));
    await sleep(plan.delayMs);
  }
  if (plan.hang || res.destroyed) return;
  finishReply(res, plan);
}

function finishReply(res, plan) {
  res.write(event(chunk({}, plan.finish ?? 'stop')));
  res.write(
    event({
      id: 'chatcmpl-mock',
      object: 'chat.completion.chunk',
      created: 1727300000,
      model: 'mock-model',
      choices: [],
      usage: { prompt_tokens: 12, completion_tokens: 5, total_tokens: 17 },
    }),
  );
  res.end('data: [DONE]\n\n');
}

/** A delta of reasoning text (shown as thinking). */
export function thinkingDelta(text) {
  return { reasoning_content: text };
}

/** A delta of reply text. */
export function textDelta(text) {
  return { content: text };
}

/**
 * The deltas of one tool call: its id and name first, then the JSON
 * arguments in two pieces, as providers split them. End the reply with
 * finish 'tool_calls'.
 */
export function toolCallDeltas(id, name, args, index = 0) {
  const json = JSON.stringify(args);
  const cut = Math.floor(json.length / 2);
  return [
    { tool_calls: [{ index, id, type: 'function', function: { name, arguments: '' } }] },
    { tool_calls: [{ index, function: { arguments: json.slice(0, cut) } }] },
    { tool_calls: [{ index, function: { arguments: json.slice(cut) } }] },
  ];
}

/** The text of the last user message of a chat request ('' when none). */
export function lastUserText(body) {
  const users = (body.messages ?? []).filter((m) => m.role === 'user');
  const last = users.at(-1);
  if (!last) return '';
  if (typeof last.content === 'string') return last.content;
  return (last.content ?? [])
    .filter((part) => part.type === 'text')
    .map((part) => part.text)
    .join('');
}

/** The tool names offered by a chat request, in order. */
export function offeredTools(body) {
  return (body.tools ?? []).map((t) => t.function?.name);
}

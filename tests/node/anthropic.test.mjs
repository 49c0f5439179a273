// The recorded Anthropic streams read by the official `@anthropic-ai/sdk`
// client: each fixture must stream without complaint and end in the same
// reply the engine's decoder builds from it (tests/engine/llm/anthropic_provider_test.cpp).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import Anthropic from '@anthropic-ai/sdk';
import { serveFixture } from './fixture_server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const dataDir = path.join(here, '..', 'engine', 'data', 'llm', 'anthropic');

function clientFor(url) {
  return new Anthropic({ apiKey: 'sk-ant-test', baseURL: url, maxRetries: 0, timeout: 10_000 });
}

// The blocks as the engine keeps them: the members it reads, nothing else.
function simplify(block) {
  switch (block.type) {
    case 'text':
      return { type: 'text', text: block.text };
    case 'thinking':
      return { type: 'thinking', thinking: block.thinking, signature: block.signature };
    case 'redacted_thinking':
      return { type: 'redacted_thinking', data: block.data };
    case 'tool_use':
      return { type: 'tool_use', id: block.id, name: block.name, input: block.input };
    default:
      return { type: block.type };
  }
}

const text = (t) => ({ type: 'text', text: t });
const usage = (input, output, creation = 0, read = 0) => ({
  input_tokens: input,
  output_tokens: output,
  cache_creation_input_tokens: creation,
  cache_read_input_tokens: read,
});

const replies = {
  text: {
    deltas: ['Hello', ', wörld! 👋', '\nSecond line with "quotes" and a tab:\t.'],
    content: [text('Hello, wörld! 👋\nSecond line with "quotes" and a tab:\t.')],
    stop_reason: 'end_turn',
    usage: usage(21, 14),
  },
  thinking: {
    deltas: ['17 × 23 = ', '391.'],
    content: [
      {
        type: 'thinking',
        thinking: 'The user asks for 17 * 23. 17 * 20 = 340, 17 * 3 = 51, so 391.',
        signature: 'EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pkiMOYds5WQNJMCEI6iZNw0a9Qm',
      },
      text('17 × 23 = 391.'),
    ],
    stop_reason: 'end_turn',
    usage: usage(48, 87),
  },
  redacted_thinking: {
    deltas: ['Done.'],
    content: [
      {
        type: 'redacted_thinking',
        data:
          'EmwKAhgBEgy3va3pzix/LafPsn4aDFIT2Xlxh0L5L8rLVyIwxtE3rAFBa8cr' +
          '3qpPkNRj2YfWXGmKDxH4mPnZ5sQ7vB8URm0TIEWxcW1aXN2SxrSF',
      },
      {
        type: 'thinking',
        thinking: 'Some of my reasoning was redacted.',
        signature: 'ErUBCkYIBxgCIkB0aGlua2luZyBzaWduYXR1cmU=',
      },
      text('Done.'),
    ],
    stop_reason: 'end_turn',
    usage: usage(52, 40),
  },
  tool_use: {
    deltas: ['I will look at both files ', 'and the directory.'],
    content: [
      text('I will look at both files and the directory.'),
      {
        type: 'tool_use',
        id: 'toolu_01A09q90qw90lq917835lq9',
        name: 'read_file',
        input: { path: 'src/main.cpp', limit: 200 },
      },
      { type: 'tool_use', id: 'toolu_01B7xKq2mNvD4pRsT9uWyZ3a', name: 'list_dir', input: {} },
      {
        type: 'tool_use',
        id: 'toolu_01C5hJ8fLq3wE6rY1tU0iO2p',
        name: 'grep',
        input: { pattern: 'TODO\\(', paths: ['src', 'include'] },
      },
    ],
    stop_reason: 'tool_use',
    usage: usage(610, 131),
  },
  cache_usage: {
    deltas: ['Cached context reused.'],
    content: [text('Cached context reused.')],
    stop_reason: 'end_turn',
    usage: usage(5, 42, 1200, 3400),
  },
  refusal: {
    deltas: ["I can't help with that."],
    content: [text("I can't help with that.")],
    stop_reason: 'refusal',
    usage: usage(30, 9),
  },
  max_tokens: {
    deltas: ['Once upon a time, there was a', ' very long story that'],
    content: [text('Once upon a time, there was a very long story that')],
    stop_reason: 'max_tokens',
    usage: usage(25, 16),
  },
};

// Streams one fixture through the client; returns the text deltas it emitted,
// the final message or the error it ended with, and what it sent.
async function run(name) {
  const server = await serveFixture(path.join(dataDir, `${name}.sse`));
  try {
    const stream = clientFor(server.url).messages.stream({
      model: 'claude-sonnet-4-5',
      max_tokens: 1024,
      messages: [{ role: 'user', content: 'Hi' }],
    });
    const deltas = [];
    stream.on('text', (delta) => deltas.push(delta));
    let message = null;
    let error = null;
    try {
      message = await stream.finalMessage();
    } catch (e) {
      error = e;
    }
    return { deltas, message, error, requests: server.requests };
  } finally {
    await server.close();
  }
}

for (const [name, expected] of Object.entries(replies)) {
  test(`anthropic client reads ${name}.sse`, async () => {
    const { deltas, message, error, requests } = await run(name);
    assert.equal(error, null, `the client failed: ${error}`);
    assert.equal(requests.length, 1);
    assert.equal(requests[0].path, '/v1/messages');
    assert.deepEqual(deltas, expected.deltas);
    assert.deepEqual(message.content.map(simplify), expected.content);
    assert.equal(message.stop_reason, expected.stop_reason);
    const { input_tokens, output_tokens, cache_creation_input_tokens, cache_read_input_tokens } =
      message.usage;
    assert.deepEqual(
      { input_tokens, output_tokens, cache_creation_input_tokens, cache_read_input_tokens },
      expected.usage,
    );
  });
}

test('anthropic client reports the error event of error.sse', async () => {
  const { deltas, message, error } = await run('error');
  assert.equal(message, null);
  assert.ok(error instanceof Anthropic.APIError, `unexpected error: ${error}`);
  assert.equal(error.error?.error?.type, 'overloaded_error');
  assert.equal(error.error?.error?.message, 'Overloaded');
  assert.deepEqual(deltas, ['Partial answer']);
});

test('anthropic client yields no message from truncated.sse', async () => {
  const { deltas, message, error } = await run('truncated');
  assert.equal(message, null);
  assert.ok(error instanceof Anthropic.AnthropicError, `unexpected error: ${error}`);
  assert.match(error.message, /stream ended without producing a Message/);
  assert.deepEqual(deltas, ['This reply is cut ', 'off here']);
});

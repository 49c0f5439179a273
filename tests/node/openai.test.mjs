// The recorded OpenAI-style streams read by the official `openai` client: each
// fixture must parse without complaint and yield the text, refusal, reasoning
// and tool calls its `.expected.json` states (the same file the engine's own
// decoder tests are checked against).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import OpenAI from 'openai';
import { serveFixture } from './fixture_server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const dataDir = path.join(here, '..', 'engine', 'data', 'llm', 'openai');
const fixtures = ['text', 'reasoning', 'tool_calls', 'refusal', 'length', 'error', 'truncated'];

async function expectedFor(name) {
  return JSON.parse(await readFile(path.join(dataDir, `${name}.expected.json`), 'utf8'));
}

function clientFor(url) {
  return new OpenAI({ apiKey: 'sk-test', baseURL: url, maxRetries: 0, timeout: 10_000 });
}

// Gathers the raw chunks the way a caller of the client would.
async function gather(stream) {
  const out = { text: '', refusal: '', reasoning: '', calls: [], finish_reason: null };
  for await (const chunk of stream) {
    const choice = chunk.choices?.[0];
    if (!choice) continue;
    const delta = choice.delta ?? {};
    out.text += delta.content ?? '';
    out.refusal += delta.refusal ?? '';
    out.reasoning += delta.reasoning_content ?? '';
    for (const call of delta.tool_calls ?? []) {
      const entry = (out.calls[call.index] ??= { id: '', name: '', arguments: '' });
      if (call.id) entry.id = call.id;
      entry.name += call.function?.name ?? '';
      entry.arguments += call.function?.arguments ?? '';
    }
    if (choice.finish_reason) out.finish_reason = choice.finish_reason;
  }
  return out;
}

for (const name of fixtures) {
  test(`openai client reads ${name}.sse`, async () => {
    const expected = await expectedFor(name);
    const server = await serveFixture(path.join(dataDir, `${name}.sse`));
    try {
      const stream = await clientFor(server.url).chat.completions.create({
        model: 'gpt-4o',
        messages: [{ role: 'user', content: 'hi' }],
        stream: true,
        stream_options: { include_usage: true },
      });
      const seen = { text: '', refusal: '', reasoning: '', calls: [], finish_reason: null };
      let failure = null;
      try {
        Object.assign(seen, await gather(stream));
      } catch (e) {
        failure = e;
      }
      if (expected.error === null) {
        assert.equal(failure, null, `unexpected error: ${failure}`);
      } else {
        assert.ok(failure instanceof OpenAI.APIError, `expected an APIError, got ${failure}`);
        assert.equal(failure.error?.message, expected.error);
        return;
      }
      assert.equal(seen.text, expected.text);
      assert.equal(seen.refusal, expected.refusal);
      assert.equal(seen.reasoning, expected.reasoning);
      assert.deepEqual(seen.calls, expected.tool_calls);
      assert.equal(seen.finish_reason, expected.finish_reason);

      assert.equal(server.requests.length, 1);
      assert.equal(server.requests[0].path, '/chat/completions');
      assert.equal(server.requests[0].headers.authorization, 'Bearer sk-test');
    } finally {
      await server.close();
    }
  });
}

// The client's own assembly of a whole reply agrees with the fixtures too.
for (const name of ['text', 'tool_calls', 'refusal', 'length']) {
  test(`openai stream helper assembles ${name}.sse`, async () => {
    const expected = await expectedFor(name);
    const server = await serveFixture(path.join(dataDir, `${name}.sse`));
    try {
      const runner = clientFor(server.url).chat.completions.stream({
        model: 'gpt-4o',
        messages: [{ role: 'user', content: 'hi' }],
      });
      const completion = await runner.finalChatCompletion();
      const choice = completion.choices[0];
      assert.equal(choice.message.content ?? '', expected.text);
      assert.equal(choice.message.refusal ?? '', expected.refusal);
      assert.equal(choice.finish_reason, expected.finish_reason);
      const calls = (choice.message.tool_calls ?? []).map((c) => ({
        id: c.id,
        name: c.function.name,
        arguments: c.function.arguments,
      }));
      assert.deepEqual(calls, expected.tool_calls);
    } finally {
      await server.close();
    }
  });
}

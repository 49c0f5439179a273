// The recorded Gemini streams read by the official `@google/genai` client: each
// fixture must parse without complaint and yield the text increments, function
// calls and finish reason its `.expected.json` states (the same file the
// engine's own decoder tests are checked against). Fixtures that end in a
// failure must fail in the client too, after the text that came before it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { GoogleGenAI, ApiError } from '@google/genai';
import { serveFixture } from './fixture_server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const dataDir = path.join(here, '..', 'engine', 'data', 'llm', 'gemini');
const fixtures = [
  'text',
  'thinking_signatures',
  'function_calls',
  'cached_usage',
  'safety',
  'safety_blocked',
  'max_tokens',
  'stream_error',
  'cut',
];

async function expectedFor(name) {
  return JSON.parse(await readFile(path.join(dataDir, `${name}.expected.json`), 'utf8'));
}

function clientFor(url) {
  return new GoogleGenAI({
    apiKey: 'test-key',
    httpOptions: { baseUrl: url, timeout: 10_000 },
  });
}

// Reads the stream the way a caller would, keeping what arrived before a failure.
async function gather(stream, out) {
  for await (const chunk of stream) {
    const candidate = chunk.candidates?.[0];
    for (const part of candidate?.content?.parts ?? []) {
      if (typeof part.text === 'string' && part.text !== '' && !part.thought) {
        out.chunks.push(part.text);
      }
      if (part.functionCall) {
        out.calls.push({ ...part.functionCall, signature: part.thoughtSignature ?? null });
      }
    }
    if (candidate?.finishReason) out.finishReason = candidate.finishReason;
    if (chunk.usageMetadata) out.usage = chunk.usageMetadata;
  }
}

for (const name of fixtures) {
  test(`@google/genai reads ${name}.sse`, async () => {
    const expected = await expectedFor(name);
    const server = await serveFixture(path.join(dataDir, `${name}.sse`));
    try {
      const stream = await clientFor(server.url).models.generateContentStream({
        model: 'gemini-2.5-flash',
        contents: 'hi',
      });
      const seen = { chunks: [], calls: [], finishReason: null, usage: null };
      let failure = null;
      try {
        await gather(stream, seen);
      } catch (e) {
        failure = e;
      }

      // The client and the engine agree on the endpoint and the key header.
      assert.equal(server.requests.length, 1);
      assert.match(server.requests[0].path, /\/models\/gemini-2\.5-flash:streamGenerateContent\?alt=sse$/);
      assert.equal(server.requests[0].headers['x-goog-api-key'], 'test-key');

      if (expected.client_error === null) {
        assert.equal(failure, null, `unexpected error: ${failure}`);
        assert.deepEqual(seen.chunks, expected.chunks);
        assert.equal(seen.finishReason, expected.finish_reason);
        assert.deepEqual(
          seen.calls.map((c) => ({
            id: c.id ?? null,
            name: c.name,
            args: c.args,
            signature: c.signature,
          })),
          expected.tool_calls.map((c) => ({
            id: c.id,
            name: c.name,
            args: JSON.parse(c.arguments),
            signature: c.signature,
          })),
        );
        // Member order of the arguments survives, as the engine keeps it.
        assert.deepEqual(
          seen.calls.map((c) => JSON.stringify(c.args)),
          expected.tool_calls.map((c) => c.arguments),
        );
        const u = expected.usage;
        assert.equal(seen.usage.promptTokenCount, u.input_tokens + u.cache_read_tokens);
        assert.equal(seen.usage.candidatesTokenCount ?? 0, u.output_tokens);
        assert.equal(seen.usage.cachedContentTokenCount ?? 0, u.cache_read_tokens);
        return;
      }

      assert.notEqual(failure, null, 'the client read the stream without the expected failure');
      if (expected.client_error.status !== undefined) {
        assert.ok(failure instanceof ApiError, `expected an ApiError, got ${failure}`);
        assert.equal(failure.status, expected.client_error.status);
      } else {
        assert.equal(failure.message, expected.client_error.message);
      }
      // Whatever text came before the failure is the start of what the engine streams.
      assert.deepEqual(seen.chunks, expected.chunks.slice(0, seen.chunks.length));
    } finally {
      await server.close();
    }
  });
}

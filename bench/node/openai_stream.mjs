// The official `openai` client's stream reader on a recorded chat-completion
// stream, for comparison with bench_openai_stream (bench/openai_vs_node.sh).
//
//   node bench/node/openai_stream.mjs STREAM_FILE [REPEATS]
//
// The file is fed to the reader 64 KiB at a time from memory, through the
// same Response/ReadableStream path the client uses for a network reply,
// and the chunks are gathered the way a caller would (text, reasoning, tool
// calls by index). Prints one JSON line: bytes, best seconds, MB/s.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const sdk = path.join(here, '..', '..', 'tests', 'node', 'node_modules', 'openai', 'core', 'streaming.mjs');
const { Stream } = await import(pathToFileURL(sdk).href);

const [file, repeatsArg] = process.argv.slice(2);
if (!file) {
  console.error('usage: openai_stream.mjs STREAM_FILE [REPEATS]');
  process.exit(2);
}
const bytes = await readFile(file);
const repeats = Number(repeatsArg ?? 3);
const feed = 64 * 1024;

function responseOf(buffer) {
  let off = 0;
  const body = new ReadableStream({
    pull(controller) {
      if (off >= buffer.length) {
        controller.close();
        return;
      }
      controller.enqueue(new Uint8Array(buffer.buffer, buffer.byteOffset + off, Math.min(feed, buffer.length - off)));
      off += feed;
    },
  });
  return new Response(body, { headers: { 'content-type': 'text/event-stream' } });
}

async function decodeOnce() {
  const stream = Stream.fromSSEResponse(responseOf(bytes), new AbortController());
  let text = '';
  let reasoning = '';
  const calls = [];
  let finish = null;
  for await (const chunk of stream) {
    const choice = chunk.choices?.[0];
    if (!choice) continue;
    const delta = choice.delta ?? {};
    if (delta.reasoning_content) reasoning += delta.reasoning_content;
    if (delta.content) text += delta.content;
    for (const call of delta.tool_calls ?? []) {
      const entry = (calls[call.index] ??= { id: '', name: '', arguments: '' });
      if (call.id) entry.id = call.id;
      entry.name += call.function?.name ?? '';
      entry.arguments += call.function?.arguments ?? '';
    }
    if (choice.finish_reason) finish = choice.finish_reason;
  }
  if (calls.length !== 4 || finish !== 'tool_calls') throw new Error('the stream did not decode');
  return Buffer.byteLength(text) + Buffer.byteLength(reasoning);
}

let best = Infinity;
for (let i = 0; i < repeats; i++) {
  const start = process.hrtime.bigint();
  await decodeOnce();
  const secs = Number(process.hrtime.bigint() - start) / 1e9;
  best = Math.min(best, secs);
}
console.log(JSON.stringify({ bytes: bytes.length, seconds: best, mb_per_s: bytes.length / best / 1e6 }));

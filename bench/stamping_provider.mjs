// A loopback OpenAI-compatible provider whose every reply is a run of
// stamped deltas, each "<stamp>" padded with letters to its size, the stamp
// being the wall clock (ms, with a fraction) when the delta was written; a
// listener finds the stamps again in whatever pieces the program makes of
// the deltas. It runs on a thread of its own: the bench's own thread may
// be busy (with what the browser's developer tools send it, say), and a
// provider held up by it would write late, which would count against
// whichever way was being measured.
import http from "node:http";
import { isMainThread, parentPort, Worker, workerData } from "node:worker_threads";

/**
 * Starts the provider: `deltas` deltas of `deltaBytes` bytes per reply,
 * `perWrite` in each write, written as fast as the program reads them (a
 * write that fills the socket waits for it to drain) or, with `paceMs`, one
 * write that often. Resolves with its `url` and `close`.
 */
export function startStampingProvider({ deltas, deltaBytes, perWrite, paceMs = null }) {
  const worker = new Worker(new URL(import.meta.url), {
    workerData: { stampingProvider: { deltas, deltaBytes, perWrite, paceMs } },
  });
  return new Promise((resolve, reject) => {
    worker.once("error", reject);
    worker.once("message", (port) =>
      resolve({ url: `http://127.0.0.1:${port}/v1`, close: () => worker.terminate().then(() => undefined) }),
    );
  });
}

/** The wall clock in milliseconds with a fraction, as the page reads it too. */
const clock = () => performance.timeOrigin + performance.now();

function sse(payload) {
  return `data: ${JSON.stringify(payload)}\n\n`;
}

function chunk(content, finish = null) {
  return {
    id: "chatcmpl-bench",
    object: "chat.completion.chunk",
    created: 1727300000,
    model: "mock-model",
    choices: [{ index: 0, delta: content === null ? {} : { content }, logprobs: null, finish_reason: finish }],
  };
}

function serve({ deltas, deltaBytes, perWrite, paceMs }) {
  const delta = (stamp) => {
    const head = `<${stamp.toFixed(3)}>`;
    return head + "x".repeat(deltaBytes - head.length);
  };
  const server = http.createServer((req, res) => {
    req.resume();
    req.on("end", async () => {
      res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
      for (let sent = 0; sent < deltas && !res.destroyed; ) {
        let out = "";
        for (let i = 0; i < perWrite && sent < deltas; i++, sent++) out += sse(chunk(delta(clock())));
        if (!res.write(out)) await new Promise((resolve) => res.once("drain", resolve));
        else if (paceMs !== null) await new Promise((resolve) => setTimeout(resolve, paceMs));
        else await new Promise((resolve) => setImmediate(resolve));
      }
      res.write(sse(chunk(null, "stop")));
      res.end("data: [DONE]\n\n");
    });
  });
  server.listen(0, "127.0.0.1", () => parentPort.postMessage(server.address().port));
}

if (!isMainThread && workerData?.stampingProvider) serve(workerData.stampingProvider);

// Large command answers are decoded and parsed in a worker of their own, so
// that the page's thread is not held while megabytes of JSON are read; small
// ones on the page's thread, where they cost less than the trip. Whenever
// the worker cannot be had (not made, refused, failed), answers are read on
// the page's thread as before: the worker may make an answer faster, never
// lose one.
import { answerValue, type WorkerReply, type WorkerRequest } from "./answer";

/** Answers of at least this many bytes go to the worker. */
export const OFF_THREAD_BYTES = 256 * 1024;

/**
 * How long the worker may take to start before answers are read without
 * it for good: a worker the browser refuses without a word must not hold
 * every large answer.
 */
export const WORKER_START_MS = 2_000;

interface Helper {
  worker: Worker;
  /** Whether the worker started (false: it failed or took too long). */
  started: Promise<boolean>;
  setStarted: (ok: boolean) => void;
  /** The answers sent to the worker, by number: each takes its value, or null to be read here. */
  waiting: Map<number, (reply: { value: unknown } | null) => void>;
}

let helper: Helper | null = null;
// Once the worker has failed, it is not made again: what refused it once
// would refuse it again.
let givenUp = false;
let nextId = 0;

function giveUp(h: Helper, why: unknown): void {
  if (givenUp) return;
  givenUp = true;
  helper = null;
  console.warn("Large answers are read on the page's thread:", why);
  h.setStarted(false);
  h.worker.terminate();
  for (const settle of h.waiting.values()) settle(null);
  h.waiting.clear();
}

/** The worker, made on first need; null when there is none to be had. */
function startHelper(): Helper | null {
  if (helper !== null || givenUp) return helper;
  if (typeof Worker === "undefined") {
    givenUp = true;
    return null;
  }
  let worker: Worker;
  try {
    worker = new Worker(new URL("./answer_worker.ts", import.meta.url), { type: "module", name: "answers" });
  } catch (e) {
    givenUp = true;
    console.warn("Large answers are read on the page's thread:", e);
    return null;
  }
  let setStarted: (ok: boolean) => void = () => undefined;
  const started = new Promise<boolean>((resolve) => (setStarted = resolve));
  const h: Helper = { worker, started, setStarted, waiting: new Map() };
  const timer = setTimeout(() => giveUp(h, "the worker did not start"), WORKER_START_MS);
  void h.started.then(() => clearTimeout(timer));
  worker.onmessage = (e: MessageEvent<WorkerReply>) => {
    const reply = e.data;
    if ("ready" in reply) {
      h.setStarted(true);
      return;
    }
    const settle = h.waiting.get(reply.id);
    if (settle === undefined) return;
    h.waiting.delete(reply.id);
    settle("failed" in reply ? null : { value: reply.value });
  };
  worker.onerror = (e) => {
    e.preventDefault();
    giveUp(h, e.message || "the worker failed");
  };
  worker.onmessageerror = () => giveUp(h, "an answer could not be passed back");
  helper = h;
  return h;
}

/** Makes the worker now, while the rest of a large answer still arrives. */
export function warmAnswerWorker(): void {
  startHelper();
}

/** The value of an answer whose body was read as `chunks` (see answerValue). */
export async function parseAnswer(chunks: Uint8Array[]): Promise<unknown> {
  let bytes = 0;
  for (const c of chunks) bytes += c.byteLength;
  if (bytes >= OFF_THREAD_BYTES) {
    const reply = await offThread(chunks);
    if (reply !== null) return reply.value;
  }
  return answerValue(chunks);
}

async function offThread(chunks: Uint8Array[]): Promise<{ value: unknown } | null> {
  const h = startHelper();
  if (h === null || !(await h.started) || helper !== h) return null;
  const id = nextId++;
  return new Promise((resolve) => {
    h.waiting.set(id, resolve);
    const request: WorkerRequest = { id, chunks };
    try {
      // Copied, not transferred: should the worker fail with the answer,
      // the bytes are still here to be read. Copying is a fraction of
      // what reading them takes.
      h.worker.postMessage(request);
    } catch (e) {
      h.waiting.delete(id);
      resolve(null);
      giveUp(h, e);
    }
  });
}

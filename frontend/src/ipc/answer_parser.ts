// Large command answers are decoded and parsed in a worker of their own, so
// that the page's thread is not held while megabytes of JSON are read; small
// ones on the page's thread, where they cost less than the trip. Whenever
// the worker cannot be had (not made, refused, not started), answers are
// read on the page's thread as before.
import { answerValue, buffersOf, type WorkerReply, type WorkerRequest } from "./answer";

/** Answers of at least this many bytes go to the worker. */
export const OFF_THREAD_BYTES = 256 * 1024;

/**
 * How long the worker may take to start before answers are read without
 * it for good: a worker the browser refuses without a word must not hold
 * every large answer.
 */
export const WORKER_START_MS = 2_000;

/** What an answer's reading is rejected with when the worker failed while holding its bytes. */
export const ANSWER_LOST = {
  kind: "other",
  message: "The answer could not be read. Try again.",
} as const;

/** What comes of an answer sent to the worker: its value, its bytes given back, or nothing. */
type Outcome = { value: unknown } | { chunks: Uint8Array[] } | null;

interface Helper {
  worker: Worker;
  /** Whether the worker started (false: it failed or took too long). */
  started: Promise<boolean>;
  setStarted: (ok: boolean) => void;
  /** The answers sent to the worker, by number. */
  waiting: Map<number, (outcome: Outcome) => void>;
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
  void started.then(() => clearTimeout(timer));
  worker.onmessage = (e: MessageEvent<WorkerReply>) => {
    // Reading the message copies its value into this thread, which for a
    // text of megabytes holds the page for a while: what waits for the
    // answer runs in a task of its own, not on top of that.
    const reply = e.data;
    if ("ready" in reply) {
      setStarted(true);
      return;
    }
    const settle = h.waiting.get(reply.id);
    if (settle === undefined) return;
    h.waiting.delete(reply.id);
    setTimeout(() => settle("failed" in reply ? { chunks: reply.chunks } : { value: reply.value }), 0);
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

/**
 * The value of an answer whose body was read as `chunks` (see answerValue).
 * The chunks of a large answer are handed to the worker and are empty
 * afterwards. Rejects with ANSWER_LOST only when the worker failed as a
 * whole while it held them.
 */
export async function parseAnswer(chunks: Uint8Array[]): Promise<unknown> {
  let bytes = 0;
  for (const c of chunks) bytes += c.byteLength;
  if (bytes < OFF_THREAD_BYTES) return answerValue(chunks);
  const outcome = await offThread(chunks);
  if (outcome === null) throw ANSWER_LOST;
  return "value" in outcome ? outcome.value : answerValue(outcome.chunks);
}

async function offThread(chunks: Uint8Array[]): Promise<Outcome> {
  const h = startHelper();
  if (h === null || !(await h.started) || helper !== h) return { chunks };
  const id = nextId++;
  return new Promise((resolve) => {
    h.waiting.set(id, resolve);
    const request: WorkerRequest = { id, chunks };
    try {
      // Moved, not copied: a copy of megabytes holds the page's thread
      // about as long as parsing them would.
      h.worker.postMessage(request, buffersOf(chunks));
    } catch (e) {
      // Nothing was moved: the bytes are still here.
      h.waiting.delete(id);
      resolve({ chunks });
      giveUp(h, e);
    }
  });
}

// Large command answers are decoded and parsed in a worker of their own, so
// that the page's thread is not held while megabytes of JSON are read; small
// ones on the page's thread, where they cost less than the trip. The body
// reaches the worker as a Blob: the page's thread never holds its bytes,
// and should the worker not be had (not made, refused, not started,
// failed), the page still holds the body and reads it itself.
import { restoreTexts, valueOfBody, type WorkerReply, type WorkerRequest } from "./answer";

/** Answers of at least this many bytes go to the worker. */
export const OFF_THREAD_BYTES = 256 * 1024;

/**
 * How long the worker may take to start before answers are read without
 * it for good: a worker the browser refuses without a word must not hold
 * every large answer.
 */
export const WORKER_START_MS = 2_000;

/** What comes of an answer sent to the worker: its value, or null to read it here. */
type Outcome = { value: unknown } | null;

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
    // Reading the message copies its value into this thread: what waits
    // for the answer runs in a task of its own, not on top of that. Its
    // long strings come as bytes, read into text a slice per task.
    const reply = e.data;
    if ("ready" in reply) {
      setStarted(true);
      return;
    }
    const settle = h.waiting.get(reply.id);
    if (settle === undefined) return;
    h.waiting.delete(reply.id);
    if ("failed" in reply) {
      setTimeout(() => settle(null), 0);
      return;
    }
    setTimeout(() => {
      // The text put together and what the answer is for each in a task of its own.
      restoreTexts(reply.value, reply.texts ?? []).then(
        (value) => setTimeout(() => settle({ value }), 0),
        () => settle(null),
      );
    }, 0);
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

/** The value of an answer whose body is `body` (see valueOfText). */
export async function parseAnswer(body: Blob): Promise<unknown> {
  if (body.size >= OFF_THREAD_BYTES) {
    const outcome = await offThread(body);
    if (outcome !== null) return outcome.value;
  }
  return valueOfBody(body);
}

async function offThread(body: Blob): Promise<Outcome> {
  const h = startHelper();
  if (h === null || !(await h.started) || helper !== h) return null;
  const id = nextId++;
  return new Promise((resolve) => {
    h.waiting.set(id, resolve);
    const request: WorkerRequest = { id, body };
    try {
      h.worker.postMessage(request);
    } catch (e) {
      h.waiting.delete(id);
      resolve(null);
      giveUp(h, e);
    }
  });
}

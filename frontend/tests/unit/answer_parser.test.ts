// Large answers read in a worker, with a stand-in for the browser's Worker:
// each answer arrives with its own value; when the worker cannot be made,
// refuses, fails, cannot read an answer or never starts, answers are read on
// the page's thread instead, none lost and none left waiting.
import { afterEach, describe, expect, it, vi } from "vitest";
import { MOVED_TEXT_CHARS, type WorkerReply, type WorkerRequest, workerReply } from "../../src/ipc/answer";

type Parser = typeof import("../../src/ipc/answer_parser");

/** How the stand-in behaves once made. */
interface Behaviour {
  /** Posts "ready" (default), fails as a refused script does, or says nothing. */
  start?: "ready" | "error" | "silent";
  /** How it answers request number `n` (counted from 0): as the real worker does by default. */
  answer?: (n: number, request: WorkerRequest) => "value" | "failed" | "error" | "hold";
}

let made: FakeWorker[] = [];
let behaviour: Behaviour = {};

class FakeWorker {
  onmessage: ((e: MessageEvent<WorkerReply>) => void) | null = null;
  onerror: ((e: ErrorEvent) => void) | null = null;
  onmessageerror: (() => void) | null = null;
  requests: WorkerRequest[] = [];
  /** Requests answered later, by the test. */
  held: WorkerRequest[] = [];
  terminated = false;

  constructor(
    readonly url: URL,
    readonly options: WorkerOptions,
  ) {
    made.push(this);
    const start = behaviour.start ?? "ready";
    setTimeout(() => {
      if (start === "ready") this.reply({ ready: true });
      else if (start === "error") this.fail();
    }, 0);
  }

  postMessage(message: WorkerRequest): void {
    // A copy, as the browser passes it.
    const request = structuredClone(message);
    const n = this.requests.push(request) - 1;
    const how = behaviour.answer?.(n, request) ?? "value";
    setTimeout(() => {
      if (how === "value") this.answer(request);
      else if (how === "failed") this.reply({ id: request.id, failed: "NotReadableError" });
      else if (how === "error") this.fail();
      else this.held.push(request);
    }, 0);
  }

  /** The replies it sent, as the page got them (copies: the page fills in the values it gets). */
  replies: WorkerReply[] = [];

  async answer(request: WorkerRequest): Promise<void> {
    const { reply, transfer } = await workerReply(request);
    this.reply(reply, transfer);
  }

  reply(message: WorkerReply, transfer: ArrayBuffer[] = []): void {
    if (this.terminated) return;
    const data = structuredClone(message, { transfer });
    this.replies.push(structuredClone(data));
    this.onmessage?.({ data } as MessageEvent<WorkerReply>);
  }

  fail(): void {
    if (!this.terminated) this.onerror?.({ message: "failed", preventDefault() {} } as ErrorEvent);
  }

  terminate(): void {
    this.terminated = true;
  }
}

/** A fresh copy of the module, with the stand-in as the browser's Worker (or none). */
async function load(worker: typeof FakeWorker | "throws" | null, how: Behaviour = {}): Promise<Parser> {
  vi.resetModules();
  made = [];
  behaviour = how;
  if (worker === "throws") {
    vi.stubGlobal(
      "Worker",
      class {
        constructor() {
          throw new DOMException("refused by the page's policy", "SecurityError");
        }
      },
    );
  } else {
    vi.stubGlobal("Worker", worker ?? undefined);
  }
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  return import("../../src/ipc/answer_parser");
}

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

/** An answer's body of at least `size` bytes, JSON, and its value. */
function largeAnswer(size: number, tag: string): { body: Blob; value: unknown } {
  const line = "ünïcödé € 😀 ";
  const value = { kind: "text", tag, text: line.repeat(Math.ceil(size / line.length)) };
  return { body: new Blob([JSON.stringify(value)]), value };
}

describe("parseAnswer", () => {
  it("reads a small answer on the page's thread, without making the worker", async () => {
    const p = await load(FakeWorker);
    const small = largeAnswer(1_000, "small");
    await expect(p.parseAnswer(small.body)).resolves.toEqual(small.value);
    expect(made).toHaveLength(0);
  });

  it("reads large answers in one worker, each to its own value", async () => {
    const p = await load(FakeWorker);
    const answers = ["a", "b", "c"].map((tag) => largeAnswer(p.OFF_THREAD_BYTES, tag));
    const got = await Promise.all(answers.map((a) => p.parseAnswer(a.body)));
    expect(got).toEqual(answers.map((a) => a.value));
    expect(made).toHaveLength(1);
    expect(made[0]!.requests).toHaveLength(3);
    expect(made[0]!.options.type).toBe("module");
  });

  it("hands long strings over as bytes and puts them back in their places", async () => {
    const p = await load(FakeWorker);
    const long = "😀 grüße € ".repeat(MOVED_TEXT_CHARS / 4);
    const value = {
      kind: "session",
      messages: [
        { role: "user", content: [{ type: "text", text: "short" }] },
        { role: "assistant", content: [{ type: "text", text: long + "end" }] },
      ],
      title: "x" + long,
    };
    await expect(p.parseAnswer(new Blob([JSON.stringify(value)]))).resolves.toEqual(value);
    // What the page got as a message held none of the long text.
    const reply = made[0]!.replies.find((r) => "value" in r)!;
    expect("texts" in reply && reply.texts?.map((t) => t.at)).toEqual([
      ["title"],
      ["messages", 1, "content", 0, "text"],
    ]);
    expect(JSON.stringify(reply).length).toBeLessThan(1_000);
  });

  it("gives each answer its own value when the worker answers out of order", async () => {
    const p = await load(FakeWorker, { answer: () => "hold" });
    const answers = ["first", "second"].map((tag) => largeAnswer(p.OFF_THREAD_BYTES, tag));
    const got = Promise.all(answers.map((a) => p.parseAnswer(a.body)));
    await vi.waitFor(() => expect(made[0]?.held).toHaveLength(2));
    const worker = made[0]!;
    await worker.answer(worker.held[1]!);
    await worker.answer(worker.held[0]!);
    expect(await got).toEqual(answers.map((a) => a.value));
  });

  // Each: the answers are still read, on the page's thread; the worker is
  // not tried again after it failed as a whole.
  const fallbacks: [string, typeof FakeWorker | "throws" | null, Behaviour, number][] = [
    ["there is no Worker at all", null, {}, 0],
    ["the worker cannot be made", "throws", {}, 0],
    ["the worker fails to start (its script refused)", FakeWorker, { start: "error" }, 1],
    ["the worker fails while it holds the answers", FakeWorker, { answer: (n) => (n === 1 ? "error" : "hold") }, 1],
    ["the worker cannot read the answers", FakeWorker, { answer: () => "failed" }, 1],
  ];
  it.each(fallbacks)("reads on the page's thread when %s", async (_, worker, how, workers) => {
    const p = await load(worker, how);
    const answers = ["x", "y"].map((tag) => largeAnswer(p.OFF_THREAD_BYTES, tag));
    const got = await Promise.all(answers.map((a) => p.parseAnswer(a.body)));
    expect(got).toEqual(answers.map((a) => a.value));
    const later = largeAnswer(p.OFF_THREAD_BYTES, "later");
    await expect(p.parseAnswer(later.body)).resolves.toEqual(later.value);
    expect(made).toHaveLength(workers);
  });

  it("keeps a worker that could not read one answer for the next", async () => {
    const p = await load(FakeWorker, { answer: (n) => (n === 0 ? "failed" : "value") });
    const [one, two] = ["one", "two"].map((tag) => largeAnswer(p.OFF_THREAD_BYTES, tag));
    await expect(p.parseAnswer(one!.body)).resolves.toEqual(one!.value);
    await expect(p.parseAnswer(two!.body)).resolves.toEqual(two!.value);
    expect(made).toHaveLength(1);
    expect(made[0]!.requests).toHaveLength(2);
    expect(made[0]!.terminated).toBe(false);
  });

  it("reads on the page's thread when the worker never starts, and gives it up", async () => {
    vi.useFakeTimers();
    const p = await load(FakeWorker, { start: "silent" });
    const answer = largeAnswer(p.OFF_THREAD_BYTES, "late");
    const got = p.parseAnswer(answer.body);
    await vi.advanceTimersByTimeAsync(p.WORKER_START_MS);
    await expect(got).resolves.toEqual(answer.value);
    expect(made[0]!.requests).toHaveLength(0);
    expect(made[0]!.terminated).toBe(true);
  });
});

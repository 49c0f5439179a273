// The page's transport over both of the shell's ways in, with the browser's
// globals stood in for: what goes out for a command, how answers, refusals
// and events come back, and the hooks the desktop tests drive the page by.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { serveEventSocket, type SocketReport, type SocketRequest } from "../../src/ipc/event_socket";

type Transport = typeof import("../../src/ipc/transport");

interface Sent {
  url: string;
  init: RequestInit;
}

// Every request but the challenges, which go to `challenges`.
let sent: Sent[];
let challenges: string[];
// What a request shows for the ticket named by a challenge's answer
// ("Ticket R.P"), mapped to the token the proof was made with.
let tickets: Map<string, string>;
// The ticket of the run of the program the page talks to; a new one for a
// program started again.
let runTicket: string;
// The copy of the module loaded last: put down before the next, so that it
// does not reach for the program with the next case's fetch.
let loaded: Transport | null = null;
let page: Window;
// While set, challenges are answered only once it settles.
let challengesHeld: Promise<void> | null = null;

function jsonResponse(status: number, body: string): Response {
  return new Response(body, { status, headers: { "Content-Type": "application/json" } });
}

function hex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

async function hmacHex(token: string, message: Uint8Array): Promise<string> {
  const key = await crypto.subtle.importKey(
    "raw",
    new TextEncoder().encode(token),
    { name: "HMAC", hash: "SHA-256" },
    false,
    ["sign"],
  );
  return hex(new Uint8Array(await crypto.subtle.sign("HMAC", key, message)));
}

/** The program's answer to a challenge's nonce when it holds `token`. */
function challengeAnswer(token: string, nonce: string): Promise<string> {
  return hmacHex(token, new Uint8Array((nonce.match(/../g) ?? []).map((h) => Number.parseInt(h, 16))));
}

/** The program's whole reply to a challenge when it holds `token`: the answer, a space and its run's ticket. */
async function challengeReply(token: string, nonce: string): Promise<string> {
  const proof = await hmacHex(token, new TextEncoder().encode("quillmar-studio ticket " + runTicket));
  tickets.set(`Ticket ${runTicket}.${proof}`, token);
  return (await challengeAnswer(token, nonce)) + " " + runTicket;
}

/**
 * The answer as the program sends it to a request that showed a proof made
 * with a token: with the proof of that token over the request's name.
 */
async function proven(res: Response, init: RequestInit): Promise<Response> {
  const token = shown(init);
  const id = new Headers(init.headers).get("X-Quillmar-Request");
  if (token === null || id === null || res.headers.has("X-Quillmar-Proof")) return res;
  res.headers.set(
    "X-Quillmar-Proof",
    await hmacHex(token, new TextEncoder().encode("quillmar-studio answer to request " + id)),
  );
  return res;
}

/** The token whose proof of a ticket handed out by a challenge a request shows, or null. */
function shown(init: RequestInit): string | null {
  return tickets.get(new Headers(init.headers).get("Authorization") ?? "") ?? null;
}

/**
 * The arguments of a request as the program opens them: with the key of the
 * token its ticket was proved with, for its run, name and command. Null
 * when they do not open, or were not sealed.
 */
async function opened(s: Sent): Promise<string | null> {
  const headers = new Headers(s.init.headers);
  const token = shown(s.init);
  const body = s.init.body;
  if (
    token === null ||
    !(body instanceof Uint8Array) ||
    headers.get("Content-Type") !== "application/x-quillmar-sealed"
  )
    return null;
  const text = new TextEncoder();
  const input = await crypto.subtle.importKey("raw", text.encode(token), "HKDF", false, ["deriveKey"]);
  const key = await crypto.subtle.deriveKey(
    {
      name: "HKDF",
      hash: "SHA-256",
      salt: text.encode("quillmar-studio request seal"),
      info: text.encode("quillmar-studio request body key"),
    },
    input,
    { name: "AES-GCM", length: 256 },
    false,
    ["decrypt"],
  );
  const ticket = (headers.get("Authorization") ?? "").slice("Ticket ".length, "Ticket ".length + 64);
  const command = decodeURIComponent(s.url.slice("/ipc/".length));
  const data = text.encode(`quillmar-studio sealed request ${ticket} ${headers.get("X-Quillmar-Request")} ${command}`);
  try {
    const args = await crypto.subtle.decrypt(
      { name: "AES-GCM", iv: body.subarray(0, 12), additionalData: data },
      key,
      body.subarray(12),
    );
    return new TextDecoder().decode(args);
  } catch {
    return null;
  }
}

/** Everything of a request a server sees that a page decides: its address, headers and body. */
function seenBy(s: Sent): string {
  const body = s.init.body instanceof Uint8Array ? String.fromCharCode(...s.init.body) : String(s.init.body ?? "");
  return [s.url, JSON.stringify([...new Headers(s.init.headers)]), body].join("\n");
}

/**
 * The page's event socket, answered by the same `answer` as its requests:
 * its opening reaches `answer` as a GET of its path that shows what its
 * subprotocols carry (the ticket as "Authorization", its name as
 * "X-Quillmar-Request"), as the program reads them; an answer that is a
 * stream opens it, and the proof the answer carries, then each piece of its
 * body, come as its messages. Any other answer fails the opening, which
 * says nothing of why, as a browser's socket refused by the program does.
 */
class ProgramSocket {
  static opened = 0;
  binaryType = "blob";
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  private reader: ReadableStreamDefaultReader<Uint8Array> | null = null;
  private closed = false;

  constructor(url: string, protocols: string[]) {
    const headers: Record<string, string> = { "Sec-WebSocket-Protocol": protocols.join(", ") };
    for (const p of protocols) {
      if (p.startsWith("quillmar-ticket.")) headers.Authorization = "Ticket " + p.slice("quillmar-ticket.".length);
      if (p.startsWith("quillmar-request.")) headers["X-Quillmar-Request"] = p.slice("quillmar-request.".length);
    }
    void this.run(new URL(url).pathname, headers);
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    void this.reader?.cancel().catch(() => undefined);
    setTimeout(() => this.onclose?.(), 0);
  }

  private deliver(bytes: Uint8Array): void {
    if (!this.closed) this.onmessage?.({ data: bytes.slice().buffer });
  }

  private async run(path: string, headers: Record<string, string>): Promise<void> {
    try {
      const res = await fetch(path, { headers });
      if (!res.ok || !res.body) return void (await res.body?.cancel());
      ProgramSocket.opened++;
      const proof = res.headers.get("X-Quillmar-Proof");
      if (proof !== null) this.deliver(new TextEncoder().encode(proof));
      this.reader = res.body.getReader();
      for (;;) {
        const { done, value } = await this.reader.read();
        if (done || this.closed) break;
        // Each message in a task of its own, as a browser hands them over.
        await new Promise((resolve) => setTimeout(resolve, 0));
        this.deliver(value);
      }
    } catch {
      // Ended as a connection that breaks does.
    } finally {
      this.close();
    }
  }
}

/**
 * The browser's Worker for the event socket's worker, run in this thread:
 * what the real one runs, with its messages each in a task of its own. As
 * `SocketWorker.kind` says, it may also not be had: "cannot be made" (its
 * construction throws, as a policy refusing it does), "fails" (its script
 * fails before it starts), "never starts". Any other worker cannot be made.
 */
class SocketWorker {
  static kind: "works" | "cannot be made" | "fails" | "never starts" = "works";
  static made: SocketWorker[] = [];
  onmessage: ((e: { data: SocketReport }) => void) | null = null;
  onerror: ((e: { message: string; preventDefault(): void }) => void) | null = null;
  onmessageerror: (() => void) | null = null;
  /** The sockets it was asked to open. */
  opened = 0;
  terminated = false;
  private serve: ((request: SocketRequest) => void) | null = null;

  constructor(url: URL | string) {
    if (!String(url).includes("event_socket_worker") || SocketWorker.kind === "cannot be made") {
      throw new DOMException("refused", "SecurityError");
    }
    SocketWorker.made.push(this);
    if (SocketWorker.kind === "fails") {
      setTimeout(() => this.onerror?.({ message: "failed to load", preventDefault: () => undefined }), 0);
    } else if (SocketWorker.kind === "works") {
      this.serve = serveEventSocket((report) => this.report(report));
      this.report({ ready: true });
    }
  }

  /** Fails as a worker that ran into an error does. */
  fail(): void {
    this.onerror?.({ message: "it broke", preventDefault: () => undefined });
  }

  postMessage(request: SocketRequest): void {
    if ("open" in request) this.opened++;
    setTimeout(() => {
      if (!this.terminated) this.serve?.(request);
    }, 0);
  }

  terminate(): void {
    if (this.terminated) return;
    this.terminated = true;
    // What it held goes with it.
    this.serve?.({ close: true });
  }

  private report(report: SocketReport): void {
    setTimeout(() => {
      if (!this.terminated) this.onmessage?.({ data: report });
    }, 0);
  }
}

/**
 * A fresh copy of the module on a page at `href`, with `answer` as fetch.
 * Challenges are answered as a program holding `knows()` would (by default the
 * token of `href`), and fail as unanswered requests do when it is null.
 */
async function load(
  href: { protocol: string; hash?: string },
  answer: (url: string, init: RequestInit) => Response | Promise<Response>,
  knows: () => string | null | undefined = () => new URLSearchParams((href.hash ?? "").slice(1)).get("token") ?? "",
): Promise<Transport> {
  vi.resetModules();
  sent = [];
  challenges = [];
  tickets = new Map();
  runTicket = hex(crypto.getRandomValues(new Uint8Array(32)));
  challengesHeld = null;
  loaded?.endTransportForTest();
  // The page hears "hashchange" as the browser's window does.
  page = new EventTarget() as unknown as Window;
  vi.stubGlobal("window", page);
  vi.stubGlobal("document", new EventTarget());
  vi.stubGlobal("location", { hash: "", ...href });
  ProgramSocket.opened = 0;
  vi.stubGlobal("WebSocket", ProgramSocket);
  SocketWorker.kind = "works";
  SocketWorker.made = [];
  vi.stubGlobal("Worker", SocketWorker);
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      if (url.startsWith("/challenge?nonce=")) {
        challenges.push(url);
        await challengesHeld;
        const held = knows();
        if (held === null) throw new TypeError("Failed to fetch");
        // Undefined: something that accepts and never answers.
        if (held === undefined) {
          return new Promise<Response>((_, reject) =>
            init.signal?.addEventListener("abort", () => reject(new DOMException("timed out", "TimeoutError"))),
          ) as unknown as Response;
        }
        return new Response(await challengeReply(held, url.slice("/challenge?nonce=".length)), { status: 200 });
      }
      sent.push({ url, init });
      return proven(await answer(url, init), init);
    }),
  );
  loaded = await import("../../src/ipc/transport");
  return loaded;
}

function violation(directive: string, blocked: string): Event {
  return Object.assign(new Event("securitypolicyviolation"), {
    violatedDirective: directive,
    blockedURI: blocked,
  });
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(() => {
  loaded?.endTransportForTest();
  loaded = null;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

// Each case loads a fresh copy of the module, which the test runner
// transforms again, and the burst cases spend a fixed time in their
// listeners and reads: generous limits for a busy two-core machine.
const LOADS_THE_MODULE = { timeout: 30_000 };

describe("in the window", LOADS_THE_MODULE, () => {
  it("posts commands to the IPC scheme and settles with their answers", async () => {
    // Answers of megabytes are read apart from the small ones (in a worker
    // where there is one; here, where there is none, on the page's thread):
    // the same values, refusals included.
    const large = "grüße ".repeat(200_000);
    const t = await load({ protocol: "quillmar:" }, (url) => {
      if (url.endsWith("/echo")) return jsonResponse(200, '{"n":1}');
      if (url.endsWith("/nothing")) return jsonResponse(200, "");
      if (url.endsWith("/refused")) return jsonResponse(400, '{"kind":"not_found"}');
      if (url.endsWith("/large")) return jsonResponse(200, JSON.stringify({ text: large }));
      if (url.endsWith("/large_refused")) return jsonResponse(400, JSON.stringify({ kind: "io", message: large }));
      if (url.endsWith("/large_text")) return new Response(large, { status: 502 });
      return new Response("body too large", { status: 413 });
    });
    await expect(t.startTransport()).resolves.toBe("window");

    const cases: [string, Record<string, unknown> | undefined, unknown, boolean][] = [
      ["echo", { text: "grüße" }, { n: 1 }, true],
      ["nothing", undefined, null, true],
      ["refused", {}, { kind: "not_found" }, false],
      ["plugin:dialog|open", { options: {} }, "body too large", false],
      ["large", {}, { text: large }, true],
      ["large_refused", {}, { kind: "io", message: large }, false],
      ["large_text", {}, large, false],
    ];
    for (const [command, args, want, ok] of cases) {
      const got = t.invoke(command, args);
      if (ok) await expect(got).resolves.toEqual(want);
      else await expect(got).rejects.toEqual(want);
    }
    expect(sent.map((s) => s.url)).toEqual([
      "ipc://localhost/echo",
      "ipc://localhost/nothing",
      "ipc://localhost/refused",
      "ipc://localhost/plugin%3Adialog%7Copen",
      "ipc://localhost/large",
      "ipc://localhost/large_refused",
      "ipc://localhost/large_text",
    ]);
    expect(sent.map((s) => s.init.method)).toEqual(Array(7).fill("POST"));
    expect(sent.map((s) => s.init.body)).toEqual(['{"text":"grüße"}', "{}", "{}", '{"options":{}}', "{}", "{}", "{}"]);
  });

  it("hands the shell's event batches to listeners in order, each failure on its own", async () => {
    const t = await load({ protocol: "quillmar:" }, () => jsonResponse(200, "null"));
    await t.startTransport();
    const heard: unknown[] = [];
    t.listen("test:event", () => {
      throw new Error("a broken listener");
    });
    const stop = t.listen("test:event", (p) => heard.push(p));
    page.__quillmar_shell_deliver!([
      { name: "test:event", data: { i: 0 } },
      { name: "other", data: "x" },
      { name: "test:event", data: { i: 1 } },
    ]);
    stop();
    page.__quillmar_shell_deliver!([{ name: "test:event", data: { i: 2 } }]);
    expect(heard).toEqual([{ i: 0 }, { i: 1 }]);
  });

  it("exposes invoke, listen, ready and the policy violations to the desktop tests", async () => {
    const t = await load({ protocol: "quillmar:" }, () => jsonResponse(200, '"pong"'));
    // Violations count from the moment the bundle runs, before the start.
    document.dispatchEvent(violation("script-src-elem", "https://cdn.invalid/x.js"));
    await t.startTransport();
    const hooks = page.quillmar!;
    await expect(hooks.ready).resolves.toBeUndefined();
    await expect(hooks.invoke("ping")).resolves.toBe("pong");
    const heard: unknown[] = [];
    hooks.listen("e", (p) => heard.push(p));
    page.__quillmar_shell_deliver!([{ name: "e", data: 7 }]);
    expect(heard).toEqual([7]);
    document.dispatchEvent(violation("connect-src", "http://127.0.0.1:9/"));
    expect(hooks.cspViolations).toEqual([
      "script-src-elem https://cdn.invalid/x.js",
      "connect-src http://127.0.0.1:9/",
    ]);
  });
});

/**
 * An event stream whose text arrives in exactly these pieces; left open, as
 * the program's is, unless `ended` (the page then reaches the program again).
 */
/** An event stream that stays open until `end()`; a new one for each response. */
function endableStream(): { response: () => Response; end: () => void } {
  let end = () => {};
  return {
    response: () =>
      new Response(
        new ReadableStream<Uint8Array>({
          start(controller) {
            end = () => controller.close();
          },
        }),
        { status: 200 },
      ),
    end: () => end(),
  };
}

/** What the page lets wait of its event socket (MAX_WAITING_EVENT_BYTES). */
const MAX_WAITING = 16 * 1024 * 1024;

function stream(pieces: string[], ended = false): ReadableStream<Uint8Array> {
  const encoder = new TextEncoder();
  return new ReadableStream({
    start(controller) {
      for (const p of pieces) controller.enqueue(encoder.encode(p));
      if (ended) controller.close();
    },
  });
}

/**
 * Starts `t` and hears `events` events of name "a", each handled by `handle`;
 * a timer set while the first is handled must run before the last one is:
 * the page got its turn in the middle of the burst.
 */
async function expectTimerRunsDuringBurst(t: Transport, events: number, handle: () => void) {
  let heard = 0;
  let heardWhenTimerRan = -1;
  const all = new Promise<void>((resolve) => {
    t.listen("a", () => {
      handle();
      if (++heard === 1) setTimeout(() => (heardWhenTimerRan = heard), 0);
      if (heard === events) resolve();
    });
  });
  await t.startTransport();
  await all;
  expect(heardWhenTimerRan).toBeGreaterThan(0);
  expect(heardWhenTimerRan).toBeLessThan(events);
}

describe("over loopback", LOADS_THE_MODULE, () => {
  it("shows the run's ticket signed with the page's token with every request, and reads events across pieces", async () => {
    const t = await load({ protocol: "http:", hash: "#token=abc123" }, (url) => {
      if (url === "/events") {
        return new Response(
          stream([
            'event: a\ndata: {"i":0}\n\nevent: a\nda',
            'ta: {"i":1}\n',
            "\nevent: b\ndata: not json\n\n: keep-alive\n\nevent: a\ndata: ",
            '{"i":2}\n\n',
          ]),
          { status: 200 },
        );
      }
      return jsonResponse(200, "true");
    });
    const heard: unknown[] = [];
    const done = new Promise<void>((resolve) => {
      t.listen("a", (p) => {
        heard.push(p);
        if (heard.length === 3) resolve();
      });
    });
    await expect(t.startTransport()).resolves.toBe("loopback");
    await expect(t.invoke("plugin:app|version", { x: 1 })).resolves.toBe(true);
    await done;
    expect(heard).toEqual([{ i: 0 }, { i: 1 }, { i: 2 }]);
    expect(sent.map((s) => s.url)).toEqual(["/events", "/ipc/plugin%3Aapp%7Cversion"]);
    for (const s of sent) {
      expect(shown(s.init)).toBe("abc123");
      expect(seenBy(s)).not.toContain("abc123");
    }
    // Each names itself afresh, for the proof its answer carries.
    const names = sent.map((s) => new Headers(s.init.headers).get("X-Quillmar-Request"));
    for (const n of names) expect(n).toMatch(/^[0-9a-f]{32}$/);
    expect(new Set(names).size).toBe(names.length);
    // Its arguments sealed for it: what reads them must hold the token.
    expect(await opened(sent[1]!)).toBe('{"x":1}');
    expect(seenBy(sent[1]!)).not.toContain('"x"');
    await expect(page.quillmar!.ready).resolves.toBeUndefined();
    // The events came over a socket, which holds none of the browser's few
    // connections to the program, and offered the program's subprotocol.
    expect(ProgramSocket.opened).toBe(1);
    expect(new Headers(sent[0]!.init.headers).get("Sec-WebSocket-Protocol")).toMatch(/^quillmar-events, /);
  });

  it("hears nothing of an event stream that does not prove it is the program", async () => {
    for (const { label, socket } of [
      { label: "over a socket", socket: true },
      { label: "as a plain request", socket: false },
    ]) {
      const t = await load({ protocol: "http:", hash: "#token=abc" }, (url) =>
        url === "/events"
          ? new Response(stream(['event: a\ndata: {"i":0}\n\n']), {
              status: 200,
              headers: { "X-Quillmar-Proof": "0".repeat(64) },
            })
          : jsonResponse(200, "true"),
      );
      if (!socket) vi.stubGlobal("WebSocket", undefined);
      const heard: unknown[] = [];
      t.listen("a", (p) => heard.push(p));
      void t.startTransport();
      await vi.waitFor(() => expect(t.linkState(), label).toBe("ended"), { timeout: 10_000 });
      expect(heard, label).toEqual([]);
      expect(
        sent.filter((s) => s.url !== "/events"),
        label,
      ).toEqual([]);
    }
  }, 30_000);

  it.each([
    { kind: "works", readBy: "its worker" },
    { kind: "cannot be made", readBy: "the page" },
    { kind: "fails", readBy: "the page" },
    { kind: "never starts", readBy: "the page" },
  ] as const)(
    "reads the event socket in a worker that $kind: read by $readBy, then and after",
    async ({ kind, readBy }) => {
      // Each stream opened brings one event and ends, so that the page
      // reaches the program again at once.
      let streams = 0;
      const t = await load({ protocol: "http:", hash: "#token=abc" }, (url) =>
        url === "/events"
          ? new Response(stream([`event: a\ndata: {"stream":${++streams}}\n\n`], true), { status: 200 })
          : jsonResponse(200, "true"),
      );
      SocketWorker.kind = kind;
      const heard: unknown[] = [];
      t.listen("a", (p) => heard.push(p));
      await t.startTransport();
      await vi.waitFor(() => expect(heard).toEqual([{ stream: 1 }, { stream: 2 }]), { timeout: 20_000 });
      // Every stream came over a socket, never as a plain request.
      expect(ProgramSocket.opened).toBe(streams);
      const byWorkers = SocketWorker.made.reduce((n, w) => n + w.opened, 0);
      if (readBy === "its worker") {
        // A worker of its own for each, let go with it.
        expect(byWorkers).toBe(streams);
        expect(SocketWorker.made.slice(0, -1).every((w) => w.terminated)).toBe(true);
      } else {
        // A worker that could not be had is not tried again.
        expect(byWorkers).toBe(0);
        expect(SocketWorker.made.length).toBeLessThanOrEqual(1);
      }
    },
    30_000,
  );

  it("ends the stream when its worker fails after it started, and reads the next in a new one", async () => {
    const events = endableStream();
    const t = await load({ protocol: "http:", hash: "#token=abc" }, (url) =>
      url === "/events" ? events.response() : jsonResponse(200, "true"),
    );
    await t.startTransport();
    expect(SocketWorker.made).toHaveLength(1);
    const links: string[] = [];
    t.onLinkChange((now) => links.push(now));
    SocketWorker.made[0]!.fail();
    await vi.waitFor(() => expect(links).toEqual(["lost", "up"]), { timeout: 10_000 });
    expect(SocketWorker.made).toHaveLength(2);
    expect(SocketWorker.made[0]!.terminated).toBe(true);
    expect(SocketWorker.made[1]!.opened).toBe(1);
  });

  it.each(["in its worker", "on the page's thread"])(
    "gives up a socket read %s whose events wait in the page past the bound, and reaches the program again",
    async (way) => {
      // Each message holds events that each take the page a slice to handle,
      // so that more arrives than the page handles: what waits grows past
      // the bound, and the page lets the stream go rather than hold it all.
      const big = "x".repeat(256 * 1024);
      const message = Array.from({ length: 8 }, () => `event: a\ndata: ${JSON.stringify(big)}\n\n`).join("");
      const messages = Math.ceil((3 * MAX_WAITING) / message.length);
      const t = await load({ protocol: "http:", hash: "#token=abc" }, (url) =>
        url === "/events"
          ? new Response(stream(Array.from({ length: messages }, () => message)), { status: 200 })
          : jsonResponse(200, "true"),
      );
      if (way !== "in its worker") vi.stubGlobal("Worker", undefined);
      expect(t.MAX_WAITING_EVENT_BYTES).toBe(MAX_WAITING);
      let heard = 0;
      t.listen("a", () => {
        heard++;
        const until = performance.now() + 10;
        while (performance.now() < until);
      });
      await t.startTransport();
      await vi.waitFor(() => expect(ProgramSocket.opened).toBe(2), { timeout: 20_000 });
      // It let go of the stream before it had handled all of it.
      expect(heard).toBeLessThan(8 * messages);
    },
    60_000,
  );

  it("gives the page its turn during a burst of events that arrived at once", async () => {
    const events = 200;
    const burst = Array.from({ length: events }, (_, i) => `event: a\ndata: {"i":${i}}\n\n`).join("");
    const t = await load({ protocol: "http:", hash: "#token=abc123" }, (url) =>
      url === "/events" ? new Response(stream([burst]), { status: 200 }) : jsonResponse(200, "true"),
    );
    // A slow listener: a few of these fill the time of a frame.
    await expectTimerRunsDuringBurst(t, events, () => {
      const until = performance.now() + 1;
      while (performance.now() < until);
    });
  });

  it("gives the page its turn when the burst takes time to read, not to handle", async () => {
    // Each read takes a while (as piping and decoding thousands of pieces
    // does) while every listener is quick: the reads count too.
    const events = 100;
    let next = 0;
    const encoder = new TextEncoder();
    const slowReads = new ReadableStream<Uint8Array>({
      pull(controller) {
        const until = performance.now() + 1.5;
        while (performance.now() < until);
        controller.enqueue(encoder.encode(`event: a\ndata: {"i":${next}}\n\n`));
        if (++next === events) controller.close();
      },
    });
    const t = await load({ protocol: "http:", hash: "#token=abc123" }, (url) =>
      url === "/events" ? new Response(slowReads, { status: 200 }) : jsonResponse(200, "true"),
    );
    // Read by the page itself: the stream as a plain request, as where no
    // WebSocket can be had (a socket's messages are read by the browser).
    vi.stubGlobal("WebSocket", undefined);
    await expectTimerRunsDuringBurst(t, events, () => {});
  });

  it("gives the page its turn while one event of megabytes is read", async () => {
    // A timer set as the small event before it is handled must run before
    // the large one is heard: its decoding is sliced like events are. The
    // page's clock moves a millisecond each time it is read, so that
    // every piece decoded takes time however fast this machine is.
    const big = "x".repeat(4 * 1024 * 1024);
    const message = `event: a\ndata: {}\n\nevent: b\ndata: ${JSON.stringify(big)}\n\n`;
    const t = await load({ protocol: "http:", hash: "#token=abc123" }, (url) =>
      url === "/events" ? new Response(stream([message]), { status: 200 }) : jsonResponse(200, "true"),
    );
    let timerRan = false;
    t.listen("a", () => setTimeout(() => (timerRan = true), 0));
    const heard = new Promise<{ length: number; timerRan: boolean }>((resolve) =>
      t.listen("b", (p) => resolve({ length: (p as string).length, timerRan })),
    );
    let clock = performance.now();
    const now = vi.spyOn(performance, "now").mockImplementation(() => ++clock);
    try {
      await t.startTransport();
      await expect(heard).resolves.toEqual({ length: big.length, timerRan: true });
    } finally {
      now.mockRestore();
    }
  });

  it("reads a large piece of the stream whole, characters cut between pieces of it included", async () => {
    // Far more than is decoded at once, with characters of two, three and
    // four bytes; a comment in front is as long as puts the first cut, at
    // 64 KiB, inside a character.
    const texts = Array.from({ length: 3_000 }, (_, i) => `é—🙂 ${i} `.repeat(1 + (i % 7)));
    const events = texts.map((text) => `event: a\ndata: ${JSON.stringify({ text })}\n\n`).join("");
    const bytes = new TextEncoder().encode(events);
    let front = 11;
    while ((bytes[65_536 - front]! & 0xc0) !== 0x80) front++;
    const burst = ": padding" + " ".repeat(front - 11) + "\n\n" + events;
    const t = await load({ protocol: "http:", hash: "#token=abc123" }, (url) =>
      url === "/events" ? new Response(stream([burst]), { status: 200 }) : jsonResponse(200, "true"),
    );
    const heard: string[] = [];
    const all = new Promise<void>((resolve) => {
      t.listen("a", (p) => {
        heard.push((p as { text: string }).text);
        if (heard.length === texts.length) resolve();
      });
    });
    await t.startTransport();
    await all;
    expect(heard).toEqual(texts);
  });

  it("reads an event of megabytes, in pieces of every size, without searching what it read before again", async () => {
    // What a running reply has streamed so far comes as one event of many
    // megabytes; it must cost the page the reading of its text, not of its
    // text once for every piece in which it comes.
    const text = "Words of a long reply.\n".repeat(100_000);
    const events = `event: a\ndata: ${JSON.stringify({ text })}\n\nevent: a\ndata: {"text":"after"}\n\n`;
    for (const { label, pieces } of [
      { label: "one message", pieces: [events] },
      {
        label: "small messages",
        pieces: Array.from({ length: Math.ceil(events.length / 1000) }, (_, i) =>
          events.slice(i * 1000, i * 1000 + 1000),
        ),
      },
    ]) {
      const t = await load({ protocol: "http:", hash: "#token=abc123" }, (url) =>
        url === "/events" ? new Response(stream(pieces), { status: 200 }) : jsonResponse(200, "true"),
      );
      const indexOf = String.prototype.indexOf;
      let searched = 0;
      const spy = vi.spyOn(String.prototype, "indexOf").mockImplementation(function (
        this: string,
        search: string,
        from?: number,
      ) {
        if (search === "\n\n") searched += this.length - (from ?? 0);
        return indexOf.call(this, search, from);
      });
      try {
        const heard: string[] = [];
        const all = new Promise<void>((resolve) => {
          t.listen("a", (p) => {
            heard.push((p as { text: string }).text);
            if (heard.length === 2) resolve();
          });
        });
        await t.startTransport();
        await all;
        expect(heard, label).toEqual([text, "after"]);
      } finally {
        spy.mockRestore();
      }
      expect(searched, label).toBeLessThan(2 * events.length);
    }
  }, 60_000);

  it("keeps a token only once the program accepted it; a made-up one in the address changes nothing", async () => {
    const kept = new Map<string, string>();
    const storage = {
      getItem: (k: string) => kept.get(k) ?? null,
      setItem: (k: string, v: string) => void kept.set(k, v),
    };
    // The program of the moment accepts one token.
    let accepted = "first";
    const program = (url: string, init: RequestInit) => {
      if (shown(init) !== accepted) {
        return jsonResponse(401, '"missing or wrong token"');
      }
      return url === "/events" ? new Response(stream([]), { status: 200 }) : jsonResponse(200, "true");
    };
    const auth = (s: Sent) => shown(s.init);
    const open = async (hash: string) => {
      const t = await load({ protocol: "http:", hash }, program, () => accepted);
      vi.stubGlobal("sessionStorage", storage);
      return t;
    };
    let t = await open("#token=first");
    await t.startTransport();
    expect(kept.get(t.TOKEN_KEY)).toBe("first");

    // Reloaded on a route: the token comes from the tab.
    t = await open("#/settings?tab=privacy");
    await t.startTransport();
    expect(sent.map(auth)).toEqual(["first"]);

    // A link with a made-up token, opened in the tab: tried (the program
    // does not prove it knows it, so it is not shown), and the kept token
    // goes on working.
    t = await open("#token=made-up");
    await expect(t.startTransport()).resolves.toBe("loopback");
    expect(challenges).toHaveLength(2);
    expect(sent.map(auth)).toEqual(["first"]);
    expect(kept.get(t.TOKEN_KEY)).toBe("first");
    await t.invoke("ping");
    expect(auth(sent[1]!)).toBe("first");

    // A link whose token cannot stand in a header (fetch() would throw, as if
    // the program were not running): not sent, and the kept token works.
    for (const hash of ["#token=a%0Ab", "#token=%E2%9C%93", "#token=a%20b"]) {
      t = await open(hash);
      await expect(t.startTransport()).resolves.toBe("loopback");
      expect(sent.map(auth)).toEqual(["first"]);
      expect(kept.get(t.TOKEN_KEY)).toBe("first");
    }

    // The program started again with a new token: it refuses the old run's
    // ticket before anything runs, and cannot prove it knows the old token,
    // so nothing more is sent, and the new address is taken.
    accepted = "second";
    const before = sent.length;
    await expect(t.invoke("ping")).rejects.toEqual({ kind: "other", message: t.NOT_RUNNING });
    expect(sent.slice(before).map(auth)).toEqual(["first"]);
    t = await open("#token=second");
    await t.startTransport();
    expect(kept.get(t.TOKEN_KEY)).toBe("second");
  });

  it("without a token the program accepts, waits for an address that brings one", async () => {
    const kept = new Map<string, string>([["quillmar-studio.token", "old"]]);
    const t = await load(
      { protocol: "http:", hash: "#/settings" },
      (url, init) => {
        const ok = shown(init) === "new";
        if (!ok) return jsonResponse(401, '"missing or wrong token"');
        return url === "/events" ? new Response(stream([]), { status: 200 }) : jsonResponse(200, '"pong"');
      },
      () => "new",
    );
    vi.stubGlobal("sessionStorage", {
      getItem: (k: string) => kept.get(k) ?? null,
      setItem: (k: string, v: string) => void kept.set(k, v),
    });
    const links: string[] = [];
    t.onLinkChange((now) => links.push(now));
    const tried = vi.fn();
    t.onAddressTokenTried(tried);
    let started = false;
    const start = t.startTransport().then((kind) => {
      started = true;
      return kind;
    });
    // The kept token is one the program cannot prove it knows: as good as
    // no program at all, and never shown to it.
    await vi.waitFor(() => expect(t.linkState()).toBe("ended"), { timeout: 10_000 });
    expect(sent).toEqual([]);

    // The tab is given a made-up token, then the newly printed address.
    const offer = (hash: string) => {
      (location as { hash: string }).hash = hash;
      page.dispatchEvent(new Event("hashchange"));
    };
    offer("#token=made-up");
    await vi.waitFor(() => expect(tried).toHaveBeenCalledTimes(1), { timeout: 10_000 });
    expect(started).toBe(false);
    expect(kept.get(t.TOKEN_KEY)).toBe("old");
    offer("#token=new");
    await expect(start).resolves.toBe("loopback");
    expect(tried).toHaveBeenCalledTimes(2);
    expect(kept.get(t.TOKEN_KEY)).toBe("new");
    expect(links).toEqual(["ended", "up"]);
    await expect(t.invoke("ping")).resolves.toBe("pong");
  });

  it("reaches the program again when the stream ends, says when its run has ended, and goes on if it answers after all", async () => {
    // The program: one event on each stream it opens; it stops (its stream
    // ends, nothing answers) and is started again.
    let running = true;
    let streams = 0;
    let endStream = () => {};
    const encoder = new TextEncoder();
    const t = await load(
      { protocol: "http:", hash: "#token=abc" },
      (url) => {
        if (!running) throw new TypeError("Failed to fetch");
        if (url !== "/events") return jsonResponse(200, "true");
        const n = ++streams;
        const body = new ReadableStream<Uint8Array>({
          start(controller) {
            controller.enqueue(encoder.encode(`event: a\ndata: {"stream":${n}}\n\n`));
            endStream = () => controller.close();
          },
        });
        return new Response(body, { status: 200 });
      },
      () => (running ? "abc" : null),
    );
    const links: string[] = [];
    t.onLinkChange((now) => links.push(now));
    const heard: unknown[] = [];
    t.listen("a", (p) => heard.push(p));
    await t.startTransport();
    await vi.waitFor(() => expect(heard).toEqual([{ stream: 1 }]), { timeout: 10_000 });
    running = false;
    endStream();
    await vi.waitFor(() => expect(t.linkState()).toBe("ended"), { timeout: 10_000 });
    await expect(t.invoke("list_profiles")).rejects.toEqual({ kind: "other", message: t.RUN_ENDED });
    running = true;
    await vi.waitFor(() => expect(heard).toEqual([{ stream: 1 }, { stream: 2 }]), { timeout: 10_000 });
    expect(links).toEqual(["up", "lost", "ended", "up"]);
    // Every attempt showed the token the program accepted first.
    for (const s of sent) expect(shown(s.init)).toBe("abc");
  });

  // Every start of the program serves a new address, and its own restart
  // keeps the address's socket: once nothing listens at the page's address,
  // or something that cannot prove the token does, the run has ended. A
  // program that takes the attempts but answers none in time (frozen, or a
  // busy machine) has not.
  const endings: [string, string | null | undefined, "ended" | "stopped", "RUN_ENDED" | "NOT_RUNNING"][] = [
    ["nothing listens", null, "ended", "RUN_ENDED"],
    ["another server holds the port", "someone else", "ended", "RUN_ENDED"],
    ["the program takes the attempts and never answers", undefined, "stopped", "NOT_RUNNING"],
  ];
  it.each(endings)("tells a run that has ended from one that does not answer: %s", async (_, knows, link, message) => {
    let up = true;
    const events = endableStream();
    const t = await load(
      { protocol: "http:", hash: "#token=abc" },
      (url) => (url === "/events" ? events.response() : jsonResponse(200, '"pong"')),
      () => (up ? "abc" : knows),
    );
    t.setChallengeLimitForTest(50);
    const links: string[] = [];
    t.onLinkChange((now) => links.push(now));
    await t.startTransport();
    up = false;
    events.end();
    await vi.waitFor(() => expect(t.linkState()).toBe(link), { timeout: 10_000 });
    await expect(t.invoke("ping")).rejects.toEqual({ kind: "other", message: t[message] });
    expect(links).toEqual(["up", "lost", link]);
    expect(t.RUN_ENDED).toMatch(/has ended/);
    expect(t.RUN_ENDED).toMatch(/new address/);
  });

  it("says the program is not running when a command gets no answer at all", async () => {
    const t = await load({ protocol: "http:", hash: "#token=abc" }, (url) => {
      if (url === "/events") return new Response(stream([]), { status: 200 });
      throw new TypeError("Failed to fetch");
    });
    await t.startTransport();
    await expect(t.invoke("list_profiles")).rejects.toEqual({ kind: "other", message: t.NOT_RUNNING });
  });
  it("answers challenges in the tests as the program does", async () => {
    // The program's own known answer (its unit tests hold the same).
    const token = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    await expect(challengeAnswer(token, "000102030405060708090a0b0c0d0e0f")).resolves.toBe(
      "1cac6ba6b2d44ab35875b1338888041377c8d73a50ba62c2953a06c77bfdf02a",
    );
  });

  it("shows its token to nothing that does not prove it knows it", async () => {
    // What holds the port answers challenges wrongly in each way it can,
    // and then as the program would.
    const token = "a".repeat(64);
    const wrong = [
      () => new Response("not found", { status: 404 }),
      async (nonce: string) => new Response(await challengeReply("b".repeat(64), nonce), { status: 200 }),
      () => new Response("0".repeat(64) + " " + "1".repeat(64), { status: 200 }),
      async (nonce: string) => new Response(await challengeAnswer(token, nonce), { status: 200 }),
      () => new Response("z".repeat(64), { status: 200 }),
      () => new Response("f".repeat(1 << 20), { status: 200 }),
    ];
    let round = 0;
    let program = false;
    const t = await load({ protocol: "http:", hash: "#token=" + token }, (url) =>
      url === "/events" ? new Response(stream([]), { status: 200 }) : jsonResponse(200, "true"),
    );
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string, init: RequestInit) => {
        if (url.startsWith("/challenge?nonce=")) {
          challenges.push(url);
          const nonce = url.slice("/challenge?nonce=".length);
          if (program) return new Response(await challengeReply(token, nonce), { status: 200 });
          return wrong[round++ % wrong.length]!(nonce);
        }
        sent.push({ url, init });
        return proven(
          url === "/events"
            ? new Response(stream(["event: a\ndata: 1\n\n"]), { status: 200 })
            : jsonResponse(200, "true"),
          init,
        );
      }),
    );
    const start = t.startTransport();
    await vi.waitFor(() => expect(t.linkState()).toBe("ended"), { timeout: 10_000 });
    await vi.waitFor(() => expect(round).toBeGreaterThanOrEqual(wrong.length), { timeout: 20_000 });
    // A command meanwhile is answered by the page itself.
    await expect(t.invoke("list_profiles")).rejects.toEqual({ kind: "other", message: t.RUN_ENDED });
    expect(sent).toEqual([]);
    // Every nonce is fresh, of 32 random bytes, and carries nothing of the token.
    const nonces = challenges.map((u) => u.slice("/challenge?nonce=".length));
    expect(new Set(nonces).size).toBe(nonces.length);
    for (const n of nonces) expect(n).toMatch(/^[0-9a-f]{64}$/);
    expect(nonces).not.toContain(token);

    program = true;
    await expect(start).resolves.toBe("loopback");
    expect(sent[0]!.url).toBe("/events");
    expect(shown(sent[0]!.init)).toBe(token);
    expect(seenBy(sent[0]!)).not.toContain(token);
  });

  it("holds a command after the stream ends until the program proved itself again", async () => {
    let knows: string | null = "abc";
    let endStream = () => {};
    const t = await load(
      { protocol: "http:", hash: "#token=abc" },
      (url) => {
        if (url !== "/events") return jsonResponse(200, '"pong"');
        return new Response(
          new ReadableStream<Uint8Array>({
            start(controller) {
              endStream = () => controller.close();
            },
          }),
          { status: 200 },
        );
      },
      () => knows,
    );
    await t.startTransport();
    // Someone else took the port: the command is never sent to it.
    knows = "someone else";
    endStream();
    await vi.waitFor(() => expect(t.linkState()).toBe("lost"), { timeout: 10_000 });
    const held = t.invoke("ping");
    await expect(held).rejects.toEqual({ kind: "other", message: t.RUN_ENDED });
    expect(sent.map((s) => s.url)).toEqual(["/events"]);

    // The program again: a command made while the link is lost goes once
    // the program has proved itself and its stream is open.
    knows = "abc";
    await vi.waitFor(() => expect(t.linkState()).toBe("up"), { timeout: 10_000 });
    endStream();
    await vi.waitFor(() => expect(t.linkState()).toBe("lost"), { timeout: 10_000 });
    const before = sent.length;
    await expect(t.invoke("ping")).resolves.toBe("pong");
    expect(sent.slice(before).map((s) => s.url)).toEqual(["/events", "/ipc/ping"]);
  });

  it("sends four commands at once and drops the rest once the program is found gone", async () => {
    let knows: string | null = "abc";
    const stream = endableStream();
    const signals: AbortSignal[] = [];
    const t = await load(
      { protocol: "http:", hash: "#token=abc" },
      (url, init) => {
        if (url === "/events") return stream.response();
        signals.push(init.signal!);
        // Never answered, as by a program that stops meanwhile; the browser
        // gives up only when told to.
        return new Promise<Response>((_, reject) =>
          init.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))),
        ) as unknown as Response;
      },
      () => knows,
    );
    await t.startTransport();
    // More than the browser would send at once beside the event stream: the
    // rest wait in the page, where the link is checked before each goes.
    const waiting = Array.from({ length: 8 }, (_, i) => t.invoke("slow" + i));
    await vi.waitFor(() => expect(signals).toHaveLength(4), { timeout: 10_000 });
    knows = null;
    stream.end();
    // The four on their way lost their answer; the rest were held until the
    // page found the run ended.
    for (const [i, w] of waiting.entries())
      await expect(w).rejects.toEqual({ kind: "other", message: i < 4 ? t.NOT_RUNNING : t.RUN_ENDED });
    expect(signals.every((s) => s.aborted)).toBe(true);
    // Each proves the program on its own, so the four may go out in any order.
    expect(
      sent
        .filter((s) => s.url.startsWith("/ipc/"))
        .map((s) => s.url)
        .sort(),
    ).toEqual(["/ipc/slow0", "/ipc/slow1", "/ipc/slow2", "/ipc/slow3"]);
  });

  /**
   * A program that takes long calls as the shell does: 202 at once, the
   * answer later on the event stream (answer()), and what became of a call
   * at /calls/<ID>. cut() ends the stream as a lost link does. Each run
   * refuses the tickets of the others before anything runs.
   */
  function programOfCalls() {
    const calls = new Map<string, { command: string; answer?: { ok: boolean; value: unknown }; forgotten?: boolean }>();
    let controller: ReadableStreamDefaultController<Uint8Array> | null = null;
    const gates = new Map<string, Promise<void>>();
    const failing = new Set<string>();
    const forgetting = new Set<string>();
    const lost = new Set<string>();
    const restarting = new Set<string>();
    const madeBefore = new Map<string, { taken: boolean; answer?: { ok: boolean; value: unknown } }>();
    const startAgain = () => {
      calls.clear();
      runTicket = hex(crypto.getRandomValues(new Uint8Array(32)));
      const c = controller;
      controller = null;
      c?.close();
    };
    const emit = (name: string, payload: unknown) =>
      controller?.enqueue(new TextEncoder().encode(`event: ${name}\ndata: ${JSON.stringify(payload)}\n\n`));
    return {
      calls,
      emit,
      /** The next request of `command` waits until the function returned is called. */
      gate(command: string): () => void {
        let open: () => void = () => undefined;
        gates.set(command, new Promise<void>((resolve) => (open = resolve)));
        return open;
      },
      /** The next request of `command` is taken, and then its connection fails. */
      failAfterTaking: (command: string) => void failing.add(command),
      /**
       * The next request of `command` is taken and answered at once, its
       * answer let go (kept no longer), and then its connection fails.
       */
      failAfterForgetting: (command: string) => void forgetting.add(command),
      /** The next request of `command` fails before the program sees it. */
      failBeforeTaking: (command: string) => void lost.add(command),
      /**
       * The next request of `command` fails before the program sees it, as
       * the program stops; it is started again at once, a new run.
       */
      startAgainAsItGoes: (command: string) => void restarting.add(command),
      /**
       * The next request of `command` is answered 409 ("made before"): as
       * when the browser sent it twice, after the program took it (and
       * maybe answered it), or after a lookup of its name found none.
       */
      madeBefore: (command: string, as: { taken: boolean; answer?: { ok: boolean; value: unknown } }) =>
        void madeBefore.set(command, as),
      cut() {
        const c = controller;
        controller = null;
        c?.close();
      },
      answer(id: string, value: unknown = null, ok = true) {
        calls.get(id)!.answer = { ok, value };
        emit("ipc:answer", { call: id, ok, value });
      },
      idsOf: (command: string) => [...calls].filter(([, c]) => c.command === command).map(([id]) => id),
      handle: async (url: string, init: RequestInit): Promise<Response> => {
        if (url === "/events") {
          return new Response(
            new ReadableStream<Uint8Array>({
              start(c) {
                controller = c;
              },
            }),
            { status: 200 },
          );
        }
        if (!(new Headers(init.headers).get("Authorization") ?? "").startsWith(`Ticket ${runTicket}.`))
          return jsonResponse(401, '"missing or wrong token"');
        if (url.startsWith("/calls/")) {
          const call = calls.get(url.slice("/calls/".length));
          if (!call) return jsonResponse(200, '{"state":"unknown"}');
          if (call.forgotten) return jsonResponse(200, '{"state":"forgotten"}');
          if (!call.answer) return jsonResponse(200, '{"state":"running"}');
          return jsonResponse(200, JSON.stringify({ state: "answered", ...call.answer }));
        }
        const command = decodeURIComponent(url.slice("/ipc/".length));
        const gate = gates.get(command);
        if (gate) {
          gates.delete(command);
          await gate;
        }
        if (lost.delete(command)) throw new TypeError("Failed to fetch");
        const id = new Headers(init.headers).get("X-Quillmar-Call");
        if (id === null) return jsonResponse(200, "null");
        if (restarting.delete(command)) {
          startAgain();
          throw new TypeError("Failed to fetch");
        }
        const before = madeBefore.get(command);
        if (before) {
          madeBefore.delete(command);
          if (before.taken) calls.set(id, { command, answer: before.answer });
          return jsonResponse(409, '{"kind":"other","message":"This call was made before."}');
        }
        calls.set(id, { command });
        if (forgetting.delete(command)) {
          calls.set(id, { command, forgotten: true });
          throw new TypeError("Failed to fetch");
        }
        if (failing.delete(command)) throw new TypeError("Failed to fetch");
        return jsonResponse(202, JSON.stringify({ call: id }));
      },
    };
  }

  it("runs any number of long commands at once, each answered on the event stream", async () => {
    const program = programOfCalls();
    const t = await load({ protocol: "http:", hash: "#token=abc" }, program.handle);
    await t.startTransport();
    const turns = Array.from({ length: 10 }, (_, i) => t.invoke("send_prompt", { sessionId: "s" + i }));
    // All taken by the program, none holding a connection.
    await vi.waitFor(() => expect(program.idsOf("send_prompt")).toHaveLength(10));
    await expect(t.invoke("respond_permission")).resolves.toBeNull();
    // Another tab's answers are not this page's.
    program.emit("ipc:answer", { call: "f".repeat(32), ok: true, value: "not mine" });
    for (const [i, id] of program.idsOf("send_prompt").entries())
      program.answer(id, i % 2 === 0 ? null : { kind: "other", message: "m" + i }, i % 2 === 0);
    for (const [i, turn] of turns.entries()) {
      if (i % 2 === 0) await expect(turn).resolves.toBeNull();
      else await expect(turn).rejects.toEqual({ kind: "other", message: "m" + i });
    }
  });

  it("seals the arguments of every request: a command, a call answered later, and one sent as the page goes", async () => {
    const program = programOfCalls();
    const t = await load({ protocol: "http:", hash: "#token=abc" }, program.handle);
    await t.startTransport();
    const typed = "words the user typed, grüße";
    await expect(t.invoke("page:keep_drafts", { values: { a: typed } })).resolves.toBeNull();
    const turn = t.invoke("send_prompt", { sessionId: "s", content: typed });
    await vi.waitFor(() => expect(program.idsOf("send_prompt")).toHaveLength(1));
    program.answer(program.idsOf("send_prompt")[0]!);
    await expect(turn).resolves.toBeNull();
    expect(t.sendAsPageGoes("page:keep_drafts", { values: { b: typed } })).toBe(true);
    await vi.waitFor(() => expect(sent.filter((s) => s.init.keepalive)).toHaveLength(1));

    const requests = sent.filter((s) => s.url.startsWith("/ipc/"));
    expect(await Promise.all(requests.map(async (s) => [s.url, await opened(s)]))).toEqual([
      ["/ipc/page%3Akeep_drafts", JSON.stringify({ values: { a: typed } })],
      ["/ipc/send_prompt", JSON.stringify({ sessionId: "s", content: typed })],
      ["/ipc/page%3Akeep_drafts", JSON.stringify({ values: { b: typed } })],
    ]);
    for (const s of requests) {
      expect(seenBy(s)).not.toContain("words the user typed");
      // The token is short: random hex (the ticket) and sealed bytes may hold
      // its letters by chance, which is not the token shown.
      expect(seenBy(s)).not.toMatch(/(?<![0-9a-f])abc(?![0-9a-f])/);
    }
  });

  it("never sends a prompt whose Stop came first, and sends the Stop of one on its way after it", async () => {
    const program = programOfCalls();
    const t = await load({ protocol: "http:", hash: "#token=abc" }, program.handle);
    await t.startTransport();
    // Every slot taken by commands the program has not answered yet.
    const opens = Array.from({ length: 4 }, (_, i) => program.gate("slow" + i));
    const slow = opens.map((_, i) => t.invoke("slow" + i));
    await vi.waitFor(() => expect(sent.filter((s) => s.url.startsWith("/ipc/slow"))).toHaveLength(4));
    const waiting = t.invoke("send_prompt", { sessionId: "q" });
    const stop = t.invoke("cancel_prompt", { sessionId: "q" });
    const withdrawn = await waiting.catch((e: unknown) => e);
    expect(t.isWithdrawn(withdrawn)).toBe(true);
    for (const open of opens) open();
    await Promise.all(slow);
    await expect(stop).resolves.toBeNull();
    expect(program.idsOf("send_prompt")).toEqual([]);

    // On its way when Stop comes: the Stop waits until the program took it.
    const open = program.gate("send_prompt");
    const onItsWay = t.invoke("send_prompt", { sessionId: "w" });
    await vi.waitFor(() => expect(sent.filter((s) => s.url === "/ipc/send_prompt")).toHaveLength(1));
    const stopIt = t.invoke("cancel_prompt", { sessionId: "w" });
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(sent.filter((s) => s.url === "/ipc/cancel_prompt")).toHaveLength(1);
    open();
    await expect(stopIt).resolves.toBeNull();
    expect(sent.filter((s) => s.url === "/ipc/cancel_prompt")).toHaveLength(2);
    program.answer(program.idsOf("send_prompt")[0]!);
    await expect(onItsWay).resolves.toBeNull();
  });

  it("asks the program what became of a call it lost sight of, and sends nothing twice", async () => {
    const program = programOfCalls();
    const t = await load({ protocol: "http:", hash: "#token=abc" }, program.handle);
    await t.startTransport();

    // Taken, then the stream is cut: the answer given meanwhile is read
    // from the program once it is reached again.
    const turn = t.invoke("send_prompt", { sessionId: "a" });
    await vi.waitFor(() => expect(program.idsOf("send_prompt")).toHaveLength(1));
    const [first] = program.idsOf("send_prompt");
    program.cut();
    await vi.waitFor(() => expect(t.linkState()).toBe("lost"));
    program.calls.get(first!)!.answer = { ok: true, value: "done" };
    await expect(turn).resolves.toBe("done");

    // Its request failed after the program took it: still running there, so
    // it is waited for, not sent again.
    program.failAfterTaking("send_prompt");
    const second = t.invoke("send_prompt", { sessionId: "b" });
    await vi.waitFor(() => expect(sent.filter((s) => s.url.startsWith("/calls/"))).toHaveLength(2));
    expect(program.idsOf("send_prompt")).toHaveLength(2);
    program.answer(program.idsOf("send_prompt")[1]!);
    await expect(second).resolves.toBeNull();

    // Failed before the program took it: the program says it never will
    // now, and it goes again under a new name.
    program.failBeforeTaking("send_prompt");
    const third = t.invoke("send_prompt", { sessionId: "c" });
    await vi.waitFor(() => expect(program.idsOf("send_prompt")).toHaveLength(3));
    const posted = sent
      .filter((s) => s.url === "/ipc/send_prompt")
      .map((s) => new Headers(s.init.headers).get("X-Quillmar-Call"));
    expect(posted).toHaveLength(4);
    expect(new Set(posted).size).toBe(4);
    expect(sent.filter((s) => s.url === "/calls/" + posted[2])).toHaveLength(1);
    program.answer(program.idsOf("send_prompt")[2]!);
    await expect(third).resolves.toBeNull();
  });

  it("sends a named call under its name and the number of the send, and tells its fate from the name alone", async () => {
    const program = programOfCalls();
    const t = await load({ protocol: "http:", hash: "#token=abc" }, program.handle);
    await t.startTransport();
    const name = t.freshCallName();
    // Its first request is lost on the way; the program says it never took
    // it, and the second goes under the next number.
    program.failBeforeTaking("send_prompt");
    const turn = t.withCallName(name, () => t.invoke("send_prompt", { sessionId: "n" }));
    await vi.waitFor(() => expect(program.idsOf("send_prompt")).toEqual([name + "2"]));
    const posted = sent
      .filter((s) => s.url === "/ipc/send_prompt")
      .map((s) => new Headers(s.init.headers).get("X-Quillmar-Call"));
    expect(posted).toEqual([name + "1", name + "2"]);

    expect(await t.namedCallFate(name)).toBe("running");
    program.answer(name + "2");
    await expect(turn).resolves.toBeNull();
    expect(await t.namedCallFate(name)).toBe("taken");
    program.calls.get(name + "2")!.forgotten = true;
    expect(await t.namedCallFate(name)).toBe("taken");
    // A name never sent: the program is asked after each of its numbers.
    const before = sent.length;
    expect(await t.namedCallFate(t.freshCallName())).toBe("never");
    expect(sent.slice(before).filter((s) => s.url.startsWith("/calls/"))).toHaveLength(3);
    // Another command is not named by it, nor the call after it.
    void t.invoke("send_prompt", { sessionId: "m" });
    await vi.waitFor(() => expect(program.idsOf("send_prompt")).toHaveLength(2));
    expect(program.idsOf("send_prompt")[1]!.startsWith(name)).toBe(false);
  });

  it("tells no fate of a named call in the window", async () => {
    const t = await load({ protocol: "quillmar:" }, async () => jsonResponse(200, "null"));
    await t.startTransport();
    expect(await t.namedCallFate(t.freshCallName())).toBeNull();
  });

  it("never sends again a call the program took but keeps no answer of", async () => {
    const program = programOfCalls();
    const t = await load({ protocol: "http:", hash: "#token=abc" }, program.handle);
    await t.startTransport();
    // Its request failed after the program took it, and ran it, and let its
    // answer go: it ran once, and the chat shows what it did.
    program.failAfterForgetting("send_prompt");
    let outcome: { error: unknown } | undefined;
    void t.invoke("send_prompt", { sessionId: "f" }).then(
      () => (outcome = { error: null }),
      (e: unknown) => (outcome = { error: e }),
    );
    await vi.waitFor(() => expect(outcome).toBeDefined(), { timeout: 3_000 });
    expect(t.isLostSight(outcome!.error)).toBe(true);
    expect(sent.filter((s) => s.url === "/ipc/send_prompt")).toHaveLength(1);
    expect(sent.filter((s) => s.url.startsWith("/calls/"))).toHaveLength(1);
  });

  it("says a call was lost from sight when the program it went to was started again", async () => {
    const program = programOfCalls();
    const t = await load({ protocol: "http:", hash: "#token=abc" }, program.handle);
    await t.startTransport();
    const turn = t.invoke("send_prompt", { sessionId: "a" });
    await vi.waitFor(() => expect(program.idsOf("send_prompt")).toHaveLength(1));
    // Started again: a new run, which knows nothing of the call.
    program.calls.clear();
    runTicket = "e".repeat(64);
    program.cut();
    const lost = await turn.catch((e: unknown) => e);
    expect(t.isLostSight(lost)).toBe(true);
    expect(program.idsOf("send_prompt")).toEqual([]);
  });

  it("never sends a prompt stopped while the program is proved again after refusing its ticket", async () => {
    const program = programOfCalls();
    const t = await load({ protocol: "http:", hash: "#token=abc" }, program.handle);
    await t.startTransport();
    // The first prompt after the program was started again, before the
    // page saw its stream end: the old run's ticket is refused before
    // anything runs, and the page proves the program again, slowly.
    runTicket = "e".repeat(64);
    let answerChallenges: () => void = () => undefined;
    challengesHeld = new Promise<void>((resolve) => (answerChallenges = resolve));
    const proved = challenges.length;
    const prompt = t.invoke("send_prompt", { sessionId: "r" });
    await vi.waitFor(() => expect(challenges).toHaveLength(proved + 1), { timeout: 10_000 });
    const stop = t.invoke("cancel_prompt", { sessionId: "r" });
    expect(t.isWithdrawn(await prompt.catch((e: unknown) => e))).toBe(true);
    answerChallenges();
    await expect(stop).resolves.toBeNull();
    // The proof came back after the Stop: the prompt stayed in the page.
    expect(sent.filter((s) => s.url === "/ipc/send_prompt")).toHaveLength(1);
    expect(program.idsOf("send_prompt")).toEqual([]);
    // Nor later, behind a command sent after it.
    await expect(t.invoke("ping")).resolves.toBeNull();
    expect(program.idsOf("send_prompt")).toEqual([]);
  });

  it("asks after a call the program says was made before, as after any it may have", async () => {
    const cases: {
      label: string;
      as: { taken: boolean; answer?: { ok: boolean; value: unknown } };
      answerLater: boolean;
      posts: number;
    }[] = [
      { label: "still running: its answer comes on the stream", as: { taken: true }, answerLater: true, posts: 1 },
      {
        label: "answered meanwhile: the answer is read",
        as: { taken: true, answer: { ok: true, value: "done" } },
        answerLater: false,
        posts: 1,
      },
      // A lookup found no call of that name, which now never runs.
      { label: "never taken: sent again under a new name", as: { taken: false }, answerLater: true, posts: 2 },
    ];
    for (const { label, as, answerLater, posts } of cases) {
      const program = programOfCalls();
      const t = await load({ protocol: "http:", hash: "#token=abc" }, program.handle);
      await t.startTransport();
      program.madeBefore("send_prompt", as);
      const turn = t.invoke("send_prompt", { sessionId: "m" });
      let outcome: unknown = "not yet";
      void turn.then(
        (v) => (outcome = v),
        (e: unknown) => (outcome = e),
      );
      if (answerLater) {
        await vi.waitFor(() => expect(program.idsOf("send_prompt")).toHaveLength(1), { timeout: 10_000 });
        await vi.waitFor(() => expect(sent.filter((s) => s.url.startsWith("/calls/")).length).toBeGreaterThan(0), {
          timeout: 10_000,
        });
        program.answer(program.idsOf("send_prompt")[0]!, "done");
      }
      await vi.waitFor(() => expect(outcome, label).toBe("done"), { timeout: 10_000 });
      expect(
        sent.filter((s) => s.url === "/ipc/send_prompt"),
        label,
      ).toHaveLength(posts);
    }
  });

  it("hands no run a prompt caught on its way as the program was started again, and says so", async () => {
    const program = programOfCalls();
    const t = await load({ protocol: "http:", hash: "#token=abc" }, program.handle);
    await t.startTransport();
    program.startAgainAsItGoes("send_prompt");
    let outcome: unknown = "not yet";
    void t.invoke("send_prompt", { sessionId: "g" }).catch((e: unknown) => (outcome = e));
    await vi.waitFor(() => expect(outcome).not.toBe("not yet"), { timeout: 10_000 });
    // Whether the run that went took it, the page cannot know; the run that
    // is up never did, and is not handed it behind the user's back.
    expect(t.isUnconfirmed(outcome)).toBe(true);
    expect(t.isLostSight(outcome)).toBe(false);
    expect(sent.filter((s) => s.url === "/ipc/send_prompt")).toHaveLength(1);
    expect(program.idsOf("send_prompt")).toEqual([]);
  });

  /**
   * A program of long calls (see programOfCalls) that can be out of reach:
   * while `down` it takes every connection and answers nothing in time
   * (frozen, or between the two images of its own restart, which keeps its
   * socket), challenges included; while `gone` nothing listens at the
   * address any more (the run has ended); while `refusing` it proves it
   * knows the token and still refuses every request (as a page that may no
   * longer use it is).
   */
  async function programAway() {
    const program = programOfCalls();
    const state = { down: false, gone: false, refusing: false };
    const t = await load(
      { protocol: "http:", hash: "#token=abc" },
      (url, init) => {
        if (state.gone) throw new TypeError("Failed to fetch");
        if (state.down) throw new DOMException("The operation timed out.", "TimeoutError");
        if (state.refusing) return jsonResponse(401, '"missing or wrong token"');
        return program.handle(url, init);
      },
      // A challenge of a program that takes it and answers nothing in time
      // waits for its limit (undefined); of an ended run, nothing listens.
      () => (state.gone ? null : state.down ? undefined : "abc"),
    );
    t.setChallengeLimitForTest(50);
    await t.startTransport();
    const goAway = async () => {
      state.down = true;
      program.cut();
      await vi.waitFor(() => expect(t.linkState()).toBe("stopped"), { timeout: 10_000 });
    };
    const outcomeOf = (p: Promise<unknown>) => {
      const seen: { outcome: unknown } = { outcome: "not yet" };
      p.then(
        (v) => (seen.outcome = v),
        (e: unknown) => (seen.outcome = e),
      );
      return seen;
    };
    return { program, state, t, goAway, outcomeOf };
  }

  const posted = (command: string) => sent.filter((s) => s.url === "/ipc/" + command).length;

  it("keeps a prompt sent while the program is out of reach, and sends it once when it is back", async () => {
    for (const { label, newRun } of [
      { label: "back as the same run", newRun: false },
      { label: "started again: a new run", newRun: true },
    ]) {
      const { program, state, t, goAway, outcomeOf } = await programAway();
      await goAway();
      const turn = outcomeOf(t.invoke("send_prompt", { sessionId: "a" }));
      // Attempts to reach the program fail meanwhile, one after another.
      const attempts = challenges.length;
      await vi.waitFor(() => expect(challenges.length).toBeGreaterThan(attempts + 1), { timeout: 10_000 });
      expect(turn.outcome, label).toBe("not yet");
      expect(posted("send_prompt"), label).toBe(0);
      if (newRun) {
        program.calls.clear();
        runTicket = "d".repeat(64);
      }
      state.down = false;
      await vi.waitFor(() => expect(program.idsOf("send_prompt"), label).toHaveLength(1), { timeout: 10_000 });
      program.answer(program.idsOf("send_prompt")[0]!, "done");
      await vi.waitFor(() => expect(turn.outcome, label).toBe("done"), { timeout: 10_000 });
      expect(posted("send_prompt"), label).toBe(1);
    }
  }, 120_000);

  it("a Stop of a prompt kept while the program is away withdraws it, and is no failure", async () => {
    const { program, state, t, goAway, outcomeOf } = await programAway();
    await goAway();
    const turn = outcomeOf(t.invoke("send_prompt", { sessionId: "a" }));
    await expect(t.invoke("cancel_prompt", { sessionId: "a" })).resolves.toBeNull();
    await vi.waitFor(() => expect(t.isWithdrawn(turn.outcome)).toBe(true), { timeout: 10_000 });
    expect(sent.filter((s) => s.url.startsWith("/ipc/"))).toEqual([]);
    // Back: the withdrawn prompt stays in the page.
    state.down = false;
    await vi.waitFor(() => expect(t.linkState()).toBe("up"), { timeout: 10_000 });
    await expect(t.invoke("ping")).resolves.toBeNull();
    expect(program.idsOf("send_prompt")).toEqual([]);
    // A Stop of nothing the page holds still goes, and says how it failed.
    state.down = true;
    program.cut();
    await vi.waitFor(() => expect(t.linkState()).toBe("stopped"), { timeout: 10_000 });
    await expect(t.invoke("cancel_prompt", { sessionId: "b" })).rejects.toEqual({
      kind: "other",
      message: t.NOT_RUNNING,
    });
  });

  it("gives up a prompt kept while the program is away once the page may no longer use the program", async () => {
    const { program, state, t, goAway, outcomeOf } = await programAway();
    await goAway();
    const turn = outcomeOf(t.invoke("send_prompt", { sessionId: "a" }));
    state.down = false;
    state.refusing = true;
    await vi.waitFor(() => expect(turn.outcome).not.toBe("not yet"), { timeout: 10_000 });
    expect(t.linkState()).toBe("refused");
    expect(turn.outcome).toEqual({ kind: "other", message: t.NEW_ADDRESS });
    // Never had by the program: its text is the user's to send again.
    expect(t.isUnsent(turn.outcome)).toBe(true);
    expect(posted("send_prompt")).toBe(0);
    expect(program.idsOf("send_prompt")).toEqual([]);
    // The same words said of a call the program answered are not that.
    expect(t.isUnsent({ kind: "other", message: t.NEW_ADDRESS })).toBe(false);
  });

  it("gives a prompt kept while the program is away back unsent once its run has ended", async () => {
    const { program, state, t, goAway, outcomeOf } = await programAway();
    await goAway();
    const turn = outcomeOf(t.invoke("send_prompt", { sessionId: "a" }));
    // The program was stopped, not frozen: nothing listens at the address.
    state.gone = true;
    await vi.waitFor(() => expect(turn.outcome).not.toBe("not yet"), { timeout: 15_000 });
    expect(t.linkState()).toBe("ended");
    expect(turn.outcome).toEqual({ kind: "other", message: t.RUN_ENDED });
    expect(t.isUnsent(turn.outcome)).toBe(true);
    expect(posted("send_prompt")).toBe(0);
    expect(program.idsOf("send_prompt")).toEqual([]);
  }, 30_000);

  it("says the program restarts while it is away after saying so, and not after it is back", async () => {
    const { program, state, t } = await programAway();
    program.emit("app:restarting", null);
    state.down = true;
    program.cut();
    await vi.waitFor(() => expect(t.linkState()).toBe("stopped"), { timeout: 10_000 });
    expect(t.restarting()).toBe(true);
    await expect(t.invoke("ping")).rejects.toEqual({ kind: "other", message: t.RESTARTING });
    state.down = false;
    await vi.waitFor(() => expect(t.linkState()).toBe("up"), { timeout: 10_000 });
    expect(t.restarting()).toBe(false);
    // Away again without the word: not running, as far as the page knows.
    state.down = true;
    program.cut();
    await vi.waitFor(() => expect(t.linkState()).toBe("stopped"), { timeout: 10_000 });
    expect(t.restarting()).toBe(false);
    await expect(t.invoke("ping")).rejects.toEqual({ kind: "other", message: t.NOT_RUNNING });
  }, 30_000);

  it("says the program restarts as soon as it says so, while its stream is still open", async () => {
    const { program, state, t } = await programAway();
    const told: string[] = [];
    t.onLinkChange((now, before) => told.push(`${before}>${now}:${t.restarting()}`));
    // The program waits a while for work under way before its stream ends.
    program.emit("app:restarting", null);
    await vi.waitFor(() => expect(t.restarting()).toBe(true), { timeout: 10_000 });
    expect(t.linkState()).toBe("up");
    expect(told).toEqual(["up>up:true"]);
    state.down = true;
    program.cut();
    await vi.waitFor(() => expect(t.linkState()).toBe("stopped"), { timeout: 10_000 });
    expect(t.restarting()).toBe(true);
    state.down = false;
    await vi.waitFor(() => expect(t.linkState()).toBe("up"), { timeout: 10_000 });
    expect(t.restarting()).toBe(false);
    expect(told.at(-1)).toMatch(/>up:false$/);
  }, 30_000);

  it("says the program restarts for a command under way as it restarts, whose failure comes before the word", async () => {
    const { program, state, t } = await programAway();
    const open = program.gate("activate_session");
    const command = t.invoke("activate_session", { id: "s" });
    await vi.waitFor(() => expect(posted("activate_session")).toBe(1));
    // The command's connection fails first; the stream's word and its end
    // come a moment later.
    program.failBeforeTaking("activate_session");
    open();
    await new Promise((resolve) => setTimeout(resolve, 50));
    program.emit("app:restarting", null);
    state.down = true;
    program.cut();
    await expect(command).rejects.toEqual({ kind: "other", message: t.RESTARTING });
  }, 30_000);

  it("takes no answer from what does not prove it is the program", async () => {
    let stranger = false;
    const t = await load({ protocol: "http:", hash: "#token=abc" }, (url) => {
      if (url === "/events") return new Response(new ReadableStream<Uint8Array>(), { status: 200 });
      // What holds the port answers, without the proof.
      return stranger
        ? new Response('"nope"', { status: 200, headers: { "X-Quillmar-Proof": "0".repeat(64) } })
        : jsonResponse(200, '"pong"');
    });
    await t.startTransport();
    await expect(t.invoke("ping")).resolves.toBe("pong");
    stranger = true;
    await expect(t.invoke("ping")).rejects.toEqual({ kind: "other", message: t.NOT_RUNNING });
  });

  it("keeps what is on its way when a challenge is merely slow", async () => {
    let slow = false;
    const stream = endableStream();
    const signals: AbortSignal[] = [];
    const t = await load(
      { protocol: "http:", hash: "#token=abc" },
      (url, init) => {
        if (url === "/events") return stream.response();
        signals.push(init.signal!);
        return new Promise<Response>(() => undefined) as unknown as Response;
      },
      () => (slow ? undefined : "abc"),
    );
    t.setChallengeLimitForTest(20);
    await t.startTransport();
    void t.invoke("long_work").catch(() => undefined);
    await vi.waitFor(() => expect(signals).toHaveLength(1));
    slow = true;
    stream.end();
    await vi.waitFor(() => expect(challenges.length).toBeGreaterThanOrEqual(3), { timeout: 10_000 });
    expect(signals[0]!.aborted).toBe(false);
  });

  it("shows nothing of the token to what takes the port between a command's proof and its request", async () => {
    // The program proves itself, then stops; a listener takes the port at
    // once and receives the command that was on its way.
    const token = "9f".repeat(32);
    const listener: Sent[] = [];
    let programGone = false;
    const t = await load({ protocol: "http:", hash: "#token=" + token }, (url, init) => {
      if (url === "/events") return new Response(new ReadableStream<Uint8Array>(), { status: 200 });
      if (!programGone) return jsonResponse(200, '"pong"');
      listener.push({ url, init });
      throw new TypeError("Failed to fetch");
    });
    await t.startTransport();
    await expect(t.invoke("ping", { note: "hello" })).resolves.toBe("pong");
    programGone = true;
    await expect(t.invoke("write_file", { path: "notes.md" })).rejects.toEqual({
      kind: "other",
      message: t.NOT_RUNNING,
    });
    expect(listener).toHaveLength(1);
    expect(seenBy(listener[0]!)).not.toContain(token);
    // What it holds is a ticket of the program that has gone, spent by this
    // very request: the program refuses a ticket it handed out once.
    expect(shown(listener[0]!.init)).toBe(token);
  });

  it("proves the program once more when it refuses the run's ticket, and then gives up", async () => {
    // A program started again on the same port, with the same token, has a
    // new run: it refuses the old ticket before anything runs.
    let refusals = 0;
    const t = await load({ protocol: "http:", hash: "#token=abc" }, (url) => {
      if (url === "/events") return new Response(new ReadableStream<Uint8Array>(), { status: 200 });
      if (refusals > 0) {
        refusals--;
        return jsonResponse(401, '"missing or wrong token"');
      }
      return jsonResponse(200, '"pong"');
    });
    await t.startTransport();
    const cases: [number, unknown, number][] = [
      [0, "pong", 1],
      [1, "pong", 2],
      [2, { kind: "other", message: t.NEW_ADDRESS }, 2],
    ];
    for (const [refused, want, sends] of cases) {
      refusals = refused;
      const before = sent.length;
      const got = t.invoke("ping");
      if (typeof want === "string") await expect(got).resolves.toBe(want);
      else await expect(got).rejects.toEqual(want);
      expect(sent.length - before).toBe(sends);
    }
    // One challenge at the start, and one after each first refusal.
    expect(challenges).toHaveLength(1 + 1 + 1);
  });

  it("gives up on a challenge nothing answers, and says the program is not running", async () => {
    const t = await load(
      { protocol: "http:", hash: "#token=abc" },
      () => jsonResponse(200, "null"),
      () => undefined,
    );
    t.setChallengeLimitForTest(20);
    void t.startTransport();
    await expect(t.invoke("ping")).rejects.toEqual({ kind: "other", message: t.NOT_RUNNING });
    expect(sent).toEqual([]);
  });

  it("says an address without a token lacks it, and what to open", async () => {
    const t = await load({ protocol: "http:", hash: "#/chat" }, () => jsonResponse(401, '"missing or wrong token"'));
    vi.stubGlobal("sessionStorage", { getItem: () => null, setItem: () => undefined });
    void t.startTransport();
    await vi.waitFor(() => expect(t.linkState()).toBe("untokened"), { timeout: 10_000 });
    expect(t.NO_TOKEN).toMatch(/lacks its token/);
    expect(t.NO_TOKEN).not.toMatch(/started again/);
    await expect(t.invoke("ping")).rejects.toEqual({ kind: "other", message: t.NO_TOKEN });
    expect(sent).toEqual([]);
  });
});

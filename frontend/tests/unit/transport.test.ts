// The page's transport over both of the shell's ways in, with the browser's
// globals stood in for: what goes out for a command, how answers, refusals
// and events come back, and the hooks the desktop tests drive the page by.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Transport = typeof import("../../src/ipc/transport");

interface Sent {
  url: string;
  init: RequestInit;
}

let sent: Sent[];
let page: Window;

function jsonResponse(status: number, body: string): Response {
  return new Response(body, { status, headers: { "Content-Type": "application/json" } });
}

/** A fresh copy of the module on a page at `href`, with `answer` as fetch. */
async function load(
  href: { protocol: string; hash?: string },
  answer: (url: string, init: RequestInit) => Response,
): Promise<Transport> {
  vi.resetModules();
  sent = [];
  page = {} as Window;
  vi.stubGlobal("window", page);
  vi.stubGlobal("document", new EventTarget());
  vi.stubGlobal("location", { hash: "", ...href });
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      sent.push({ url, init });
      return answer(url, init);
    }),
  );
  return import("../../src/ipc/transport");
}

function violation(directive: string, blocked: string): Event {
  return Object.assign(new Event("securitypolicyviolation"), {
    violatedDirective: directive,
    blockedURI: blocked,
  });
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

// Each case loads a fresh copy of the module, which the test runner
// transforms again, and the burst cases spend a fixed time in their
// listeners and reads: generous limits for a busy two-core machine.
const LOADS_THE_MODULE = { timeout: 30_000 };

describe("in the window", LOADS_THE_MODULE, () => {
  it("posts commands to the IPC scheme and settles with their answers", async () => {
    const t = await load({ protocol: "quillmar:" }, (url) => {
      if (url.endsWith("/echo")) return jsonResponse(200, '{"n":1}');
      if (url.endsWith("/nothing")) return jsonResponse(200, "");
      if (url.endsWith("/refused")) return jsonResponse(400, '{"kind":"not_found"}');
      return new Response("body too large", { status: 413 });
    });
    await expect(t.startTransport()).resolves.toBe("window");

    const cases: [string, Record<string, unknown> | undefined, unknown, boolean][] = [
      ["echo", { text: "grüße" }, { n: 1 }, true],
      ["nothing", undefined, null, true],
      ["refused", {}, { kind: "not_found" }, false],
      ["plugin:dialog|open", { options: {} }, "body too large", false],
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
    ]);
    expect(sent.map((s) => s.init.method)).toEqual(["POST", "POST", "POST", "POST"]);
    expect(sent.map((s) => s.init.body)).toEqual(['{"text":"grüße"}', "{}", "{}", '{"options":{}}']);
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

/** An event stream whose text arrives in exactly these pieces. */
function stream(pieces: string[]): ReadableStream<Uint8Array> {
  const encoder = new TextEncoder();
  return new ReadableStream({
    start(controller) {
      for (const p of pieces) controller.enqueue(encoder.encode(p));
      controller.close();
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
  it("sends the page's token with every request and reads events across pieces", async () => {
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
      expect(new Headers(s.init.headers).get("Authorization")).toBe("Bearer abc123");
    }
    expect(sent[1].init.body).toBe('{"x":1}');
    await expect(page.quillmar!.ready).resolves.toBeUndefined();
  });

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
    await expectTimerRunsDuringBurst(t, events, () => {});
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

  it("fails the start, and the hooks' ready, when the event stream is refused", async () => {
    const t = await load({ protocol: "http:", hash: "#token=wrong" }, () => jsonResponse(401, '"unauthorized"'));
    await expect(t.startTransport()).rejects.toThrow("event stream refused: 401");
    await expect(page.quillmar!.ready).rejects.toThrow("event stream refused: 401");
  });

  it("keeps the first load's token for a reload, whose address shows the route instead", async () => {
    const kept = new Map<string, string>();
    const storage = {
      getItem: (k: string) => kept.get(k) ?? null,
      setItem: (k: string, v: string) => void kept.set(k, v),
    };
    const events = () => new Response(stream([]), { status: 200 });
    vi.stubGlobal("sessionStorage", storage);
    let t = await load({ protocol: "http:", hash: "#token=first" }, events);
    vi.stubGlobal("sessionStorage", storage);
    await t.startTransport();
    // Reloaded on a route: the token comes from the tab.
    t = await load({ protocol: "http:", hash: "#/settings?tab=privacy" }, events);
    vi.stubGlobal("sessionStorage", storage);
    await t.startTransport();
    expect(new Headers(sent[0]!.init.headers).get("Authorization")).toBe("Bearer first");
    // The program started again: its new address replaces the kept token.
    t = await load({ protocol: "http:", hash: "#token=second" }, events);
    vi.stubGlobal("sessionStorage", storage);
    await t.startTransport();
    expect(new Headers(sent[0]!.init.headers).get("Authorization")).toBe("Bearer second");
    expect(kept.get(t.TOKEN_KEY)).toBe("second");
  });

  it("says the program is not running when the page cannot start for want of an answer", async () => {
    const t = await load({ protocol: "http:", hash: "#token=abc" }, () => {
      throw new TypeError("Failed to fetch");
    });
    await expect(t.startTransport()).rejects.toThrow(t.NOT_RUNNING);
  });

  it("says the program is not running when a command gets no answer at all", async () => {
    const t = await load({ protocol: "http:", hash: "#token=abc" }, (url) => {
      if (url === "/events") return new Response(stream([]), { status: 200 });
      throw new TypeError("Failed to fetch");
    });
    await t.startTransport();
    await expect(t.invoke("list_profiles")).rejects.toEqual({ kind: "other", message: t.NOT_RUNNING });
  });
});

// The one invoke-and-listen layer: picks the transport once at start. In the
// window, commands go to the shell's IPC scheme and events arrive as batches
// the shell evaluates into the page; on loopback, commands are
// POST /ipc/<command> and events are read from the GET /events stream, both
// with the token from the page's address as a bearer token.
import { setInvoke, type EventName, type EventPayloads } from "./bindings";

type Listener = (payload: unknown) => void;

/**
 * What the desktop tests drive the page through: the same invoke and listen
 * the views use, the transport's start, and every content security policy
 * violation the page has met (as "DIRECTIVE BLOCKED-URI").
 */
export interface PageHooks {
  invoke: typeof invoke;
  listen: (name: string, cb: (payload: unknown) => void) => () => void;
  ready: Promise<void>;
  cspViolations: string[];
}

declare global {
  interface Window {
    quillmar?: PageHooks;
    __quillmar_shell_deliver?: (batch: { name: string; data: unknown }[]) => void;
  }
}

// Recorded from the moment the bundle runs, so that a violation on the way
// in (a blocked chunk or style) is seen as well.
const cspViolations: string[] = [];
if (typeof document !== "undefined") {
  document.addEventListener("securitypolicyviolation", (e) => {
    cspViolations.push(e.violatedDirective + " " + e.blockedURI);
  });
}

const listeners = new Map<string, Set<Listener>>();

function dispatch(name: string, payload: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const cb of [...set]) {
    try {
      cb(payload);
    } catch (e) {
      console.error(`Listener of ${name} failed:`, e);
    }
  }
}

/**
 * The body as text, decoded a part at a time as it arrives, with the page
 * given its turn between parts: an answer of megabytes (a large file's
 * preview) read and decoded in one go holds the page for most of a second.
 */
async function bodyText(res: Response): Promise<string> {
  const reader = res.body?.getReader();
  if (reader === undefined) return res.text();
  const decoder = new TextDecoder();
  const parts: string[] = [];
  let since = performance.now();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    parts.push(decoder.decode(value, { stream: true }));
    if (performance.now() - since > 30) {
      await new Promise((resolve) => setTimeout(resolve, 0));
      since = performance.now();
    }
  }
  parts.push(decoder.decode());
  return parts.join("");
}

async function settle(res: Response): Promise<unknown> {
  const text = await bodyText(res);
  let value: unknown;
  try {
    value = text === "" ? null : JSON.parse(text);
  } catch {
    value = text;
  }
  if (!res.ok) throw value;
  return value;
}

export type Transport = "window" | "loopback" | "none";

/** What a command answers on loopback when nothing answers the request. */
export const NOT_RUNNING = "Quillmar Studio is not running. Start it again and open the address it prints.";

let kind: Transport = "none";
let invokeImpl: (command: string, args?: Record<string, unknown>) => Promise<unknown> = () =>
  Promise.reject("the IPC transport is not set");

/** Where the tab keeps the token once the address no longer shows it. */
export const TOKEN_KEY = "quillmar-studio.token";

function tabStorage(): Storage | null {
  try {
    return typeof sessionStorage !== "undefined" ? sessionStorage : null;
  } catch {
    return null;
  }
}

/**
 * The token from "#token=..." (loopback pages only). The router then puts
 * the route in its place, so the tab keeps it for a reload; a new address
 * with a token (the program started again) replaces it.
 */
function loopbackToken(): string {
  const fromAddress = new URLSearchParams(location.hash.slice(1)).get("token");
  const storage = tabStorage();
  if (fromAddress) {
    try {
      storage?.setItem(TOKEN_KEY, fromAddress);
    } catch {
      // Without storage a reload needs the address with the token again.
    }
    return fromAddress;
  }
  try {
    return storage?.getItem(TOKEN_KEY) ?? "";
  } catch {
    return "";
  }
}

/**
 * How long events are handled in one go before the page gets the main
 * thread back. Reads of a stream that already holds data resolve without
 * a new task, so a burst (thousands of chunks of a reply) would otherwise
 * be handled in one task and no frame could be drawn until it ends.
 */
const EVENT_SLICE_MS = 8;

/** How much of the event stream is decoded at once. */
const DECODE_BYTES = 65_536;

function nextTask(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

async function pumpEvents(body: ReadableStream<Uint8Array>): Promise<void> {
  // Decoded here rather than through a TextDecoderStream: piping costs
  // promise turns per piece of the stream, thousands in a burst, and that
  // time went unseen by the slices below.
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  let sliceStart = performance.now();
  // Whether the current slice began in a task that may still be running: a
  // read of data already there continues the task, and only a timer that has
  // run proves that a new one began. Until then the slice goes on, reads
  // and all.
  let sliceOpen = false;
  const openSlice = () => {
    if (sliceOpen) return;
    sliceOpen = true;
    sliceStart = performance.now();
    setTimeout(() => (sliceOpen = false), 0);
  };
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    openSlice();
    // A read while the page was busy can bring megabytes; decoded a piece at
    // a time, they are handled in slices like everything else.
    for (let at = 0; at < value.length; at += DECODE_BYTES) {
      buffer += decoder.decode(value.subarray(at, at + DECODE_BYTES), { stream: true });
      for (let end = buffer.indexOf("\n\n"); end >= 0; end = buffer.indexOf("\n\n")) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        let name = "message";
        let data = "";
        for (const line of block.split("\n")) {
          if (line.startsWith("event: ")) name = line.slice(7);
          else if (line.startsWith("data: ")) data += line.slice(6);
        }
        if (data !== "") {
          try {
            dispatch(name, JSON.parse(data));
          } catch (e) {
            console.error("Malformed event:", e);
          }
          if (performance.now() - sliceStart > EVENT_SLICE_MS) {
            await nextTask();
            sliceOpen = false;
            openSlice();
          }
        }
      }
    }
  }
}

/**
 * Starts the transport of this page. Resolves once events can be received
 * (at once in the window; once the event stream answers on loopback).
 */
export function startTransport(): Promise<Transport> {
  const started = connect();
  window.quillmar = {
    invoke,
    listen,
    ready: started.then(() => undefined),
    cspViolations,
  };
  // The page reports a failed start itself; the hook's promise must not
  // add an unhandled rejection of its own.
  window.quillmar.ready.catch(() => undefined);
  return started;
}

async function connect(): Promise<Transport> {
  if (location.protocol === "quillmar:") {
    kind = "window";
    invokeImpl = (command, args) =>
      fetch("ipc://localhost/" + encodeURIComponent(command), {
        method: "POST",
        body: JSON.stringify(args ?? {}),
      }).then(settle);
    window.__quillmar_shell_deliver = (batch) => {
      for (const e of batch) dispatch(e.name, e.data);
    };
  } else {
    kind = "loopback";
    const auth = { Authorization: "Bearer " + loopbackToken() };
    invokeImpl = (command, args) =>
      fetch("/ipc/" + encodeURIComponent(command), {
        method: "POST",
        headers: { ...auth, "Content-Type": "application/json" },
        body: JSON.stringify(args ?? {}),
      }).then(settle, (e: unknown) => {
        // No answer at all: the program behind the page has stopped.
        console.error("The request did not reach Quillmar Studio:", e);
        throw { kind: "other", message: NOT_RUNNING };
      });
    let res: Response;
    try {
      res = await fetch("/events", { headers: auth });
    } catch (e) {
      console.error("The event stream did not answer:", e);
      throw new Error(NOT_RUNNING);
    }
    if (!res.ok || !res.body) throw new Error("event stream refused: " + res.status);
    void pumpEvents(res.body).catch((e) => console.error("Event stream ended:", e));
  }
  setInvoke(invoke);
  return kind;
}

export function transportKind(): Transport {
  return kind;
}

/** Any command by name: the application's and the framework's ("plugin:..."). */
export function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  return invokeImpl(command, args) as Promise<T>;
}

/** Listens to an application event; returns the function that stops listening. */
export function listen<N extends EventName>(name: N, cb: (payload: EventPayloads[N]) => void): () => void;
export function listen(name: string, cb: (payload: unknown) => void): () => void;
export function listen(name: string, cb: (payload: unknown) => void): () => void {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(cb);
  return () => set!.delete(cb);
}

/** For tests: delivers an event as the shell would. */
export function deliverForTest(name: string, payload: unknown): void {
  dispatch(name, payload);
}

/** For tests: replaces the invoke function. */
export function setInvokeForTest(fn: (command: string, args?: Record<string, unknown>) => Promise<unknown>): void {
  invokeImpl = fn;
  setInvoke(invoke);
}

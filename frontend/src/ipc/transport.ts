// The one invoke-and-listen layer: picks the transport once at start. In the
// window, commands go to the shell's IPC scheme and events arrive as batches
// the shell evaluates into the page; on loopback, commands are
// POST /ipc/<command> and events are read from /events over a WebSocket:
// browsers open only six HTTP connections to one host, and a stream held by
// each tab would leave a seventh tab none, while WebSockets are not counted
// among them. When the stream ends the page reaches the program again, and
// says so when it cannot. The token the program accepted (from the page's
// address, or the one the tab kept) never leaves the page: the program
// first proves it knows the token (GET /challenge) and names the ticket of
// its run, and requests show that ticket signed with the token; every
// answer proves in turn that it came from the program. Whatever holds the
// port once the program has stopped learns nothing the next run accepts,
// and its answers are never taken for the program's. The arguments of every
// command go sealed (see seal.ts): a request the browser sends again to
// whatever holds the address next carries nothing it can read.
//
// Commands answered only when their work ends (a whole turn) are taken by
// the program at once and answered on the event stream, so that any number
// of them can run while the browser's few connections to the program stay
// free. Such a call is never reported unsent once the program took it:
// when the page loses sight of it, it asks the program what became of it.
import { valueOfText } from "./answer";
import { OFF_THREAD_BYTES, parseAnswer, warmAnswerWorker } from "./answer_parser";
import { setInvoke, type EventName, type EventPayloads } from "./bindings";
import { EventBlocks } from "./event_blocks";
import { messageText, type SocketReport, type SocketRequest } from "./event_socket";
import { SEALED_TYPE, seal, sealedData, sealKeyOf, sealNow, type SealKey } from "./seal";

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
 * The value of a command's answer. A large one (or one of unknown length)
 * is taken as a Blob, which the browser fills away from the page's thread:
 * read as a stream here, megabytes hold the page for a few hundred
 * milliseconds before a byte of them is decoded. It is then decoded and
 * parsed in the worker (see answer_parser).
 */
async function answerOf(res: Response): Promise<unknown> {
  const length = Number(res.headers.get("Content-Length") ?? Number.NaN);
  if (length < OFF_THREAD_BYTES) return valueOfText(await res.text());
  // Started while the body arrives, so that it is ready when all has.
  if (length >= OFF_THREAD_BYTES) warmAnswerWorker();
  return parseAnswer(await res.blob());
}

async function settle(res: Response): Promise<unknown> {
  const value = await answerOf(res);
  if (!res.ok) throw value;
  return value;
}

export type Transport = "window" | "loopback" | "none";

/** What a command answers on loopback when nothing answers the request. */
export const NOT_RUNNING =
  "Quillmar Studio is not running. Start it again (quillmar-studio --serve) and open the address it prints.";

/** What a command answers on loopback when the program refuses this tab's token. */
export const NEW_ADDRESS =
  "Quillmar Studio was started again with a new address. Open the address it printed in this tab.";

/**
 * What the page says on loopback once the run that served it has ended. Every
 * start of the program serves a new address (only its own restart keeps the
 * address), so nothing will answer this one again.
 */
export const RUN_ENDED =
  "This run of Quillmar Studio has ended: its address will not answer again. Open the new address it printed when it was started again.";

/**
 * What the page says while the program restarts itself (it said so as its
 * event stream ended) and has not answered again yet: the page goes on by
 * itself once it is back.
 */
export const RESTARTING = "Quillmar Studio is restarting…";

/** What the page says on loopback when it has no token at all (the address was opened without it). */
export const NO_TOKEN = "This address lacks its token. Open the address Quillmar Studio printed.";

/**
 * How the page stands with the program behind it. "up": events arrive;
 * "lost": the event stream ended and the program has not answered again
 * yet (brief, as when the program closes a stream that fell behind);
 * "stopped": for STOPPED_AFTER_MS the program took every attempt but
 * answered none in time (it is frozen, or the machine is very busy);
 * "ended": for STOPPED_AFTER_MS nothing listened at the page's address, or
 * only a server that could not prove it knows the token: the run that
 * served the page has ended, and no later start serves its address (the
 * program's own restart keeps the address and its listening socket, so it
 * never looks like this); "refused": the program answers, but not to this
 * tab's token; "untokened": the tab has no token to offer. Always "up" in
 * the window. The page goes on trying in every state but "up": should the
 * same run answer again after all, the link is up again.
 */
export type Link = "up" | "lost" | "stopped" | "ended" | "refused" | "untokened";

let kind: Transport = "none";
let invokeImpl: (command: string, args?: Record<string, unknown>) => Promise<unknown> = () =>
  Promise.reject("the IPC transport is not set");

let link: Link = "lost";
// The program said, as its event stream ended, that it restarts; so it is
// until the page reaches it again, or finds that nothing will answer.
let restartSaid = false;
const linkListeners = new Set<(now: Link, before: Link) => void>();

function setLink(now: Link): void {
  const before = link;
  if (now === before) return;
  link = now;
  if (now !== "lost" && now !== "stopped") restartSaid = false;
  tellLink(before);
}

function tellLink(before: Link): void {
  for (const cb of [...linkListeners]) {
    try {
      cb(link, before);
    } catch (e) {
      console.error("Listener of the link failed:", e);
    }
  }
}

/**
 * The program said that it restarts. Said at once, its stream still open:
 * the program may first wait a while for work under way, and its page must
 * not look as if nothing were happening meanwhile.
 */
function restartWordHeard(): void {
  if (restartSaid) return;
  restartSaid = true;
  tellLink(link);
}

export function linkState(): Link {
  return link;
}

/** Whether the program said that it restarts and has not been reached again since. */
export function restarting(): boolean {
  return restartSaid && (link === "up" || link === "lost" || link === "stopped");
}

/** Calls `cb` on every change of the link, and when the program says it restarts; returns the function that stops. */
export function onLinkChange(cb: (now: Link, before: Link) => void): () => void {
  linkListeners.add(cb);
  return () => linkListeners.delete(cb);
}

/** Where the tab keeps the token once the address no longer shows it. */
export const TOKEN_KEY = "quillmar-studio.token";

function tabStorage(): Storage | null {
  try {
    return typeof sessionStorage !== "undefined" ? sessionStorage : null;
  } catch {
    return null;
  }
}

/** The token of "#token=..." in the page's address, or "". */
function addressToken(): string {
  return new URLSearchParams(location.hash.slice(1)).get("token") ?? "";
}

function storedToken(): string {
  try {
    return tabStorage()?.getItem(TOKEN_KEY) ?? "";
  } catch {
    return "";
  }
}

// The token the program accepted last; every request shows it.
let token = "";

/**
 * Takes a token the program has just accepted. Only then is it kept for a
 * reload: a link with a made-up token must not lock the tab out.
 */
function adopt(accepted: string): void {
  token = accepted;
  try {
    tabStorage()?.setItem(TOKEN_KEY, accepted);
  } catch {
    // Without storage a reload needs the address with the token again.
  }
}

/** How long the program may not answer before the page says it is not running. */
export const STOPPED_AFTER_MS = 2_000;

/** The pauses between attempts to reach the program again; the last one repeats. */
const RETRY_MS = [250, 500, 1_000, 1_000, 2_000];

// The attempts' pause, cut short by a token the address offers meanwhile.
let wake: ((offered: string) => void) | null = null;

function pause(ms: number): Promise<string> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      wake = null;
      resolve("");
    }, ms);
    wake = (offered) => {
      clearTimeout(timer);
      wake = null;
      resolve(offered);
    };
  });
}

/**
 * "refused": the program knows the token offered but still refused it (or it
 * cannot be offered at all); "unproven": what answers does not know the token,
 * and was shown nothing of it; "slow": nothing answered within the
 * challenge's limit, which a loaded machine can take as well as a program
 * that has gone.
 */
type Opened = { events: ReadableStream<Uint8Array>; proof: RunProof } | "refused" | "unproven" | "unreachable" | "slow";

// What can stand in a header value as the program's tokens do: visible
// ASCII. Anything else makes fetch() throw, which would read as a program
// that is not running and keep the tab from trying the token it kept.
const TOKEN_FORM = /^[\x21-\x7e]+$/;

function toHex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

function fromHex(hex: string): Uint8Array {
  const bytes = new Uint8Array(hex.length / 2);
  for (let i = 0; i < bytes.length; i++) bytes[i] = Number.parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return bytes;
}

/** A fresh random name for a request or a call: 32 lower-case hexadecimal digits. */
function freshId(): string {
  return toHex(crypto.getRandomValues(new Uint8Array(16)));
}

/**
 * What a challenge is answered with: HMAC-SHA256 of the nonce as lower-case
 * hexadecimal digits, a space, and the ticket of the program's run, of as
 * many digits.
 */
const CHALLENGE_ANSWER = /^([0-9a-f]{64}) ([0-9a-f]{64})$/;

/** What the program signs a ticket with, in front of the ticket's digits. */
const TICKET_LABEL = "quillmar-studio ticket ";

/** What the program signs an answer with, in front of the request's name. */
const ANSWER_LABEL = "quillmar-studio answer to request ";

/** The first `limit` characters of a body at most, the rest left unread. */
async function shortText(res: Response, limit: number): Promise<string> {
  const reader = res.body?.getReader();
  if (reader === undefined) return "";
  const decoder = new TextDecoder();
  let text = "";
  try {
    while (text.length <= limit) {
      const { done, value } = await reader.read();
      if (done) break;
      text += decoder.decode(value, { stream: true });
    }
  } finally {
    void reader.cancel().catch(() => undefined);
  }
  return text;
}

/** How long a challenge may go unanswered: generous, as a loaded machine answers late. */
let challengeLimitMs = 10_000;

/** Shortens the challenge's limit, for tests. */
export function setChallengeLimitForTest(ms: number): void {
  challengeLimitMs = ms;
}

// The HMAC key of a token, made once: every answer is checked with it.
let keyOf: { token: string; key: Promise<CryptoKey> } | null = null;

function hmacKey(token: string): Promise<CryptoKey> {
  if (keyOf?.token !== token) {
    const key = crypto.subtle.importKey(
      "raw",
      new TextEncoder().encode(token),
      { name: "HMAC", hash: "SHA-256" },
      false,
      ["sign", "verify"],
    );
    keyOf = { token, key };
  }
  return keyOf.key;
}

/**
 * What requests show once the program behind the page proved it knows the
 * token: "Ticket R.P", the ticket R of the program's run and its HMAC-SHA256
 * keyed by the token, and the token it was made with (answers are checked
 * against it).
 */
export interface RunProof {
  authorization: string;
  ticket: string;
  /** P of "Ticket R.P". */
  signature: string;
  token: string;
  /** What the arguments of commands are sealed with. */
  seal: SealKey;
}

export type Proof = RunProof | "unknown" | "unreachable" | "slow";

/**
 * Whether the server behind the page knows `candidate`, asked without showing
 * it: a fresh random nonce, which only a holder of the token can answer with
 * HMAC-SHA256 keyed by the token's text. The answer names the run's ticket.
 * "unreachable" when nothing answers, "slow" when nothing answered in time.
 */
export async function proveToken(candidate: string): Promise<Proof> {
  const nonce = crypto.getRandomValues(new Uint8Array(32));
  let res: Response;
  try {
    // Bounded: what holds the port may accept and never answer (or the
    // program may be suspended), and every attempt waits here. The header
    // is one no other site's page can make the browser send.
    res = await fetch("/challenge?nonce=" + toHex(nonce), {
      cache: "no-store",
      headers: { "X-Quillmar-Challenge": "1" },
      signal: AbortSignal.timeout(challengeLimitMs),
    });
  } catch (e) {
    return e instanceof DOMException && e.name === "TimeoutError" ? "slow" : "unreachable";
  }
  let answer: string;
  try {
    answer = await shortText(res, 129);
  } catch {
    return "unknown";
  }
  const parts = res.ok ? CHALLENGE_ANSWER.exec(answer) : null;
  if (parts === null) return "unknown";
  const ticket = parts[2]!;
  try {
    const key = await hmacKey(candidate);
    if (!(await crypto.subtle.verify("HMAC", key, fromHex(parts[1]!), nonce))) return "unknown";
    const proof = await crypto.subtle.sign("HMAC", key, new TextEncoder().encode(TICKET_LABEL + ticket));
    const signature = toHex(new Uint8Array(proof));
    const sealing = await sealKeyOf(candidate);
    return { authorization: `Ticket ${ticket}.${signature}`, ticket, signature, token: candidate, seal: sealing };
  } catch {
    // No Web Crypto here: nothing can be proved, and nothing is shown.
    return "unknown";
  }
}

/** Whether an answer to the request named `id` came from a holder of `token`. */
function provenAnswer(res: Response, id: string, token: string): Promise<boolean> {
  return isAnswerProof(res.headers.get("X-Quillmar-Proof") ?? "", id, token);
}

/** Whether `shown` is the proof of the answer to the request named `id` by a holder of `token`. */
async function isAnswerProof(shown: string, id: string, token: string): Promise<boolean> {
  if (!/^[0-9a-f]{64}$/.test(shown)) return false;
  try {
    const key = await hmacKey(token);
    return await crypto.subtle.verify("HMAC", key, fromHex(shown), new TextEncoder().encode(ANSWER_LABEL + id));
  } catch {
    return false;
  }
}

/** The headers of a request that shows `proof` and names itself `id`. */
function shownHeaders(proof: RunProof, id: string, extra: Record<string, string> = {}): Record<string, string> {
  return { Authorization: proof.authorization, "X-Quillmar-Request": id, ...extra };
}

/** The arguments `text` of `command` sealed for the request named `id` that shows `proof`. */
function sealedArgs(proof: RunProof, id: string, command: string, text: string): Promise<Uint8Array> {
  return seal(proof.seal, sealedData(proof.ticket, id, command), text);
}

async function openEvents(candidate: string): Promise<Opened> {
  if (!TOKEN_FORM.test(candidate)) return "refused";
  // Asked on every attempt: the port may have changed hands since the last.
  const proof = await proveToken(candidate);
  if (proof === "unreachable" || proof === "slow") return proof;
  if (proof === "unknown") return "unproven";
  const opened = typeof WebSocket === "function" ? await openEventSocket(proof) : "unreachable";
  return opened === "unreachable" ? openEventRequest(proof) : opened;
}

/**
 * The event stream as a plain request: what follows a socket that did not
 * open, since a WebSocket says nothing of why it failed, and this answer
 * does (the program refuses the ticket, or nothing answers); it also serves
 * where a WebSocket cannot be had. It holds one of the browser's few
 * connections to the program for as long as it lasts.
 */
async function openEventRequest(proof: RunProof): Promise<Opened> {
  const id = freshId();
  let res: Response;
  try {
    res = await fetch("/events", { headers: shownHeaders(proof, id) });
  } catch {
    return "unreachable";
  }
  if (res.ok && res.body && (await provenAnswer(res, id, proof.token))) return { events: res.body, proof };
  void res.body?.cancel().catch(() => undefined);
  if (res.ok) return "unproven";
  return res.status === 401 ? "refused" : "unreachable";
}

/** The subprotocol of the program's event socket, and those by which it shows the ticket and names itself. */
const EVENTS_PROTOCOL = "quillmar-events";
const TICKET_PROTOCOL = "quillmar-ticket.";
const REQUEST_PROTOCOL = "quillmar-request.";

/**
 * The most bytes of events that may wait in the page to be handled. A
 * WebSocket hands the page every message as it comes, however far behind
 * the page is: past this the page gives up on the stream, as the program
 * gives up on one it cannot write to, and reaches it again (its views then
 * read afresh what they show). Several times what the program holds back
 * for a stream, so that a burst the program let through is taken.
 */
export const MAX_WAITING_EVENT_BYTES = 16 * 1024 * 1024;

/**
 * The event stream over a WebSocket to the page's own host, which shows
 * `proof` and names itself by its subprotocols (a WebSocket carries no
 * header of the page's). The program answers first with the proof, by the
 * token, that it is the program; nothing of a socket without it is read.
 * A socket that cannot be opened tells the page nothing of why (a refusal
 * looks as nothing answering does): "unreachable". Read by a worker where
 * one can be had (see event_socket.ts), on the page's thread otherwise.
 */
async function openEventSocket(proof: RunProof): Promise<Opened> {
  const id = freshId();
  const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/events";
  const protocols = [EVENTS_PROTOCOL, TICKET_PROTOCOL + proof.ticket + "." + proof.signature, REQUEST_PROTOCOL + id];
  if (typeof Worker === "function" && socketWorkerRefused === null) {
    const opened = await readEventSocket(proof, id, (heard) => socketInWorker(url, protocols, heard));
    if (opened !== "no worker") return opened;
  }
  const opened = await readEventSocket(proof, id, (heard) => socketHere(url, protocols, heard));
  return opened === "no worker" ? "unreachable" : opened;
}

/** What a socket's reader hears of it. */
interface SocketHeard {
  /** Its first message: the program's proof. */
  proof(text: string): void;
  /** A later message, or those a worker took, in one piece. */
  message(bytes: Uint8Array): void;
  /** That it closed. */
  closed(): void;
  /** That the page fell too far behind it, and its reader let it go. */
  behind(): void;
  /** That the worker that was to read it could not be had: nothing was opened. */
  noWorker(): void;
}

/** A socket being read, which closes without a word back. */
interface SocketHandle {
  close(): void;
}

/** Why the event socket's worker could not be had, once it could not: it is not tried again. */
let socketWorkerRefused: string | null = null;

function refuseSocketWorker(why: string): void {
  if (socketWorkerRefused !== null) return;
  socketWorkerRefused = why;
  console.warn("The event socket is read on the page's thread:", why);
}

/** How long the event socket's worker may take to start before the socket is read without it. */
const SOCKET_WORKER_START_MS = 2_000;

/**
 * The socket opened and read by a worker of its own, which ends with it.
 * A worker that cannot be made, fails or does not start says so by
 * `noWorker` and is not made again (the page's thread reads the socket
 * from then on).
 */
function socketInWorker(url: string, protocols: string[], heard: SocketHeard): SocketHandle | null {
  let worker: Worker;
  try {
    worker = new Worker(new URL("./event_socket_worker.ts", import.meta.url), { type: "module", name: "events" });
  } catch (e) {
    refuseSocketWorker(String(e));
    heard.noWorker();
    return null;
  }
  let started = false;
  let over = false;
  const end = () => {
    over = true;
    clearTimeout(startTimer);
    worker.terminate();
  };
  const fail = (why: string) => {
    if (over) return;
    end();
    if (started) return heard.closed();
    refuseSocketWorker(why);
    heard.noWorker();
  };
  const startTimer = setTimeout(() => fail("its worker did not start"), SOCKET_WORKER_START_MS);
  const taken: SocketRequest = { taken: true };
  worker.onmessage = (e: MessageEvent<SocketReport>) => {
    if (over) return;
    const report = e.data;
    if ("ready" in report) {
      started = true;
      clearTimeout(startTimer);
      const open: SocketRequest = { open: { url, protocols, maxWaiting: MAX_WAITING_EVENT_BYTES } };
      worker.postMessage(open);
    } else if ("proof" in report) {
      heard.proof(report.proof);
    } else if ("bytes" in report) {
      // Taken as it comes: what came meanwhile is joined into the next piece.
      worker.postMessage(taken);
      heard.message(new Uint8Array(report.bytes));
    } else if ("behind" in report) {
      end();
      heard.behind();
    } else {
      end();
      heard.closed();
    }
  };
  worker.onerror = (e) => {
    e.preventDefault();
    fail(e.message || "its worker failed");
  };
  worker.onmessageerror = () => fail("a message of its worker could not be read");
  return {
    close: () => {
      // Let go before it started: what kept it from starting would keep it again.
      if (!started) refuseSocketWorker("its worker did not start in time");
      if (!over) end();
    },
  };
}

/** The socket opened and read on the page's thread. */
function socketHere(url: string, protocols: string[], heard: SocketHeard): SocketHandle | null {
  let socket: WebSocket;
  try {
    socket = new WebSocket(url, protocols);
  } catch {
    return null;
  }
  socket.binaryType = "arraybuffer";
  let proofSeen = false;
  socket.onmessage = (e: MessageEvent) => {
    if (!proofSeen) {
      proofSeen = true;
      heard.proof(messageText(e.data));
      return;
    }
    if (e.data instanceof ArrayBuffer) heard.message(new Uint8Array(e.data));
  };
  socket.onclose = () => heard.closed();
  return { close: () => socket.close() };
}

/** The event stream of the socket `open` opens, once it proved it is the program's. */
function readEventSocket(
  proof: RunProof,
  id: string,
  open: (heard: SocketHeard) => SocketHandle | null,
): Promise<Opened | "no worker"> {
  return new Promise((resolve) => {
    // Whether the stream is over for the page: closed, given up or let go.
    let over = false;
    let settled = false;
    let socket: SocketHandle | null = null;
    const letGo = () => {
      over = true;
      socket?.close();
    };
    const settle = (opened: Opened | "no worker") => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (typeof opened === "string") letGo();
      resolve(opened);
    };
    // Bounded as a challenge is: what holds the port may accept and never answer.
    const timer = setTimeout(() => settle("slow"), challengeLimitMs);
    let controller!: ReadableStreamDefaultController<Uint8Array>;
    const events = new ReadableStream<Uint8Array>(
      {
        start: (c) => {
          controller = c;
        },
        cancel: letGo,
      },
      new ByteLengthQueuingStrategy({ highWaterMark: MAX_WAITING_EVENT_BYTES }),
    );
    const fellBehind = () => {
      over = true;
      controller.error(new Error("the page fell too far behind the event stream"));
    };
    let proofSeen = false;
    socket = open({
      proof: (shown) => {
        if (over || proofSeen) return;
        proofSeen = true;
        void isAnswerProof(shown, id, proof.token).then((proven) => settle(proven ? { events, proof } : "unproven"));
      },
      message: (bytes) => {
        if (over || !proofSeen) return;
        const waiting = MAX_WAITING_EVENT_BYTES - (controller.desiredSize ?? 0);
        // One message is taken however large, when nothing waits before it.
        if (waiting > 0 && waiting + bytes.byteLength > MAX_WAITING_EVENT_BYTES) {
          letGo();
          return fellBehind();
        }
        controller.enqueue(bytes);
      },
      behind: () => {
        if (!proofSeen) settle("unreachable");
        if (!over) fellBehind();
      },
      closed: () => {
        // Closed once its proof came: the proof is judged all the same, and
        // a proven stream simply ends at once.
        if (!proofSeen) settle("unreachable");
        if (over) return;
        over = true;
        controller.close();
      },
      noWorker: () => settle("no worker"),
    });
    if (socket === null) settle("unreachable");
  });
}

// Runs once a token from the address was tried, taken or not, so that the
// address can show the route again.
let offerTried: () => void = () => undefined;

/** Sets what runs once a token the address offered has been tried (taken or refused). */
export function onAddressTokenTried(cb: () => void): void {
  offerTried = cb;
}

// Commands sent while the link was up whose answer has not begun yet.
const inFlight = new Set<AbortController>();

// Told at the end of every attempt to reach the program whether it was reached.
const attemptListeners = new Set<(reached: boolean) => void>();

// The proof of the run the page reached last, shown by every request; null
// until then, and once a request found it refused.
let runProof: RunProof | null = null;

/**
 * Opens the event stream with the first of `candidates` the program
 * accepts, trying again until one is: the link says meanwhile whether the
 * program is not running or refuses them all. A token the address offers
 * in the meantime (the newly printed address opened in this tab) is tried
 * at once, first.
 */
async function reach(candidates: string[]): Promise<ReadableStream<Uint8Array>> {
  let waited = 0;
  let offered = "";
  for (let attempt = 0; !ended; attempt++) {
    let answered = false;
    let opened: Opened = "unreachable";
    // The token taken meanwhile (by offer(), between two pauses) too.
    const round = [...new Set([...candidates, token])].filter((c) => c !== "");
    for (const c of round) {
      opened = await openEvents(c);
      if (typeof opened === "object") {
        adopt(c);
        break;
      }
      if (opened === "unreachable" || opened === "slow") break;
      // "unproven": a server that does not know this token, which may be
      // the program and know the next one.
      if (opened === "refused") answered = true;
    }
    if (offered !== "") offerTried();
    if (typeof opened === "object") {
      runProof = opened.proof;
      setLink("up");
      for (const cb of [...attemptListeners]) cb(true);
      countReconnection();
      return opened.events;
    }
    // Something else is behind the port, or nothing is: commands still
    // waiting for an answer are dropped, since the browser sends a request
    // that got no answer again on a new connection, which whatever takes
    // the port next would receive. Not on a challenge that was merely
    // slow: a loaded machine answers late, and what it is running must not
    // be reported unsent.
    if (opened !== "slow") {
      for (const abort of inFlight) abort.abort();
      inFlight.clear();
    }
    if (round.length === 0) setLink("untokened");
    else if (answered) setLink("refused");
    else if (waited >= STOPPED_AFTER_MS) setLink(opened === "slow" ? "stopped" : "ended");
    for (const cb of [...attemptListeners]) cb(false);
    const ms = RETRY_MS[Math.min(attempt, RETRY_MS.length - 1)]!;
    offered = await pause(ms);
    if (offered === "") waited += ms;
    else candidates = [offered, ...candidates.filter((c) => c !== offered)];
  }
  return new Promise(() => undefined);
}

/** A token in the address, whenever it changes: tried, and taken only when the program accepts it. */
async function offer(candidate: string): Promise<void> {
  if (candidate === "") return;
  if (wake) return wake(candidate);
  if (candidate !== token) {
    const opened = await openEvents(candidate);
    if (typeof opened === "object") {
      void opened.events.cancel().catch(() => undefined);
      adopt(candidate);
      runProof = opened.proof;
    }
  }
  offerTried();
}

/**
 * The most requests sent to the program at once: within the browser's six
 * connections to an origin (the event socket is not one of them), since
 * more would wait in the browser, out of the page's sight, and go out once
 * connections free up, to whatever holds the port by then (the program may
 * have stopped meanwhile). Waiting here instead, each is checked against
 * the link when it goes. Tabs of the page share the six; no request holds
 * one for longer than the program takes to answer it (the long commands are
 * answered on the event stream), so none of them waits long.
 */
const MAX_SENT = 4;
/** Commands answered only when their work ends (a whole turn, an update). */
const LONG_COMMANDS: ReadonlySet<string> = new Set(["send_prompt", "plugin:updater|download_and_install"]);
let sentNow = 0;
const sendQueue: (() => void)[] = [];

async function takeSendSlot(): Promise<void> {
  while (sentNow >= MAX_SENT) await new Promise<void>((resolve) => sendQueue.push(resolve));
  sentNow++;
}

function giveSendSlot(): void {
  sentNow--;
  sendQueue.shift()?.();
}

/** What a command answers while the link is down, by how it is down. */
function linkDown(now: Link): { kind: "other"; message: string } {
  if (now === "refused") return { kind: "other", message: NEW_ADDRESS };
  if (now === "untokened") return { kind: "other", message: NO_TOKEN };
  if (now === "ended") return { kind: "other", message: RUN_ENDED };
  return { kind: "other", message: restartSaid ? RESTARTING : NOT_RUNNING };
}

/**
 * Settles once a command may show the token: at once while the stream is
 * open; otherwise once the program has proved itself again, or rejects with
 * what the page says when the next attempt to reach it fails (every attempt
 * until the page says so, after a loss). A command tries at once: the
 * program may be back before the page's next attempt.
 */
function whenUp(): Promise<void> {
  if (link === "up") return Promise.resolve();
  if (link === "untokened") return Promise.reject(linkDown(link));
  return new Promise((resolve, reject) => {
    const onAttempt = (reached: boolean) => {
      if (!reached && link === "lost") return;
      attemptListeners.delete(onAttempt);
      if (reached) resolve();
      else reject(linkDown(link));
    };
    attemptListeners.add(onAttempt);
    if (link !== "lost") wake?.("");
  });
}

/** Whether the page still waits for the program behind its address to answer (or answers now). */
function mayComeBack(now: Link): boolean {
  return now === "up" || now === "lost" || now === "stopped";
}

/**
 * Settles once the program has proved itself again, however long it is out
 * of reach; rejects with what the page says once the link is one the page
 * cannot mend by waiting (the program refuses this tab's token, the tab
 * has none).
 */
function whenReachable(): Promise<void> {
  if (link === "up") return Promise.resolve();
  if (!mayComeBack(link)) return Promise.reject(linkDown(link));
  return new Promise((resolve, reject) => {
    const done = () => {
      attemptListeners.delete(onAttempt);
      linkListeners.delete(onLink);
    };
    const onAttempt = (reached: boolean) => {
      if (!reached && mayComeBack(link)) return;
      done();
      if (reached) resolve();
      else reject(linkDown(link));
    };
    // However the page comes to know that waiting no longer helps.
    const onLink = (now: Link) => {
      if (mayComeBack(now)) return;
      done();
      reject(linkDown(now));
    };
    attemptListeners.add(onAttempt);
    linkListeners.add(onLink);
  });
}

/** Settles once the program has proved itself again, however long that takes. */
function whenReached(): Promise<void> {
  if (link === "up") return Promise.resolve();
  return new Promise((resolve) => {
    const onAttempt = (reached: boolean) => {
      if (!reached) return;
      attemptListeners.delete(onAttempt);
      resolve();
    };
    attemptListeners.add(onAttempt);
  });
}

/** The proof requests show now: the run's, or a fresh one when a request found it refused. */
async function currentProof(): Promise<RunProof> {
  if (runProof !== null && runProof.token === token) return runProof;
  const proof = await proveToken(token);
  if (typeof proof === "string") throw { kind: "other", message: NOT_RUNNING };
  runProof = proof;
  return proof;
}

const NOT_RUNNING_ERROR = { kind: "other", message: NOT_RUNNING } as const;

/**
 * How long a command that got no answer waits for the event stream's word
 * on why. The program's own restart answers the requests under way and ends
 * the event stream, saying that it restarts, at one moment but over other
 * connections, so the failed request is often seen first.
 */
const VERDICT_WAIT_MS = 1_000;

/** What a command that got no answer of the program fails with, once the event stream has had its say. */
async function noAnswer(): Promise<{ kind: "other"; message: string }> {
  const deadline = performance.now() + VERDICT_WAIT_MS;
  while (link === "up" && performance.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
  return link === "up" ? NOT_RUNNING_ERROR : linkDown(link);
}

/**
 * One request to the program, its answer checked: whatever answers without
 * the proof that it knows the token is not the program, and nothing of it
 * is shown. A refusal of the run's ticket (the program started again on the
 * same port, with the same token) is met with a fresh proof, once.
 */
async function request(command: string, args: string): Promise<Response> {
  for (let tries = 0; ; tries++) {
    const proof = await currentProof();
    const id = freshId();
    // Sealed for each try: a fresh proof is another run's.
    const body = await sealedArgs(proof, id, command, args);
    const abort = new AbortController();
    inFlight.add(abort);
    let res: Response;
    try {
      res = await fetch("/ipc/" + encodeURIComponent(command), {
        method: "POST",
        headers: shownHeaders(proof, id, { "Content-Type": SEALED_TYPE }),
        body,
        signal: abort.signal,
      });
    } catch (e) {
      // No answer at all: the program behind the page has stopped.
      console.error("The request did not reach Quillmar Studio:", e);
      throw await noAnswer();
    } finally {
      inFlight.delete(abort);
    }
    if (res.status === 401) {
      void res.body?.cancel().catch(() => undefined);
      if (runProof === proof) runProof = null;
      if (tries === 1) throw { kind: "other", message: NEW_ADDRESS };
      continue;
    }
    if (!(await provenAnswer(res, id, proof.token))) {
      void res.body?.cancel().catch(() => undefined);
      throw await noAnswer();
    }
    return res;
  }
}

async function shortCommand(command: string, args?: Record<string, unknown>): Promise<unknown> {
  await takeSendSlot();
  try {
    // Not while the program behind the port is unproven: that may be
    // someone else by now.
    await whenUp();
    const res = await request(command, JSON.stringify(args ?? {}));
    return await settle(res);
  } finally {
    giveSendSlot();
  }
}

/** What a long command answers when a Stop withdrew it before it was sent. */
export const WITHDRAWN = "Stopped before it was sent.";

/**
 * What a long command answers when the page lost sight of it after the
 * program took it, and cannot learn its answer any more (the program was
 * started again meanwhile, or no longer keeps the answer): what it did is
 * in the program's state.
 */
export const LOST_SIGHT = "Quillmar Studio was out of reach while this ran; see what it did.";

/**
 * What a long command answers when its request went unanswered and the
 * program was started again before the page could ask whether it took it.
 * The run that is up never took it, and the page does not send it again:
 * whether the run that went stored it is for its transcript to say.
 */
export const UNCONFIRMED =
  "Quillmar Studio was started again before it said whether it took this; it was not sent again.";

function errorMessageIs(e: unknown, message: string): boolean {
  return typeof e === "object" && e !== null && (e as { message?: unknown }).message === message;
}

// The failures of long commands that ended before the program could have
// them (refused before they ran, or given up by a page that can no longer
// reach the program): whatever they carried was never acted on.
const unsentFailures = new WeakSet<object>();

/**
 * `value` as the failure of a long command the program never had: the
 * program's own refusal (or what the page says) as it is, an object of its
 * own so that it is told apart from the same words said of a command that
 * ran.
 */
export function unsentFailure(value: unknown): object {
  let failure: object;
  if (value instanceof Error) failure = { kind: "other", message: value.message };
  else if (typeof value === "object" && value !== null) failure = { ...value };
  else failure = { kind: "other", message: String(value) };
  unsentFailures.add(failure);
  return failure;
}

/** Whether a long command's failure is one the program never had (see unsentFailure). */
export function isUnsent(e: unknown): boolean {
  return typeof e === "object" && e !== null && unsentFailures.has(e);
}

/** Whether a command's failure is a Stop that kept it from being sent. */
export function isWithdrawn(e: unknown): boolean {
  return errorMessageIs(e, WITHDRAWN);
}

/** Whether a command's failure is the page having lost sight of it while the program ran it. */
export function isLostSight(e: unknown): boolean {
  return errorMessageIs(e, LOST_SIGHT);
}

/** Whether a command's failure is a request no run that is up took, sent to a run that has gone. */
export function isUnconfirmed(e: unknown): boolean {
  return errorMessageIs(e, UNCONFIRMED);
}

/**
 * Where a long command stands. Before the program can have it: "queued"
 * (waiting in the page for a place among the requests and for the link, or
 * to go again after the program refused it before it ran) and "proving"
 * (the program is being proved before the request goes). Then "sending"
 * (its request is on its way), "unsure" (the request failed before the
 * program said whether it took it, or said it was made before: the program
 * is asked) and "taken" (its answer comes on the event stream). The rest
 * are ends: "answered" by the program, "failed" before it ran, "withdrawn"
 * by a Stop before it was sent, "lost" (taken, its answer beyond reach) and
 * "unconfirmed" (sent to a run that went before saying whether it took it).
 */
type CallState =
  "queued" | "proving" | "sending" | "unsure" | "taken" | "answered" | "failed" | "withdrawn" | "lost" | "unconfirmed";

/**
 * Every move a long call can make. Withdrawn only while the program cannot
 * have it, or when it would go back to waiting in the page after its Stop.
 */
const MOVES: { readonly [S in CallState]: readonly CallState[] } = {
  queued: ["proving", "withdrawn", "failed"],
  proving: ["queued", "sending", "withdrawn", "failed"],
  sending: ["queued", "unsure", "taken", "answered", "withdrawn", "failed"],
  unsure: ["queued", "taken", "answered", "withdrawn", "lost", "unconfirmed"],
  taken: ["answered", "lost"],
  answered: [],
  failed: [],
  withdrawn: [],
  lost: [],
  unconfirmed: [],
};

function hasEnded(state: CallState): boolean {
  return MOVES[state].length === 0;
}

/** How often a long call is sent at most, each refused before it ran. */
const MAX_SENDS = 3;

/** A long command, from its call until its end. Only move() changes its state. */
interface LongCall {
  readonly command: string;
  readonly args: Record<string, unknown>;
  /** The name its requests are named after (see withCallName), or null for fresh names. */
  readonly name: string | null;
  state: CallState;
  /** The name of its latest request ("" before one). */
  id: string;
  /** The ticket of the run its latest request went to. */
  run: string;
  /** How many requests of it went out. */
  sends: number;
  /** A Stop came while the program may have had it: it is never sent again. */
  stopAsked: boolean;
  /** The page's reconnections it has accounted for (see `reconnections`). */
  seen: number;
  /** Settles once it is known whether the program took it: taken, or ended. */
  readonly decided: Promise<void>;
  /** Settles once it has ended. */
  readonly ended: Promise<void>;
  readonly settle: (result: { ok: boolean; value: unknown }) => void;
  readonly decide: () => void;
}

const longCalls = new Set<LongCall>();
const callsById = new Map<string, LongCall>();

// How often the page has reached the program since it started; a call that
// the program took asks after itself when this grows (answers given while
// the stream was down were missed).
let reconnections = 0;
let reconnected: () => void = () => undefined;
let nextReconnection = new Promise<void>((resolve) => (reconnected = resolve));

function countReconnection(): void {
  reconnections++;
  const wake = reconnected;
  nextReconnection = new Promise<void>((resolve) => (reconnected = resolve));
  wake();
}

/**
 * The one place a long call's state changes. A call that has ended stays
 * as it is, so that whoever acts after a wait may find it settled meanwhile
 * and do nothing; a call that would go back to waiting in the page after
 * its Stop is withdrawn instead, and is never sent again. `result` is the
 * program's answer ("answered") or the error ("failed").
 */
function move(call: LongCall, to: CallState, result?: { ok: boolean; value: unknown }): void {
  if (hasEnded(call.state)) return;
  if (to === "queued" && call.stopAsked) to = "withdrawn";
  if (!MOVES[call.state].includes(to)) throw new Error(`a long call cannot go from ${call.state} to ${to}`);
  call.state = to;
  // Known before the request goes: the answer may come before the request's own.
  if (to === "sending") callsById.set(call.id, call);
  if (to === "queued" || hasEnded(to)) callsById.delete(call.id);
  if (to === "taken" || hasEnded(to)) call.decide();
  if (!hasEnded(to)) return;
  longCalls.delete(call);
  const said = (message: string) => ({ ok: false, value: { kind: "other", message } });
  if (to === "failed") call.settle({ ok: false, value: unsentFailure(result?.value ?? NOT_RUNNING_ERROR) });
  else if (to === "answered") call.settle(result ?? said(NOT_RUNNING));
  else if (to === "withdrawn") call.settle(said(WITHDRAWN));
  else if (to === "lost") call.settle(said(LOST_SIGHT));
  else call.settle(said(UNCONFIRMED));
}

/** The answer of a long call, as the event stream brings it. */
function onCallAnswer(payload: unknown): void {
  const p = payload as { call?: unknown; ok?: unknown; value?: unknown };
  if (typeof p.call !== "string") return;
  // Another tab's calls are answered on the same stream.
  const call = callsById.get(p.call);
  if (call) move(call, "answered", { ok: p.ok === true, value: p.value });
}

/** A name for withCallName: as many hexadecimal digits as a fresh request name. */
export function freshCallName(): string {
  return freshId();
}

const CALL_NAME = /^[0-9a-f]{32}$/;

// The name the long call being started now takes, set by withCallName
// around the synchronous start of its invoke.
let namingCall: string | null = null;

/**
 * Runs `start` (which invokes one long command at once) with the call
 * named `name` (from freshCallName): its requests are `name` followed by
 * the number of the send, so that a page loaded later can ask the program
 * after each of them (see namedCallFate) knowing only the name. Commands
 * other than long ones, and transports without such calls, ignore it.
 */
export function withCallName<T>(name: string, start: () => Promise<T>): Promise<T> {
  const was = namingCall;
  namingCall = CALL_NAME.test(name) ? name : null;
  try {
    return start();
  } finally {
    namingCall = was;
  }
}

/**
 * What became of a long call named `name` (see withCallName), asked of the
 * run of the program up now: "running", "taken" (it ran, or runs no
 * more), or "never" (no request of it was taken, and none will be: the
 * program refuses each from the moment it was asked). Null where it cannot
 * be asked: in the window, or once the program can no longer be reached.
 * Waits while the program is out of reach.
 */
export async function namedCallFate(name: string): Promise<"running" | "taken" | "never" | null> {
  if (kind !== "loopback" || !CALL_NAME.test(name)) return null;
  const states: string[] = [];
  for (let send = 1; send <= MAX_SENDS; ) {
    try {
      await whenReachable();
    } catch {
      return null;
    }
    let found: Found | null = null;
    try {
      const proof = await currentProof();
      await takeSendSlot();
      try {
        found = await askProgram(name + send.toString(16), proof);
      } finally {
        giveSendSlot();
      }
    } catch {
      // Not proved now: asked again once it is.
    }
    if (found === null) {
      await new Promise((resolve) => setTimeout(resolve, RETRY_MS[0]));
      continue;
    }
    states.push(found.state);
    send++;
  }
  if (states.includes("running")) return "running";
  return states.every((state) => state === "unknown") ? "never" : "taken";
}

function longCommand(command: string, args?: Record<string, unknown>): Promise<unknown> {
  const name = namingCall;
  namingCall = null;
  return new Promise((resolve, reject) => {
    let decide: () => void = () => undefined;
    let end: () => void = () => undefined;
    const call: LongCall = {
      command,
      args: args ?? {},
      name,
      state: "queued",
      id: "",
      run: "",
      sends: 0,
      stopAsked: false,
      seen: reconnections,
      decided: new Promise<void>((r) => (decide = r)),
      ended: new Promise<void>((r) => (end = r)),
      settle: (result) => {
        end();
        if (result.ok) resolve(result.value);
        else reject(result.value);
      },
      decide: () => decide(),
    };
    longCalls.add(call);
    void drive(call);
  });
}

/** Takes a long call from its state to the next, until it ends. */
async function drive(call: LongCall): Promise<void> {
  try {
    while (!hasEnded(call.state)) {
      if (call.state === "queued") await send(call);
      else if (call.state === "unsure") await settleUnsure(call);
      else if (call.state === "taken") await watchTaken(call);
      else throw new Error(`a long call was left ${call.state}`);
    }
  } catch (e) {
    // A fault of the page's own: lost when the program may have the call.
    console.error("A long call failed in the page:", e);
    const taken = call.state === "taken" || call.state === "unsure";
    move(call, taken ? "lost" : "failed", { ok: false, value: e });
  }
}

/** One request of a queued call; leaves it taken, unsure, queued again or ended. */
async function send(call: LongCall): Promise<void> {
  if (call.sends >= MAX_SENDS) return move(call, "failed", { ok: false, value: NOT_RUNNING_ERROR });
  // Kept in the page while the program is out of reach (stopped, frozen,
  // started again): it goes once the program is back. Only a page that can
  // no longer reach it at all (refused its token, has none) gives it up.
  // Waited for before a place among the requests is taken, so that the
  // page's other commands are not held behind it meanwhile.
  try {
    await whenReachable();
  } catch (e) {
    return move(call, "failed", { ok: false, value: e });
  }
  let unproven = false;
  await takeSendSlot();
  try {
    // A Stop may have withdrawn it while it waited for its place.
    if (hasEnded(call.state)) return;
    // Out of reach again meanwhile: it waits again.
    if (link !== "up") return;
    move(call, "proving");
    let proof: RunProof;
    try {
      proof = await currentProof();
    } catch {
      // Gone again between the attempt that reached it and this proof.
      unproven = true;
      return move(call, "queued");
    }
    // Withdrawn while the program was proved: it never goes.
    if (hasEnded(call.state)) return;
    call.id = call.name === null ? freshId() : call.name + (call.sends + 1).toString(16);
    call.run = proof.ticket;
    call.sends++;
    call.seen = reconnections;
    move(call, "sending");
    await post(call, proof);
  } finally {
    giveSendSlot();
  }
  if (unproven) await new Promise((resolve) => setTimeout(resolve, RETRY_MS[0]));
}

/** The request of a call on its way, and what its answer makes of it. */
async function post(call: LongCall, proof: RunProof): Promise<void> {
  const body = await sealedArgs(proof, call.id, call.command, JSON.stringify(call.args));
  const abort = new AbortController();
  inFlight.add(abort);
  let res: Response;
  try {
    res = await fetch("/ipc/" + encodeURIComponent(call.command), {
      method: "POST",
      headers: shownHeaders(proof, call.id, { "Content-Type": SEALED_TYPE, "X-Quillmar-Call": call.id }),
      body,
      signal: abort.signal,
    });
  } catch (e) {
    console.error("The request may not have reached Quillmar Studio:", e);
    return move(call, "unsure");
  } finally {
    inFlight.delete(abort);
  }
  if (res.status === 401) {
    // Nothing ran: the next request proves the program again.
    void res.body?.cancel().catch(() => undefined);
    if (runProof === proof) runProof = null;
    return move(call, "queued");
  }
  if (!(await provenAnswer(res, call.id, proof.token))) {
    void res.body?.cancel().catch(() => undefined);
    return move(call, "unsure");
  }
  if (res.status === 202 || res.status === 409) {
    void res.body?.cancel().catch(() => undefined);
    // 409: made before, so the program has it (the browser sent the
    // request twice), or said it never ran: asked, as any call it may have.
    return move(call, res.status === 202 ? "taken" : "unsure");
  }
  // Refused before it ran (arguments the program cannot read, too many calls).
  const refusal = await answerOf(res);
  move(call, "failed", { ok: false, value: refusal });
}

/** A call the program may have: asked about, once the program is reached again. */
async function settleUnsure(call: LongCall): Promise<void> {
  const found = await lookUp(call);
  if (found === null) return;
  if (found.state === "running") return move(call, "taken");
  if (found.state === "answered") return move(call, "answered", { ok: found.ok === true, value: found.value });
  // Never taken by this run, which now never will: sent again under a new
  // name (or withdrawn, when its Stop came meanwhile).
  if (found.state === "unknown") return move(call, "queued");
  if (found.state === "gone") return move(call, "unconfirmed");
  // Taken, its answer no longer kept ("forgotten"), or a word this page
  // does not know: it may have run, and is never sent again.
  move(call, "lost");
}

/** A call the program took: asked after each time the page reached the program again. */
async function watchTaken(call: LongCall): Promise<void> {
  if (call.seen === reconnections) await Promise.race([nextReconnection, call.ended]);
  if (hasEnded(call.state)) return;
  const found = await lookUp(call);
  if (found === null || found.state === "running") return;
  if (found.state === "answered") return move(call, "answered", { ok: found.ok === true, value: found.value });
  // The run that took it has gone, or no longer knows its answer.
  move(call, "lost");
}

/** What the program says of a call, or "gone" when the run it went to is no longer the one up. */
interface Found {
  state: string;
  ok?: boolean;
  value?: unknown;
}

/**
 * Asks the run a call went to what became of it, waiting as long as the
 * program is out of reach; null once the call ended meanwhile. Never asks
 * another run: that one never took it, and would say so.
 */
async function lookUp(call: LongCall): Promise<Found | null> {
  for (;;) {
    await whenReached();
    if (hasEnded(call.state)) return null;
    call.seen = reconnections;
    let proof: RunProof | null = null;
    try {
      proof = await currentProof();
    } catch {
      // Not proved now: asked again once it is.
    }
    if (hasEnded(call.state)) return null;
    if (proof !== null && proof.ticket !== call.run) return { state: "gone" };
    let found: Found | null = null;
    if (proof !== null) {
      await takeSendSlot();
      try {
        if (hasEnded(call.state)) return null;
        found = await askProgram(call.id, proof);
      } finally {
        giveSendSlot();
      }
    }
    if (hasEnded(call.state)) return null;
    if (found !== null) return found;
    await new Promise((resolve) => setTimeout(resolve, RETRY_MS[0]));
  }
}

/** GET /calls/ID, shown with `proof` only; null when no proven answer came. */
async function askProgram(id: string, proof: RunProof): Promise<Found | null> {
  const name = freshId();
  // Dropped with the rest once the program is found gone: unanswered, the
  // browser would send it again to whatever holds the port next.
  const abort = new AbortController();
  inFlight.add(abort);
  let res: Response;
  try {
    res = await fetch("/calls/" + id, { headers: shownHeaders(proof, name), signal: abort.signal });
  } catch {
    return null;
  } finally {
    inFlight.delete(abort);
  }
  if (res.status === 401) {
    // Its ticket refused: proved afresh next time, which tells whether the
    // run it went to is still the one up.
    void res.body?.cancel().catch(() => undefined);
    if (runProof === proof) runProof = null;
    return null;
  }
  if (!(await provenAnswer(res, name, proof.token))) {
    void res.body?.cancel().catch(() => undefined);
    return null;
  }
  try {
    const found = res.ok ? ((await res.json()) as Found) : null;
    return typeof found?.state === "string" ? found : { state: "unreadable" };
  } catch {
    return { state: "unreadable" };
  }
}

/**
 * A Stop of a session's turn: a prompt of that session that the program
 * cannot have yet is withdrawn and never sent; one the program may have
 * (on its way, or being asked after) is waited for, so that the program
 * hears of the Stop after the prompt (and stops it whether its turn has
 * begun or not).
 */
async function beforeCancel(args?: Record<string, unknown>): Promise<boolean> {
  const session = args?.sessionId;
  if (typeof session !== "string") return false;
  const waits: Promise<void>[] = [];
  let withdrew = false;
  for (const call of longCalls) {
    if (call.command !== "send_prompt" || call.args.sessionId !== session) continue;
    if (call.state === "queued" || call.state === "proving") {
      move(call, "withdrawn");
      withdrew = true;
    } else if (call.state === "sending" || call.state === "unsure") {
      call.stopAsked = true;
      waits.push(call.decided);
    }
  }
  await Promise.all(waits);
  return withdrew;
}

/**
 * A Stop. When it withdrew a prompt the program never had, it has done what
 * it was for: the program is told when it can be (a Stop of a turn it runs
 * from elsewhere), and a program out of reach meanwhile is no failure.
 */
async function cancelCommand(args?: Record<string, unknown>): Promise<unknown> {
  const withdrew = await beforeCancel(args);
  if (!withdrew) return shortCommand("cancel_prompt", args);
  if (link !== "up") return null;
  try {
    return await shortCommand("cancel_prompt", args);
  } catch (e) {
    console.error("A Stop that withdrew its prompt did not reach Quillmar Studio:", e);
    return null;
  }
}

/** Reads events as long as the program serves them, reaching it again after every loss. */
async function follow(events: ReadableStream<Uint8Array>): Promise<void> {
  while (!ended) {
    const since = performance.now();
    try {
      await pumpEvents(events);
    } catch (e) {
      console.error("Event stream ended:", e);
    }
    setLink("lost");
    // A stream that ends as soon as it is opened is not opened again at once,
    // over and over.
    if (performance.now() - since < 1_000) await new Promise((resolve) => setTimeout(resolve, RETRY_MS[0]));
    if (ended) return;
    events = await reach([token]);
  }
}

/** The event that carries a long call's answer: the transport's own, never a listener's. */
const CALL_ANSWER_EVENT = "ipc:answer";

/** The last event of a stream the program ends as it restarts itself. */
const RESTARTING_EVENT = "app:restarting";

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
  const blocks = new EventBlocks();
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
  const sliceOver = () => performance.now() - sliceStart > EVENT_SLICE_MS;
  const nextSlice = async () => {
    await nextTask();
    sliceOpen = false;
    openSlice();
  };
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    openSlice();
    // A read while the page was busy can bring megabytes; decoded a piece at
    // a time, they are handled in slices like everything else.
    for (let at = 0; at < value.length; at += DECODE_BYTES) {
      blocks.push(decoder.decode(value.subarray(at, at + DECODE_BYTES), { stream: true }));
      for (let block = blocks.next(); block !== null; block = blocks.next()) {
        let name = "message";
        let data = "";
        for (const line of block.split("\n")) {
          if (line.startsWith("event: ")) name = line.slice(7);
          else if (line.startsWith("data: ")) data += line.slice(6);
        }
        if (data !== "") {
          try {
            if (name === CALL_ANSWER_EVENT) onCallAnswer(JSON.parse(data));
            else if (name === RESTARTING_EVENT) restartWordHeard();
            else dispatch(name, JSON.parse(data));
          } catch (e) {
            console.error("Malformed event:", e);
          }
          if (sliceOver()) await nextSlice();
        }
      }
      // Within one event of megabytes too (what a running reply has
      // streamed so far): decoding it whole would hold the page.
      if (sliceOver()) await nextSlice();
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
    setLink("up");
  } else {
    kind = "loopback";
    invokeImpl = async (command, args) => {
      if (LONG_COMMANDS.has(command)) return longCommand(command, args);
      if (command === "cancel_prompt") return cancelCommand(args);
      return shortCommand(command, args);
    };
    window.addEventListener("hashchange", () => void offer(addressToken()));
    void follow(await reach([addressToken(), storedToken()]));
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

// For tests: the transport has been put down and reaches for nothing more.
let ended = false;

/** For tests: stops reaching the program; a stream already open is read to its end. */
export function endTransportForTest(): void {
  ended = true;
  wake?.("");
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

/** The most a request sent as the page goes may carry (the browser's bound for such requests is 64 KiB). */
const AS_PAGE_GOES_BYTES = 60_000;

/**
 * Sends a short command as the page goes (its pagehide), without waiting
 * for the answer: the browser carries the request on after the page has
 * gone. Only on loopback while the program behind the page is proven, and
 * for arguments of at most AS_PAGE_GOES_BYTES; false when it was not sent.
 */
export function sendAsPageGoes(command: string, args: Record<string, unknown>): boolean {
  const proof = runProof;
  if (kind !== "loopback" || link !== "up" || proof === null || proof.token !== token) return false;
  const text = JSON.stringify(args);
  if (new TextEncoder().encode(text).length > AS_PAGE_GOES_BYTES) return false;
  try {
    // Sealed at once: nothing the page would wait for comes once it goes.
    const id = freshId();
    fetch("/ipc/" + encodeURIComponent(command), {
      method: "POST",
      keepalive: true,
      headers: shownHeaders(proof, id, { "Content-Type": SEALED_TYPE }),
      body: sealNow(proof.seal, sealedData(proof.ticket, id, command), text),
    }).catch(() => undefined);
    return true;
  } catch {
    return false;
  }
}

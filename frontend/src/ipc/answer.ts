// What a command's answer is, from its body: the same on the page's thread
// and in the worker that reads large answers, so that both ways give the
// same value.

/**
 * The value an answer's text stands for: null for an empty body, the parsed
 * JSON, or the text itself when it is not JSON (the program answers some
 * failures, and anything in front of it answers, in plain text).
 */
export function valueOfText(text: string): unknown {
  if (text === "") return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

/** The value of an answer whose body is held as `body` (UTF-8). */
export async function valueOfBody(body: Blob): Promise<unknown> {
  return valueOfText(await body.text());
}

/** What the page sends the worker: an answer's body, under a number of its own. */
export interface WorkerRequest {
  id: number;
  body: Blob;
}

/**
 * A long string of an answer's value, taken out of the value the worker
 * sends back: as UTF-8 bytes in a buffer handed over whole, rather than
 * copied into the page's heap while the page waits.
 */
export interface MovedText {
  /** The keys that lead to it from the value (none: it is the value). */
  at: (string | number)[];
  bytes: ArrayBuffer;
}

/**
 * What the worker sends back: that it has started, or the value of an
 * answer with its long strings moved out (empty in the value), or why it
 * has none.
 */
export type WorkerReply =
  { ready: true } | { id: number; value: unknown; texts?: MovedText[] } | { id: number; failed: string };

/** Strings of at least this many characters leave the worker as bytes (see MovedText). */
export const MOVED_TEXT_CHARS = 65_536;

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

/** Whether `text` has no lone surrogate (String.prototype.isWellFormed, where the browser has it). */
function wellFormed(text: string): boolean {
  const own = (text as unknown as { isWellFormed?: () => boolean }).isWellFormed;
  return own !== undefined ? own.call(text) : !LONE_SURROGATE.test(text);
}

/**
 * Takes the long strings out of `value` (a fresh value of JSON, which it
 * changes), as MovedText. A string that is not well formed UTF-16 (a lone
 * surrogate) stays: it has no UTF-8 form to come back from.
 */
export function moveTexts(value: unknown, minChars = MOVED_TEXT_CHARS): { value: unknown; texts: MovedText[] } {
  const texts: MovedText[] = [];
  const encoder = new TextEncoder();
  const movable = (v: unknown): v is string => typeof v === "string" && v.length >= minChars && wellFormed(v);
  if (movable(value)) return { value: "", texts: [{ at: [], bytes: encoder.encode(value).buffer as ArrayBuffer }] };
  // Without recursion: a value nests as deep as its JSON did.
  const todo: { node: object; at: (string | number)[] }[] = [];
  if (typeof value === "object" && value !== null) todo.push({ node: value, at: [] });
  for (let next = todo.pop(); next !== undefined; next = todo.pop()) {
    const node = next.node as Record<string | number, unknown>;
    const keys: (string | number)[] = Array.isArray(node) ? node.map((_, i) => i) : Object.keys(node);
    for (const key of keys) {
      const v = node[key];
      if (movable(v)) {
        texts.push({ at: [...next.at, key], bytes: encoder.encode(v).buffer as ArrayBuffer });
        node[key] = "";
      } else if (typeof v === "object" && v !== null) {
        todo.push({ node: v, at: [...next.at, key] });
      }
    }
  }
  return { value, texts };
}

/** The bytes of a moved text are read this many at a time, each a task of its own. */
export const DECODE_SLICE_BYTES = 2 * 1024 * 1024;

const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/**
 * The text of UTF-8 `bytes`, read a slice at a time so that no task holds
 * the page for long; a character cut between slices is put back together.
 */
export async function decodeInSlices(
  bytes: Uint8Array,
  sliceBytes = DECODE_SLICE_BYTES,
  pause: () => Promise<void> = nextTask,
): Promise<string> {
  // A text may begin with U+FEFF: it is the text's, not a byte order mark.
  const decoder = new TextDecoder("utf-8", { ignoreBOM: true });
  const parts: string[] = [];
  for (let at = 0; at < bytes.length; at += sliceBytes) {
    if (at > 0) await pause();
    parts.push(decoder.decode(bytes.subarray(at, at + sliceBytes), { stream: true }));
  }
  parts.push(decoder.decode());
  if (parts.length <= 2) return parts.join("");
  // Putting the text together copies all of it into one new string, which
  // for megabytes takes long enough to want a task of its own.
  await pause();
  return parts.join("");
}

/** `value` with the moved `texts` put back where they were taken from. */
export async function restoreTexts(
  value: unknown,
  texts: readonly MovedText[],
  sliceBytes = DECODE_SLICE_BYTES,
): Promise<unknown> {
  for (const { at, bytes } of texts) {
    const text = await decodeInSlices(new Uint8Array(bytes), sliceBytes);
    if (at.length === 0) {
      value = text;
      continue;
    }
    let node = value as Record<string | number, unknown>;
    for (const key of at.slice(0, -1)) node = node[key] as Record<string | number, unknown>;
    node[at[at.length - 1]!] = text;
  }
  return value;
}

/** The worker's reply to `request`, and the buffers it hands over. */
export async function workerReply(request: WorkerRequest): Promise<{ reply: WorkerReply; transfer: ArrayBuffer[] }> {
  const { value, texts } = moveTexts(await valueOfBody(request.body));
  return { reply: { id: request.id, value, texts }, transfer: texts.map((t) => t.bytes) };
}

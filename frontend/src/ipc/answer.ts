// What a command's answer is, from the bytes of its body: the same on the
// page's thread and in the worker that reads large answers, so that both
// ways give the same value.

/** The body's text: UTF-8, a character cut between two chunks put back together. */
export function answerText(chunks: readonly Uint8Array[]): string {
  const decoder = new TextDecoder();
  const parts = chunks.map((c) => decoder.decode(c, { stream: true }));
  parts.push(decoder.decode());
  return parts.join("");
}

/**
 * The value an answer stands for: null for an empty body, the parsed JSON,
 * or the text itself when it is not JSON (the program answers some
 * failures, and anything in front of it answers, in plain text).
 */
export function answerValue(chunks: readonly Uint8Array[]): unknown {
  return valueOfText(answerText(chunks));
}

export function valueOfText(text: string): unknown {
  if (text === "") return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

/** What the page sends the worker: an answer's bytes, under a number of its own. */
export interface WorkerRequest {
  id: number;
  chunks: Uint8Array[];
}

/**
 * What the worker sends back: that it has started, or the value of an
 * answer, or why it has none with the answer's bytes given back.
 */
export type WorkerReply =
  { ready: true } | { id: number; value: unknown } | { id: number; failed: string; chunks: Uint8Array[] };

/** The buffers under `chunks`, each once: what passes them to another thread without a copy. */
export function buffersOf(chunks: readonly Uint8Array[]): ArrayBuffer[] {
  return [...new Set(chunks.map((c) => c.buffer as ArrayBuffer))];
}

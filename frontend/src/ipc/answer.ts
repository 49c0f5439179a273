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

/** What the worker sends back: that it has started, or the value of an answer, or why it has none. */
export type WorkerReply = { ready: true } | { id: number; value: unknown } | { id: number; failed: string };

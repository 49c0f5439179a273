// Reads large command answers away from the page's thread: decoding and
// parsing megabytes of JSON (a large file's preview) holds whatever thread
// does it for a good part of a second.
import { answerValue, type WorkerReply, type WorkerRequest } from "./answer";

interface Scope {
  postMessage(message: WorkerReply): void;
  addEventListener(type: "message", cb: (e: MessageEvent<WorkerRequest>) => void): void;
}
const scope = self as unknown as Scope;

scope.addEventListener("message", (e) => {
  const { id, chunks } = e.data;
  let value: unknown;
  try {
    value = answerValue(chunks);
  } catch (err) {
    scope.postMessage({ id, failed: String(err) });
    return;
  }
  scope.postMessage({ id, value });
});

// The page sends nothing before this: a worker that never starts (one the
// browser refuses without a word) is then noticed before it holds an answer.
scope.postMessage({ ready: true });

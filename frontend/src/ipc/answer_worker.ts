// Reads large command answers away from the page's thread: decoding and
// parsing megabytes of JSON (a large file's preview) holds whatever thread
// does it for a good part of a second.
import { answerValue, buffersOf, type WorkerReply, type WorkerRequest } from "./answer";

interface Scope {
  postMessage(message: WorkerReply, transfer?: Transferable[]): void;
  addEventListener(type: "message", cb: (e: MessageEvent<WorkerRequest>) => void): void;
}
const scope = self as unknown as Scope;

scope.addEventListener("message", (e) => {
  const { id, chunks } = e.data;
  try {
    scope.postMessage({ id, value: answerValue(chunks) });
  } catch (err) {
    // The page has no other copy of the bytes: they go back to be read there.
    scope.postMessage({ id, failed: String(err), chunks }, buffersOf(chunks));
  }
});

// The page sends nothing before this: a worker that never starts (one the
// browser refuses without a word) is then noticed before it holds an answer.
scope.postMessage({ ready: true });

// Reads large command answers away from the page's thread: decoding and
// parsing megabytes of JSON (a large file's preview) holds whatever thread
// does it for a good part of a second.
import { valueOfBody, type WorkerReply, type WorkerRequest } from "./answer";

interface Scope {
  postMessage(message: WorkerReply): void;
  addEventListener(type: "message", cb: (e: MessageEvent<WorkerRequest>) => void): void;
}
const scope = self as unknown as Scope;

scope.addEventListener("message", async (e) => {
  const { id, body } = e.data;
  try {
    scope.postMessage({ id, value: await valueOfBody(body) });
  } catch (err) {
    // The page still holds the body and reads it itself.
    scope.postMessage({ id, failed: String(err) });
  }
});

// The page sends nothing before this: a worker that never starts (one the
// browser refuses without a word) is then noticed before it holds an answer.
scope.postMessage({ ready: true });

// Reads large command answers away from the page's thread: decoding and
// parsing megabytes of JSON (a large file's preview) holds whatever thread
// does it for a good part of a second.
import { type WorkerReply, type WorkerRequest, workerReply } from "./answer";

interface Scope {
  postMessage(message: WorkerReply, transfer?: Transferable[]): void;
  addEventListener(type: "message", cb: (e: MessageEvent<WorkerRequest>) => void): void;
}
const scope = self as unknown as Scope;

scope.addEventListener("message", async (e) => {
  const { id } = e.data;
  try {
    // Long strings go as bytes handed over, not copied: copying megabytes
    // of text into the page's heap as it reads the message holds the page.
    const { reply, transfer } = await workerReply(e.data);
    scope.postMessage(reply, transfer);
  } catch (err) {
    // The page still holds the body and reads it itself.
    scope.postMessage({ id, failed: String(err) });
  }
});

// The page sends nothing before this: a worker that never starts (one the
// browser refuses without a word) is then noticed before it holds an answer.
scope.postMessage({ ready: true });

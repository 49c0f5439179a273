// The worker that reads the page's event socket (see event_socket.ts).
import { serveEventSocket, type SocketReport, type SocketRequest } from "./event_socket";

interface Scope {
  postMessage(message: SocketReport, transfer?: Transferable[]): void;
  addEventListener(type: "message", cb: (e: MessageEvent<SocketRequest>) => void): void;
}
const scope = self as unknown as Scope;

const serve = serveEventSocket((report, transfer) => scope.postMessage(report, transfer));
scope.addEventListener("message", (e) => serve(e.data));

// The page opens nothing before this: a worker that never starts (one the
// browser refuses without a word) is then noticed, and the socket opened
// on the page's thread instead.
scope.postMessage({ ready: true });

// The page's event socket as a worker reads it. A WebSocket hands each
// message to the thread that opened it, and the browser reads no further
// from the connection than a small buffer while that thread is busy: on
// the page's thread, a burst of events (a fast reply) came at the pace of
// the page's slices of work, slower than the text stream it replaced,
// whose body the browser buffers on its own. A worker does nothing else:
// it takes each message as it comes and hands its bytes over to the page
// (moved, not copied), where they wait as a text stream's body does.

/** What the page asks of the worker: to open the socket, or to close it. */
export type SocketRequest = { open: { url: string; protocols: string[] } } | { close: true };

/**
 * What the worker tells the page: that it has started; the socket's first
 * message (the program's proof, as text); each later message's bytes; that
 * the socket has closed.
 */
export type SocketReport = { ready: true } | { proof: string } | { bytes: ArrayBuffer } | { closed: true };

/**
 * Serves one event socket for the page: `post` tells the page, and the
 * function returned takes its requests.
 */
export function serveEventSocket(
  post: (report: SocketReport, transfer?: Transferable[]) => void,
): (request: SocketRequest) => void {
  let socket: WebSocket | null = null;
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    socket?.close();
    post({ closed: true });
  };
  return (request) => {
    if ("close" in request) return close();
    if (socket !== null || closed) return;
    try {
      socket = new WebSocket(request.open.url, request.open.protocols);
    } catch {
      return close();
    }
    socket.binaryType = "arraybuffer";
    let proofSeen = false;
    socket.onmessage = (e: MessageEvent) => {
      if (closed) return;
      if (!proofSeen) {
        proofSeen = true;
        post({ proof: typeof e.data === "string" ? e.data : new TextDecoder().decode(e.data as ArrayBuffer) });
        return;
      }
      // Handed over, not copied.
      if (e.data instanceof ArrayBuffer) post({ bytes: e.data }, [e.data]);
    };
    socket.onclose = close;
  };
}

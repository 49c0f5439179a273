// The page's event socket as a worker reads it. A WebSocket hands each
// message to the thread that opened it, one task each, and the browser
// reads no further from the connection than a small buffer while that
// thread is busy: on the page's thread, a burst of events (a fast reply)
// came at the pace of the page's slices of work, slower than the text
// stream it replaced, whose body the browser buffers on its own and the
// page reads in large pieces. The worker does as that body does: it takes
// each message as it comes and keeps it until the page asks, then hands
// over all that waits in one piece (moved, not copied). What waits is
// bounded: past it the page has fallen too far behind, and the stream is
// given up, as the page gives up one it reads itself.

/**
 * What the page asks of the worker: to open the socket (letting at most
 * `maxWaiting` bytes wait for it), for what waits, or to close it.
 */
export type SocketRequest =
  { open: { url: string; protocols: string[]; maxWaiting: number } } | { more: true } | { close: true };

/**
 * What the worker tells the page: that it has started; the socket's first
 * message (the program's proof, as text); what waited, when the page asked
 * for it or as the socket closed; that the page fell too far behind (the
 * socket is then closed); that the socket has closed.
 */
export type SocketReport =
  { ready: true } | { proof: string } | { bytes: ArrayBuffer } | { behind: true } | { closed: true };

/** `pieces` as one buffer. */
function joined(pieces: ArrayBuffer[], length: number): ArrayBuffer {
  if (pieces.length === 1) return pieces[0]!;
  const out = new Uint8Array(length);
  let at = 0;
  for (const piece of pieces) {
    out.set(new Uint8Array(piece), at);
    at += piece.byteLength;
  }
  return out.buffer;
}

/**
 * Serves one event socket for the page: `post` tells the page, and the
 * function returned takes its requests.
 */
export function serveEventSocket(
  post: (report: SocketReport, transfer?: Transferable[]) => void,
): (request: SocketRequest) => void {
  let socket: WebSocket | null = null;
  let closed = false;
  let waiting: ArrayBuffer[] = [];
  let waitingBytes = 0;
  // Whether the page asked for more and nothing was handed over since.
  let asked = false;
  let maxWaiting = Number.POSITIVE_INFINITY;
  const hand = () => {
    const bytes = joined(waiting, waitingBytes);
    waiting = [];
    waitingBytes = 0;
    asked = false;
    post({ bytes }, [bytes]);
  };
  const close = (behind = false) => {
    if (closed) return;
    closed = true;
    socket?.close();
    if (behind) return post({ behind: true });
    // What the page has not asked for yet is still its.
    if (waitingBytes > 0) hand();
    post({ closed: true });
  };
  return (request) => {
    if ("close" in request) return close();
    if ("more" in request) {
      if (closed) return;
      if (waitingBytes > 0) hand();
      else asked = true;
      return;
    }
    if (socket !== null || closed) return;
    maxWaiting = request.open.maxWaiting;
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
      if (!(e.data instanceof ArrayBuffer)) return;
      // One message is taken however large, when nothing waits before it.
      if (waitingBytes > 0 && waitingBytes + e.data.byteLength > maxWaiting) return close(true);
      waiting.push(e.data);
      waitingBytes += e.data.byteLength;
      if (asked) hand();
    };
    socket.onclose = () => close();
  };
}

// The page's event socket as a worker reads it. A WebSocket hands each
// message to the thread that opened it, one task each, and the browser
// reads no further from the connection than a small buffer while that
// thread is busy: on the page's thread, a burst of events (a fast reply)
// came at the pace of the page's slices of work, slower than the text
// stream it replaced, whose body the browser buffers on its own and the
// page reads in large pieces. The worker takes each message as it comes
// and hands it over at once (moved, not copied) while the page keeps up;
// what comes while the page has not taken the last piece yet waits, and
// goes in one piece once it has. What waits is bounded: past it the page
// has fallen too far behind, and the stream is given up, as the page gives
// up one it reads itself.

/**
 * What the page tells the worker: to open the socket (letting at most
 * `maxWaiting` bytes wait for it), that it took the last piece, or to close
 * the socket.
 */
export type SocketRequest =
  { open: { url: string; protocols: string[]; maxWaiting: number } } | { taken: true } | { close: true };

/**
 * What the worker tells the page: that it has started; the socket's first
 * message (the program's proof, as text); a piece of what came after; that
 * the page fell too far behind (the socket is then closed); that the
 * socket has closed.
 */
export type SocketReport =
  { ready: true } | { proof: string } | { bytes: ArrayBuffer } | { behind: true } | { closed: true };

/** A socket message's text: the program's proof comes as text or as bytes. */
export function messageText(data: unknown): string {
  return typeof data === "string" ? data : new TextDecoder().decode(data as ArrayBuffer);
}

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
  // Whether a piece was handed over that the page has not taken yet.
  let handed = false;
  let maxWaiting = Number.POSITIVE_INFINITY;
  const hand = () => {
    const bytes = joined(waiting, waitingBytes);
    waiting = [];
    waitingBytes = 0;
    handed = true;
    post({ bytes }, [bytes]);
  };
  const close = (behind = false) => {
    if (closed) return;
    closed = true;
    socket?.close();
    if (behind) return post({ behind: true });
    // What waits is still the page's.
    if (waitingBytes > 0) hand();
    post({ closed: true });
  };
  return (request) => {
    if ("close" in request) return close();
    if ("taken" in request) {
      handed = false;
      if (!closed && waitingBytes > 0) hand();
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
        post({ proof: messageText(e.data) });
        return;
      }
      if (!(e.data instanceof ArrayBuffer)) return;
      // One message is taken however large, when nothing waits before it.
      if (waitingBytes > 0 && waitingBytes + e.data.byteLength > maxWaiting) return close(true);
      waiting.push(e.data);
      waitingBytes += e.data.byteLength;
      if (!handed) hand();
    };
    socket.onclose = () => close();
  };
}

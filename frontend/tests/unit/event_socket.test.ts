// The event socket's worker, with a stand-in for the browser's WebSocket:
// what it keeps, when it hands it over, and when it gives the stream up.
import { afterEach, describe, expect, it, vi } from "vitest";
import { type SocketReport, serveEventSocket } from "../../src/ipc/event_socket";

class StandInSocket {
  static last: StandInSocket | null = null;
  binaryType = "blob";
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  closed = false;

  constructor(
    readonly url: string,
    readonly protocols: string[],
  ) {
    StandInSocket.last = this;
  }

  receive(text: string): void {
    this.onmessage?.({ data: new TextEncoder().encode(text).buffer });
  }

  close(): void {
    this.closed = true;
  }
}

/** A worker serving one socket: its reports, as text where they carry bytes, and the socket. */
function serve(maxWaiting = 1000) {
  vi.stubGlobal("WebSocket", StandInSocket);
  const reports: unknown[] = [];
  const handle = serveEventSocket((r: SocketReport) =>
    reports.push("bytes" in r ? { text: new TextDecoder().decode(r.bytes) } : r),
  );
  handle({ open: { url: "ws://127.0.0.1:1/events", protocols: ["quillmar-events"], maxWaiting } });
  const socket = StandInSocket.last!;
  socket.receive("proof");
  return { reports, handle, socket };
}

afterEach(() => vi.unstubAllGlobals());

describe("the event socket's worker", () => {
  it("keeps what comes until the page asks, then hands it over in one piece", () => {
    const { reports, handle, socket } = serve();
    expect(socket.binaryType).toBe("arraybuffer");
    socket.receive("a");
    socket.receive("bc");
    expect(reports).toEqual([{ proof: "proof" }]);
    handle({ more: true });
    expect(reports.slice(1)).toEqual([{ text: "abc" }]);
    // Asked while nothing waits: what comes next goes at once, and only that.
    handle({ more: true });
    socket.receive("d");
    socket.receive("e");
    expect(reports.slice(2)).toEqual([{ text: "d" }]);
  });

  it("hands over what waits as the socket closes, then says it closed", () => {
    const { reports, socket } = serve();
    socket.receive("last words");
    socket.onclose?.();
    expect(reports.slice(1)).toEqual([{ text: "last words" }, { closed: true }]);
  });

  it("gives the stream up once more waits than the page may let wait, one large message excepted", () => {
    const { reports, handle, socket } = serve(10);
    // Alone, a message over the bound is taken.
    socket.receive("x".repeat(25));
    handle({ more: true });
    socket.receive("x".repeat(6));
    expect(socket.closed).toBe(false);
    socket.receive("x".repeat(5));
    expect(socket.closed).toBe(true);
    expect(reports.slice(1)).toEqual([{ text: "x".repeat(25) }, { behind: true }]);
    // Nothing after: what it held is the page's no more.
    handle({ more: true });
    socket.onclose?.();
    expect(reports).toHaveLength(3);
  });

  it("closes the socket when the page asks, and opens no second one", () => {
    const { reports, handle, socket } = serve();
    handle({ open: { url: "ws://127.0.0.1:1/events", protocols: [], maxWaiting: 10 } });
    expect(StandInSocket.last).toBe(socket);
    handle({ close: true });
    expect(socket.closed).toBe(true);
    expect(reports.slice(1)).toEqual([{ closed: true }]);
  });
});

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
  it("hands each message over at once while the page keeps up, and what came meanwhile in one piece", () => {
    const { reports, handle, socket } = serve();
    expect(socket.binaryType).toBe("arraybuffer");
    socket.receive("a");
    // Not taken yet: what comes waits.
    socket.receive("b");
    socket.receive("c");
    expect(reports).toEqual([{ proof: "proof" }, { text: "a" }]);
    handle({ taken: true });
    expect(reports.slice(2)).toEqual([{ text: "bc" }]);
    // Taken while nothing waits: the next goes at once.
    handle({ taken: true });
    socket.receive("d");
    expect(reports.slice(3)).toEqual([{ text: "d" }]);
  });

  it("hands over what waits as the socket closes, then says it closed", () => {
    const { reports, socket } = serve();
    socket.receive("first");
    socket.receive("last words");
    socket.onclose?.();
    expect(reports.slice(1)).toEqual([{ text: "first" }, { text: "last words" }, { closed: true }]);
  });

  it("gives the stream up once more waits than the page may let wait, one large message excepted", () => {
    const { reports, handle, socket } = serve(10);
    socket.receive("handed");
    // Alone, a message over the bound may wait.
    socket.receive("x".repeat(25));
    handle({ taken: true });
    socket.receive("y".repeat(6));
    expect(socket.closed).toBe(false);
    socket.receive("y".repeat(5));
    expect(socket.closed).toBe(true);
    expect(reports.slice(1)).toEqual([{ text: "handed" }, { text: "x".repeat(25) }, { behind: true }]);
    // Nothing after: what it held is the page's no more.
    handle({ taken: true });
    socket.onclose?.();
    expect(reports).toHaveLength(4);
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

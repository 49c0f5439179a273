import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deliverForTest } from "../../../src/ipc/transport";
import { listenToEvents } from "../../../src/state/events";
import {
  agents,
  banners,
  cancelling,
  connections,
  osPermission,
  pendingPermissions,
  permissionKey,
  projects,
  route,
  selection,
  sessionKey,
  sessions,
  unread,
} from "../../../src/state/store";
import type { ConnectionDescriptor } from "../../../src/ipc/bindings";
import { stop } from "../../../src/state/actions";
import { loadSessions } from "../../../src/state/sessions";
import {
  freshBackend,
  meta,
  profile,
  project,
  record,
  settle,
  storedPrompt,
  streamingReply,
  type FakeBackend,
} from "./fake_backend";

const CONN = "local:a";

function connection(id: string): ConnectionDescriptor {
  return { id, name: id, kind: "embedded", canEditHostConfig: true, supportsDelete: true, status: "connected" };
}

let backend: FakeBackend;
let unlisten: () => void;

beforeEach(() => {
  backend = freshBackend();
  backend.on("plugin:notification|notify", null);
  osPermission.value = "granted";
  agents.value = [profile("a", { isActive: true })];
  unlisten = listenToEvents();
});
afterEach(() => unlisten());

function reply() {
  const s = sessions.value.find((r) => r.id === "s1")!;
  return s.messages[s.messages.length - 1]!;
}

describe("a streamed turn", () => {
  it("builds one reply from chunks, tool calls and their updates, and ends it on done", async () => {
    sessions.value = [record(CONN, "s1", { messages: [streamingReply()] })];
    const at = { connectionId: CONN, sessionId: "s1" };
    deliverForTest("stream:chunk", { ...at, text: "Let me ", isThinking: true });
    deliverForTest("stream:chunk", { ...at, text: "think.", isThinking: true });
    deliverForTest("stream:chunk", { ...at, text: "Reading", isThinking: false });
    deliverForTest("stream:tool_call", { ...at, toolCallId: "t1", name: "read_file", input: { path: "a.txt" } });
    deliverForTest("stream:tool_call", { ...at, toolCallId: "t2", name: "execute_command", input: { command: "ls" } });
    deliverForTest("stream:tool_update", { ...at, toolCallId: "t1", status: "completed", output: "hello" });
    deliverForTest("stream:tool_update", { ...at, toolCallId: "t2", status: "error", output: { code: 1 } });
    deliverForTest("stream:chunk", { ...at, text: "Done", isThinking: false });
    deliverForTest("stream:chunk", { ...at, text: ".", isThinking: false });
    // Chunks are applied together once the task that delivered them is over.
    expect(reply().blocks).toHaveLength(4);
    await Promise.resolve();

    const r = reply();
    expect(r.streaming).toBe(true);
    expect(r.blocks.map((b) => (b.kind === "tool" ? [b.id, b.status, b.output] : [b.kind, b.text]))).toEqual([
      ["thinking", "Let me think."],
      ["text", "Reading"],
      ["t1", "completed", "hello"],
      ["t2", "failed", '{\n  "code": 1\n}'],
      ["text", "Done."],
    ]);

    deliverForTest("stream:done", { ...at, notice: null, notified: false });
    expect(reply().streaming).toBe(false);
    expect(sessions.value[0]!.messages).toHaveLength(1);
  });

  it("ignores chunks for a session that is not listed", () => {
    sessions.value = [record(CONN, "s1", { messages: [] })];
    deliverForTest("stream:chunk", { connectionId: CONN, sessionId: "nope", text: "x", isThinking: false });
    deliverForTest("stream:tool_call", {
      connectionId: CONN,
      sessionId: "nope",
      toolCallId: "t",
      name: "n",
      input: null,
    });
    expect(sessions.value).toEqual([record(CONN, "s1", { messages: [] })]);
  });

  // Another window's turn: whatever its first event, the chat shows working
  // in this window's list, open or not, and its end reads the whole reply.
  it.each([
    { first: "a chunk", event: "stream:chunk", payload: { text: "Early", isThinking: false } },
    { first: "a tool call", event: "stream:tool_call", payload: { toolCallId: "t", name: "n", input: null } },
  ])("joins another window's turn in a listed chat that is not open on $first", async ({ event, payload }) => {
    const stored = [storedPrompt("hi")];
    backend.on("get_session_messages", { meta: meta("s1"), messages: stored });
    sessions.value = [record(CONN, "s1", { messages: [] }), record(CONN, "open")];
    selection.value = { connectionId: CONN, sessionId: "open" };
    deliverForTest(event, { connectionId: CONN, sessionId: "s1", ...payload });
    await settle();
    const s1 = () => sessions.value.find((s) => s.id === "s1")!;
    expect(s1().messages.map((m) => [m.role, m.streaming, m.joined ?? false])).toEqual([
      ["user", false, false],
      ["assistant", true, true],
    ]);
    expect(s1().messages[1]!.blocks).toHaveLength(1);
    expect(sessions.value.find((s) => s.id === "open")!.messages).toEqual([]);

    deliverForTest("stream:done", { connectionId: CONN, sessionId: "s1", notice: null, notified: false });
    await settle();
    expect(s1().messages.some((m) => m.streaming)).toBe(false);
    expect(backend.callsOf("get_session_messages")).toEqual([
      { id: "s1", connectionId: CONN },
      { id: "s1", connectionId: CONN },
    ]);
  });
});

describe("what a running turn streamed so far", () => {
  const at = { connectionId: CONN, sessionId: "s1" };
  const recorded = [
    { kind: "thinking", text: "Counting." },
    { kind: "text", text: "w0 w1 w2 " },
    { kind: "tool", toolCallId: "t1", name: "read_file", input: { path: "a.txt" }, status: "completed", output: "hi" },
    { kind: "tool", toolCallId: "t2", name: "list_directory", input: null, status: null, output: null },
    { kind: "text", text: "w3 " },
  ];
  const shown = () => reply().blocks.map((b) => (b.kind === "tool" ? [b.id, b.status, b.output] : [b.kind, b.text]));
  const whole = [
    ["thinking", "Counting."],
    ["text", "w0 w1 w2 "],
    ["t1", "completed", "hi"],
    ["t2", "in_progress", null],
    ["text", "w3 w4 "],
  ];

  beforeEach(() => {
    backend.on("get_session_messages", { meta: meta("s1"), messages: [] });
  });

  it.each([
    { label: "a reply joined midway, holding its tail", joinedWith: "w3 " },
    { label: "the open chat not yet shown as working", joinedWith: null },
  ])("takes the place of what $label holds; what streams after adds to it", async ({ joinedWith }) => {
    const joined = { ...streamingReply(), joined: true, blocks: [{ kind: "text" as const, text: joinedWith ?? "" }] };
    sessions.value = [record(CONN, "s1", { messages: joinedWith === null ? [] : [joined] })];
    selection.value = at;
    deliverForTest("stream:so_far", { ...at, blocks: recorded });
    deliverForTest("stream:chunk", { ...at, text: "w4 ", isThinking: false });
    await settle();
    expect(reply().streaming).toBe(true);
    expect(shown()).toEqual(whole);
  });

  it("leaves a reply this window streams from its start, and a chat neither open nor joined, as they are", async () => {
    const own = { ...streamingReply(), blocks: [{ kind: "text" as const, text: "w0 w1 w2 w3 " }] };
    sessions.value = [record(CONN, "s1", { messages: [own] }), record(CONN, "s2")];
    selection.value = at;
    deliverForTest("stream:so_far", { ...at, blocks: recorded });
    deliverForTest("stream:so_far", { connectionId: CONN, sessionId: "s2", blocks: recorded });
    await settle();
    expect(reply()).toEqual(own);
    expect(sessions.value.find((s) => s.id === "s2")!.messages).toEqual([]);
  });
});

describe("a burst of chunks", () => {
  it("is applied as one append per run of one session and kind, in event order", async () => {
    sessions.value = [
      record(CONN, "s1", { messages: [streamingReply()] }),
      record(CONN, "s2", { messages: [streamingReply()] }),
    ];
    let writes = 0;
    const stopCounting = sessions.subscribe(() => writes++);
    writes = 0;
    for (let i = 0; i < 1000; i++) {
      deliverForTest("stream:chunk", { connectionId: CONN, sessionId: "s1", text: "a", isThinking: false });
    }
    deliverForTest("stream:chunk", { connectionId: CONN, sessionId: "s2", text: "b", isThinking: true });
    deliverForTest("stream:chunk", { connectionId: CONN, sessionId: "s1", text: "c", isThinking: false });
    await Promise.resolve();
    stopCounting();
    const blocks = (id: string) => sessions.value.find((r) => r.id === id)!.messages[0]!.blocks;
    expect(blocks("s1")).toEqual([{ kind: "text", text: "a".repeat(1000) + "c" }]);
    expect(blocks("s2")).toEqual([{ kind: "thinking", text: "b" }]);
    expect(writes).toBe(3);
  });
});

describe("the end of a turn", () => {
  const at = { connectionId: CONN, sessionId: "s1" };

  it("after the user's own stop sends no notification and marks nothing unread", async () => {
    backend.on("cancel_prompt", null);
    sessions.value = [record(CONN, "s1", { messages: [streamingReply()] })];
    selection.value = { ...at };
    route.value = { name: "settings" };
    await stop();
    expect(cancelling.value.has(sessionKey(CONN, "s1"))).toBe(true);

    deliverForTest("stream:done", { ...at, notice: null, notified: false });
    await settle();
    expect(backend.callsOf("plugin:notification|notify")).toEqual([]);
    expect(cancelling.value.size).toBe(0);
    expect(unread.value.size).toBe(0);
    expect(reply().streaming).toBe(false);
  });

  it("otherwise notifies, marks an off-screen session unread, drops its requests and shows a notice", async () => {
    sessions.value = [record(CONN, "s1", { title: "Fix tests", messages: [streamingReply()] })];
    const request = { ...at, toolName: "write_file", subagent: null, input: {}, notified: true };
    const t1 = { ...request, toolCallId: "t1" };
    const t9 = { ...request, toolCallId: "t9", sessionId: "other" };
    pendingPermissions.value = { [permissionKey(t1)]: t1, [permissionKey(t9)]: t9 };

    deliverForTest("stream:done", { ...at, notice: "maximum iterations reached", notified: false });
    await settle();
    expect(backend.callsOf("plugin:notification|notify")).toEqual([
      {
        options: {
          title: "Fix tests",
          body: "Stopped early: maximum iterations reached.",
          extra: { connectionId: CONN, sessionId: "s1" },
        },
      },
    ]);
    expect([...unread.value]).toEqual([sessionKey(CONN, "s1")]);
    expect(Object.values(pendingPermissions.value)).toEqual([t9]);
    expect(banners.value.map((b) => [b.text, b.sessionId])).toEqual([
      ["The turn stopped early: maximum iterations reached.", "s1"],
    ]);
  });
});

describe("sessions:changed", () => {
  // A turn of this window's own holds its connection's list until it ends;
  // one joined from another window holds nothing.
  it.each([
    { label: "a turn of its own: listed once the turn ends", joined: false },
    { label: "another window's turn: listed at once", joined: true },
  ])("lists the agent's connections and the selected idle transcript, one running $label", async ({ joined }) => {
    const PROJ = "local:a/p1";
    connections.value = [connection(CONN), connection(PROJ), connection("local:b")];
    const running = { ...streamingReply(), blocks: [{ kind: "text" as const, text: "So far" }], joined };
    sessions.value = [record(CONN, "busy", { messages: [running] }), record(PROJ, "idle")];
    selection.value = { connectionId: PROJ, sessionId: "idle" };
    backend.on("list_all_sessions", (args: Record<string, unknown>) =>
      args.connectionId === CONN
        ? [meta("busy"), meta("elsewhere", { title: "Made in another window" })]
        : [meta("idle", { title: "Renamed" })],
    );
    backend.on("get_session_messages", {
      meta: meta("idle", { title: "Renamed" }),
      messages: [storedPrompt("hi")],
    });

    deliverForTest("sessions:changed", { profileId: "a" });
    await settle();

    expect(backend.callsOf("list_all_sessions")).toEqual(
      joined ? [{ connectionId: CONN }, { connectionId: PROJ }] : [{ connectionId: PROJ }],
    );
    expect(backend.callsOf("get_session_messages")).toEqual([{ id: "idle", connectionId: PROJ }]);
    const idle = sessions.value.find((s) => s.id === "idle")!;
    expect(idle.title).toBe("Renamed");
    expect(idle.messages.map((m) => m.text)).toEqual(["hi"]);
    expect(sessions.value.some((s) => s.id === "elsewhere")).toBe(joined);
    // The running turn's reply is left as the stream made it.
    expect(sessions.value.find((s) => s.id === "busy")!.messages).toEqual([running]);

    if (joined) return;
    // Its end lists what changed meanwhile, with no change to come.
    backend.on("get_session_messages", { meta: meta("busy"), messages: [] });
    deliverForTest("stream:done", { connectionId: CONN, sessionId: "busy", notice: null, notified: false });
    await settle();
    expect(backend.callsOf("list_all_sessions")).toEqual([{ connectionId: PROJ }, { connectionId: CONN }]);
    expect(sessions.value.find((s) => s.id === "elsewhere")!.title).toBe("Made in another window");
  });

  // Another window's new chat often answers before this window lists it.
  it.each([
    { label: "still running when listed: it shows as working", ended: false, working: true },
    { label: "ended before it was listed: it does not", ended: true, working: false },
  ])("a turn heard of in a chat not listed yet, $label", async ({ ended, working }) => {
    connections.value = [connection(CONN)];
    sessions.value = [record(CONN, "mine")];
    backend.on("list_all_sessions", [meta("mine"), meta("new")]);
    backend.on("get_session_messages", { meta: meta("new"), messages: [] });
    const at = { connectionId: CONN, sessionId: "new" };
    deliverForTest("stream:chunk", { ...at, text: "Early", isThinking: false });
    if (ended) deliverForTest("stream:done", { ...at, notice: null, notified: false });
    deliverForTest("sessions:changed", { profileId: "a" });
    await settle();
    const listed = () => sessions.value.find((s) => s.id === "new")!;
    expect(listed().messages.some((m) => m.streaming)).toBe(working);
    if (!working) return;
    deliverForTest("stream:chunk", { ...at, text: " and later", isThinking: false });
    await settle();
    expect(listed().messages.at(-1)!.blocks).toEqual([{ kind: "text", text: " and later" }]);
  });

  it("does not read over the open chat's running reply", async () => {
    connections.value = [connection(CONN)];
    const running = { ...streamingReply(), blocks: [{ kind: "text" as const, text: "So far" }] };
    sessions.value = [record(CONN, "busy", { messages: [running] })];
    selection.value = { connectionId: CONN, sessionId: "busy" };
    backend.on("list_all_sessions", [meta("busy")]);
    backend.on("get_session_messages", { meta: meta("busy"), messages: [] });

    deliverForTest("sessions:changed", { profileId: "a" });
    await settle();

    expect(backend.callsOf("get_session_messages")).toEqual([]);
    expect(sessions.value.find((s) => s.id === "busy")!.messages).toEqual([running]);
  });
});

describe("agents stopping and coming up", () => {
  it("project:stopped drops the connection's drafts, the selection on one of them, and marks the project closed", async () => {
    const PROJ = "local:a/p1";
    projects.value = [project("p1", "a", { isOpen: true })];
    sessions.value = [
      record(PROJ, "draft", { draft: true }),
      record(PROJ, "kept"),
      record(CONN, "other-draft", { draft: true }),
    ];
    selection.value = { connectionId: PROJ, sessionId: "draft" };
    backend.on("list_connections", []);

    deliverForTest("project:stopped", { connectionId: PROJ });
    await settle();

    expect(selection.value).toBeNull();
    expect(sessions.value.map((s) => s.id)).toEqual(["kept"]);
    expect(projects.value[0]!.isOpen).toBe(false);
    expect(backend.callsOf("list_connections")).toHaveLength(1);
  });

  it("connection:lost lists the connections again, and the lost one reads offline", async () => {
    const REMOTE = "remote:s1";
    connections.value = [connection(CONN), { ...connection(REMOTE), kind: "remote_ws" }];
    backend.on("list_connections", [connection(CONN), { ...connection(REMOTE), status: "disconnected" }]);

    deliverForTest("connection:lost", { connectionId: REMOTE });
    await settle();

    expect(backend.callsOf("list_connections")).toHaveLength(1);
    expect(connections.value.map((c) => c.id)).toEqual([CONN]);
  });

  it("embedded:ready marks the project open and loads its connection's sessions and folder", async () => {
    const PROJ = "local:a/p1";
    projects.value = [project("p1", "a")];
    backend
      .on("list_connections", [connection(PROJ)])
      .on("get_connection_work_dir", "/work/p1")
      .on("list_all_sessions", [meta("s1")]);

    deliverForTest("embedded:ready", { profileId: "a", projectId: "p1", connectionId: PROJ });
    await settle();

    expect(projects.value[0]!.isOpen).toBe(true);
    expect(connections.value.map((c) => c.id)).toEqual([PROJ]);
    expect(sessions.value.map((s) => [s.connectionId, s.id])).toEqual([[PROJ, "s1"]]);
    // Not the current connection (no project is active): the composer stays.
    expect(backend.callsOf("list_models")).toEqual([]);
  });

  it("a list asked while the agent was starting is asked again when it comes up or fails", async () => {
    const starting = { kind: "starting", message: "the agent is still starting up" };
    const refused = { kind: "other", message: "Config error: bad default_provider" };
    const answers: unknown[] = [starting, [meta("s1")], starting, refused];
    backend
      .on("list_all_sessions", () => {
        const next = answers.shift();
        if (!Array.isArray(next)) throw next;
        return next;
      })
      .on("list_connections", [connection(CONN)])
      .on("get_connection_work_dir", "/work/a")
      .on("list_models", { defaultProvider: "p1", providers: [] })
      .on("list_available_skills", [])
      .on("read_config_structured", {
        defaultProvider: "p1",
        maxIterations: 10,
        allowShell: false,
        alwaysAllowedTools: [],
        defaultSkills: [],
      });
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);

    await loadSessions(CONN);
    expect(sessions.value).toEqual([]);
    deliverForTest("embedded:ready", { profileId: "a", projectId: null, connectionId: CONN });
    await settle(30);
    expect(sessions.value.map((s) => [s.connectionId, s.id])).toEqual([[CONN, "s1"]]);

    // Another agent's start that fails: its list is asked again and answers
    // the failure; nothing that could start the agent again is sent.
    const OTHER = "local:b";
    await loadSessions(OTHER);
    const before = backend.calls.length;
    deliverForTest("embedded:failed", {
      profileId: "b",
      projectId: null,
      connectionId: OTHER,
      message: refused.message,
    });
    await settle(30);
    const after = backend.calls.slice(before);
    expect(after.map((c) => c.command).sort()).toEqual(["list_all_sessions", "list_connections"]);
    expect(after.find((c) => c.command === "list_all_sessions")!.args).toEqual({ connectionId: OTHER });
    expect(errors).toHaveBeenCalledWith("Failed to list sessions:", refused);
    expect(answers).toEqual([]);
    errors.mockRestore();
  });
});

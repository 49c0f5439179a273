import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deliverForTest } from "../../../src/ipc/transport";
import { listenToEvents } from "../../../src/state/events";
import {
  LOST_SIGHT,
  NEW_ADDRESS,
  NOT_RUNNING,
  UNCONFIRMED,
  WITHDRAWN,
  unsentFailure,
} from "../../../src/ipc/transport";
import {
  agents,
  banners,
  cancelling,
  composer,
  creatingSlowly,
  givenBack,
  isStreaming,
  listingErrors,
  osPermission,
  pendingPermissions,
  permissionKey,
  route,
  selection,
  sessionKey,
  sessions,
  toasts,
  type ChatMessage,
  type PendingPermission,
} from "../../../src/state/store";
import {
  addBanner,
  answerPermission,
  chooseEffort,
  chooseMode,
  chooseModel,
  createSession,
  deleteSession,
  loadSessions,
  openChat,
  reloadComposer,
  selectSession,
  send,
  stop,
} from "../../../src/state/actions";
import { relist } from "../../../src/state/link";
import { setEnvironmentForTest } from "../../../src/state/env";
import {
  CREATING_NOTICE_MS,
  endTurnsOfEndedRun,
  markRepliesJoined,
  reactivateSelected,
  resumeCutTurns,
} from "../../../src/state/sessions";
import {
  freshBackend,
  meta,
  profile,
  record,
  settle,
  storedMessage,
  storedPrompt,
  streamingReply,
  type FakeBackend,
} from "./fake_backend";

const CONN = "local:a";

let backend: FakeBackend;
let unlisten: () => void;

beforeEach(() => {
  backend = freshBackend();
  backend.on("plugin:notification|notify", null);
  osPermission.value = "granted";
  agents.value = [profile("a", { isActive: true })];
  unlisten = listenToEvents();
});
afterEach(() => {
  unlisten();
  vi.useRealTimers();
});

describe("listing a connection's sessions", () => {
  it("keeps other connections, unlisted drafts, messages and a locally chosen effort", async () => {
    const kept = { role: "user" as const, text: "hello", images: [], blocks: [], streaming: false };
    sessions.value = [
      record(CONN, "draft", { draft: true, title: "New session" }),
      record(CONN, "gone"),
      record(CONN, "chosen", {
        messages: [kept],
        effort: "high",
        effortFollowsProvider: false,
        effortChosenHere: true,
      }),
      record(CONN, "listed-effort", { effort: "low", effortFollowsProvider: false }),
      record("local:b", "elsewhere"),
    ];
    backend.on("list_all_sessions", [
      meta("chosen", { effort: "medium", title: "Server title", contextTokens: 1200 }),
      meta("listed-effort", { effort: "medium" }),
      meta("fresh", { title: null, effort: null }),
    ]);

    await loadSessions(CONN);

    const byId = Object.fromEntries(sessions.value.map((s) => [s.id, s]));
    expect(Object.keys(byId).sort()).toEqual(["chosen", "draft", "elsewhere", "fresh", "listed-effort"]);
    expect(byId.chosen).toMatchObject({
      effort: "high",
      effortFollowsProvider: false,
      title: "Server title",
      contextTokens: 1200,
      messages: [kept],
    });
    expect(byId["listed-effort"]).toMatchObject({ effort: "medium", effortFollowsProvider: false });
    expect(byId.fresh).toMatchObject({ title: "Untitled", effort: null, effortFollowsProvider: true, draft: false });
    expect(byId.draft!.draft).toBe(true);
  });

  it("does not report an agent that is still starting", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    backend.on("list_all_sessions", () => {
      throw { kind: "starting", message: "the agent is starting" };
    });
    await loadSessions(CONN);
    expect(error).not.toHaveBeenCalled();
    backend.on("list_all_sessions", () => {
      throw { kind: "other", message: "boom" };
    });
    await loadSessions(CONN);
    expect(error).toHaveBeenCalledWith("Failed to list sessions:", { kind: "other", message: "boom" });
    error.mockRestore();
  });
});

describe("an agent that cannot start", () => {
  const broken = {
    kind: "other",
    message: "TOML parse error at line 4, column 9\n  |\n4 | model = = 1\n  |         ^\ninvalid string\n",
  };
  const starting = { kind: "starting", message: "the agent is still starting up" };

  it("a listing it refuses keeps the reason until one lists the sessions; its start changes nothing", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const answers: unknown[] = [broken, starting, [meta("s1")]];
    backend.on("list_all_sessions", () => {
      const next = answers.shift();
      if (!Array.isArray(next)) throw next;
      return next;
    });
    await loadSessions(CONN);
    expect(listingErrors.value).toEqual({ [CONN]: broken.message });
    await loadSessions(CONN);
    expect(listingErrors.value).toEqual({ [CONN]: broken.message });
    await loadSessions(CONN);
    expect(listingErrors.value).toEqual({});
    expect(sessions.value.map((s) => s.id)).toEqual(["s1"]);
    error.mockRestore();
  });

  it("a refusal answered after a later listing does not bring the reason back", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    let refuse!: () => void;
    const answers: Array<() => unknown> = [
      () =>
        new Promise((_, reject) => {
          refuse = () => reject(broken);
        }),
      () => [meta("s1")],
    ];
    backend.on("list_all_sessions", () => answers.shift()!());
    const first = loadSessions(CONN);
    await loadSessions(CONN);
    refuse();
    await first;
    expect(listingErrors.value).toEqual({});
    error.mockRestore();
  });

  it("a failed creation's banner goes once a session is created there or its agent comes up", async () => {
    backend
      .on("create_session", () => {
        throw broken;
      })
      .on("list_connections", [])
      .on("get_connection_work_dir", "/work/b")
      .on("list_all_sessions", []);
    const failedHere = "Failed to create session: " + broken.message;
    await createSession();
    await createSession("local:b", true);
    addBanner("Failed to stop the agent: gone", CONN, "s1");
    const texts = () => banners.value.map((b) => [b.connectionId, b.sessionId, b.text]);
    expect(texts()).toEqual([
      [CONN, null, failedHere],
      ["local:b", null, failedHere],
      [CONN, "s1", "Failed to stop the agent: gone"],
    ]);

    backend.on("create_session", { id: "new", settings: { mode: "code", effort: "default", provider: "p1" } });
    await createSession();
    expect(texts()).toEqual([
      ["local:b", null, failedHere],
      [CONN, "s1", "Failed to stop the agent: gone"],
    ]);

    deliverForTest("embedded:ready", { profileId: "b", projectId: null, connectionId: "local:b" });
    await settle();
    expect(texts()).toEqual([[CONN, "s1", "Failed to stop the agent: gone"]]);
  });
});

describe("sending", () => {
  beforeEach(() => {
    composer.value = { ...composer.value, selectedProvider: "p1", selectedModel: "m1" };
    backend
      .on("create_session", { id: "new", settings: { mode: "code", effort: "medium", provider: "p1" } })
      .on("get_session_messages", { meta: meta("s1"), messages: [] })
      .on("send_prompt", null);
  });

  it.each([
    { text: "  " + "x".repeat(60) + "  ", images: 0, title: "x".repeat(48) + "…", sent: "x".repeat(60) },
    { text: "short one", images: 0, title: "short one", sent: "short one" },
    { text: "   ", images: 2, title: "Image (2)", sent: "" },
  ])("creates a session, titles it from the first prompt ($title) and sends", async ({ text, images, title, sent }) => {
    const attachments = Array.from({ length: images }, (_, i) => ({
      dataUrl: "data:image/png;base64,AA" + i,
      data: "AA" + i,
      mimeType: "image/png",
    }));
    await send(text, attachments);

    expect(backend.callsOf("create_session")).toHaveLength(1);
    const s = sessions.value[0]!;
    expect(s).toMatchObject({ id: "new", title, draft: false });
    // Its answer ends the turn, here where no end event came.
    expect(s.messages.map((m) => [m.role, m.text, m.images.length, m.streaming])).toEqual([
      ["user", sent, images, false],
      ["assistant", "", 0, false],
    ]);
    expect(backend.callsOf("send_prompt")).toEqual([
      {
        sessionId: "new",
        content: sent,
        images: attachments.map(({ data, mimeType }) => ({ data, mimeType })),
        connectionId: CONN,
      },
    ]);
  });

  it('sends a prompt typed while "New session" is still creating to that session', async () => {
    const creating = createSession();
    const sent = send("right away", []);
    await Promise.all([creating, sent]);
    expect(backend.callsOf("create_session")).toHaveLength(1);
    expect(backend.callsOf("send_prompt")).toEqual([
      { sessionId: "new", content: "right away", images: [], connectionId: CONN },
    ]);
  });

  it("ignores a prompt with neither text nor images", async () => {
    await send(" \n ", []);
    expect(backend.calls).toEqual([]);
  });

  it("keeps the title of a session that already has a prompt", async () => {
    const earlier = { role: "user" as const, text: "first", images: [], blocks: [], streaming: false };
    sessions.value = [record(CONN, "s1", { title: "first", messages: [earlier] })];
    backend.on("get_session_messages", {
      meta: meta("s1", { title: "first" }),
      messages: [storedPrompt("first")],
    });
    selection.value = { connectionId: CONN, sessionId: "s1" };
    await send("second", []);
    expect(sessions.value[0]!.title).toBe("first");
    expect(sessions.value[0]!.messages.map((m) => m.text)).toEqual(["first", "second", ""]);
  });

  it("a failed prompt removes the reply, shows the friendly text and sends a failed notification", async () => {
    sessions.value = [record(CONN, "s1", { title: "Deploy" })];
    selection.value = { connectionId: CONN, sessionId: "s1" };
    backend.on("get_session_messages", {
      meta: meta("s1", { title: "Deploy" }),
      messages: [storedPrompt("earlier")],
    });
    backend.on("send_prompt", () => {
      throw { kind: "http_error", message: "HTTP 429", status: 429, retryAfterSecs: 90, providerMessage: "slow down" };
    });

    await send("go", []);
    await settle();

    const friendly = "Rate limited by the provider: slow down. Try again in 2 min.";
    expect(sessions.value[0]!.messages.map((m) => [m.role, m.text])).toEqual([
      ["user", "earlier"],
      ["user", "go"],
    ]);
    expect(banners.value.map((b) => [b.text, b.sessionId])).toEqual([[friendly, "s1"]]);
    expect(backend.callsOf("plugin:notification|notify")).toEqual([
      { options: { title: "Deploy", body: "Failed: " + friendly, extra: { connectionId: CONN, sessionId: "s1" } } },
    ]);
  });
});

describe("the provider of a new chat", () => {
  // "badkey" sorts before the default provider "mock" and lists its model too.
  beforeEach(async () => {
    backend
      .on("list_models", {
        defaultProvider: "mock",
        providers: [
          { name: "badkey", defaultModel: "mock-model-1", models: ["mock-model-1"] },
          { name: "mock", defaultModel: "mock-model-1", models: ["mock-model-1", "mock-model-2"] },
        ],
      })
      .on("list_available_skills", [])
      .on("read_config_structured", {
        defaultProvider: "mock",
        maxIterations: 10,
        allowShell: false,
        alwaysAllowedTools: [],
        defaultSkills: [],
      })
      .on("create_session", (args: Record<string, unknown>) => ({
        id: "new",
        settings: { mode: "code", effort: "default", provider: args.provider ?? "mock" },
      }));
    await reloadComposer();
  });

  it.each([
    { name: "nothing picked: the default provider", pick: null, provider: "mock" },
    { name: "picked under the default's heading", pick: ["mock", "mock-model-1"], provider: "mock" },
    { name: "picked under the other heading", pick: ["badkey", "mock-model-1"], provider: "badkey" },
  ])("$name is sent with the model and kept on the record", async ({ pick, provider }) => {
    if (pick) await chooseModel(pick[0]!, pick[1]!);
    await createSession();
    expect(backend.callsOf("create_session")).toEqual([
      { model: "mock-model-1", provider, skills: [], mode: "code", effort: null, connectionId: CONN },
    ]);
    expect(sessions.value[0]).toMatchObject({ id: "new", model: "mock-model-1", provider });
  });

  it("from the sidebar of another agent no model and no provider are named", async () => {
    agents.value = [profile("a", { isActive: true }), profile("b")];
    await createSession("local:b", true);
    expect(backend.callsOf("create_session")).toEqual([
      { model: null, provider: null, skills: [], mode: "code", effort: null, connectionId: "local:b" },
    ]);
  });
});

describe("interrupt and send", () => {
  beforeEach(() => {
    sessions.value = [record(CONN, "s1", { messages: [streamingReply()] }), record(CONN, "s2")];
    selection.value = { connectionId: CONN, sessionId: "s1" };
    backend
      .on("cancel_prompt", null)
      .on("send_prompt", null)
      .on("get_session_messages", { meta: meta("s1"), messages: [] })
      .on("activate_session", null);
  });

  it("sends once the turn has ended", async () => {
    const sending = send("instead", []);
    await settle();
    expect(backend.callsOf("cancel_prompt")).toEqual([{ sessionId: "s1", connectionId: CONN }]);
    deliverForTest("stream:done", { connectionId: CONN, sessionId: "s1", notice: null, notified: false });
    await sending;
    expect(backend.callsOf("send_prompt").map((a) => a.content)).toEqual(["instead"]);
    expect(banners.value).toEqual([]);
  });

  // The stopped turn ends twice over: its end event and its prompt's
  // answer. Neither, in either order, is the end of the prompt sent in its
  // place, which shows as working (Stop, and a further Send stops it) until
  // its own answer comes.
  it.each([
    { order: "end event, then answer", answerFirst: false },
    { order: "answer, then end event", answerFirst: true },
  ])("the new prompt keeps working whatever ends of the stopped one ($order)", async ({ answerFirst }) => {
    sessions.value = [record(CONN, "s1")];
    let answerFirstPrompt: () => void = () => undefined;
    let answerNewPrompt: () => void = () => undefined;
    backend.on("send_prompt", ({ content }: Record<string, unknown>) =>
      content === "first"
        ? new Promise((resolve) => (answerFirstPrompt = () => resolve(null)))
        : content === "instead"
          ? new Promise((resolve) => (answerNewPrompt = () => resolve(null)))
          : null,
    );
    const done = { connectionId: CONN, sessionId: "s1", notice: null, notified: false };
    const working = () => sessions.value[0]!.messages.filter((m) => m.streaming).length;
    const first = send("first", []);
    await settle();
    expect(working()).toBe(1);

    const instead = send("instead", []);
    await settle();
    expect(backend.callsOf("cancel_prompt")).toHaveLength(1);
    if (answerFirst) answerFirstPrompt();
    else deliverForTest("stream:done", done);
    await settle();
    if (answerFirst) deliverForTest("stream:done", done);
    else answerFirstPrompt();
    await first;
    await settle();

    expect(backend.callsOf("send_prompt").map((a) => a.content)).toEqual(["first", "instead"]);
    const messages = sessions.value[0]!.messages;
    expect(messages.at(-2)).toMatchObject({ role: "user", text: "instead" });
    expect(messages.at(-1)).toMatchObject({ role: "assistant", streaming: true });
    expect(working()).toBe(1);
    expect(banners.value).toEqual([]);

    // A further Send stops it rather than being refused as "still answering".
    const again = send("again", []);
    await settle();
    expect(backend.callsOf("cancel_prompt")).toHaveLength(2);
    expect(backend.callsOf("send_prompt").map((a) => a.content)).toEqual(["first", "instead"]);
    deliverForTest("stream:done", done);
    answerNewPrompt();
    await instead;
    await again;
    expect(backend.callsOf("send_prompt").map((a) => a.content)).toEqual(["first", "instead", "again"]);
    expect(banners.value).toEqual([]);
  });

  it("gives up when the agent does not stop within 10 s", async () => {
    vi.useFakeTimers();
    const sending = send("instead", []);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(banners.value).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await sending;
    expect(banners.value.map((b) => b.text)).toEqual(["Your message wasn't sent: the agent took too long to stop."]);
    expect(backend.callsOf("send_prompt")).toEqual([]);
  });

  it("gives up when another session was selected before the agent stopped", async () => {
    vi.useFakeTimers();
    const sending = send("instead", []);
    await vi.advanceTimersByTimeAsync(0);
    selection.value = { connectionId: CONN, sessionId: "s2" };
    deliverForTest("stream:done", { connectionId: CONN, sessionId: "s1", notice: null, notified: false });
    await sending;
    expect(banners.value.map((b) => [b.text, b.sessionId])).toEqual([
      ["Your message wasn't sent: the session was closed before the agent stopped.", "s1"],
    ]);
    expect(backend.callsOf("send_prompt")).toEqual([]);
  });

  // "New session" clicked while the open chat works, and a prompt sent
  // before the creation answered: it is the new chat's, or comes back to
  // where it was typed; the working chat is neither stopped nor sent to.
  it.each([
    { creation: "answered", made: true },
    { creation: "failed", made: false },
  ])(
    'a prompt sent while "New session" is under way leaves the working chat alone (creation $creation)',
    async ({ made }) => {
      let answer: () => void = () => undefined;
      backend.on(
        "create_session",
        () =>
          new Promise((resolve, reject) => {
            answer = () =>
              made
                ? resolve({ id: "new", settings: { mode: "code", effort: "medium", provider: "p1" } })
                : reject({ kind: "other", message: "no agent" });
          }),
      );
      const creating = createSession();
      const sending = send("for the new chat", []);
      await settle();
      expect(backend.callsOf("cancel_prompt")).toEqual([]);
      expect(isStreaming(sessions.value.find((s) => s.id === "s1"))).toBe(true);
      answer();
      await Promise.all([creating, sending]);

      expect(backend.callsOf("cancel_prompt")).toEqual([]);
      const s1 = sessions.value.find((s) => s.id === "s1")!;
      expect(isStreaming(s1)).toBe(true);
      expect(s1.messages.filter((m) => m.role === "user")).toEqual([]);
      expect(backend.callsOf("send_prompt")).toEqual(
        made ? [{ sessionId: "new", content: "for the new chat", images: [], connectionId: CONN }] : [],
      );
      expect(givenBack.value).toEqual(
        made ? {} : { [sessionKey(CONN, "s1")]: { text: "for the new chat", images: [] } },
      );
    },
  );

  // New chats asked for, then (or not) another chat opened before any
  // creation answered: what the user typed in a chat they opened is that
  // chat's, and the view stays on it; else the newest creation's chat is
  // the one that opens, whichever answers last, also when the page itself
  // opened a chat meanwhile (the one its address named as it loaded).
  it.each([
    { before: [], newer: false, opens: "user" },
    { before: ["asked for the new chat"], newer: false, opens: "user" },
    { before: ["asked for the new chat"], newer: true, opens: "user" },
    { before: ["asked for the new chat"], newer: true, opens: null },
    { before: ["asked for the new chat"], newer: false, opens: "page" },
  ])(
    "a chat opened while a new one is being made takes its own prompts and keeps the view (typed before: $before, a newer creation: $newer, a chat opened by: $opens)",
    async ({ before, newer, opens }) => {
      sessions.value = [record(CONN, "a", { title: "Alpha" })];
      selection.value = null;
      const answers: (() => void)[] = [];
      let made = 0;
      backend
        .on(
          "create_session",
          () =>
            new Promise((resolve) => {
              const id = "new" + ++made;
              answers.push(() => resolve({ id, settings: { mode: "code", effort: "medium", provider: "p1" } }));
            }),
        )
        .on("activate_session", { mode: "code", effort: "medium", provider: "p1" })
        .on("get_session_messages", { meta: meta("a"), messages: [] });
      const creations = [createSession()];
      if (newer) creations.push(createSession());
      const early = before.map((text) => send(text, []));
      await settle();
      const inA: string[] = [];
      if (opens === "user") {
        await openChat(CONN, "a");
        inA.push("typed in alpha");
      } else if (opens === "page") {
        await selectSession(CONN, "a");
      }
      const late = inA.map((text) => send(text, []));
      await settle();
      // Answered last to first.
      for (const answer of answers.reverse()) {
        answer();
        await settle();
      }
      await Promise.all([...creations, ...early, ...late]);

      const newest = newer ? "new2" : "new1";
      expect(selection.value).toEqual({ connectionId: CONN, sessionId: opens === "user" ? "a" : newest });
      const into = (c: Record<string, unknown>) => `${String(c.content)} -> ${String(c.sessionId)}`;
      expect(backend.callsOf("send_prompt").map(into).sort()).toEqual(
        [...before.map((text) => `${text} -> ${newest}`), ...inA.map((text) => `${text} -> a`)].sort(),
      );
      const a = sessions.value.find((s) => s.id === "a")!;
      expect(a.messages.filter((m) => m.role === "user").map((m) => m.text)).toEqual(inA);
    },
  );

  it("does nothing more when the stop request fails", async () => {
    backend.on("cancel_prompt", () => {
      throw { kind: "other", message: "no such turn" };
    });
    await send("instead", []);
    expect(banners.value.map((b) => b.text)).toEqual(["Failed to stop the agent: no such turn"]);
    expect(sessions.value[0]!.messages[0]!.streaming).toBe(false);
    expect(backend.callsOf("send_prompt")).toEqual([]);
  });
});

describe("answering a permission request", () => {
  const base = { connectionId: CONN, sessionId: "s1", subagent: null, notified: true };
  function req(
    toolCallId: string,
    toolName: string,
    input: unknown,
    extra: Partial<PendingPermission> = {},
  ): PendingPermission {
    return { ...base, toolCallId, toolName, input, ...extra };
  }
  const requests = [
    req("c1", "execute_command", { command: "ls", cwd: "." }),
    req("c2", "execute_command", { cwd: ".", command: "ls" }),
    req("c3", "execute_command", { command: "rm -rf x", cwd: "." }),
    req("w1", "write_file", { path: "a" }),
    req("w2", "write_file", { path: "b" }),
    req("w3", "write_file", { path: "c" }, { sessionId: "s2" }),
    req("w4", "write_file", { path: "d" }, { subagent: "tester" }),
  ];
  const byId = (id: string) => requests.find((r) => r.toolCallId === id)!;

  beforeEach(() => {
    backend.on("respond_permission", null);
    pendingPermissions.value = Object.fromEntries(requests.map((r) => [permissionKey(r), r]));
  });

  it.each([
    { id: "c1", decision: "allow_always", answered: ["c1", "c2"] },
    { id: "c1", decision: "reject_always", answered: ["c1", "c2"] },
    { id: "c1", decision: "allow_once", answered: ["c1"] },
    { id: "w1", decision: "allow_always", answered: ["w1", "w2"] },
    { id: "w1", decision: "reject_once", answered: ["w1"] },
  ] as const)("$decision on $id answers $answered", async ({ id, decision, answered }) => {
    await answerPermission(byId(id), decision);
    expect(backend.callsOf("respond_permission")).toEqual(
      answered.map((toolCallId) => ({ toolCallId, decision, connectionId: CONN })),
    );
    expect(
      Object.values(pendingPermissions.value)
        .map((r) => r.toolCallId)
        .sort(),
    ).toEqual(["c1", "c2", "c3", "w1", "w2", "w3", "w4"].filter((k) => !answered.includes(k as never)));
  });

  it("reports a failed answer", async () => {
    backend.on("respond_permission", () => {
      throw { kind: "not_found", message: "no pending request" };
    });
    await answerPermission(byId("w1"), "allow_once");
    expect(banners.value.map((b) => [b.text, b.sessionId])).toEqual([
      ["Failed to respond to permission request: no pending request", "s1"],
    ]);
  });
});

// A tool call's id is its agent's own: an embedded chat and a remote
// agent's chat may each wait on a call of the same id at once.
describe("two agents' requests under one tool-call id", () => {
  const REMOTE = "remote:srv";
  const embedded = {
    connectionId: CONN,
    sessionId: "local-chat",
    toolCallId: "call_w1",
    toolName: "write_file",
    subagent: null,
    input: { path: "mine.txt" },
    notified: false,
  };
  const remote = { ...embedded, connectionId: REMOTE, sessionId: "remote-chat", input: { path: "theirs.txt" } };

  beforeEach(() => {
    backend.on("respond_permission", null);
    setEnvironmentForTest({ windowFocused: () => true, served: () => false });
    route.value = { name: "settings" };
    sessions.value = [
      record(CONN, "local-chat", { messages: [streamingReply()] }),
      record(REMOTE, "remote-chat", { messages: [streamingReply()] }),
    ];
    deliverForTest("permission:request", embedded);
    deliverForTest("permission:request", remote);
  });

  it("keeps both, each with its own chat and its own toast", () => {
    expect(Object.values(pendingPermissions.value)).toEqual([embedded, remote]);
    expect(toasts.value.map((t) => [t.connectionId, t.sessionId, t.approval?.connectionId])).toEqual([
      [CONN, "local-chat", CONN],
      [REMOTE, "remote-chat", REMOTE],
    ]);
  });

  it.each([
    { answering: "the embedded chat's", which: 0 },
    { answering: "the remote chat's", which: 1 },
  ])("answering $answering toast goes to its own agent and settles only it", async ({ which }) => {
    const [mine, other] = which === 0 ? [embedded, remote] : [remote, embedded];
    const toast = toasts.value.find((t) => t.connectionId === mine.connectionId)!;
    await answerPermission(toast.approval!, "allow_once");
    expect(backend.callsOf("respond_permission")).toEqual([
      { toolCallId: "call_w1", decision: "allow_once", connectionId: mine.connectionId },
    ]);
    expect(Object.values(pendingPermissions.value)).toEqual([other]);
    expect(toasts.value.map((t) => t.connectionId)).toEqual([other.connectionId]);
  });

  it("an always-answer settles only requests of its own agent", async () => {
    await answerPermission(remote, "allow_always");
    expect(backend.callsOf("respond_permission")).toEqual([
      { toolCallId: "call_w1", decision: "allow_always", connectionId: REMOTE },
    ]);
    expect(Object.values(pendingPermissions.value)).toEqual([embedded]);
  });

  it("the end of one chat's turn drops only that chat's request", () => {
    deliverForTest("stream:done", { connectionId: REMOTE, sessionId: "remote-chat", notice: null, notified: false });
    expect(Object.values(pendingPermissions.value)).toEqual([embedded]);
    expect(toasts.value.filter((t) => t.approval).map((t) => t.connectionId)).toEqual([CONN]);
  });
});

describe("session settings", () => {
  it("a model switch re-sends the effort of a session that follows its provider", async () => {
    sessions.value = [
      record(CONN, "s1", { effortFollowsProvider: true, settings: { mode: "code", effort: "low", provider: "p1" } }),
    ];
    selection.value = { connectionId: CONN, sessionId: "s1" };
    backend.on("switch_session_model", null).on("set_session_effort", "high");
    await chooseModel("p2", "m9");
    expect(backend.callsOf("set_session_effort")).toEqual([
      { sessionId: "s1", effort: null, provider: "p2", connectionId: CONN },
    ]);
    expect(sessions.value[0]).toMatchObject({ model: "m9", provider: "p2", settings: { effort: "high" } });
    expect(composer.value).toMatchObject({ selectedProvider: "p2", selectedModel: "m9" });
  });

  it("a chosen effort is stored with the effective level and survives a listing", async () => {
    sessions.value = [record(CONN, "s1")];
    selection.value = { connectionId: CONN, sessionId: "s1" };
    backend.on("set_session_effort", "low").on("list_all_sessions", [meta("s1", { effort: null })]);
    await chooseEffort("low");
    await loadSessions(CONN);
    expect(sessions.value[0]).toMatchObject({ effort: "low", effortFollowsProvider: false });
  });

  it.each([
    { fail: "set_session_effort", act: () => chooseEffort("high"), text: "Failed to change effort: nope" },
    { fail: "set_session_mode", act: () => chooseMode("architect"), text: "Failed to change mode: nope" },
    { fail: "delete_session", act: () => deleteSession(CONN, "s1"), text: "Failed to delete session: nope" },
  ])("reports $fail", async ({ fail, act, text }) => {
    sessions.value = [record(CONN, "s1")];
    selection.value = { connectionId: CONN, sessionId: "s1" };
    backend.on(fail, () => {
      throw { kind: "other", message: "nope" };
    });
    await act();
    expect(banners.value.map((b) => b.text)).toEqual([text]);
  });
});

describe("selecting and deleting", () => {
  it("selecting drops drafts, takes the session's skills and stores the activated settings", async () => {
    sessions.value = [record(CONN, "d", { draft: true }), record(CONN, "s1", { skills: ["review"] })];
    selection.value = { connectionId: CONN, sessionId: "d" };
    composer.value = { ...composer.value, selectedSkills: ["other"] };
    backend
      .on("get_session_messages", { meta: meta("s1", { skills: ["review"] }), messages: [] })
      .on("activate_session", { mode: "architect", effort: "low", provider: "p1" });
    await selectSession(CONN, "s1");
    expect(sessions.value.map((s) => s.id)).toEqual(["s1"]);
    expect(composer.value.selectedSkills).toEqual(["review"]);
    expect(sessions.value[0]!.settings).toEqual({ mode: "architect", effort: "low", provider: "p1" });
  });

  it("a failed activation leaves a banner", async () => {
    sessions.value = [record(CONN, "s1")];
    backend.on("get_session_messages", { meta: meta("s1"), messages: [] }).on("activate_session", () => {
      throw { kind: "other", message: "agent gone" };
    });
    await selectSession(CONN, "s1");
    expect(banners.value.map((b) => b.text)).toEqual(["Failed to activate session: agent gone"]);
  });

  it("deleting the selected session selects the most recent one left", async () => {
    sessions.value = [
      record(CONN, "old", { updatedAt: "2026-01-01T00:00:00Z" }),
      record(CONN, "doomed"),
      record(CONN, "recent", { updatedAt: "2026-03-01T00:00:00Z" }),
    ];
    selection.value = { connectionId: CONN, sessionId: "doomed" };
    backend
      .on("delete_session", null)
      .on("get_session_messages", { meta: meta("recent"), messages: [] })
      .on("activate_session", null);
    await deleteSession(CONN, "doomed");
    expect(sessions.value.map((s) => s.id)).toEqual(["old", "recent"]);
    expect(selection.value).toEqual({ connectionId: CONN, sessionId: "recent" });
  });
});

describe("a chat that another window changes", () => {
  const shown = () => sessions.value.find((s) => s.id === "s1")!.messages.map((m) => [m.role, m.streaming]);

  it("a listing without the open chat closes it; an open draft or streaming chat stays", async () => {
    for (const open of [
      record(CONN, "gone"),
      record(CONN, "draft", { draft: true }),
      record(CONN, "running", { messages: [streamingReply()] }),
    ]) {
      sessions.value = [open];
      selection.value = { connectionId: CONN, sessionId: open.id };
      backend.on("list_all_sessions", [meta("other")]);
      await loadSessions(CONN);
      expect(selection.value, open.id).toEqual(open.id === "gone" ? null : { connectionId: CONN, sessionId: open.id });
    }
    // Another connection's listing leaves the open chat alone.
    sessions.value = [record(CONN, "s1")];
    selection.value = { connectionId: CONN, sessionId: "s1" };
    backend.on("list_all_sessions", []);
    await loadSessions("local:b");
    expect(selection.value).toEqual({ connectionId: CONN, sessionId: "s1" });
  });

  it("a listing taken before the open chat was known neither closes it nor undoes a later listing", async () => {
    // The first listing is asked before the chat exists and answers last.
    const answers: ((metas: unknown) => void)[] = [];
    backend.on("list_all_sessions", () => new Promise((resolve) => answers.push(resolve)));
    sessions.value = [record(CONN, "old")];
    const stale = loadSessions(CONN);
    const fresh = loadSessions(CONN);
    answers[1]([meta("old"), meta("new")]);
    await fresh;
    selection.value = { connectionId: CONN, sessionId: "new" };
    answers[0]([meta("old")]);
    await stale;
    expect(selection.value).toEqual({ connectionId: CONN, sessionId: "new" });
    expect(sessions.value.map((x) => x.id).sort()).toEqual(["new", "old"]);

    // Learnt of another way while the only listing was on its way: kept too.
    sessions.value = [record(CONN, "old")];
    const pending = loadSessions(CONN);
    sessions.value = [...sessions.value, record(CONN, "opened")];
    selection.value = { connectionId: CONN, sessionId: "opened" };
    answers[2]([meta("old")]);
    await pending;
    expect(selection.value).toEqual({ connectionId: CONN, sessionId: "opened" });
  });

  it("opened mid-turn, it shows as working, takes the streamed rest, and reads the whole reply at the end", async () => {
    sessions.value = [record(CONN, "s1"), record(CONN, "s2")];
    backend
      .on("get_session_messages", { meta: meta("s1"), messages: [storedPrompt("tell me")] })
      // Nothing: a turn runs there.
      .on("activate_session", null);
    await selectSession(CONN, "s1");
    expect(shown()).toEqual([
      ["user", false],
      ["assistant", true],
    ]);
    deliverForTest("stream:chunk", { connectionId: CONN, sessionId: "s1", text: "later", isThinking: false });
    // Another session's events go to that session's own turn, never to this one.
    deliverForTest("stream:chunk", { connectionId: CONN, sessionId: "s2", text: "x", isThinking: false });
    await settle();
    expect(sessions.value.find((s) => s.id === "s1")!.messages[1]!.blocks).toEqual([{ kind: "text", text: "later" }]);
    expect(sessions.value.find((s) => s.id === "s2")!.messages.at(-1)!.blocks).toEqual([{ kind: "text", text: "x" }]);

    backend.on("get_session_messages", {
      meta: meta("s1"),
      messages: [storedPrompt("tell me"), storedMessage("assistant", "earlier and later")],
    });
    const before = backend.callsOf("get_session_messages").length;
    deliverForTest("stream:done", { connectionId: CONN, sessionId: "s1", notice: null, notified: false });
    await settle();
    expect(backend.callsOf("get_session_messages")).toHaveLength(before + 1);
    expect(sessions.value.find((s) => s.id === "s1")!.messages.map((m) => [m.role, m.streaming])).toEqual([
      ["user", false],
      ["assistant", false],
    ]);
  });

  it("the open chat joins a turn whose events arrive while it looks idle", async () => {
    sessions.value = [record(CONN, "s1")];
    selection.value = { connectionId: CONN, sessionId: "s1" };
    deliverForTest("stream:tool_call", {
      connectionId: CONN,
      sessionId: "s1",
      toolCallId: "t1",
      name: "read_file",
      input: {},
    });
    await settle();
    expect(shown()).toEqual([["assistant", true]]);
  });

  it.each([
    {
      label: "stopped before it left the page: gone from the chat, nothing said",
      failure: { kind: "other", message: WITHDRAWN },
      stored: [storedPrompt("earlier")],
      shown: [["user", "earlier", false]],
      banners: [],
    },
    {
      label: "run while the page was out of reach: shown as the program stored it",
      failure: { kind: "other", message: LOST_SIGHT },
      stored: [storedPrompt("earlier"), storedPrompt("go")],
      shown: [
        ["user", "earlier", false],
        ["user", "go", false],
      ],
      banners: [],
    },
    {
      label: "caught on its way as the program was started again, stored by no run: gone from the chat",
      failure: { kind: "other", message: UNCONFIRMED },
      stored: [storedPrompt("earlier")],
      shown: [["user", "earlier", false]],
      banners: [],
    },
    {
      label: "caught on its way as the program was started again, stored by the run that went: shown as stored",
      failure: { kind: "other", message: UNCONFIRMED },
      stored: [storedPrompt("earlier"), storedPrompt("go")],
      shown: [
        ["user", "earlier", false],
        ["user", "go", false],
      ],
      banners: [],
    },
  ])("a prompt $label", async ({ failure, stored, shown, banners: said }) => {
    sessions.value = [record(CONN, "s1", { title: "Deploy" })];
    selection.value = { connectionId: CONN, sessionId: "s1" };
    let transcript = [storedPrompt("earlier")];
    backend
      .on("get_session_messages", () => ({ meta: meta("s1", { title: "Deploy" }), messages: transcript }))
      .on("send_prompt", () => {
        transcript = stored;
        throw failure;
      })
      .on("activate_session", { mode: "code", effort: "medium", provider: "p1" });
    await send("go", []);
    await settle();
    expect(sessions.value[0]!.messages.map((m) => [m.role, m.text, m.streaming])).toEqual(shown);
    expect(banners.value.map((b) => b.text)).toEqual(said);
    expect(cancelling.value.size).toBe(0);
  });

  it("the first prompt of a new chat, caught on its way as the program was started again, leaves a new chat", async () => {
    sessions.value = [record(CONN, "s1", { title: "New session", draft: true })];
    selection.value = { connectionId: CONN, sessionId: "s1" };
    backend.on("send_prompt", () => {
      throw { kind: "other", message: UNCONFIRMED };
    });
    await send("go", []);
    await settle();
    expect(sessions.value.map((s) => [s.title, s.draft, s.messages.length])).toEqual([["New session", true, 0]]);
    expect(banners.value).toEqual([]);
  });

  it("a message sent into a chat that is still answering stays unsent and says so plainly", async () => {
    sessions.value = [record(CONN, "s1", { title: "Deploy" })];
    selection.value = { connectionId: CONN, sessionId: "s1" };
    backend
      .on("get_session_messages", { meta: meta("s1", { title: "Deploy" }), messages: [storedPrompt("earlier")] })
      .on("send_prompt", () => {
        throw {
          kind: "other",
          message: "session s1 not active — call activate_session first (or a prompt is already running)",
        };
      })
      .on("activate_session", null);
    await send("from here", []);
    await settle();
    expect(sessions.value[0]!.messages.map((m) => [m.role, m.text, m.streaming])).toEqual([
      ["user", "earlier", false],
      ["assistant", "", true],
    ]);
    expect(banners.value.map((b) => b.text)).toEqual([
      "This chat is still answering. Send your message again once the reply is done.",
    ]);
    expect(backend.callsOf("plugin:notification|notify")).toEqual([]);
  });
});

describe("a chat while the program is out of reach", () => {
  const text = (m: ChatMessage) =>
    m.role === "user" ? m.text : m.blocks.map((b) => (b.kind === "tool" ? "" : b.text)).join("");
  const shown = (id: string) =>
    sessions.value.find((s) => s.id === id)!.messages.map((m) => [m.role, text(m), m.streaming]);
  const settings = { mode: "code", effort: "medium", provider: "p1" };
  const joinedReply = (words: string) => ({
    ...streamingReply(),
    blocks: [{ kind: "text" as const, text: words }],
    joined: true,
  });
  /** A transcript read that answers only once `open()` is called. */
  function heldReads(transcripts: Record<string, unknown[]>) {
    let open: () => void = () => undefined;
    const opened = new Promise<void>((resolve) => (open = resolve));
    backend.on("get_session_messages", async ({ id }: Record<string, unknown>) => {
      await opened;
      return { meta: meta(id as string), messages: transcripts[id as string] ?? [] };
    });
    return { open: () => open() };
  }

  it("does not join a turn the program saw running once this window's own prompt ended meanwhile", async () => {
    sessions.value = [record(CONN, "c")];
    selection.value = { connectionId: CONN, sessionId: "c" };
    let answerPrompt: (v: unknown) => void = () => undefined;
    const opens: ((v: unknown) => void)[] = [];
    backend
      .on("get_session_messages", ({ id }: Record<string, unknown>) => ({
        meta: meta(id as string),
        messages: [storedMessage("user", "hi"), storedMessage("assistant", "done")],
      }))
      .on("send_prompt", () => new Promise((resolve) => (answerPrompt = resolve)))
      .on("activate_session", () => new Promise((resolve) => opens.push(resolve)));
    const sent = send("hi", []);
    await settle();
    // The chat is opened again (the page was reached again) while the turn
    // runs: the program says so, but its answer arrives after the turn ended.
    const reopened = reactivateSelected();
    await settle();
    answerPrompt(null);
    await sent;
    await settle();
    expect(isStreaming(sessions.value.find((s) => s.id === "c"))).toBe(false);
    opens.shift()!(null);
    await settle();
    // Asked again: the turn is over now.
    await vi.waitFor(() => expect(opens.length).toBe(1));
    opens.shift()!(settings);
    await reopened;
    await settle();
    expect(isStreaming(sessions.value.find((s) => s.id === "c"))).toBe(false);
  });

  it("reached again, a working chat whose turn ended meanwhile shows its transcript; one still running and this window's own prompt stay", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    // "own" sends a prompt that is still running when the program is reached again.
    sessions.value = [record(CONN, "own")];
    selection.value = { connectionId: CONN, sessionId: "own" };
    backend
      .on("get_session_messages", ({ id }: Record<string, unknown>) => ({
        meta: meta(id as string),
        messages: [storedMessage("user", "tell me"), storedMessage("assistant", "the whole reply of " + id)],
      }))
      .on("send_prompt", () => new Promise(() => {}));
    void send("mine", []);
    await settle();
    expect(shown("own").at(-1)).toEqual(["assistant", "", true]);

    // Turns of other windows, joined here: the open chat's and a chat in
    // the background ended while the stream was down; another still runs.
    sessions.value = [
      ...sessions.value,
      record(CONN, "open", { messages: [joinedReply("a frag")] }),
      record(CONN, "ended", { messages: [joinedReply("half")] }),
      record(CONN, "running", { messages: [joinedReply("so far")] }),
    ];
    selection.value = { connectionId: CONN, sessionId: "open" };
    // A Stop sent into the ended turn found nothing to stop, and an approval
    // it asked for is moot.
    cancelling.value = new Set([`${CONN}\u0000ended`]);
    const moot: PendingPermission = {
      connectionId: CONN,
      sessionId: "ended",
      toolCallId: "t1",
      toolName: "execute_command",
      subagent: null,
      input: { command: "ls" },
      notified: true,
    };
    pendingPermissions.value = { [permissionKey(moot)]: moot };
    backend
      .on("activate_session", ({ id }: Record<string, unknown>) => (id === "running" ? null : settings))
      .on("list_profiles", [profile("a", { isActive: true })])
      .on("list_servers", [])
      .on("list_connections", [])
      .on("list_all_sessions", [meta("own"), meta("open"), meta("ended"), meta("running")])
      .on("list_models", { defaultProvider: "p1", providers: [] })
      .on("list_available_skills", [])
      .on("read_config_structured", { defaultSkills: [] });

    await relist();
    await settle();

    for (const id of ["open", "ended"]) {
      expect(shown(id), id).toEqual([
        ["user", "tell me", false],
        ["assistant", "the whole reply of " + id, false],
      ]);
    }
    expect(cancelling.value.size).toBe(0);
    expect(pendingPermissions.value).toEqual({});
    expect(shown("running")).toEqual([["assistant", "so far", true]]);
    // What became of this window's prompt comes with its answer.
    expect(shown("own").at(-1)).toEqual(["assistant", "", true]);
    expect(backend.callsOf("activate_session").map((a) => a.id)).not.toContain("own");
    expect(banners.value).toEqual([]);
    errors.mockRestore();
  });

  it("a message sent meanwhile shows at once, working; a Stop keeps it in the page, and else it goes after what the chat holds", async () => {
    sessions.value = [
      record(CONN, "s1", {
        messages: [
          { role: "user", text: "earlier", images: [], blocks: [], streaming: false },
          { role: "assistant", text: "", images: [], blocks: [{ kind: "text", text: "answer" }], streaming: false },
        ],
      }),
    ];
    selection.value = { connectionId: CONN, sessionId: "s1" };
    backend.on("send_prompt", null).on("cancel_prompt", null);
    let reads = heldReads({});

    const stopped = send("never mind", []);
    await settle();
    expect(shown("s1")).toEqual([
      ["user", "earlier", false],
      ["assistant", "answer", false],
      ["user", "never mind", false],
      ["assistant", "", true],
    ]);
    await stop();
    await stopped;
    expect(shown("s1")).toEqual([
      ["user", "earlier", false],
      ["assistant", "answer", false],
    ]);
    reads.open();
    await settle();
    expect(backend.callsOf("send_prompt")).toEqual([]);
    expect(backend.callsOf("cancel_prompt")).toEqual([]);

    // Left to go: shown at once, sent once the chat's transcript (with what
    // another window added) is read, and shown under it.
    reads = heldReads({
      s1: [
        storedMessage("user", "earlier"),
        storedMessage("assistant", "answer"),
        storedMessage("user", "elsewhere"),
        storedMessage("assistant", "ok"),
      ],
    });
    const sent = send("go on", []);
    await settle();
    expect(shown("s1").slice(-2)).toEqual([
      ["user", "go on", false],
      ["assistant", "", true],
    ]);
    expect(backend.callsOf("send_prompt")).toEqual([]);
    reads.open();
    await sent;
    expect(shown("s1")).toEqual([
      ["user", "earlier", false],
      ["assistant", "answer", false],
      ["user", "elsewhere", false],
      ["assistant", "ok", false],
      ["user", "go on", false],
      ["assistant", "", false],
    ]);
    expect(backend.callsOf("send_prompt").map((a) => a.content)).toEqual(["go on"]);
    expect(sessions.value[0]!.title).toBe("Title s1");
  });

  it.each([
    {
      label: "stopped before it left the page",
      failure: () => ({ kind: "other", message: WITHDRAWN }),
      draft: false,
      stored: ["earlier"],
      back: true,
      banners: [],
    },
    {
      label: "given up unsent by a page that may no longer use the program",
      failure: () => unsentFailure({ kind: "other", message: NEW_ADDRESS }),
      draft: false,
      stored: ["earlier"],
      back: true,
      banners: [NEW_ADDRESS],
    },
    {
      label: "refused by the program before it ran",
      failure: () => unsentFailure({ kind: "other", message: "too many calls at once" }),
      draft: false,
      stored: ["earlier"],
      back: true,
      banners: ["too many calls at once"],
    },
    {
      label: "caught as the program was started again, stored by no run",
      failure: () => ({ kind: "other", message: UNCONFIRMED }),
      draft: false,
      stored: ["earlier"],
      back: true,
      banners: [],
    },
    {
      label: "caught as the program was started again, stored by the run that went",
      failure: () => ({ kind: "other", message: UNCONFIRMED }),
      draft: false,
      stored: ["earlier", "go"],
      back: false,
      banners: [],
    },
    {
      label: "the first of a new chat, caught as the program was started again, stored by the run that went",
      failure: () => ({ kind: "other", message: UNCONFIRMED }),
      draft: true,
      stored: ["go"],
      back: false,
      banners: [],
    },
    {
      label: "the first of a new chat, caught as the program was started again, never stored",
      failure: () => ({ kind: "other", message: UNCONFIRMED }),
      draft: true,
      stored: null,
      back: true,
      banners: [],
    },
  ])("a prompt $label comes back to its own chat only when that chat does not hold it", async (c) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    sessions.value = [
      record(CONN, "s1", c.draft ? { title: "New session", draft: true } : { title: "Deploy" }),
      record(CONN, "s2"),
    ];
    selection.value = { connectionId: CONN, sessionId: "s1" };
    let transcript: string[] | null = c.draft ? null : ["earlier"];
    let fail: () => void = () => undefined;
    backend
      .on("get_session_messages", () => {
        if (transcript === null) throw { kind: "not_found", message: "no such session" };
        return { meta: meta("s1", { title: "Deploy" }), messages: transcript.map((t) => storedMessage("user", t)) };
      })
      .on("send_prompt", () => new Promise((_, reject) => (fail = () => reject(c.failure()))))
      .on("activate_session", settings);
    const sending = send("go", []);
    await vi.waitFor(() => expect(backend.callsOf("send_prompt")).toHaveLength(1));
    // Another chat is open by the time the prompt's fate is known.
    selection.value = { connectionId: CONN, sessionId: "s2" };
    transcript = c.stored;
    fail();
    await sending;
    await settle();
    expect(givenBack.value, c.label).toEqual(c.back ? { [`${CONN}\u0000s1`]: { text: "go", images: [] } } : {});
    const s1 = sessions.value.find((s) => s.id === "s1")!;
    expect(
      s1.messages.map((m) => [m.role, text(m), m.streaming]),
      c.label,
    ).toEqual((c.back ? (c.draft ? [] : ["earlier"]) : c.stored!).map((t) => ["user", t, false]));
    expect(s1.draft, c.label).toBe(c.draft && c.back);
    expect(banners.value.map((b) => b.text)).toEqual(c.banners);
    errors.mockRestore();
  });

  it("the first prompt of a new chat caught by a restart, after the page reached the program again, leaves the chat idle and a resend goes", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    sessions.value = [record(CONN, "s1", { title: "New session", draft: true })];
    selection.value = { connectionId: CONN, sessionId: "s1" };
    let fail: () => void = () => undefined;
    backend
      .on("get_session_messages", () => {
        throw { kind: "not_found", message: "no such session" };
      })
      .on(
        "send_prompt",
        () => new Promise((_, reject) => (fail = () => reject({ kind: "other", message: UNCONFIRMED }))),
      )
      .on("cancel_prompt", null);
    const sending = send("first words", []);
    await vi.waitFor(() => expect(backend.callsOf("send_prompt")).toHaveLength(1));
    // The page reached the program again while the prompt was on its way:
    // the reply being written is marked to be read whole at its end.
    markRepliesJoined();
    fail();
    await sending;
    await settle();
    expect(shown("s1")).toEqual([]);
    expect(givenBack.value).toEqual({ [`${CONN}\u0000s1`]: { text: "first words", images: [] } });

    backend.on("send_prompt", null);
    await send("first words", []);
    await settle();
    expect(backend.callsOf("send_prompt").map((a) => a.content)).toEqual(["first words", "first words"]);
    expect(backend.callsOf("cancel_prompt")).toEqual([]);
    expect(banners.value).toEqual([]);
    expect(shown("s1")).toEqual([
      ["user", "first words", false],
      ["assistant", "", false],
    ]);
    errors.mockRestore();
  });

  it("once the run has ended no chat works nor is stopping; should the same run answer after all, they work again", () => {
    const words = { ...streamingReply(), blocks: [{ kind: "text" as const, text: "so far" }] };
    sessions.value = [record(CONN, "x", { messages: [words] }), record(CONN, "y")];
    cancelling.value = new Set([`${CONN}\u0000x`]);
    endTurnsOfEndedRun();
    expect(sessions.value.map(isStreaming)).toEqual([false, false]);
    expect(shown("x")).toEqual([["assistant", "so far", false]]);
    expect(cancelling.value.size).toBe(0);
    resumeCutTurns();
    expect(sessions.value.map(isStreaming)).toEqual([true, false]);
  });

  it("reached again, the page drops what said the program was not running, and keeps the rest", async () => {
    addBanner("Failed to create session: " + NOT_RUNNING, CONN, null);
    addBanner(NOT_RUNNING, CONN, "s1");
    addBanner("Failed to change mode: not allowed", CONN, "s1");
    backend
      .on("list_profiles", [profile("a", { isActive: true })])
      .on("list_servers", [])
      .on("list_connections", [])
      .on("list_all_sessions", [])
      .on("list_models", { defaultProvider: "p1", providers: [] })
      .on("list_available_skills", [])
      .on("read_config_structured", { defaultSkills: [] });
    await relist();
    expect(banners.value.map((b) => b.text)).toEqual(["Failed to change mode: not allowed"]);
  });

  it('says a new chat waits for the program when "New session" goes unanswered for a while', async () => {
    vi.useFakeTimers();
    let answer: (v: unknown) => void = () => undefined;
    backend.on("create_session", () => new Promise((resolve) => (answer = resolve)));
    const creating = createSession();
    await vi.advanceTimersByTimeAsync(CREATING_NOTICE_MS / 2);
    expect(creatingSlowly.value).toBe(false);
    await vi.advanceTimersByTimeAsync(CREATING_NOTICE_MS);
    expect(creatingSlowly.value).toBe(true);
    answer({ id: "new", settings });
    await creating;
    expect(creatingSlowly.value).toBe(false);
    expect(selection.value).toEqual({ connectionId: CONN, sessionId: "new" });
  });

  it("a chat opened and sent to meanwhile says nothing of the opening that met the prompt at the agent", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    sessions.value = [record(CONN, "s1"), record(CONN, "s2")];
    selection.value = { connectionId: CONN, sessionId: "s2" };
    const reads = heldReads({ s1: [storedMessage("user", "earlier"), storedMessage("assistant", "answer")] });
    backend
      .on("send_prompt", () => new Promise(() => {}))
      .on("activate_session", () => {
        throw { kind: "other", message: "a prompt is already in flight for session s1; retry once it completes" };
      });
    const opened = selectSession(CONN, "s1");
    void send("go", []);
    reads.open();
    await opened;
    await settle();
    expect(backend.callsOf("send_prompt").map((a) => a.content)).toEqual(["go"]);
    expect(banners.value).toEqual([]);
    expect(shown("s1")).toEqual([
      ["user", "earlier", false],
      ["assistant", "answer", false],
      ["user", "go", false],
      ["assistant", "", true],
    ]);
    errors.mockRestore();
  });
});

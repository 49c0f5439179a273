import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { movePrompt, typedPrompt, type ChatRef, type PromptState } from "../../../src/state/prompts";
import { banners, givenBack, selection, sessions, sessionKey, type ChatMessage } from "../../../src/state/store";
import { createSession, newChatInProject, send } from "../../../src/state/actions";
import { freshBackend, meta, profile, project, record, settle, type FakeBackend } from "./fake_backend";
import { agents, projects } from "../../../src/state/store";

const CONN = "local:a";
const A: ChatRef = { connectionId: CONN, sessionId: "a" };
const NEW: ChatRef = { connectionId: CONN, sessionId: "new" };
const key = (c: ChatRef) => sessionKey(c.connectionId, c.sessionId);

describe("a prompt's moves", () => {
  beforeEach(() => {
    freshBackend();
  });

  type Step = [PromptState, ChatRef?, boolean?];
  it.each<{ label: string; typedIn: ChatRef | null; steps: Step[]; state: PromptState; back: Record<string, string> }>([
    {
      label: "typed for a new chat that never came to be: back where it was typed",
      typedIn: A,
      steps: [["awaitingChat"], ["givenBack"]],
      state: "givenBack",
      back: { [key(A)]: "hi" },
    },
    {
      label: "typed with no chat open, its chat never made: back to the composer of no chat",
      typedIn: null,
      steps: [["awaitingChat"], ["givenBack", undefined, true]],
      state: "givenBack",
      back: { "": "hi" },
    },
    {
      label: "in the new chat once it exists, then unsent: back to that chat, not where it was typed",
      typedIn: A,
      steps: [["awaitingChat"], ["inChat", NEW], ["handedOn"], ["givenBack"]],
      state: "givenBack",
      back: { [key(NEW)]: "hi" },
    },
    {
      label: "withdrawn by a Stop while the page reads its chat",
      typedIn: A,
      steps: [["inChat", A], ["givenBack"]],
      state: "givenBack",
      back: { [key(A)]: "hi" },
    },
    {
      label: "its chat deleted meanwhile",
      typedIn: A,
      steps: [
        ["inChat", A],
        ["givenBack", undefined, true],
      ],
      state: "givenBack",
      back: { "": "hi" },
    },
    {
      label: "its turn over: a late word that it failed gives nothing back",
      typedIn: A,
      steps: [["inChat", A], ["handedOn"], ["ended"], ["givenBack"]],
      state: "ended",
      back: {},
    },
    {
      label: "given back once, whatever comes after",
      typedIn: A,
      steps: [["inChat", A], ["givenBack"], ["givenBack"]],
      state: "givenBack",
      back: { [key(A)]: "hi" },
    },
  ])("$label", ({ typedIn, steps, state, back }) => {
    const p = typedPrompt("hi", [], typedIn);
    for (const [to, chat, gone] of steps) movePrompt(p, to, chat, gone);
    expect(p.state).toBe(state);
    expect(Object.fromEntries(Object.entries(givenBack.value).map(([k, v]) => [k, v.text]))).toEqual(back);
  });

  it.each<[PromptState[], PromptState]>([
    [[], "handedOn"],
    [["awaitingChat"], "handedOn"],
    [["awaitingChat"], "ended"],
    [["inChat"], "awaitingChat"],
    [["inChat", "handedOn"], "inChat"],
  ])("after %j it cannot go to %s", (before, to) => {
    const p = typedPrompt("hi", [], A);
    for (const s of before) movePrompt(p, s, s === "inChat" ? A : undefined);
    expect(() => movePrompt(p, to, A)).toThrow(/cannot go/);
    expect(givenBack.value).toEqual({});
  });

  it("keeps two prompts given back to the same chat together", () => {
    for (const text of ["first", "second"]) {
      const p = typedPrompt(text, [{ dataUrl: "data:x;base64,QQ", data: "QQ", mimeType: "x" }], A);
      movePrompt(p, "inChat", A);
      movePrompt(p, "givenBack");
    }
    expect(givenBack.value[key(A)]?.text).toBe("first\n\nsecond");
    expect(givenBack.value[key(A)]?.images).toHaveLength(2);
  });
});

describe("a prompt sent right after a new chat was asked for", () => {
  let backend: FakeBackend;
  const settings = { mode: "code", effort: "medium", provider: "p1" };
  const older: ChatMessage = { role: "user", text: "older", images: [], blocks: [], streaming: false };
  const site = project("site", "a");

  beforeEach(() => {
    backend = freshBackend();
    agents.value = [profile("a", { isActive: true })];
    projects.value = [site];
    sessions.value = [record(CONN, "a", { messages: [older] })];
    selection.value = A;
    backend
      .on("get_session_messages", { meta: meta("a"), messages: [] })
      .on("send_prompt", null)
      .on("list_all_sessions", [])
      .on("get_connection_work_dir", "/work/site")
      .on("list_models", { providers: [], defaultProvider: null })
      .on("list_available_skills", [])
      .on("read_config_structured", null);
  });
  afterEach(() => vi.restoreAllMocks());

  const failed = { kind: "other", message: "Quillmar Studio is not running." };
  // Each way of asking for a chat, with the request of it that is held
  // until the test answers it (`ok` false: that request fails).
  const ways = {
    "New session": {
      start: () => createSession(),
      held: "create_session",
      answer: (ok: boolean) => (ok ? { id: "new", settings } : Promise.reject(failed)),
    },
    "New chat in <project>": {
      start: () => newChatInProject(site),
      held: "open_project",
      answer: (ok: boolean) =>
        ok ? site.connectionId : Promise.reject({ kind: "invalid", message: "folder is gone" }),
    },
  } as const;

  it.each([
    { way: "New session", created: true, openMeanwhile: false, banners: [] },
    { way: "New session", created: true, openMeanwhile: true, banners: [] },
    {
      way: "New session",
      created: false,
      openMeanwhile: false,
      banners: ["Failed to create session: Quillmar Studio is not running."],
    },
    { way: "New chat in <project>", created: true, openMeanwhile: false, banners: [] },
    { way: "New chat in <project>", created: true, openMeanwhile: true, banners: [] },
    // The project could not be opened: said under its group, not in a banner.
    { way: "New chat in <project>", created: false, openMeanwhile: false, banners: [] },
  ] as const)(
    "$way (made: $created, another chat opened meanwhile: $openMeanwhile): the prompt goes into the new chat or back where it was typed, never into the chat open before",
    async (c) => {
      const way = ways[c.way];
      let answer: () => void = () => undefined;
      backend.on(way.held, () => new Promise((resolve) => (answer = () => resolve(way.answer(c.created)))));
      if (way.held !== "create_session") backend.on("create_session", { id: "new", settings });
      sessions.value = [...sessions.value, record(CONN, "b")];
      const making = way.start();
      const sent = send("for the new chat", []);
      await settle();
      if (c.openMeanwhile) selection.value = { connectionId: CONN, sessionId: "b" };
      answer();
      await Promise.all([making, sent]);
      await settle();

      expect(backend.callsOf("send_prompt").map((a) => [a.sessionId, a.content])).toEqual(
        c.created ? [["new", "for the new chat"]] : [],
      );
      expect(sessions.value.find((s) => s.id === "a")!.messages).toEqual([older]);
      expect(givenBack.value).toEqual(c.created ? {} : { [key(A)]: { text: "for the new chat", images: [] } });
      expect(banners.value.map((b) => b.text)).toEqual(c.banners);
    },
  );
});

// The routes' addresses: what each route's fragment is, and how the address
// and the route follow each other through reloads, back and redirects.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { givenBack, onboarding, route, selection, sessionKey, sessions, type Route } from "../../../src/state/store";
import { keepDraftsAcrossReloads, keepTyped, tabKeeping } from "../../../src/state/kept_drafts";
import { keepDraft, newChatKey } from "../../../src/state/prompts";
import { createSession } from "../../../src/state/sessions";
import {
  installRouter,
  openRoutedChat,
  reopenKeptChat,
  replaceRoute,
  routeFromHash,
  routeToHash,
  type RouterPage,
} from "../../../src/state/router";
import { navigate } from "../../../src/state/navigation";
import { setUnsaved, resetUnsavedForTest } from "../../../src/state/unsaved";
import { answerConfirm, pendingConfirms } from "../../../src/components/confirm";
import { freshBackend, meta, record, settle } from "./fake_backend";

describe("route fragments", () => {
  it.each<[Route, string]>([
    [{ name: "chat" }, "#/"],
    [{ name: "chat", query: { connection: "local:a/p 1", session: "s1" } }, "#/?connection=local%3Aa%2Fp+1&session=s1"],
    [{ name: "settings" }, "#/settings"],
    [{ name: "settings", query: { tab: "servers", server: "s 1" } }, "#/settings?tab=servers&server=s+1"],
    [{ name: "agent-settings", id: "a/b c" }, "#/agents/a%2Fb%20c/settings"],
    [{ name: "agent-settings", id: "a1", query: { tab: "system-prompt" } }, "#/agents/a1/settings?tab=system-prompt"],
    [{ name: "artifacts" }, "#/artifacts"],
    [
      { name: "artifacts", query: { project: "p1", active: "docs/a b.md" }, files: ["x&y=z.txt", "docs/a b.md"] },
      "#/artifacts?project=p1&active=docs%2Fa+b.md&open=x%26y%3Dz.txt&open=docs%2Fa+b.md",
    ],
    [{ name: "onboarding" }, "#/onboarding"],
  ])("%j is %s and back", (r, hash) => {
    expect(routeToHash(r)).toBe(hash);
    expect(routeFromHash(hash)).toEqual(r);
  });

  it.each<[string, Route]>([
    // Keys that belong to another route, and empty values, are not kept.
    ["#/?tab=privacy&session=", { name: "chat" }],
    ["#/agents/a1/settings?server=s1&tab=mcp", { name: "agent-settings", id: "a1", query: { tab: "mcp" } }],
    ["#/artifacts?open=&session=s1", { name: "artifacts" }],
    ["#/onboarding?tab=x", { name: "onboarding" }],
  ])("%s is read as %j", (hash, r) => expect(routeFromHash(hash)).toEqual(r));

  it.each(["", "#", "#token=abc", "#/nowhere", "#/agents//settings", "#/agents/%E0%A4%A/settings", "#settings"])(
    "%s names no route",
    (hash) => expect(routeFromHash(hash)).toBeNull(),
  );
});

type Chat = { connectionId: string; sessionId: string } | null;

/** A page whose address and history are plain data. */
interface FakePage extends RouterPage {
  current: string;
  history: string[];
  /** The open chat each entry keeps. */
  chats: Chat[];
  listeners: (() => void)[];
  go(hash: string): void;
}

function fakePage(hash: string, chat: Chat = null): FakePage {
  const page: FakePage = {
    current: hash,
    history: [hash],
    chats: [chat],
    listeners: [] as (() => void)[],
    hash: () => page.current,
    push: (h: string) => {
      page.current = h;
      page.history.push(h);
      page.chats.push(page.chats.at(-1)!);
    },
    replace: (h: string) => {
      page.current = h;
      page.history[page.history.length - 1] = h;
    },
    keptChat: () => page.chats.at(-1)!,
    keepChat: (c: Chat) => {
      page.chats[page.chats.length - 1] = c;
    },
    onHashChange: (l: () => void) => void page.listeners.push(l),
    /** The user moves to another address (back, forward, typed). */
    go: (h: string) => {
      page.current = h;
      for (const l of page.listeners) l();
    },
  };
  return page;
}

// The router installed last; each test stops the one before.
let stop: () => void = () => undefined;

describe("the router", () => {
  beforeEach(() => {
    stop();
    freshBackend().on("get_onboarding_state", { completed: true, step: null });
    onboarding.value = { completed: true, step: null, loaded: true };
  });

  it("starts on the route of the address, as a reload does", () => {
    const page = fakePage("#/agents/a1/settings");
    stop = installRouter(page);
    expect(route.value).toEqual({ name: "agent-settings", id: "a1" });
    expect(page.history).toEqual(["#/agents/a1/settings"]);
  });

  it("puts the route in place of the first load's token, then records each move", () => {
    const page = fakePage("#token=abc");
    stop = installRouter(page);
    expect(route.value).toEqual({ name: "chat" });
    expect(page.history).toEqual(["#/"]);
    route.value = { name: "settings", query: { tab: "privacy" } };
    route.value = { name: "artifacts" };
    expect(page.history).toEqual(["#/", "#/settings?tab=privacy", "#/artifacts"]);
  });

  it("follows the back button, and a redirect takes the place of the address asked for", async () => {
    const page = fakePage("#/");
    stop = installRouter(page);
    route.value = { name: "settings" };
    page.go("#/");
    await settle();
    expect(route.value).toEqual({ name: "chat" });
    expect(page.history).toEqual(["#/", "#/settings"]);

    freshBackend().on("get_onboarding_state", { completed: false, step: "welcome" });
    onboarding.value = { completed: false, step: "welcome", loaded: true };
    page.go("#/artifacts");
    await settle(30);
    expect(route.value).toEqual({ name: "onboarding" });
    expect(page.current).toBe("#/onboarding");
  });
});

describe("the router with what a screen shows", () => {
  let errors: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    stop();
    resetUnsavedForTest();
    pendingConfirms.value = [];
    freshBackend()
      .on("get_onboarding_state", { completed: true, step: null })
      .on("list_all_sessions", [meta("s1"), meta("s2")])
      .on("get_session_messages", (a: Record<string, unknown>) => ({ meta: meta(a.sessionId as string), messages: [] }))
      .on("activate_session", null);
    onboarding.value = { completed: true, step: null, loaded: true };
    errors = vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => errors.mockRestore());

  it("records each tab as an entry of its own, so that back and forward go through them", async () => {
    const page = fakePage("#/settings");
    stop = installRouter(page);
    for (const tab of ["servers", "privacy"]) await navigate({ name: "settings", query: { tab } });
    await navigate({ name: "agent-settings", id: "a1", query: { tab: "mcp" } });
    expect(page.history).toEqual([
      "#/settings",
      "#/settings?tab=servers",
      "#/settings?tab=privacy",
      "#/agents/a1/settings?tab=mcp",
    ]);
    page.go("#/settings?tab=privacy");
    await settle();
    expect(route.value).toEqual({ name: "settings", query: { tab: "privacy" } });
  });

  it("leaves an address moved to outside in place until its hashchange comes, whatever the page sets meanwhile", async () => {
    const page = fakePage("#/");
    stop = installRouter(page);
    // Typed (or a back or forward) while start-up is still reaching its
    // first screen: the address is new and its hashchange not yet handled.
    page.current = "#/agents/a1/settings?tab=system-prompt";
    route.value = { name: "chat" }; // start-up's own navigation ends
    selection.value = { connectionId: "local:a", sessionId: "s1" }; // a chat opens
    expect(page.current).toBe("#/agents/a1/settings?tab=system-prompt");
    expect(page.history).toEqual(["#/"]);
    for (const l of page.listeners) l();
    await settle();
    expect(route.value).toEqual({ name: "agent-settings", id: "a1", query: { tab: "system-prompt" } });
    expect(page.current).toBe("#/agents/a1/settings?tab=system-prompt");
    // Once followed, the router writes again as ever.
    await navigate({ name: "chat" });
    expect(page.current).toBe("#/?connection=local%3Aa&session=s1");
  });

  it("keeps the open chat in the chat's address without a new entry, and back to chat comes back to it", async () => {
    const page = fakePage("#/");
    stop = installRouter(page);
    selection.value = { connectionId: "local:a", sessionId: "s1" };
    selection.value = { connectionId: "local:a", sessionId: "s2" };
    expect(page.history).toEqual(["#/?connection=local%3Aa&session=s2"]);
    await navigate({ name: "settings" });
    // Selected from elsewhere (a notification) while the chat is not on screen.
    selection.value = { connectionId: "local:a", sessionId: "s1" };
    expect(page.current).toBe("#/settings");
    await navigate({ name: "chat" });
    expect(page.history).toEqual([
      "#/?connection=local%3Aa&session=s2",
      "#/settings",
      "#/?connection=local%3Aa&session=s1",
    ]);
    selection.value = null;
    expect(page.current).toBe("#/");
  });

  it("keeps the open chat in every entry, and a load on another screen opens it again behind that screen", async () => {
    const page = fakePage("#/");
    stop = installRouter(page);
    selection.value = { connectionId: "local:a", sessionId: "s2" };
    await navigate({ name: "settings", query: { tab: "privacy" } });
    await navigate({ name: "artifacts" });
    expect(page.chats).toEqual([
      { connectionId: "local:a", sessionId: "s2" },
      { connectionId: "local:a", sessionId: "s2" },
      { connectionId: "local:a", sessionId: "s2" },
    ]);

    // The page loaded again on the settings, with nothing open yet.
    stop();
    selection.value = null;
    sessions.value = [];
    const reloaded = fakePage("#/settings?tab=privacy", { connectionId: "local:a", sessionId: "s2" });
    stop = installRouter(reloaded);
    await reopenKeptChat();
    expect(route.value).toEqual({ name: "settings", query: { tab: "privacy" } });
    expect(selection.value).toEqual({ connectionId: "local:a", sessionId: "s2" });
    await navigate({ name: "chat" });
    expect(reloaded.current).toBe("#/?connection=local%3Aa&session=s2");

    // "Back to chat" clicked before the chat could be opened shows it all the same.
    stop();
    selection.value = null;
    const early = fakePage("#/settings", { connectionId: "local:a", sessionId: "s1" });
    stop = installRouter(early);
    await navigate({ name: "chat" });
    expect(early.current).toBe("#/");
    await reopenKeptChat();
    expect(selection.value).toEqual({ connectionId: "local:a", sessionId: "s1" });
    expect(early.current).toBe("#/?connection=local%3Aa&session=s1");

    // A chat that is gone, or one opened meanwhile, is left alone; so is the chat's own address.
    for (const [hash, kept, open] of [
      ["#/settings", { connectionId: "local:a", sessionId: "gone" }, null],
      ["#/settings", { connectionId: "local:a", sessionId: "s2" }, { connectionId: "local:a", sessionId: "s1" }],
      ["#/", { connectionId: "local:a", sessionId: "s2" }, null],
    ] as [string, Chat, Chat][]) {
      stop();
      selection.value = null;
      stop = installRouter(fakePage(hash, kept));
      selection.value = open;
      await reopenKeptChat();
      expect(selection.value, hash + " " + JSON.stringify(kept)).toEqual(open);
    }
  });

  it("opens the chat an address names, once its connection lists it", async () => {
    const page = fakePage("#/?connection=local%3Aa&session=s2");
    stop = installRouter(page);
    await openRoutedChat();
    expect(selection.value).toEqual({ connectionId: "local:a", sessionId: "s2" });
    expect(sessions.value.map((s) => s.id)).toEqual(["s1", "s2"]);

    // Back to an entry of another chat opens that one.
    page.go("#/?connection=local%3Aa&session=s1");
    await settle(40);
    expect(selection.value).toEqual({ connectionId: "local:a", sessionId: "s1" });
  });

  it("puts the open chat back in the address when the one it names is not there", async () => {
    const page = fakePage("#/?connection=local%3Aa&session=gone");
    stop = installRouter(page);
    await openRoutedChat();
    expect(selection.value).toBeNull();
    expect(page.history).toEqual(["#/"]);
  });

  // A chat made with "New session" is stored once something is sent in it:
  // a reload before then lists it no more.
  it.each([
    { load: "on the new chat's address", hash: "#/?connection=local%3Aa&session=fresh", kept: null, opens: "made" },
    {
      load: "on another screen",
      hash: "#/settings",
      kept: { connectionId: "local:a", sessionId: "fresh" },
      opens: "made",
    },
    { load: "on a listed chat's address", hash: "#/?connection=local%3Aa&session=s1", kept: null, opens: "s1" },
  ])(
    "a draft typed in a new chat never stored comes back, after a reload $load, in a new chat of the same agent and project",
    async ({ hash, kept, opens }) => {
      const backend = freshBackend()
        .on("get_onboarding_state", { completed: true, step: null })
        .on("list_all_sessions", [meta("s1")])
        .on("get_session_messages", (a: Record<string, unknown>) => ({
          meta: meta(a.sessionId as string),
          messages: [],
        }))
        .on("activate_session", null)
        .on("create_session", { id: "made", settings: { mode: "code", effort: "medium", provider: "p1" } });
      const items = new Map<string, string>();
      const storage = {
        get length() {
          return items.size;
        },
        key: (i: number) => [...items.keys()][i] ?? null,
        getItem: (k: string) => items.get(k) ?? null,
        setItem: (k: string, v: string) => void items.set(k, v),
        removeItem: (k: string) => void items.delete(k),
      };
      const fresh = sessionKey("local:a", "fresh");
      const listed = sessionKey("local:a", "s1");
      let stopKeeping = keepDraftsAcrossReloads(tabKeeping(storage));
      sessions.value = [
        record("local:a", "fresh", { title: "New session", draft: true }),
        record("local:a", "s1"),
        record("local:b", "other", { title: "New session", draft: true }),
      ];
      keepDraft(listed, "draft in a listed chat", []);
      keepDraft(sessionKey("local:b", "other"), "draft in another agent's new chat", []);
      keepTyped(fresh, "draft in the new chat", []);

      // Loaded again: nothing held but what the tab kept.
      stopKeeping();
      selection.value = null;
      sessions.value = [];
      givenBack.value = {};
      stopKeeping = keepDraftsAcrossReloads(tabKeeping(storage));
      stop = installRouter(fakePage(hash, kept));
      await openRoutedChat();
      await reopenKeptChat();
      expect(selection.value).toEqual({ connectionId: "local:a", sessionId: opens });
      expect(givenBack.value[listed]).toEqual({ text: "draft in a listed chat", images: [] });
      if (opens === "s1") {
        // It waits for the next new chat of that agent and project.
        expect(backend.callsOf("create_session")).toEqual([]);
        await createSession("local:a", true);
      }
      expect(backend.callsOf("create_session").map((a) => a.connectionId)).toEqual(["local:a"]);
      expect(givenBack.value[sessionKey("local:a", "made")]).toEqual({ text: "draft in the new chat", images: [] });
      // Another agent's waits for a new chat of its own.
      expect(givenBack.value[newChatKey("local:b")]).toEqual({ text: "draft in another agent's new chat", images: [] });
      stopKeeping();
    },
  );

  it("replaceRoute writes in place of the current entry; navigate adds one", async () => {
    const page = fakePage("#/artifacts");
    stop = installRouter(page);
    replaceRoute({ name: "artifacts", query: { project: "p1" }, files: ["a.md"] });
    replaceRoute({ name: "artifacts", query: { project: "p1", active: "b.md" }, files: ["a.md", "b.md"] });
    await navigate({ name: "settings" });
    expect(page.history).toEqual(["#/artifacts?project=p1&active=b.md&open=a.md&open=b.md", "#/settings"]);
  });

  it("asks before leaving unsaved changes; staying keeps the screen and its address, leaving moves on", async () => {
    const page = fakePage("#/agents/a1/settings?tab=system-prompt");
    stop = installRouter(page);
    const editor = {};
    setUnsaved(editor, true);

    // A tab of the same screen.
    const staying = navigate({ name: "agent-settings", id: "a1", query: { tab: "tools" } });
    await settle();
    expect(pendingConfirms.value).toHaveLength(1);
    answerConfirm(false);
    expect(await staying).toBe(false);
    expect(route.value).toEqual({ name: "agent-settings", id: "a1", query: { tab: "system-prompt" } });

    // The back button: the address has already moved, and comes back as a new entry.
    page.go("#/");
    await settle();
    expect(pendingConfirms.value).toHaveLength(1);
    answerConfirm(false);
    await settle();
    expect(route.value.name).toBe("agent-settings");
    expect(page.current).toBe("#/agents/a1/settings?tab=system-prompt");

    // The same screen asks nothing.
    expect(await navigate({ name: "agent-settings", id: "a1", query: { tab: "system-prompt" } })).toBe(true);
    expect(pendingConfirms.value).toHaveLength(0);

    const leaving = navigate({ name: "chat" });
    await settle();
    answerConfirm(true);
    expect(await leaving).toBe(true);
    expect(route.value).toEqual({ name: "chat" });
    expect(page.current).toBe("#/");
  });
});

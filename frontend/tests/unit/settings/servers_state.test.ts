import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ServerDto, ToolSummaryDto } from "../../../src/ipc/bindings";

const confirmMock = vi.hoisted(() => vi.fn(async (_o: { title: string; confirmLabel: string }) => true));
vi.mock("../../../src/components/confirm", () => ({ confirmAction: confirmMock }));
// The app-wide actions, recorded; `connectServer` keeps a failure as the server's error text, as the real one does.
const actions = vi.hoisted(() => ({
  log: [] as string[],
  connectFailure: null as string | null,
  connectRejects: null as string | null,
}));
vi.mock("../../../src/state/actions", async () => {
  const store = await import("../../../src/state/store");
  const record =
    (name: string) =>
    async (...args: unknown[]) => {
      actions.log.push([name, ...args].join(" "));
    };
  return {
    connectServer: async (id: string) => {
      actions.log.push("connectServer " + id);
      if (actions.connectRejects !== null) throw new Error(actions.connectRejects);
      store.serverStates.value = {
        ...store.serverStates.value,
        [id]: { error: actions.connectFailure, connecting: false },
      };
    },
    reloadServers: record("reloadServers"),
    reloadConnections: record("reloadConnections"),
    reloadWorkDir: record("reloadWorkDir"),
    resyncChat: record("resyncChat"),
  };
});
vi.mock("../../../src/lib/errors", () => ({
  plainError: (e: unknown) => (typeof e === "object" && e !== null && "message" in e ? String(e.message) : String(e)),
}));

import { setInvokeForTest } from "../../../src/ipc/transport";
import { connections, serverStates, workDirs } from "../../../src/state/store";
import {
  createServerEditState,
  createServerRowState,
  createServerToolsState,
  createServersTabState,
} from "../../../src/views/settings/servers_state";

function server(id: string, over: Partial<ServerDto> = {}): ServerDto {
  return {
    id,
    name: id,
    url: "http://" + id + ".example.test",
    hasAuthToken: false,
    createdAt: 0,
    isActive: false,
    connectionId: "remote:" + id,
    ...over,
  };
}

function live(...ids: string[]) {
  connections.value = ids.map((id) => ({
    id,
    name: id,
    kind: "remote_ws",
    canEditHostConfig: false,
    supportsDelete: true,
    status: "connected",
  }));
}

type Handler = (args: Record<string, unknown>) => unknown;
let handlers: Record<string, Handler> = {};
let calls: { command: string; args: Record<string, unknown> }[] = [];

beforeEach(() => {
  calls = [];
  actions.log = [];
  actions.connectFailure = null;
  actions.connectRejects = null;
  connections.value = [];
  serverStates.value = {};
  workDirs.value = {};
  confirmMock.mockReset();
  confirmMock.mockImplementation(async () => true);
  handlers = {
    update_server: (a) => server(a.id as string, { name: a.name as string, url: a.url as string }),
    disconnect_server: () => null,
    remove_server: () => null,
  };
  setInvokeForTest(async (command, args) => {
    calls.push({ command, args: args ?? {} });
    const h = handlers[command];
    if (!h) throw { kind: "other", message: "unexpected " + command };
    return h(args ?? {});
  });
});

const fail = (message: string) => () => {
  throw { kind: "other", message };
};

describe("servers state: the edit form", () => {
  it("refuses empty fields without storing anything, and an edit after that stores the trimmed values", async () => {
    const f = createServerEditState(() => server("s1"));
    f.name.value = "  ";
    f.url.value = "";
    await f.save();
    expect(f.errors.value).toEqual({ name: "Give the server a name.", url: "Enter the server’s URL." });
    expect(calls).toEqual([]);

    f.name.value = "  Box ";
    f.url.value = " http://box.test ";
    f.token.value = " secret ";
    await f.save();
    expect(f.errors.value).toEqual({});
    expect(calls).toEqual([
      { command: "update_server", args: { id: "s1", name: "Box", url: "http://box.test", authToken: "secret" } },
    ]);
    // Stored, then the list reloaded, then the server dialled again with what was stored.
    expect(actions.log.slice(0, 2)).toEqual(["reloadServers", "connectServer s1"]);
    expect(f.done.value).toBe("Saved and reconnected.");
    expect(f.error.value).toBeNull();
    expect(f.token.value).toBe("");
    expect(f.busy.value).toBe(false);
  });

  it("sends the token choice: a typed token, removal, or keeping the saved one", async () => {
    const cases: [string, boolean, string | null][] = [
      ["new", false, "new"],
      ["new", true, "new"],
      ["", true, ""],
      ["  ", false, null],
    ];
    for (const [typed, remove, sent] of cases) {
      calls = [];
      const f = createServerEditState(() => server("s1", { hasAuthToken: true }));
      f.token.value = typed;
      f.removeToken.value = remove;
      await f.save();
      expect(calls[0]?.args.authToken, `${JSON.stringify(typed)} ${remove}`).toBe(sent);
      expect(f.removeToken.value).toBe(false);
    }
  });

  it("keeps what was typed when the save is refused, and tells a failed reconnect apart from a failed save", async () => {
    handlers.update_server = fail("URL is not reachable");
    const f = createServerEditState(() => server("s1"));
    f.token.value = "t";
    await f.save();
    expect(f.error.value).toBe("URL is not reachable");
    expect(f.done.value).toBeNull();
    expect(f.token.value).toBe("t");
    expect(actions.log).toEqual([]);
    expect(f.busy.value).toBe(false);

    handlers.update_server = (a) => server(a.id as string);
    actions.connectFailure = "connection refused";
    await f.save();
    expect(f.error.value).toBe("Saved, but reconnecting failed: connection refused");
    expect(f.done.value).toBeNull();

    actions.connectFailure = null;
    actions.connectRejects = "no such server";
    await f.save();
    expect(f.error.value).toBe("Saved, but reconnecting failed: no such server");
  });
});

describe("servers state: a submit while one saves", () => {
  it("stores once, however often the form is submitted meanwhile", async () => {
    const f = createServerEditState(() => server("s1"));
    f.name.value = "Box";
    f.url.value = "http://box.test";
    await Promise.all([f.save(), f.save(), f.save()]);
    expect(calls.filter((c) => c.command === "update_server")).toHaveLength(1);
    expect(f.done.value).toBe("Saved and reconnected.");
  });
});

describe("servers state: a server's card", () => {
  it("shows its own failure before the one the app kept, and waits while the app connects it", async () => {
    const s = server("s1");
    const row = createServerRowState(() => s);
    expect([row.connecting(), row.shownError()]).toEqual([false, null]);

    serverStates.value = { s1: { error: "kept failure", connecting: true } };
    expect([row.connecting(), row.shownError()]).toEqual([true, "kept failure"]);

    serverStates.value = { s1: { error: "kept failure", connecting: false } };
    actions.connectRejects = "dial failed";
    await row.reconnect();
    expect(row.shownError()).toBe("dial failed");
    serverStates.value = {};
    expect(row.busy.value).toBe(false);

    // A new attempt clears the card's failure first.
    actions.connectRejects = null;
    await row.reconnect();
    expect(row.error.value).toBeNull();
    expect(actions.log).toContain("reloadWorkDir remote:s1");
  });

  it("disconnects and refreshes the connections; a refusal shows at the card", async () => {
    const row = createServerRowState(() => server("s1"));
    await row.disconnect();
    expect(calls.map((c) => [c.command, c.args.id])).toEqual([["disconnect_server", "s1"]]);
    expect(actions.log).toEqual(["reloadConnections"]);

    handlers.disconnect_server = fail("not connected");
    await row.disconnect();
    expect(row.error.value).toBe("not connected");
  });

  it("removes only after asking, under the server's current name, and moves the chat off a selected one", async () => {
    let s = server("s1", { name: "Old" });
    const row = createServerRowState(() => s);
    s = server("s1", { name: "Renamed", isActive: true });

    confirmMock.mockImplementation(async () => false);
    await row.remove();
    expect(confirmMock.mock.calls[0]?.[0].title).toBe("Remove “Renamed”?");
    expect(calls).toEqual([]);

    confirmMock.mockImplementation(async () => true);
    await row.remove();
    expect(calls.map((c) => [c.command, c.args.id])).toEqual([["remove_server", "s1"]]);
    expect(actions.log.sort()).toEqual(["reloadConnections", "reloadServers", "resyncChat"]);

    // A server the chat is not on leaves the chat alone.
    actions.log = [];
    s = server("s2");
    await row.remove();
    expect(actions.log).not.toContain("resyncChat");
  });
});

describe("servers state: the list", () => {
  it("opens one card at a time, and a second toggle closes it", () => {
    const tab = createServersTabState("s2");
    expect(tab.expanded.value).toBe("s2");
    tab.toggle("s1");
    expect(tab.expanded.value).toBe("s1");
    tab.toggle("s1");
    expect(tab.expanded.value).toBeNull();
  });

  it("reads the work dir of each connected server that has none yet", () => {
    const list = [server("a"), server("b"), server("c"), server("d")];
    live("remote:a", "remote:b", "remote:c");
    workDirs.value = { "remote:b": { dir: "/srv", error: null } };
    // c's connection is listed, but its last attempt failed.
    serverStates.value = { c: { error: "refused", connecting: false } };
    const tab = createServersTabState(null);
    const missing = tab.missingWorkDirs(list);
    expect(missing).toBe("remote:a");

    live("remote:a", "remote:d");
    expect(tab.missingWorkDirs(list)).toBe("remote:a\nremote:d");
    tab.readWorkDirs(tab.missingWorkDirs(list));
    expect(actions.log).toEqual(["reloadWorkDir remote:a", "reloadWorkDir remote:d"]);

    actions.log = [];
    tab.readWorkDirs("");
    expect(actions.log).toEqual([]);
  });
});

describe("servers state: a server's tools", () => {
  it("lists them only while connected, and drops an answer for a connection no longer shown", async () => {
    const answers: Record<string, (t: ToolSummaryDto[]) => void> = {};
    handlers.list_available_tools = (a) =>
      new Promise<ToolSummaryDto[]>((resolve) => (answers[a.connectionId as string] = resolve));
    const tools = createServerToolsState();

    tools.show("remote:a", false);
    expect(calls).toEqual([]);
    expect(tools.tools.value).toBeNull();

    const cancel = tools.show("remote:a", true);
    await vi.waitFor(() => expect(answers["remote:a"]).toBeDefined());
    cancel();
    tools.show("remote:b", true);
    await vi.waitFor(() => expect(answers["remote:b"]).toBeDefined());
    answers["remote:b"]!([{ name: "grep", description: "search" }]);
    await vi.waitFor(() => expect(tools.tools.value).toEqual([{ name: "grep", description: "search" }]));
    answers["remote:a"]!([{ name: "old", description: "" }]);
    await new Promise((r) => setTimeout(r, 0));
    expect(tools.tools.value).toEqual([{ name: "grep", description: "search" }]);

    handlers.list_available_tools = fail("agent gone");
    tools.show("remote:b", true);
    expect(tools.tools.value).toBeNull();
    await vi.waitFor(() => expect(tools.error.value).toBe("agent gone"));
  });
});

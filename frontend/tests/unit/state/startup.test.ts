import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  activeProjects,
  agents,
  banners,
  analyticsConfigured,
  collapsedGroups,
  composer,
  connections,
  onboarding,
  osPermission,
  route,
  selection,
  servers,
  sessions,
  updateOffer,
  workDirs,
} from "../../../src/state/store";
import {
  navigate,
  openSessionFromNotification,
  reloadComposer,
  reloadConnections,
  reloadWorkDir,
  serverOnline,
  startApp,
  switchAgent,
  switchServer,
} from "../../../src/state/actions";
import { loadAnalyticsConfigured, resetStartupForTest } from "../../../src/state/startup";
import { setEnvironmentForTest } from "../../../src/state/env";
import { relist } from "../../../src/state/link";
import {
  ACTIVE_PROJECTS_KEY,
  COLLAPSED_PROJECTS_KEY,
  loadKeptValues,
  readActiveProjects,
  readCollapsedGroups,
  resetKeptValuesForTest,
  writeActiveProjects,
  writeCollapsedGroups,
} from "../../../src/state/storage";
import { freshBackend, meta, profile, project, record, server, settle, type FakeBackend } from "./fake_backend";

let backend: FakeBackend;
let errors: ReturnType<typeof vi.spyOn>;

beforeEach(async () => {
  await resetKeptValuesForTest();
  backend = freshBackend();
  resetStartupForTest();
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => errors.mockRestore());

describe("navigation", () => {
  it.each([
    {
      name: "not completed: every route goes to onboarding",
      state: { completed: false, step: "agent" },
      to: "settings",
      at: "onboarding",
    },
    { name: "completed: the route as asked", state: { completed: true, step: null }, to: "settings", at: "settings" },
    { name: "a failure to load counts as completed", state: null, to: "artifacts", at: "artifacts" },
  ])("$name", async ({ state, to, at }) => {
    backend.on("get_onboarding_state", () => {
      if (state === null) throw { kind: "other", message: "db locked" };
      return state;
    });
    await Promise.all([navigate({ name: to as "settings" }), navigate({ name: to as "settings" })]);
    expect(route.value.name).toBe(at);
    expect(backend.callsOf("get_onboarding_state")).toHaveLength(1);
  });

  it("keeps a completed state and asks again while it is not completed", async () => {
    backend.on("get_onboarding_state", { completed: false, step: "mcp" });
    await navigate({ name: "onboarding" });
    await navigate({ name: "onboarding" });
    expect(backend.callsOf("get_onboarding_state")).toHaveLength(1);

    backend.on("get_onboarding_state", { completed: true, step: "mcp" });
    await navigate({ name: "chat" });
    expect(route.value.name).toBe("chat");
    await navigate({ name: "settings" });
    expect(route.value.name).toBe("settings");
    expect(backend.callsOf("get_onboarding_state")).toHaveLength(2);
  });
});

describe("start-up", () => {
  function backendForStartUp() {
    backend
      .on("list_profiles", [profile("a", { isActive: true })])
      .on("list_profile_templates", [])
      .on("list_connections", [])
      .on("list_servers", [server("on", { isActive: true }), server("slow")])
      .on("connect_server", ({ id }: Record<string, unknown>) =>
        id === "slow" ? new Promise(() => {}) : server("on", { isActive: true }),
      )
      .on("list_all_sessions", [])
      .on("list_models", { defaultProvider: "p1", providers: [{ name: "p1", defaultModel: "m1", models: ["m1"] }] })
      .on("list_available_skills", [])
      .on("get_connection_work_dir", "/srv/work")
      .on("get_notification_settings", { turnFinished: false, approvalNeeded: true })
      .on("plugin:notification|permission_state", () => {
        throw "notifications need a display";
      })
      .on("get_analytics_enabled", false)
      .on("plugin:app|version", "1.2.3")
      .on("get_onboarding_state", { completed: true, step: null })
      .on("plugin:process|restart_notice", null)
      .on("plugin:updater|check", {
        rid: 7,
        currentVersion: "1.2.3",
        version: "1.3.0",
        date: null,
        body: "Fixes",
        rawJson: {},
      });
  }

  it("waits only for the active server, survives a missing display and offers the update last", async () => {
    backendForStartUp();
    await startApp();
    const order = backend.calls.map((c) => c.command);
    const at = (c: string) => order.indexOf(c);
    expect(at("list_profiles")).toBeLessThan(at("list_servers"));
    expect(at("list_connections")).toBeLessThan(at("list_servers"));
    expect(backend.callsOf("connect_server").map((a) => a.id)).toEqual(["on", "slow"]);
    expect(at("list_servers")).toBeLessThan(at("list_models"));
    expect(order[order.length - 1]).toBe("plugin:updater|check");
    // With a server active, the agent's projects are not loaded.
    expect(backend.callsOf("list_projects")).toEqual([]);
    expect(osPermission.value).toBe("denied");
    expect(updateOffer.value).toEqual({ rid: 7, version: "1.3.0", currentVersion: "1.2.3", notes: "Fixes" });
  });

  it("opens the chat that the address names (a reload), once its connection's sessions are listed", async () => {
    backendForStartUp();
    backend
      .on("list_all_sessions", ({ connectionId }: Record<string, unknown>) =>
        connectionId === "remote:on" ? [meta("s8"), meta("s9")] : [],
      )
      .on("get_session_messages", { meta: meta("s9"), messages: [] })
      .on("activate_session", null);
    route.value = { name: "chat", query: { connection: "remote:on", session: "s9" } };
    await startApp();
    expect(selection.value).toEqual({ connectionId: "remote:on", sessionId: "s9" });
    expect(backend.callsOf("activate_session")).toEqual([{ id: "s9", connectionId: "remote:on" }]);
    expect(route.value).toEqual({ name: "chat", query: { connection: "remote:on", session: "s9" } });
  });

  // A served page's origin, and its local storage with it, is new at every
  // start of the program: what it keeps between starts the program keeps,
  // read before anything is drawn from it and written through on change.
  it("takes the choices a served page keeps from the program, never from the browser's storage", async () => {
    backendForStartUp();
    const program = new Map<string, string>([
      [ACTIVE_PROJECTS_KEY, '{"a":"p1"}'],
      [COLLAPSED_PROJECTS_KEY, '["local:a/p"]'],
    ]);
    backend
      .on("page:kept_values", () => Object.fromEntries(program))
      .on("page:keep_value", ({ key, value }: Record<string, unknown>) => {
        program.set(key as string, value as string);
        return null;
      });
    const browserStorage = vi.fn(() => null);
    setEnvironmentForTest({ served: () => true, windowFocused: () => false, storage: browserStorage });
    await startApp();
    expect(backend.calls[0]!.command).toBe("page:kept_values");
    expect(activeProjects.value).toEqual({ a: "p1" });
    expect([...collapsedGroups.value]).toEqual(["local:a/p"]);

    // Changes go to the program, in order, each once.
    writeCollapsedGroups(new Set(["local:a/p", "local:a/q"]));
    writeCollapsedGroups(new Set(["local:a/q"]));
    writeCollapsedGroups(new Set(["local:a/q"]));
    writeActiveProjects({ a: null });
    await resetKeptValuesForTest();
    expect(backend.callsOf("page:keep_value")).toEqual([
      { key: COLLAPSED_PROJECTS_KEY, value: '["local:a/p","local:a/q"]' },
      { key: COLLAPSED_PROJECTS_KEY, value: '["local:a/q"]' },
      { key: ACTIVE_PROJECTS_KEY, value: '{"a":null}' },
    ]);
    expect(browserStorage).not.toHaveBeenCalled();

    // The next start reads them back; one that cannot read them starts empty.
    await loadKeptValues();
    expect(readActiveProjects()).toEqual({ a: null });
    expect([...readCollapsedGroups()]).toEqual(["local:a/q"]);
    await resetKeptValuesForTest();
    backend.on("page:kept_values", () => {
      throw { kind: "other", message: "Quillmar Studio is not running." };
    });
    await loadKeptValues();
    expect(readActiveProjects()).toEqual({});
    expect(errors).toHaveBeenCalledWith("Failed to read the choices the page keeps:", expect.anything());
  });

  it("keeps the window's choices in the web view's storage", async () => {
    backendForStartUp();
    const values = new Map([[COLLAPSED_PROJECTS_KEY, '["local:a/w"]']]);
    setEnvironmentForTest({
      windowFocused: () => false,
      storage: () => ({
        getItem: (k: string) => values.get(k) ?? null,
        setItem: (k: string, v: string) => void values.set(k, v),
      }),
    });
    await startApp();
    expect([...collapsedGroups.value]).toEqual(["local:a/w"]);
    writeActiveProjects({ a: "p2" });
    expect(values.get(ACTIVE_PROJECTS_KEY)).toBe('{"a":"p2"}');
    expect(backend.callsOf("page:kept_values")).toEqual([]);
    expect(backend.callsOf("page:keep_value")).toEqual([]);
  });

  // A restart keeps a served page: the program is asked again whenever it is
  // reached, and gives its notice once.
  it("shows what the restart said of an update as a banner of no chat, at start and once reached again", async () => {
    backendForStartUp();
    const said = "The program installed at /opt/qs/bin/quillmar-studio was not started: mode 0777.";
    let notices = [said, null, "again"];
    backend.on("plugin:process|restart_notice", () => notices.shift() ?? null);
    await startApp();
    expect(banners.value.map(({ text, connectionId, sessionId }) => ({ text, connectionId, sessionId }))).toEqual([
      { text: said, connectionId: null, sessionId: null },
    ]);
    await relist();
    expect(banners.value).toHaveLength(1);
    await relist();
    expect(banners.value.map((b) => b.text)).toEqual([said, "again"]);
    notices = [];
    backend.on("plugin:process|restart_notice", () => {
      throw "the shell has no main loop";
    });
    await relist();
    expect(banners.value).toHaveLength(2);
    expect(errors).toHaveBeenCalledWith("Failed to ask how the program restarted:", "the shell has no main loop");
  });

  it("a failed update check is only logged", async () => {
    backendForStartUp();
    backend.on("plugin:updater|check", () => {
      throw "manifest unreachable";
    });
    await expect(startApp()).resolves.toBeUndefined();
    expect(updateOffer.value).toBeNull();
    expect(errors).toHaveBeenCalledWith("Failed to check for updates:", "manifest unreachable");
  });
});

describe("switching agents", () => {
  it("drops drafts and the selection when the connection changes, then follows onboarding", async () => {
    agents.value = [profile("a", { isActive: true }), profile("b", { onboarded: false })];
    sessions.value = [record("local:a", "draft", { draft: true }), record("local:a", "kept")];
    selection.value = { connectionId: "local:a", sessionId: "kept" };
    backend
      .on("set_active_profile", profile("b", { isActive: true }))
      .on("list_profiles", [profile("a"), profile("b", { isActive: true, onboarded: false })])
      .on("list_servers", [])
      .on("get_onboarding_state", { completed: false, step: "welcome" })
      .on("list_projects", [])
      .on("list_all_sessions", [])
      .on("get_connection_work_dir", "/b")
      .on("list_models", { defaultProvider: "p1", providers: [] })
      .on("list_available_skills", [])
      .on("read_config_structured", {
        defaultProvider: "p1",
        maxIterations: 10,
        allowShell: false,
        alwaysAllowedTools: [],
        defaultSkills: [],
      });

    await switchAgent("b");

    expect(sessions.value.map((s) => s.id)).toEqual(["kept"]);
    expect(selection.value).toBeNull();
    expect(onboarding.value.completed).toBe(false);
    expect(route.value.name).toBe("onboarding");
    expect(backend.callsOf("list_all_sessions")).toEqual([{ connectionId: "local:b" }]);
  });

  it("rejects and changes nothing when the agent cannot be selected", async () => {
    agents.value = [profile("a", { isActive: true })];
    backend.on("set_active_profile", () => {
      throw { kind: "not_found", message: "no agent b" };
    });
    await expect(switchAgent("b")).rejects.toEqual({ kind: "not_found", message: "no agent b" });
    expect(backend.calls.map((c) => c.command)).toEqual(["set_active_profile"]);
  });
});

describe("background refreshes", () => {
  it("keeps the newest work-directory answer per connection", async () => {
    const answers: ((v: string) => void)[] = [];
    backend.on("get_connection_work_dir", () => new Promise<string>((r) => answers.push(r)));
    const first = reloadWorkDir("local:a");
    const second = reloadWorkDir("local:a");
    await settle();
    answers[1]!("/new");
    answers[0]!("/old");
    await Promise.all([first, second]);
    expect(workDirs.value).toEqual({ "local:a": { dir: "/new", error: null } });
  });

  it("a server new in the connection list gets its sessions and folder loaded", async () => {
    servers.value = [server("x", { isActive: true })];
    const remote = {
      id: "remote:x",
      name: "x",
      kind: "remote_ws" as const,
      canEditHostConfig: false,
      supportsDelete: true,
      status: "connected",
    };
    connections.value = [];
    backend
      .on("list_connections", [remote])
      .on("list_all_sessions", [meta("r1")])
      .on("get_connection_work_dir", "/srv");
    await reloadConnections();
    await reloadConnections();
    expect(backend.callsOf("list_all_sessions")).toEqual([{ connectionId: "remote:x" }]);
    expect(workDirs.value["remote:x"]).toEqual({ dir: "/srv", error: null });
  });

  it("a server whose link was lost reads offline, and is loaded afresh once dialled again", async () => {
    servers.value = [server("x", { isActive: true })];
    const remote = (status: string) => ({
      id: "remote:x",
      name: "x",
      kind: "remote_ws" as const,
      canEditHostConfig: false,
      supportsDelete: false,
      status,
    });
    let listed = remote("connected");
    backend
      .on("list_connections", () => [listed])
      .on("list_all_sessions", [meta("r1")])
      .on("get_connection_work_dir", "/srv");
    await reloadConnections();
    expect(serverOnline("x")).toBe(true);

    listed = remote("disconnected");
    await reloadConnections();
    expect(serverOnline("x")).toBe(false);
    expect(connections.value).toEqual([]);

    listed = remote("connected");
    await reloadConnections();
    expect(serverOnline("x")).toBe(true);
    expect(backend.callsOf("list_all_sessions")).toHaveLength(2);
  });

  it("the composer falls back to the default provider's model and keeps only available skills plus the defaults", async () => {
    agents.value = [profile("a", { isActive: true })];
    composer.value = {
      ...composer.value,
      selectedProvider: "p1",
      selectedModel: "retired",
      selectedSkills: ["gone", "review"],
    };
    backend
      .on("list_models", {
        defaultProvider: "p2",
        providers: [
          { name: "p1", defaultModel: "m1", models: ["m1"] },
          { name: "p2", defaultModel: "m2", models: ["m2", "m3"] },
        ],
      })
      .on("list_available_skills", ["review", "docs", "tests"])
      .on("read_config_structured", {
        defaultProvider: "p2",
        maxIterations: 10,
        allowShell: false,
        alwaysAllowedTools: [],
        defaultSkills: ["docs", "review"],
      });
    await reloadComposer();
    expect(composer.value).toMatchObject({
      selectedProvider: "p2",
      selectedModel: "m2",
      selectedSkills: ["review", "docs"],
      defaultSkills: ["docs", "review"],
    });
  });
});

describe("switching to a server", () => {
  const remote = {
    id: "remote:x",
    name: "x",
    kind: "remote_ws" as const,
    canEditHostConfig: false,
    supportsDelete: true,
    status: "connected",
  };

  it.each([
    { name: "online: its sessions are loaded", online: true, listed: 1, dialled: 0 },
    { name: "offline: it is connected", online: false, listed: 1, dialled: 1 },
  ])("$name", async ({ online, listed, dialled }) => {
    agents.value = [profile("a", { isActive: true })];
    sessions.value = [record("local:a", "draft", { draft: true })];
    selection.value = { connectionId: "local:a", sessionId: "draft" };
    connections.value = online ? [remote] : [];
    backend
      .on("set_active_server", server("x", { isActive: true }))
      .on("list_servers", [server("x", { isActive: true })])
      .on("connect_server", server("x", { isActive: true }))
      .on("list_connections", [remote])
      .on("list_all_sessions", [])
      .on("get_connection_work_dir", "/srv")
      .on("list_models", { defaultProvider: "p", providers: [] })
      .on("list_available_skills", [])
      .on("get_onboarding_state", { completed: true, step: null });
    await switchServer("x");
    expect(sessions.value).toEqual([]);
    expect(selection.value).toBeNull();
    expect(backend.callsOf("list_all_sessions")).toEqual(Array(listed).fill({ connectionId: "remote:x" }));
    expect(backend.callsOf("connect_server")).toHaveLength(dialled);
    expect(backend.callsOf("list_models")).toEqual([{ connectionId: "remote:x" }]);
    expect(route.value.name).toBe("chat");
  });
});

describe("opening a session from a notification", () => {
  it("switches to the owning agent, expands the project's group and selects the session", async () => {
    agents.value = [profile("a", { isActive: true }), profile("b")];
    const p1 = project("p1", "b");
    collapsedGroups.value = new Set([p1.connectionId]);
    backend
      .on("set_active_profile", profile("b", { isActive: true }))
      .on("list_profiles", [profile("a"), profile("b", { isActive: true })])
      .on("list_servers", [])
      .on("get_onboarding_state", { completed: true, step: null })
      .on("list_projects", [p1])
      .on("open_project", p1.connectionId)
      .on("list_all_sessions", ({ connectionId }: Record<string, unknown>) =>
        connectionId === p1.connectionId ? [meta("s7")] : [],
      )
      .on("get_connection_work_dir", "/work")
      .on("list_models", { defaultProvider: "p", providers: [] })
      .on("list_available_skills", [])
      .on("read_config_structured", {
        defaultProvider: "p",
        maxIterations: 1,
        allowShell: false,
        alwaysAllowedTools: [],
        defaultSkills: [],
      })
      .on("get_session_messages", { meta: meta("s7"), messages: [] })
      .on("activate_session", null);
    route.value = { name: "settings" };

    await openSessionFromNotification(p1.connectionId, "s7");

    expect(backend.callsOf("set_active_profile")).toEqual([{ id: "b" }]);
    expect(collapsedGroups.value.has(p1.connectionId)).toBe(false);
    expect(backend.callsOf("open_project")).toEqual([{ id: "p1" }]);
    expect(selection.value).toEqual({ connectionId: p1.connectionId, sessionId: "s7" });
    expect(route.value.name).toBe("chat");
  });
});

describe("whether usage data and feedback can be sent", () => {
  it.each([
    [
      "no service configured",
      { kind: "other", message: "Couldn't send feedback: usage analytics is not configured" },
      false,
    ],
    ["a service: the empty message is refused", { kind: "invalid", message: "Feedback message is empty." }, true],
  ])("%s", async (_name, refusal, configured) => {
    const backend = freshBackend();
    backend.on("send_feedback", () => {
      throw refusal;
    });
    analyticsConfigured.value = !configured;
    await loadAnalyticsConfigured();
    expect(analyticsConfigured.value).toBe(configured);
    // Asked with an empty message, which is never sent.
    expect(backend.callsOf("send_feedback")).toEqual([{ kind: "other", message: "", email: null }]);
  });
});

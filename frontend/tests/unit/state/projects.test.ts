import { beforeEach, describe, expect, it } from "vitest";
import {
  activeProjects,
  agents,
  collapsedGroups,
  currentConnectionId,
  projectErrors,
  projects,
  servers,
} from "../../../src/state/store";
import {
  addProjectViaPicker,
  relocateProjectViaPicker,
  reloadProjects,
  setActiveProject,
  toggleGroup,
} from "../../../src/state/actions";
import { openProjects } from "../../../src/state/projects";
import { setEnvironmentForTest } from "../../../src/state/env";
import {
  ACTIVE_PROJECTS_KEY,
  COLLAPSED_PROJECTS_KEY,
  readActiveProjects,
  readCollapsedGroups,
  writeActiveProjects,
} from "../../../src/state/storage";
import { freshBackend, profile, project, server, settle, type FakeBackend } from "./fake_backend";

let backend: FakeBackend;

beforeEach(() => {
  backend = freshBackend();
  agents.value = [profile("a", { isActive: true }), profile("b")];
});

describe("listing projects", () => {
  it("discards a list that arrives after the user switched to another agent", async () => {
    let answer!: (v: unknown) => void;
    backend.on("list_projects", () => new Promise((r) => (answer = r)));
    const loading = reloadProjects();
    await settle();
    agents.value = [profile("a"), profile("b", { isActive: true })];
    answer([project("p1", "a")]);
    await loading;
    expect(projects.value).toEqual([]);
    expect(activeProjects.value).toEqual({});
  });

  it.each([
    { name: "nothing remembered: the first", remembered: undefined, active: "p1" },
    { name: "remembered and present: kept", remembered: "p2", active: "p2" },
    { name: "remembered but gone: forgotten, the first", remembered: "gone", active: "p1" },
  ])("$name", async ({ remembered, active }) => {
    if (remembered) {
      activeProjects.value = { a: remembered };
      writeActiveProjects({ a: remembered });
    }
    backend.on("list_projects", [project("p1", "a"), project("p2", "a")]);
    await reloadProjects();
    expect(activeProjects.value.a).toBe(active);
    expect(readActiveProjects()).toEqual({ a: active });
  });
});

describe("opening projects", () => {
  it("opens closed, present, expanded projects and keeps each failure for its group", async () => {
    projects.value = [
      project("open", "a", { isOpen: true }),
      project("missing", "a", { folderMissing: true }),
      project("folded", "a"),
      project("ok", "a"),
      project("bad", "a"),
    ];
    collapsedGroups.value = new Set(["local:a/folded"]);
    backend.on("open_project", ({ id }: Record<string, unknown>) => {
      if (id === "bad") throw { kind: "invalid", message: "folder is gone" };
      return "local:a/" + String(id);
    });
    await openProjects();
    expect(backend.callsOf("open_project").map((a) => a.id)).toEqual(["ok", "bad"]);
    expect(projects.value.filter((p) => p.isOpen).map((p) => p.id)).toEqual(["open", "ok"]);
    expect(projectErrors.value).toEqual({ bad: "folder is gone" });
  });

  it("restores the previous active project when the new one cannot open", async () => {
    projects.value = [project("p1", "a", { isOpen: true }), project("p2", "a")];
    activeProjects.value = { a: "p1" };
    backend.on("open_project", () => {
      throw { kind: "other", message: "refused" };
    });
    await setActiveProject("p2");
    expect(activeProjects.value.a).toBe("p1");
    expect(projectErrors.value).toEqual({ p2: "refused" });
  });

  it("expanding a collapsed group opens its project and loads its sessions", async () => {
    projects.value = [project("p1", "a")];
    collapsedGroups.value = new Set(["local:a/p1"]);
    backend.on("open_project", "local:a/p1").on("list_all_sessions", []);
    await toggleGroup("local:a/p1");
    expect(collapsedGroups.value.size).toBe(0);
    expect(readCollapsedGroups()).toEqual(new Set());
    expect(backend.calls.map((c) => c.command)).toEqual(["open_project", "list_all_sessions"]);
    await toggleGroup("local:a/p1");
    expect(readCollapsedGroups()).toEqual(new Set(["local:a/p1"]));
  });
});

describe("the current connection", () => {
  it.each([
    { name: "an active server's", server: true, remembered: "p1", want: "remote:x" },
    { name: "the active project's", server: false, remembered: "p1", want: "local:a/p1" },
    { name: "the agent's own without a project", server: false, remembered: null, want: "local:a" },
  ])("is $name", ({ server: withServer, remembered, want }) => {
    servers.value = [server("x", { isActive: withServer })];
    projects.value = [project("p1", "a")];
    activeProjects.value = { a: remembered };
    expect(currentConnectionId.value).toBe(want);
  });

  it('is "local:default" without an active agent', () => {
    agents.value = [];
    expect(currentConnectionId.value).toBe("local:default");
  });
});

describe("remembered choices in local storage", () => {
  function storageWith(values: Record<string, string>, failWrites = false) {
    setEnvironmentForTest({
      windowFocused: () => false,
      storage: () => ({
        getItem: (k: string) => values[k] ?? null,
        setItem: (k: string, v: string) => {
          if (failWrites) throw new Error("quota");
          values[k] = v;
        },
      }),
    });
  }

  it.each([
    { stored: "not json", active: {}, collapsed: [] },
    { stored: "null", active: {}, collapsed: [] },
    { stored: '[1, "local:a/p"]', active: {}, collapsed: ["local:a/p"] },
    { stored: '{"a": "p1", "b": 5, "c": null}', active: { a: "p1", c: null }, collapsed: [] },
  ])("reads $stored as what it can", ({ stored, active, collapsed }) => {
    storageWith({ [ACTIVE_PROJECTS_KEY]: stored, [COLLAPSED_PROJECTS_KEY]: stored });
    expect(readActiveProjects()).toEqual(active);
    expect([...readCollapsedGroups()]).toEqual(collapsed);
  });

  it("ignores a failing write and a missing storage", () => {
    storageWith({}, true);
    expect(() => writeActiveProjects({ a: "p1" })).not.toThrow();
    setEnvironmentForTest({ windowFocused: () => false, storage: () => null });
    expect(readActiveProjects()).toEqual({});
    expect(() => writeActiveProjects({ a: "p1" })).not.toThrow();
  });
});

describe("adding a project", () => {
  it("does nothing when the picker is cancelled", async () => {
    backend.on("plugin:dialog|open", null);
    await expect(addProjectViaPicker()).resolves.toBeNull();
    expect(backend.callsOf("plugin:dialog|open")).toEqual([
      { options: { title: "Choose a project folder", directory: true } },
    ]);
    expect(backend.callsOf("add_project")).toEqual([]);
  });

  it("adds the folder, expands its group and makes it the active project", async () => {
    const added = project("p9", "a");
    collapsedGroups.value = new Set([added.connectionId]);
    backend
      .on("plugin:dialog|open", "/work/p9")
      .on("add_project", added)
      .on("list_projects", [project("p1", "a", { isOpen: true }), added])
      .on("open_project", added.connectionId)
      .on("list_all_sessions", [])
      .on("get_connection_work_dir", "/work/p9")
      .on("list_models", { defaultProvider: "p", providers: [] })
      .on("list_available_skills", [])
      .on("read_config_structured", {
        defaultProvider: "p",
        maxIterations: 1,
        allowShell: false,
        alwaysAllowedTools: [],
        defaultSkills: [],
      });
    const result = await addProjectViaPicker();
    expect(backend.callsOf("add_project")).toEqual([{ profileId: "a", name: null, path: "/work/p9" }]);
    expect(result?.id).toBe("p9");
    expect(collapsedGroups.value.has(added.connectionId)).toBe(false);
    expect(activeProjects.value.a).toBe("p9");
    expect(currentConnectionId.value).toBe(added.connectionId);
  });

  it("asks for a relocated folder by the project's name", async () => {
    backend.on("plugin:dialog|open", null);
    await relocateProjectViaPicker(project("p1", "a", { name: "notes" }));
    expect(backend.callsOf("plugin:dialog|open")).toEqual([
      { options: { title: "Choose a folder for notes", directory: true } },
    ]);
  });
});

// Choosing a project folder where the system has no folder dialog to show
// (served to a browser): the page asks for it, and keeps asking until the
// application takes the folder or the user cancels.
import { beforeEach, describe, expect, it } from "vitest";
import { activeProjects, agents } from "../../../src/state/store";
import { addProjectViaPicker, relocateProjectViaPicker } from "../../../src/state/actions";
import { chooseFolder, pendingFolderPicks, resetFolderPicksForTest } from "../../../src/state/folder_choice";
import { absoluteTyped, chosenFolder, completeTyped, matchingFolders, splitTyped } from "../../../src/lib/folder_path";
import { freshBackend, profile, project, settle, type FakeBackend } from "./fake_backend";

let backend: FakeBackend;

beforeEach(() => {
  backend = freshBackend();
  resetFolderPicksForTest();
  agents.value = [profile("a", { isActive: true })];
  backend.on("plugin:dialog|open", () => {
    throw "dialogs need a display";
  });
});

describe("without a folder dialog", () => {
  it("adds a project from the page, showing a refused folder until a good one is chosen", async () => {
    const added = project("p9", "a");
    backend
      .on("add_project", (args: Record<string, unknown>) => {
        if (args.path === "/etc/passwd") throw { kind: "invalid", message: "'/etc/passwd' isn't a folder" };
        return added;
      })
      .on("list_projects", [added])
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
    const adding = addProjectViaPicker();
    await settle();
    const [pick] = pendingFolderPicks.value;
    expect(pick?.title).toBe("Choose a project folder");

    await expect(pick!.choose("/etc/passwd")).resolves.toBe("'/etc/passwd' isn't a folder");
    expect(pendingFolderPicks.value).toHaveLength(1);
    await expect(pick!.choose("/work/p9")).resolves.toBeNull();
    expect(pendingFolderPicks.value).toEqual([]);
    expect((await adding)?.id).toBe("p9");
    expect(backend.callsOf("add_project")).toEqual([
      { profileId: "a", name: null, path: "/etc/passwd" },
      { profileId: "a", name: null, path: "/work/p9" },
    ]);
    expect(activeProjects.value.a).toBe("p9");
  });

  it("relocates from the page, and a cancelled chooser changes nothing", async () => {
    backend.on("relocate_project", (args: Record<string, unknown>) => project("p1", "a", { path: String(args.path) }));
    backend.on("list_projects", []).on("list_connections", []);
    const moving = relocateProjectViaPicker(project("p1", "a", { name: "notes" }));
    await settle();
    expect(pendingFolderPicks.value[0]?.title).toBe("Choose a folder for notes");
    await pendingFolderPicks.value[0]!.choose("/work/moved");
    await moving;
    expect(backend.callsOf("relocate_project")).toEqual([{ id: "p1", path: "/work/moved" }]);

    const adding = addProjectViaPicker();
    await settle();
    pendingFolderPicks.value[0]!.cancel();
    await expect(adding).resolves.toBeNull();
    expect(backend.callsOf("add_project")).toEqual([]);
  });

  it("does not stand in for a dialog that failed for another reason", async () => {
    backend.on("plugin:dialog|open", () => {
      throw "the portal went away";
    });
    await expect(chooseFolder("Pick", async (p) => p)).rejects.toBe("the portal went away");
    expect(pendingFolderPicks.value).toEqual([]);
  });
});

describe("typing a folder path", () => {
  const home = "/home/u";
  it.each([
    ["", "/home/u"],
    ["~", "/home/u"],
    ["~/src", "/home/u/src"],
    ["src/x", "/home/u/src/x"],
    ["  /srv/data ", "/srv/data"],
  ])("%j is %s", (typed, abs) => expect(absoluteTyped(typed, home)).toBe(abs));

  it.each([
    ["/home/u/pro", { dir: "/home/u", prefix: "pro" }],
    ["/home/u/", { dir: "/home/u", prefix: "" }],
    ["/ho", { dir: "/", prefix: "ho" }],
    ["/", { dir: "/", prefix: "" }],
  ])("%s lists %j", (abs, split) => expect(splitTyped(abs)).toEqual(split));

  it("offers hidden folders only when asked for, ignoring case", () => {
    const folders = [".config", "Projects", "private", "src"];
    expect(matchingFolders(folders, "")).toEqual(["Projects", "private", "src"]);
    expect(matchingFolders(folders, "p")).toEqual(["Projects", "private"]);
    expect(matchingFolders(folders, ".")).toEqual([".config"]);
  });

  it.each([
    ["one match goes into it", "/home/u/sr", ["src", "Projects"], "/home/u/src/"],
    ["several complete to what they share", "~/pro", ["project-a", "project-b"], "/home/u/project-"],
    ["nothing more shared: unchanged", "~/project-", ["project-a", "project-b"], "~/project-"],
    ["no match: unchanged", "/home/u/zz", ["src"], "/home/u/zz"],
  ])("Tab: %s", (_name, typed, folders, want) => {
    expect(completeTyped(typed, absoluteTyped(typed, home), folders)).toBe(want);
  });

  it.each([
    ["/home/u/src/", "/home/u/src"],
    ["/", "/"],
    ["~/", "/home/u"],
  ])("chooses %s as %s", (typed, chosen) => expect(chosenFolder(typed, home)).toBe(chosen));
});

import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ArtifactContentDto, ArtifactEntryDto } from "../../../src/ipc/bindings";

const confirmMock = vi.hoisted(() => vi.fn(async (_o: { title: string; message: string }) => true));
vi.mock("../../../src/components/confirm", () => ({ confirmAction: confirmMock }));
vi.mock("../../../src/lib/errors", () => ({
  plainError: (e: unknown) => (typeof e === "object" && e !== null && "message" in e ? String(e.message) : String(e)),
}));

import { setInvokeForTest } from "../../../src/ipc/transport";
import { createFilesState } from "../../../src/views/artifacts/files_state";

function file(path: string, size = 10): ArtifactEntryDto {
  return { path, name: path.split("/").pop()!, isDir: false, size, modifiedMs: 0 };
}
function dir(path: string): ArtifactEntryDto {
  return { ...file(path, 0), isDir: true };
}
function text(t: string): ArtifactContentDto {
  return { kind: "text", text: t, base64: null, mimeType: null, size: t.length };
}

interface Call {
  command: string;
  args: Record<string, unknown>;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

/** Every command waits until the test answers it. */
let calls: Call[] = [];
beforeEach(() => {
  calls = [];
  confirmMock.mockClear();
  confirmMock.mockImplementation(async () => true);
  setInvokeForTest(
    (command, args) => new Promise((resolve, reject) => calls.push({ command, args: args ?? {}, resolve, reject })),
  );
});

async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

/** Answers the oldest outstanding call of `command` (optionally for one dir or path). */
async function answer(command: string, value: unknown, key?: string): Promise<Call> {
  await settle();
  const i = calls.findIndex(
    (c) => c.command === command && (key === undefined || c.args.dir === key || c.args.path === key),
  );
  if (i < 0) throw new Error(`no pending ${command} ${key ?? ""}: ${calls.map((c) => c.command).join(", ")}`);
  const [c] = calls.splice(i, 1);
  c.resolve(value);
  await settle();
  return c;
}

const noHighlight = { highlight: async () => null };

async function loaded(entries: ArtifactEntryDto[], project: string | null = null) {
  const s = createFilesState(noHighlight);
  const p = s.selectProject(project);
  await answer("list_artifacts", entries, "");
  await p;
  return s;
}

describe("files state: listings", () => {
  it("lists the root of the chosen project, null being the agent's workspace", async () => {
    const s = createFilesState(noHighlight);
    const p = s.selectProject("p1");
    const c = await answer("list_artifacts", [file("a.txt")], "");
    await p;
    expect(c.args).toEqual({ projectId: "p1", dir: "" });
    expect(s.tree.value.listings[""]).toHaveLength(1);

    const q = s.selectProject(null);
    const c2 = await answer("list_artifacts", [], "");
    await q;
    expect(c2.args.projectId).toBeNull();
  });

  it("drops answers that arrive after the project changed", async () => {
    const s = createFilesState(noHighlight);
    void s.selectProject("old");
    await settle();
    void s.selectProject("new");
    await settle();
    // The new project's answer first, then the old one's late answer.
    const pending = calls.filter((c) => c.command === "list_artifacts");
    expect(pending.map((c) => c.args.projectId)).toEqual(["old", "new"]);
    pending[1].resolve([file("new.txt")]);
    await settle();
    pending[0].resolve([file("old.txt")]);
    await settle();
    expect(s.tree.value.listings[""].map((e) => e.path)).toEqual(["new.txt"]);

    // Same for a failing late answer: no error shows up in the new project.
    void s.selectProject("other");
    await settle();
    const late = calls.filter((c) => c.command === "list_artifacts").pop()!;
    void s.selectProject("new");
    await settle();
    late.reject({ kind: "not_found", message: "project 'other' not found" });
    await settle();
    expect(s.rootError.value).toBeNull();
  });

  it("refreshes the root and the expanded directories that are on screen", async () => {
    const s = await loaded([dir("src"), dir("docs")]);
    void s.toggleDir("src");
    await answer("list_artifacts", [dir("src/lib"), file("src/main.ts")], "src");
    void s.toggleDir("src/lib");
    await answer("list_artifacts", [file("src/lib/x.ts")], "src/lib");
    // Collapsing src hides src/lib: neither is asked for.
    void s.toggleDir("src");

    const r = s.refresh();
    await settle();
    expect(calls.map((c) => c.args.dir)).toEqual([""]);
    await answer("list_artifacts", [dir("src"), dir("docs"), file("new.md")], "");
    await r;
    expect(s.tree.value.listings[""].map((e) => e.name)).toContain("new.md");

    void s.toggleDir("src");
    await answer("list_artifacts", [dir("src/lib"), file("src/main.ts")], "src");
    const r2 = s.refresh();
    await settle();
    expect(calls.map((c) => c.args.dir).sort()).toEqual(["", "src", "src/lib"]);
    await answer("list_artifacts", [dir("src"), dir("docs")], "");
    await answer("list_artifacts", [dir("src/lib")], "src");
    await answer("list_artifacts", [file("src/lib/y.ts")], "src/lib");
    await r2;
    expect(s.tree.value.listings["src/lib"].map((e) => e.path)).toEqual(["src/lib/y.ts"]);
  });

  it("forgets an expanded directory that vanished from its parent's listing", async () => {
    const s = await loaded([dir("build")]);
    void s.toggleDir("build");
    await answer("list_artifacts", [dir("build/out")], "build");
    void s.toggleDir("build/out");
    await answer("list_artifacts", [file("build/out/a.o")], "build/out");

    const r = s.refresh();
    await answer("list_artifacts", [], "");
    // The directories' own answers come late; they must not bring them back.
    await answer("list_artifacts", [dir("build/out")], "build");
    await settle();
    calls.shift()!.reject({ kind: "not_found", message: "gone" });
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    await r;
    errors.mockRestore();
    expect(s.tree.value.expanded.size).toBe(0);
    expect(Object.keys(s.tree.value.listings)).toEqual([""]);
  });

  it("collapses a directory whose listing failed and says why", async () => {
    const s = await loaded([dir("private")]);
    const t = s.toggleDir("private");
    await settle();
    expect(s.tree.value.expanded.has("private")).toBe(true);
    calls.shift()!.reject({ kind: "other", message: "Access is denied." });
    await t;
    expect(s.tree.value.expanded.has("private")).toBe(false);
    expect(s.actionError.value).toBe("Access is denied.");
    expect(s.loadingDirs.value.size).toBe(0);
  });

  it("shows a failed root listing and clears it once the folder lists again", async () => {
    const s = createFilesState(noHighlight);
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const p = s.selectProject("p");
    await settle();
    calls.shift()!.reject({ kind: "not_found", message: "can't open 'D:\\gone': not found" });
    await p;
    expect(s.rootError.value).toBe("can't open 'D:\\gone': not found");
    const r = s.refresh();
    await answer("list_artifacts", [file("a")], "");
    await r;
    expect(s.rootError.value).toBeNull();
    errors.mockRestore();
  });
});

describe("files state: tabs", () => {
  it("opens files in tabs, reuses a file's tab, and opens the neighbour on close", async () => {
    const s = await loaded([file("a"), file("b"), file("c")]);
    for (const p of ["a", "b", "c"]) {
      void s.openFile(file(p));
      await answer("read_artifact", text(p), p);
    }
    void s.openFile(file("a"));
    await answer("read_artifact", text("a2"), "a");
    expect(s.tabs.value.map((t) => t.path)).toEqual(["a", "b", "c"]);
    expect(s.tabs.value[0].content?.text).toBe("a2");

    // Closing the active middle tab opens the one to its right, the last one
    // the one to its left, a background tab changes nothing.
    s.activeTab.value = "b";
    s.closeTab("b");
    expect(s.activeTab.value).toBe("c");
    s.closeTab("a");
    expect(s.activeTab.value).toBe("c");
    s.closeTab("c");
    expect(s.activeTab.value).toBeNull();
    expect(s.tabs.value).toEqual([]);
  });

  it("shows a read failure in the tab, and ignores an answer for a tab closed meanwhile", async () => {
    const s = await loaded([file("x"), file("y")]);
    void s.openFile(file("x"));
    await settle();
    calls.shift()!.reject({ kind: "not_found", message: "No such file" });
    await settle();
    expect(s.tabs.value[0].error).toBe("No such file");

    void s.openFile(file("y"));
    await settle();
    s.closeTab("y");
    await answer("read_artifact", text("late"), "y");
    expect(s.tabs.value.map((t) => t.path)).toEqual(["x"]);
  });

  it("highlights text by the file's name, but not text too long to highlight", async () => {
    const highlight = vi.fn(async (code: string) => '<span class="hljs-x">' + code.length + "</span>");
    const s = createFilesState({ highlight });
    const p = s.selectProject(null);
    await answer("list_artifacts", [], "");
    await p;
    void s.openFile(file("src/main.rs"));
    await answer("read_artifact", text("fn main() {}"), "src/main.rs");
    expect(highlight).toHaveBeenCalledWith("fn main() {}", "main.rs");
    expect(s.tabs.value[0].highlighted).toBe('<span class="hljs-x">12</span>');

    void s.openFile(file("big.txt"));
    await answer("read_artifact", text("x".repeat(300_000)), "big.txt");
    expect(highlight).toHaveBeenCalledTimes(1);
    expect(s.tabs.value[1].highlighted).toBeNull();
  });
});

describe("files state: deleting", () => {
  it("asks first, with the folder wording for a directory and the file wording for a file", async () => {
    const s = await loaded([dir("out"), file("notes.md")]);
    confirmMock.mockImplementation(async () => false);
    expect(await s.deleteEntry(dir("out"))).toBe(false);
    expect(await s.deleteEntry(file("notes.md"))).toBe(false);
    expect(confirmMock.mock.calls.map((c) => [c[0].title, c[0].message])).toEqual([
      ["Delete “out”?", "This deletes the folder out and everything in it from disk. It can't be undone."],
      ["Delete “notes.md”?", "This deletes notes.md from disk. It can't be undone."],
    ]);
    await settle();
    expect(calls.some((c) => c.command === "delete_artifact")).toBe(false);
  });

  it("deletes and forgets the path and everything under it from listings and tabs", async () => {
    const s = await loaded([dir("out"), dir("outer"), file("keep.txt")]);
    void s.toggleDir("out");
    await answer("list_artifacts", [dir("out/deep"), file("out/a.txt")], "out");
    void s.toggleDir("out/deep");
    await answer("list_artifacts", [file("out/deep/b.txt")], "out/deep");
    void s.toggleDir("outer");
    await answer("list_artifacts", [file("outer/c.txt")], "outer");
    for (const p of ["keep.txt", "out/a.txt", "out/deep/b.txt", "outer/c.txt"]) {
      void s.openFile(file(p));
      await answer("read_artifact", text(p), p);
    }
    s.activeTab.value = "out/a.txt";

    const d = s.deleteEntry(dir("out"));
    const c = await answer("delete_artifact", null, "out");
    expect(await d).toBe(true);
    expect(c.args).toEqual({ projectId: null, path: "out" });

    const t = s.tree.value;
    expect(t.listings[""].map((e) => e.path)).toEqual(["outer", "keep.txt"]);
    expect(Object.keys(t.listings).sort()).toEqual(["", "outer"]);
    expect([...t.expanded]).toEqual(["outer"]);
    expect(s.tabs.value.map((x) => x.path)).toEqual(["keep.txt", "outer/c.txt"]);
    // The active tab went: its nearest surviving neighbour opens.
    expect(s.activeTab.value).toBe("outer/c.txt");
  });

  it("keeps a deleted path out of a listing that was asked for before the deletion", async () => {
    const s = await loaded([file("gone.txt"), file("kept.txt")]);
    const r = s.refresh();
    await settle();
    const listing = calls.shift()!;
    const d = s.deleteEntry(file("gone.txt"));
    await answer("delete_artifact", null);
    await d;
    listing.resolve([file("gone.txt"), file("kept.txt")]);
    await r;
    expect(s.tree.value.listings[""].map((e) => e.path)).toEqual(["kept.txt"]);
  });

  it("reports a failed deletion and forgets nothing", async () => {
    const s = await loaded([file("locked.db")]);
    const d = s.deleteEntry(file("locked.db"));
    await settle();
    calls.shift()!.reject({ kind: "other", message: "The process cannot access the file" });
    expect(await d).toBe(false);
    expect(s.actionError.value).toBe("The process cannot access the file");
    expect(s.tree.value.listings[""]).toHaveLength(1);
  });
});

// The files view's state: the chosen project, the listed directories, the
// open tabs. Lives as long as the view; everything runs on the page's thread.
// A project change starts a new generation, and an answer of an older
// generation is dropped, so a slow listing of the previous project can never
// show up in the new one.
import { signal } from "@preact/signals";
import { deleteArtifact, isAppError, listArtifacts, readArtifact, type ArtifactEntryDto } from "../../ipc/bindings";
import { confirmAction } from "../../components/confirm";
import { plainError } from "../../lib/errors";
import {
  applyListing,
  closeTabs,
  deleteQuestion,
  forgetInTree,
  isUnder,
  visibleDirs,
  type FileTab,
  type TreeState,
} from "./tree_model";

/** Text above this many characters is shown plain: highlighting it would stall the page. */
export const HIGHLIGHT_LIMIT = 200_000;

export interface FilesStateDeps {
  /** Highlighted HTML for `code` by the file name, or null when the language is unknown. */
  highlight: (code: string, hint: string) => Promise<string | null>;
  /** A project's folder could not be listed because the project is not found: the list of projects is read again. */
  projectNotFound?: (projectId: string) => void;
}

export type FilesState = ReturnType<typeof createFilesState>;

export function createFilesState(deps: FilesStateDeps, initialProject: string | null = null) {
  const projectId = signal<string | null>(initialProject);
  const tree = signal<TreeState>({ listings: {}, expanded: new Set() });
  /** Directories whose first listing is on its way. */
  const loadingDirs = signal<ReadonlySet<string>>(new Set());
  const rootError = signal<string | null>(null);
  const actionError = signal<string | null>(null);
  const tabs = signal<FileTab[]>([]);
  const activeTab = signal<string | null>(null);
  /** The project shown was removed elsewhere (its name): nothing is listed or asked for anymore. */
  const gone = signal<string | null>(null);

  let generation = 0;
  // Paths deleted here, with a sequence number: a listing that was asked for
  // before a deletion finished may still hold the deleted path.
  let deleteSeq = 0;
  let deleted: { seq: number; path: string }[] = [];

  const setLoading = (dir: string, on: boolean) => {
    const next = new Set(loadingDirs.value);
    if (on) next.add(dir);
    else next.delete(dir);
    loadingDirs.value = next;
  };

  /** Lists one directory and stores the answer unless the project changed meanwhile. */
  async function listDir(dir: string): Promise<void> {
    const gen = generation;
    const seq = deleteSeq;
    const project = projectId.value;
    let entries: ArtifactEntryDto[];
    try {
      entries = await listArtifacts(project, dir);
    } catch (e) {
      if (gen !== generation) return;
      if (dir === "") rootError.value = plainError(e);
      if (project !== null && isAppError(e) && e.kind === "not_found") deps.projectNotFound?.(project);
      throw e;
    }
    if (gen !== generation) return;
    const gone = deleted.filter((d) => d.seq > seq).map((d) => d.path);
    if (gone.length > 0) entries = entries.filter((e) => !gone.some((g) => isUnder(e.path, g)));
    // A directory collapsed or forgotten while its listing travelled keeps no listing.
    if (dir !== "" && !tree.value.expanded.has(dir)) return;
    if (dir === "") rootError.value = null;
    tree.value = applyListing(tree.value, dir, entries);
  }

  /** The root and every expanded directory on screen, together. */
  async function refresh(): Promise<void> {
    if (gone.value !== null) return;
    const dirs = ["", ...visibleDirs(tree.value.expanded)];
    const results = await Promise.allSettled(dirs.map((d) => listDir(d)));
    results.forEach((r, i) => {
      if (r.status === "rejected") console.error("Failed to list " + (dirs[i] || "the folder") + ":", r.reason);
    });
  }

  /** Drops the listing and the open files; answers still on their way are ignored. */
  function clearView(): void {
    generation++;
    tree.value = { listings: {}, expanded: new Set() };
    tabs.value = [];
    activeTab.value = null;
    rootError.value = null;
    actionError.value = null;
    loadingDirs.value = new Set();
  }

  /** Shows another project (null: the agent's own workspace) from scratch. */
  function selectProject(id: string | null): Promise<void> {
    clearView();
    deleted = [];
    projectId.value = id;
    gone.value = null;
    return loadRoot();
  }

  /** The project shown, called `name`, was removed: its listing and files go, and so do their requests. */
  function projectGone(name: string): void {
    clearView();
    gone.value = name;
  }

  async function loadRoot(): Promise<void> {
    const gen = generation;
    setLoading("", true);
    try {
      await listDir("");
    } catch (e) {
      console.error("Failed to list the folder:", e);
    } finally {
      if (gen === generation) setLoading("", false);
    }
  }

  async function toggleDir(path: string): Promise<void> {
    const expanded = new Set(tree.value.expanded);
    if (expanded.has(path)) {
      expanded.delete(path);
      tree.value = { ...tree.value, expanded };
      return;
    }
    expanded.add(path);
    tree.value = { ...tree.value, expanded };
    const gen = generation;
    setLoading(path, true);
    try {
      await listDir(path);
    } catch (e) {
      if (gen !== generation) return;
      actionError.value = plainError(e);
      // Collapsed again, so that a click tries once more.
      const back = new Set(tree.value.expanded);
      back.delete(path);
      tree.value = { ...tree.value, expanded: back };
    } finally {
      if (gen === generation) setLoading(path, false);
    }
  }

  const updateTab = (path: string, change: Partial<FileTab>) => {
    tabs.value = tabs.value.map((t) => (t.path === path ? { ...t, ...change } : t));
  };

  /** Opens a file in its tab (a new one, or its existing one read again). */
  async function openFile(entry: { path: string; name: string }): Promise<void> {
    const gen = generation;
    const project = projectId.value;
    if (!tabs.value.some((t) => t.path === entry.path)) {
      tabs.value = [
        ...tabs.value,
        { path: entry.path, name: entry.name, content: null, highlighted: null, error: null },
      ];
    }
    activeTab.value = entry.path;
    const stillThere = () => gen === generation && tabs.value.some((t) => t.path === entry.path);
    try {
      const content = await readArtifact(project, entry.path);
      if (!stillThere()) return;
      updateTab(entry.path, { content, error: null, highlighted: null });
      if (content.kind === "text" && content.text !== null && content.text.length <= HIGHLIGHT_LIMIT) {
        let html: string | null = null;
        try {
          html = await deps.highlight(content.text, entry.name);
        } catch (e) {
          console.error("Failed to highlight " + entry.path + ":", e);
        }
        // Only if the tab still shows the text that was highlighted.
        if (html !== null && stillThere() && tabs.value.find((t) => t.path === entry.path)?.content === content) {
          updateTab(entry.path, { highlighted: html });
        }
      }
    } catch (e) {
      if (stillThere()) updateTab(entry.path, { error: plainError(e) });
    }
  }

  function closeTab(path: string): void {
    // Tabs hold files only, so no other tab lies under a tab's path.
    const next = closeTabs(tabs.value, activeTab.value, path);
    tabs.value = next.tabs;
    activeTab.value = next.active;
  }

  /** Asks, deletes, and forgets the path and everything under it. Resolves true when deleted. */
  async function deleteEntry(entry: ArtifactEntryDto): Promise<boolean> {
    actionError.value = null;
    const q = deleteQuestion(entry);
    const ok = await confirmAction({ title: q.title, message: q.message, confirmLabel: "Delete", danger: true });
    if (!ok) return false;
    const gen = generation;
    try {
      await deleteArtifact(projectId.value, entry.path);
    } catch (e) {
      if (gen === generation) actionError.value = plainError(e);
      return false;
    }
    if (gen !== generation) return true;
    deleted.push({ seq: ++deleteSeq, path: entry.path });
    tree.value = forgetInTree(tree.value, entry.path);
    const next = closeTabs(tabs.value, activeTab.value, entry.path);
    tabs.value = next.tabs;
    activeTab.value = next.active;
    return true;
  }

  return {
    projectId,
    tree,
    loadingDirs,
    rootError,
    actionError,
    tabs,
    activeTab,
    gone,
    selectProject,
    projectGone,
    refresh,
    toggleDir,
    openFile,
    closeTab,
    deleteEntry,
  };
}

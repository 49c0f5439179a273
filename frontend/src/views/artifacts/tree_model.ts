// The rules of the files tree that need no page: which paths lie under a
// deleted one, which directories are on screen, which tab opens when one
// closes, and what the delete confirmation says. Paths are relative to the
// project folder and '/'-separated, "" being the folder itself.
import type { ArtifactContentDto, ArtifactEntryDto } from "../../ipc/bindings";

export interface FileTab {
  path: string;
  name: string;
  /** null while it loads. */
  content: ArtifactContentDto | null;
  /** Highlighted HTML of a text file, when its language is known. */
  highlighted: string | null;
  error: string | null;
}

/** `path` itself or anything inside it ("a/b" is under "a", "ab" is not). */
export function isUnder(path: string, root: string): boolean {
  if (root === "") return true;
  return path === root || path.startsWith(root + "/");
}

/** The directory that holds `path` ("" for a top-level entry). */
export function parentDir(path: string): string {
  const i = path.lastIndexOf("/");
  return i < 0 ? "" : path.slice(0, i);
}

/**
 * The expanded directories whose contents are on screen: every ancestor is
 * expanded too (a collapsed parent hides its expanded children). Parents
 * come before their children.
 */
export function visibleDirs(expanded: ReadonlySet<string>): string[] {
  const out: string[] = [];
  for (const dir of expanded) {
    let ok = true;
    for (let p = parentDir(dir); p !== ""; p = parentDir(p)) {
      if (!expanded.has(p)) {
        ok = false;
        break;
      }
    }
    if (ok) out.push(dir);
  }
  return out.sort((a, b) => a.split("/").length - b.split("/").length || (a < b ? -1 : a > b ? 1 : 0));
}

export interface TreeState {
  /** Directory to its last listing. */
  listings: Record<string, ArtifactEntryDto[]>;
  expanded: ReadonlySet<string>;
}

/** The tree without `path` and everything under it (the folder itself is never forgotten). */
export function forgetInTree(tree: TreeState, path: string): TreeState {
  if (path === "") return tree;
  const listings: Record<string, ArtifactEntryDto[]> = {};
  for (const [dir, entries] of Object.entries(tree.listings)) {
    if (isUnder(dir, path)) continue;
    listings[dir] = entries.filter((e) => !isUnder(e.path, path));
  }
  const expanded = new Set([...tree.expanded].filter((d) => !isUnder(d, path)));
  return { listings, expanded };
}

/**
 * Stores a fresh listing of `dir`. Expanded directories under `dir` that the
 * listing no longer holds (removed or renamed behind our back) are
 * collapsed and forgotten, so that the refresh stops asking for them.
 */
export function applyListing(tree: TreeState, dir: string, entries: ArtifactEntryDto[]): TreeState {
  const dirs = new Set(entries.filter((e) => e.isDir).map((e) => e.path));
  let next: TreeState = { listings: { ...tree.listings, [dir]: entries }, expanded: tree.expanded };
  for (const d of tree.expanded) {
    if (d !== dir && parentDir(d) === dir && !dirs.has(d)) next = forgetInTree(next, d);
  }
  return next;
}

/**
 * Closes the tabs under `path` (a closed tab's own path for one tab). When
 * the active tab goes, its neighbour opens: the tab that took its place,
 * else the one before it.
 */
export function closeTabs(
  tabs: FileTab[],
  active: string | null,
  path: string,
): { tabs: FileTab[]; active: string | null } {
  const kept = tabs.filter((t) => !isUnder(t.path, path));
  if (active === null || kept.some((t) => t.path === active)) return { tabs: kept, active };
  const idx = tabs.findIndex((t) => t.path === active);
  // Walk right from the active tab's old place, then left, to the nearest survivor.
  for (let i = idx + 1; i < tabs.length; i++) {
    if (!isUnder(tabs[i].path, path)) return { tabs: kept, active: tabs[i].path };
  }
  for (let i = idx - 1; i >= 0; i--) {
    if (!isUnder(tabs[i].path, path)) return { tabs: kept, active: tabs[i].path };
  }
  return { tabs: kept, active: null };
}

/** The confirmation of deleting an entry. */
export function deleteQuestion(entry: { name: string; path: string; isDir: boolean }): {
  title: string;
  message: string;
} {
  return {
    title: "Delete “" + entry.name + "”?",
    message: entry.isDir
      ? "This deletes the folder " + entry.path + " and everything in it from disk. It can't be undone."
      : "This deletes " + entry.path + " from disk. It can't be undone.",
  };
}

/** The agent's own workspace folder under its directory, with the directory's separator. */
export function workspacePath(agentDir: string): string {
  if (agentDir === "") return "";
  const sep = agentDir.includes("\\") && !agentDir.includes("/") ? "\\" : "/";
  return (agentDir.endsWith(sep) ? agentDir : agentDir + sep) + "workspace";
}

/** A data URL for an image preview; null when the type is not an image type we can name safely. */
export function imageSource(content: ArtifactContentDto): string | null {
  if (content.kind !== "image" || content.base64 === null || content.mimeType === null) return null;
  if (!/^image\/[A-Za-z0-9.+-]+$/.test(content.mimeType)) return null;
  return "data:" + content.mimeType + ";base64," + content.base64;
}

// Choosing a folder: the system's folder dialog where there is one, else a
// chooser in the page (served to a browser, there is no display to show a
// dialog on). The page's chooser stays open until the folder is taken, so a
// folder the command refuses (not a folder, already a project, …) is
// corrected in place instead of starting over.
import { signal } from "@preact/signals";
import { isNoDisplayForDialogs, openDialog } from "../ipc/plugins";
import { plainError } from "../lib/errors";

export interface FolderPick {
  id: number;
  title: string;
  /**
   * Uses the folder typed or browsed to; resolves with null when it was
   * taken (the chooser closes), else with the error to show in it.
   */
  choose(path: string): Promise<string | null>;
  cancel(): void;
}

let nextId = 1;

/** The page's folder choosers waiting for an answer; the first is on screen. */
export const pendingFolderPicks = signal<FolderPick[]>([]);

function close(id: number): void {
  pendingFolderPicks.value = pendingFolderPicks.value.filter((p) => p.id !== id);
}

function chooseInPage<T>(title: string, use: (path: string) => Promise<T>): Promise<T | null> {
  return new Promise<T | null>((resolve) => {
    const id = nextId++;
    const pick: FolderPick = {
      id,
      title,
      async choose(path) {
        let result: T;
        try {
          result = await use(path);
        } catch (e) {
          return plainError(e);
        }
        close(id);
        resolve(result);
        return null;
      },
      cancel() {
        close(id);
        resolve(null);
      },
    };
    pendingFolderPicks.value = [...pendingFolderPicks.value, pick];
  });
}

/**
 * Asks for a folder titled `title` and hands it to `use`. Resolves with what
 * `use` gives, or null when the user cancels. With the system's dialog a
 * failure of `use` rejects, as any action's failure does; in the page's
 * chooser it is shown there until the user picks another folder or cancels.
 */
export async function chooseFolder<T>(title: string, use: (path: string) => Promise<T>): Promise<T | null> {
  let path: string | null;
  try {
    path = await openDialog({ title, directory: true });
  } catch (e) {
    if (!isNoDisplayForDialogs(e)) throw e;
    return chooseInPage(title, use);
  }
  return path === null ? null : use(path);
}

/** For tests: no chooser open. */
export function resetFolderPicksForTest(): void {
  pendingFolderPicks.value = [];
}

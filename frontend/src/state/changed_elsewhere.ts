// What an editor does about changes made elsewhere: the agent's files are
// edited outside the application too, and the page may be open in more than
// one tab. Before a save, the editor reads what is stored now and compares
// it with what it loaded; a difference is the user's to settle, never
// overwritten without a word. An editor without unsaved edits reads the
// stored value again when the page comes back into view. Page thread only.
import { useEffect, useRef } from "preact/hooks";
import { chooseAction } from "../components/confirm";
import { isAppError } from "../ipc/bindings";

export type StoredVerdict<T> =
  /** Nothing changed (or it could not be told): save as asked. */
  | { action: "save" }
  /** The user takes the stored value (null: it was removed) instead of saving. */
  | { action: "reload"; stored: T | null }
  /** The user thought better of saving. */
  | { action: "cancel" }
  /** What the editor edits is gone altogether; its view says so. */
  | { action: "gone" };

export interface StoredCheck<T> {
  /** What is edited, as the question names it: "The system prompt", "The skill “notes”". */
  what: string;
  /** The value the editor loaded. */
  base: T;
  /** The value about to be saved: a stored value equal to it needs no question. */
  mine?: T;
  /** The value stored now; null when it was removed. */
  read: () => Promise<T | null>;
  same?: (a: T, b: T) => boolean;
  /**
   * Asked when `read` fails: whether the subject of the whole view is still
   * there. When it is (or this is not given), a read that found nothing
   * ("not_found") means the value was removed; any other failure leaves
   * saving to go on as before, and the save itself reports it.
   */
  stillThere?: () => Promise<boolean>;
}

/** Compares the stored value with the loaded one and, when they differ, asks what to do. */
export async function checkStored<T>(check: StoredCheck<T>): Promise<StoredVerdict<T>> {
  let stored: T | null;
  try {
    stored = await check.read();
  } catch (e) {
    if (check.stillThere && !(await check.stillThere().catch(() => true))) return { action: "gone" };
    // A file deleted or renamed elsewhere reads as not found: saving now
    // would bring it back without a word.
    if (!(isAppError(e) && e.kind === "not_found")) {
      console.error("Failed to read the stored value before saving:", e);
      return { action: "save" };
    }
    stored = null;
  }
  const same = check.same ?? ((a: T, b: T) => a === b);
  if (stored !== null && (same(stored, check.base) || (check.mine !== undefined && same(stored, check.mine)))) {
    return { action: "save" };
  }
  const choice = await chooseAction(
    stored === null
      ? {
          title: check.what + " was removed elsewhere",
          message:
            "It was removed outside this editor after you opened it. Keep your version to save it again, or let it go and drop your changes here.",
          confirmLabel: "Keep mine",
          alternativeLabel: "Let it go",
          focusCancel: true,
        }
      : {
          title: check.what + " changed elsewhere",
          message:
            "It was changed outside this editor after you opened it. Keep your version to overwrite that change, or take the stored one and drop your changes here.",
          confirmLabel: "Keep mine",
          alternativeLabel: "Take the stored one",
          danger: true,
          focusCancel: true,
        },
  );
  if (choice === "confirm") return { action: "save" };
  if (choice === "alternative") return { action: "reload", stored };
  return { action: "cancel" };
}

/** Two values of plain JSON data hold the same. */
export function sameJson(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

/**
 * Calls `fn` whenever the page comes back into view: the window gets the
 * focus again, or the document becomes visible. The latest `fn` is called.
 */
export function useOnReturn(fn: () => void): void {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => {
    const onFocus = () => latest.current();
    const onVisibility = () => {
      if (document.visibilityState === "visible") latest.current();
    };
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, []);
}

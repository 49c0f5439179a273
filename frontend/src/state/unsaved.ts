// Editors holding changes that are not saved yet. Leaving such an editor
// (another route or tab, back and forward, reloading or closing the page)
// asks first, in this one place: each editor only says, while it is on
// screen, whether it holds unsaved changes. Page thread only.
import { signal } from "@preact/signals";
import { useLayoutEffect, useRef } from "preact/hooks";
import { confirmAction, type ConfirmOptions } from "../components/confirm";

/** The editors that hold unsaved changes now, each by an object of its own. */
const holders = signal<ReadonlySet<object>>(new Set());

/** Records whether `holder` has unsaved changes. */
export function setUnsaved(holder: object, unsaved: boolean): void {
  if (holders.value.has(holder) === unsaved) return;
  const next = new Set(holders.value);
  if (unsaved) next.add(holder);
  else next.delete(holder);
  holders.value = next;
}

export function hasUnsavedChanges(): boolean {
  return holders.value.size > 0;
}

export const DISCARD_QUESTION: ConfirmOptions = {
  title: "Discard unsaved changes?",
  message: "Your changes here are not saved yet. Leaving now discards them.",
  confirmLabel: "Discard changes",
  danger: true,
};

/** Asks whether one editor's changes may go; resolves true when the user discards them. */
export function confirmDiscard(): Promise<boolean> {
  return confirmAction(DISCARD_QUESTION);
}

/**
 * Whether the screen may be left: true at once when no editor holds unsaved
 * changes, otherwise the user's answer.
 */
export async function mayLeave(): Promise<boolean> {
  return !hasUnsavedChanges() || (await confirmDiscard());
}

/**
 * While the calling component is mounted and `unsaved` is true, leaving it
 * asks first. Recorded as the render commits, so that a click right after
 * typing already sees the change.
 */
export function useUnsavedChanges(unsaved: boolean): void {
  const holder = useRef<object>({}).current;
  useLayoutEffect(() => {
    if (!unsaved) return;
    setUnsaved(holder, true);
    return () => setUnsaved(holder, false);
  }, [unsaved]);
}

declare global {
  interface Window {
    /** Asked by the desktop window before it closes: whether to ask the user first. */
    __quillmar_shell_has_unsaved?: () => boolean;
  }
}

/**
 * Reloading or closing the page with unsaved changes asks the browser's own
 * question; the desktop window asks its own before it closes.
 */
export function installUnloadGuard(
  target: Pick<Window, "addEventListener" | "__quillmar_shell_has_unsaved"> = window,
): void {
  target.addEventListener("beforeunload", (e: BeforeUnloadEvent) => {
    if (!hasUnsavedChanges()) return;
    e.preventDefault();
    // Engines that predate preventDefault() here ask only when a value is set.
    e.returnValue = "";
  });
  target.__quillmar_shell_has_unsaved = hasUnsavedChanges;
}

/** For tests: no editor holds changes. */
export function resetUnsavedForTest(): void {
  holders.value = new Set();
}

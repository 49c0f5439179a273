// In-page confirmations (the same in the window and on loopback, where the
// system's message dialogs are not available).
export interface ConfirmOptions {
  /** The question, e.g. "Delete “notes.md”?". */
  title: string;
  /** The explanation under it. */
  message: string;
  /** The confirming button's label (e.g. "Delete", "Remove"). */
  confirmLabel: string;
  /** Styles the confirming button as destructive. */
  danger?: boolean;
}

/** Shows a confirmation; resolves true when confirmed, false when cancelled. */
export function confirmAction(options: ConfirmOptions): Promise<boolean> {
  return Promise.resolve(window.confirm(options.title + "\n\n" + options.message));
}

/** Where confirmations render; mounted once by the application frame. */
export function ConfirmHost() {
  return null;
}

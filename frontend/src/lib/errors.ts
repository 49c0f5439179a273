// How failures read: the plain text every banner and inline error uses, and
// the friendly text of a failed prompt.

/** The "message" of an IPC error value or an error object, else the value as text. */
export function plainError(e: unknown): string {
  void e;
  throw new Error("not built yet");
}

/** The text of a failed prompt (session_locked and http_error worded for the user). */
export function friendlyError(e: unknown): string {
  void e;
  throw new Error("not built yet");
}

/** "59 s", "2 min", "1 h 2 min". */
export function formatDuration(seconds: number): string {
  void seconds;
  throw new Error("not built yet");
}

/** Whether a rejection is the "starting" error of an agent still starting. */
export function isStartingError(e: unknown): boolean {
  void e;
  throw new Error("not built yet");
}

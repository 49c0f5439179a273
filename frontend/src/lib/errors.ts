// How failures read: the plain text every banner and inline error uses, and
// the friendly text of a failed prompt.
import { isAppError } from "../ipc/bindings";

/** The "message" of an IPC error value or an error object, else the value as text. */
export function plainError(e: unknown): string {
  if (typeof e === "string") return e;
  if (isAppError(e)) return e.message;
  if (e instanceof Error) return e.message;
  if (typeof e === "object" && e !== null) {
    const message = (e as { message?: unknown }).message;
    if (typeof message === "string") return message;
    // "[object Object]" tells the user nothing; the value's JSON at least
    // shows what came back.
    try {
      const json = JSON.stringify(e);
      if (typeof json === "string") return json;
    } catch {
      // A value JSON cannot hold falls through to its string form.
    }
  }
  return String(e);
}

function httpStatusText(status: number): string {
  switch (status) {
    case 429:
      return "Rate limited by the provider";
    case 503:
    case 529:
      return "The provider is overloaded";
    case 401:
    case 403:
      return "The provider rejected the API key";
    default:
      return "The provider returned HTTP " + status;
  }
}

/** The text of a failed prompt (session_locked and http_error worded for the user). */
export function friendlyError(e: unknown): string {
  if (!isAppError(e)) return plainError(e);
  switch (e.kind) {
    case "session_locked":
      return (
        "Busy — this session is mid-turn in another process (pid " +
        e.pid +
        " on " +
        e.host +
        "). Try again once it finishes."
      );
    case "http_error": {
      let text = httpStatusText(e.status);
      // Providers pad their messages; a blank one would leave a dangling ": ".
      const providerMessage = (e.providerMessage ?? "").trim();
      if (providerMessage !== "") text += ": " + providerMessage;
      if (!/[.!?]$/.test(text)) text += ".";
      if (e.retryAfterSecs !== null && e.retryAfterSecs !== undefined) {
        text += " Try again in " + formatDuration(e.retryAfterSecs) + ".";
      }
      return text;
    }
    default:
      return e.message;
  }
}

/** "59 s", "2 min", "1 h 2 min". Fractions of a second round up; so do minutes. */
export function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.ceil(seconds));
  if (s < 60) return s + " s";
  const minutes = Math.ceil(s / 60);
  if (minutes < 60) return minutes + " min";
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? hours + " h" : hours + " h " + rest + " min";
}

/** Whether a rejection is the "starting" error of an agent still starting. */
export function isStartingError(e: unknown): boolean {
  return isAppError(e) && e.kind === "starting";
}

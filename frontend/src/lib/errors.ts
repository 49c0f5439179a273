// How failures read: the plain text every banner and inline error uses, and
// the friendly text of a failed prompt.
import { isAppError } from "../ipc/bindings";

/**
 * The engine puts "TOML parse error: " before the TOML reader's report,
 * which begins with the same words: said once is enough.
 */
function tomlPrefixOnce(text: string): string {
  return text.replace(/TOML parse error: (?=TOML parse error at line)/g, "");
}

/** The "message" of an IPC error value or an error object, else the value as text. */
export function plainError(e: unknown): string {
  if (typeof e === "string") return tomlPrefixOnce(e);
  if (isAppError(e)) return tomlPrefixOnce(e.message);
  if (e instanceof Error) return tomlPrefixOnce(e.message);
  if (typeof e === "object" && e !== null) {
    const message = (e as { message?: unknown }).message;
    if (typeof message === "string") return tomlPrefixOnce(message);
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
      return tomlPrefixOnce(e.message);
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

/**
 * An error text as it is shown. A parser's report may hold its picture of
 * the line at fault ("3 | the line" with "^" under the column), which lines
 * up only in a fixed-width font with its spaces kept: `diagram` tells so.
 * Said once, as plainError() says it, the TOML reader's prefix.
 */
export function shownError(text: string): { text: string; diagram: boolean } {
  const cleaned = tomlPrefixOnce(text);
  return { text: cleaned.replace(/\n+$/, ""), diagram: /\n *\d+ \| /.test(cleaned) };
}

/**
 * A parser's report with its line numbers told anew by `line`: the
 * "at line N" of its first line and the number before the line it pictures,
 * whose margin widens or narrows with the number so that the "^" below
 * stays under its column. Other text is kept as it is.
 */
export function renumberedError(text: string, line: (n: number) => number): string {
  const header = text.replace(/(parse error at line )(\d+)/g, (_, words: string, n: string) => words + line(Number(n)));
  return header.replace(
    /(^|\n) *\|\n(\d+) \| ([^\n]*)\n *\|([^\n]*)/g,
    (_, start: string, n: string, quoted: string, marker: string) => {
      const shown = String(line(Number(n)));
      const margin = " ".repeat(shown.length + 1);
      return start + margin + "|\n" + shown + " | " + quoted + "\n" + margin + "|" + marker;
    },
  );
}

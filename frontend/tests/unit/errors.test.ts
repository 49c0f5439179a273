import { describe, expect, it } from "vitest";
import type { AppError } from "../../src/ipc/bindings";
import {
  formatDuration,
  friendlyError,
  isStartingError,
  plainError,
  renumberedError,
  shownError,
} from "../../src/lib/errors";

function http(status: number, providerMessage: string, retryAfterSecs: number | null): AppError {
  return { kind: "http_error", message: "HTTP " + status, status, providerMessage, retryAfterSecs };
}

describe("plainError", () => {
  it.each<[string, unknown, string]>([
    ["an IPC error value", { kind: "not_found", message: "No such session" }, "No such session"],
    ["a plain string", "unknown command: foo", "unknown command: foo"],
    ["an Error", new TypeError("Failed to fetch"), "Failed to fetch"],
    ["an object with a message", { message: "boom" }, "boom"],
    ["a number", 42, "42"],
    ["undefined", undefined, "undefined"],
    ["an object without a message", { code: 7 }, '{"code":7}'],
  ])("%s", (_name, value, expected) => {
    expect(plainError(value)).toBe(expected);
  });
});

describe("friendlyError", () => {
  it("words a session locked by another process", () => {
    const e: AppError = { kind: "session_locked", message: "locked", pid: 4242, host: "build-box" };
    expect(friendlyError(e)).toBe(
      "Busy — this session is mid-turn in another process (pid 4242 on build-box). Try again once it finishes.",
    );
  });

  it.each<[string, AppError, string]>([
    [
      "429 with a message and a retry",
      http(429, "Slow down", 90),
      "Rate limited by the provider: Slow down. Try again in 2 min.",
    ],
    ["429 alone", http(429, "", null), "Rate limited by the provider."],
    ["529", http(529, "", null), "The provider is overloaded."],
    ["503 with a message ending in !", http(503, "Try later!", null), "The provider is overloaded: Try later!"],
    ["401", http(401, "invalid x-api-key", null), "The provider rejected the API key: invalid x-api-key."],
    ["403 with a question", http(403, "Who are you?", null), "The provider rejected the API key: Who are you?"],
    ["another status", http(500, "Internal error.", null), "The provider returned HTTP 500: Internal error."],
    ["a blank provider message", http(500, "   ", null), "The provider returned HTTP 500."],
    ["a retry of hours", http(429, "", 3700), "Rate limited by the provider. Try again in 1 h 2 min."],
    ["a retry of zero", http(429, "", 0), "Rate limited by the provider. Try again in 0 s."],
  ])("http_error: %s", (_name, e, expected) => {
    expect(friendlyError(e)).toBe(expected);
  });

  it.each<[string, unknown, string]>([
    ["another kind gives its message", { kind: "invalid", message: "Model not found" }, "Model not found"],
    ["a plain string", "the IPC transport is not set", "the IPC transport is not set"],
    ["an Error", new Error("network down"), "network down"],
  ])("%s", (_name, value, expected) => {
    expect(friendlyError(value)).toBe(expected);
  });
});

describe("formatDuration", () => {
  it.each([
    [0, "0 s"],
    [1, "1 s"],
    [59, "59 s"],
    // Fractions of a second round up like the minutes do.
    [0.4, "1 s"],
    [59.2, "1 min"],
    [60, "1 min"],
    [61, "2 min"],
    [90, "2 min"],
    [3540, "59 min"],
    [3541, "1 h"],
    [3600, "1 h"],
    [3601, "1 h 1 min"],
    [3700, "1 h 2 min"],
    [7200, "2 h"],
    [90000, "25 h"],
    [-5, "0 s"],
  ])("%d s reads %s", (seconds, expected) => {
    expect(formatDuration(seconds)).toBe(expected);
  });
});

describe("isStartingError", () => {
  it.each<[unknown, boolean]>([
    [{ kind: "starting", message: "The agent is starting" }, true],
    [{ kind: "other", message: "starting" }, false],
    ["starting", false],
    [new Error("starting"), false],
    [null, false],
  ])("%j → %s", (value, expected) => {
    expect(isStartingError(value)).toBe(expected);
  });
});

describe("parser errors as shown", () => {
  const report =
    "TOML parse error at line 5, column 10\n" +
    "  |\n" +
    '5 | effort = "Medium"\n' +
    "  |          ^^^^^^^^\n" +
    "unknown variant `Medium`\n";

  it("says the parser's words once and keeps its picture of the line for a fixed-width font", () => {
    const shown = shownError("Saved, but the agent failed to restart with the new config: TOML parse error: " + report);
    expect(shown.text).toBe("Saved, but the agent failed to restart with the new config: " + report.trimEnd());
    expect(shown.diagram).toBe(true);
    // The caret still stands under the column it marks.
    const lines = shown.text.split("\n");
    expect(lines[3]!.indexOf("^") - lines[3]!.indexOf("|")).toBe(lines[2]!.indexOf('"') - lines[2]!.indexOf("|"));
  });

  it("says them once in the text of a failure too, which banners and notifications are built from", () => {
    const doubled = "TOML parse error: " + report;
    for (const e of [doubled, { kind: "other", message: doubled }, new Error(doubled), { message: doubled }]) {
      expect(plainError(e)).toBe(report);
    }
    expect(friendlyError({ kind: "other", message: doubled })).toBe(report);
    // The prefix alone, before words of another reader, stays.
    expect(plainError("TOML parse error: unexpected end")).toBe("TOML parse error: unexpected end");
  });

  it("leaves other errors as they are", () => {
    expect(shownError("Saved, but the agent failed to restart with the new config: no such provider")).toEqual({
      text: "Saved, but the agent failed to restart with the new config: no such provider",
      diagram: false,
    });
  });
});

describe("renumberedError", () => {
  const report = (line: number, gutter: string) =>
    "invalid frontmatter: TOML parse error at line " +
    line +
    ", column 5\n" +
    gutter +
    "|\n" +
    line +
    " | tools = [\n" +
    gutter +
    "|     ^\n" +
    "expected a value\n";

  it.each([
    ["a line further down", 4, 6, "  ", "  "],
    ["a number of more digits: the margin widens", 8, 12, "  ", "   "],
    ["the same line", 3, 3, "  ", "  "],
  ])("%s", (_, from, to, gutter, widened) => {
    const text = renumberedError(report(from, gutter), (n) => n + (to - from));
    expect(text).toBe(report(to, widened));
    // The marker still stands under the column it names.
    const lines = text.split("\n");
    expect(lines[3]!.indexOf("^") - lines[3]!.indexOf("|")).toBe(lines[2]!.indexOf("[") - lines[2]!.indexOf("|") - 4);
  });

  it("leaves a text without line numbers alone", () => {
    expect(renumberedError("unterminated '+++' frontmatter block", (n) => n + 1)).toBe(
      "unterminated '+++' frontmatter block",
    );
  });
});

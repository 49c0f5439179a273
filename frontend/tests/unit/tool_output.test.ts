import { describe, expect, it } from "vitest";
import { parseToolOutput, type ToolOutputView } from "../../src/lib/tool_output";

describe("parseToolOutput", () => {
  it.each<[string, string, ToolOutputView]>([
    ["plain output", "line 1\nline 2", { text: "line 1\nline 2", cappedAt: null, timedOut: false }],
    [
      "a marker at the end",
      "abc\n[output truncated at 131072 bytes]",
      { text: "abc", cappedAt: 131072, timedOut: false },
    ],
    [
      "a marker in the middle",
      "head\n[output truncated at 4096 bytes]\ntail",
      { text: "head\n\ntail", cappedAt: 4096, timedOut: false },
    ],
    [
      "two markers: the first count",
      "a[output truncated at 10 bytes]b[output truncated at 20 bytes]",
      { text: "ab", cappedAt: 10, timedOut: false },
    ],
    [
      "leading blank lines and trailing blanks go, inner indentation stays",
      "\n  \n\t\n    indented\n\nend  \n\n",
      { text: "    indented\n\nend", cappedAt: null, timedOut: false },
    ],
    ["Windows line ends", "\r\n\r\nx\r\n", { text: "x", cappedAt: null, timedOut: false }],
    [
      "a timed-out command",
      "Command timed out after 30s\npartial",
      { text: "Command timed out after 30s\npartial", cappedAt: null, timedOut: true },
    ],
    [
      "a timed-out command after a marker at the start",
      "[output truncated at 8 bytes]\nCommand timed out after 5s",
      { text: "Command timed out after 5s", cappedAt: 8, timedOut: true },
    ],
    [
      "the phrase later in the output is no timeout",
      "ok\nCommand timed out after 1s",
      { text: "ok\nCommand timed out after 1s", cappedAt: null, timedOut: false },
    ],
    [
      "not a marker",
      "[output truncated at many bytes]",
      { text: "[output truncated at many bytes]", cappedAt: null, timedOut: false },
    ],
    ["empty", "", { text: "", cappedAt: null, timedOut: false }],
  ])("%s", (_name, output, expected) => {
    expect(parseToolOutput(output)).toEqual(expected);
  });
});

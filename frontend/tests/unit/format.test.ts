import { describe, expect, it } from "vitest";
import { formatSize } from "../../src/lib/format";

describe("formatSize", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [10 * 1024 + 51, "10.0 KB"],
    [1024 * 1024 - 1024, "1023.0 KB"],
    // Rounds to a full mebibyte: shown as one.
    [1024 * 1024 - 1, "1.0 MB"],
    [1024 * 1024, "1.0 MB"],
    [5.25 * 1024 * 1024, "5.3 MB"],
    [3 * 1024 * 1024 * 1024, "3072.0 MB"],
  ])("%d bytes → %s", (bytes, expected) => {
    expect(formatSize(bytes)).toBe(expected);
  });
});

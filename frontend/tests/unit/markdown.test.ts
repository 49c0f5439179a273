import { describe, expect, it } from "vitest";
import { escapeHtml, isSafeLinkUrl, renderMarkdown } from "../../src/lib/markdown";

describe("isSafeLinkUrl", () => {
  it.each<[string, boolean]>([
    ["https://example.com/a?b=c", true],
    ["http://localhost:8080", true],
    ["HTTPS://EXAMPLE.COM", true],
    ["mailto:someone@example.com", true],
    ["  https://example.com  ", true],
    ["javascript:alert(1)", false],
    ["JavaScript:alert(1)", false],
    [" javascript:alert(1)", false],
    ["java\tscript:alert(1)", false],
    ["\u0001javascript:alert(1)", false],
    ["data:text/html;base64,PHNjcmlwdD4=", false],
    ["vbscript:msgbox", false],
    ["file:///etc/passwd", false],
    ["ftp://example.com", false],
    ["/settings", false],
    ["#top", false],
    ["//evil.example", false],
    ["", false],
  ])("%j → %s", (url, expected) => {
    expect(isSafeLinkUrl(url)).toBe(expected);
  });
});

describe("renderMarkdown without a DOM", () => {
  // Without a document the sanitiser cannot run; the reply must then come
  // out as inert text, never as the raw HTML the model wrote.
  it.each(['<img src=x onerror="alert(1)">', "<script>alert(1)</script>", "[x](javascript:alert(1)) and **bold**"])(
    "%j comes out escaped",
    (text) => {
      const html = renderMarkdown(text);
      expect(html).toBe(escapeHtml(text));
      expect(html).not.toMatch(/<[a-z]/i);
    },
  );
});

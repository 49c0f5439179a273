import { describe, expect, it } from "vitest";
import { LONG_PIECE, MarkdownSplitter, splitMarkdown } from "../../../src/views/chat/markdown_splitter";
import { markdownHtml } from "../../../src/lib/markdown";
import { replyMarkdown, seededRandom } from "../../fixtures/reply_markdown.mjs";

// Stretches of a reply far longer than a piece may be: each must come out
// in pieces short enough to render quickly, which read together as the
// stretch read whole, and which stay put as the stretch streams in.

const random = seededRandom(3);
const pickFrom = (chars: string, n: number) => {
  let out = "";
  for (let i = 0; i < n; i++) out += chars[Math.floor(random() * chars.length)];
  return out;
};
const BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
const words = (n: number) => pickFrom("abcdefghij klmnopq rstuvwxyz ", n).replace(/ +/g, " ");
const lines = (n: number, width: number) => {
  const out: string[] = [];
  for (let len = 0; len < n; len += width + 1) out.push(words(width).trim() || "word");
  return out.join("\n");
};
const SIZE = 5 * LONG_PIECE + 123;

const CASES: { name: string; text: string; code?: string }[] = [
  { name: "an unbroken run (a blob of data)", text: "Data: " + pickFrom(BASE64, SIZE) },
  { name: "a paragraph of many short lines", text: "Intro.\n\n" + lines(SIZE, 70) + "\n\nThe end." },
  { name: "a paragraph on one line", text: words(SIZE) },
  {
    name: "fenced code",
    text: "Before.\n\n```ts\n" + lines(SIZE, 60).replace(/^/gm, "  ") + "\n```\n\nAfter.",
    code: lines(SIZE, 60),
  },
  { name: "characters of two halves", text: "Smile: " + "😀".repeat(SIZE / 2) },
];

/** The text an HTML fragment shows, without blanks: a cut inside a line may become a line break. */
function shownText(html: string): string {
  return html
    .replace(/<[^>]*>/g, " ")
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&amp;/g, "&")
    .replace(/\s+/g, "");
}

describe("a stretch longer than a piece", { timeout: 20_000 }, () => {
  it.each(CASES)("$name is cut into short pieces that read as the whole", ({ text }) => {
    const pieces = splitMarkdown(text);
    expect(pieces.length).toBeGreaterThan(4);
    for (const p of pieces) {
      // A fence opened again and closed adds a line each.
      expect(p.length).toBeLessThanOrEqual(LONG_PIECE + 40);
      expect(/^[\udc00-\udfff]|[\ud800-\udbff]$/.test(p), "a character cut in two").toBe(false);
    }
    // Compared as booleans: a failure would print megabytes.
    expect(shownText(pieces.map(markdownHtml).join("")) === shownText(markdownHtml(text))).toBe(true);
  });

  it("keeps code in code, in every piece", () => {
    const { text } = CASES.find((c) => c.code)!;
    const pieces = splitMarkdown(text);
    const code = pieces.slice(1, -1).map(markdownHtml);
    for (const html of code) expect(html).toMatch(/^<pre><code class="language-ts">[^<]*<\/code><\/pre>\n$/);
    expect(pieces.at(-1)).toBe("After.");
  });

  it.each(CASES)("$name keeps its cuts as it streams in", ({ text }) => {
    const final = splitMarkdown(text);
    const splitter = new MarkdownSplitter();
    const at = seededRandom(text.length);
    for (let n = 0; n < text.length; n += Math.floor(at() * 9_000)) {
      const pieces = splitter.split(text.slice(0, n));
      expect(pieces.slice(0, -1)).toEqual(final.slice(0, pieces.length - 1));
      // A fresh splitter cuts the same.
      expect(splitMarkdown(text.slice(0, n))).toEqual(pieces);
    }
    expect(splitter.split(text)).toEqual(final);
  });
});

describe("reading a long text a stretch at a time", { timeout: 20_000 }, () => {
  it.each([
    { name: "a generated reply", text: replyMarkdown(9, 300_000) },
    ...CASES.map(({ name, text }) => ({ name, text })),
  ])("$name gives the pieces of a whole read, ending each read where it stopped", ({ text }) => {
    const first = new MarkdownSplitter();
    const whole = first.split(text);
    const wholeStarts = first.starts;
    const splitter = new MarkdownSplitter();
    let pieces: string[] = [];
    let reads = 0;
    do {
      pieces = splitter.split(text, 20_000);
      // The pieces of an unfinished read end where the next one goes on.
      expect(pieces).toEqual(whole.slice(0, pieces.length));
      if (!splitter.complete)
        expect(splitter.unread).toBe(whole.length > pieces.length ? wholeStarts[pieces.length] : -1);
      reads++;
    } while (!splitter.complete);
    expect(pieces).toEqual(whole);
    expect(splitter.starts).toEqual(wholeStarts);
    expect(reads).toBeGreaterThan(text.length / 40_000);
  });
});

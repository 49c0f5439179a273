import { describe, expect, it } from "vitest";
import { MarkdownSplitter, splitMarkdown } from "../../../src/views/chat/markdown_splitter";
import { PlainRuns } from "../../../src/views/chat/plain_runs";
import { markdownHtml, markupOnlyHtml } from "../../../src/lib/markdown";
import { chunked, replyMarkdown } from "../../fixtures/reply_markdown.mjs";

// A model's reply as the benchmark streams it, smaller: paragraphs, lists,
// headings, inline code and emphasis, fenced code, cut at arbitrary places.
// Every chunk splits and renders the whole text so far, so the work grows
// with length times chunks: both are kept to what still holds a piece of
// every kind, and the time limit is set for a busy two-core machine.
const reply = "Streaming: " + replyMarkdown(7, 12_000);
const CHUNKS = 400;
const HEAVY = { timeout: 60_000 };

describe("a generated reply streamed in chunks", () => {
  it("is cut into pieces as the whole reply is, and each growing piece renders as it would whole", HEAVY, () => {
    const splitter = new MarkdownSplitter();
    let runs = new PlainRuns();
    let runsOf = -1;
    let text = "";
    for (const chunk of chunked(reply, CHUNKS, 7)) {
      text += chunk;
      const pieces = splitter.split(text);
      expect(pieces).toEqual(splitMarkdown(text));
      const last = pieces.length - 1;
      if (runsOf !== last) {
        runs = new PlainRuns();
        runsOf = last;
      }
      expect(runs.update(pieces[last]!)).toBe(true);
      const filled = runs.fill(markdownHtml(runs.standInText()));
      // Null means the piece is rendered whole instead, which is always right.
      if (filled !== null) expect(filled, `at ${text.length}`).toBe(markdownHtml(pieces[last]!));
    }
    expect(text).toBe(reply);
    // Finished pieces are rendered one by one: together they are the reply.
    expect(splitMarkdown(reply).join("\n")).toBe(reply);
  });

  it("has pieces of every kind, and marked's own markup for each is what rendering it gives", HEAVY, () => {
    const pieces = splitMarkdown(reply);
    const kinds = new Set(
      pieces.map((p) =>
        p.startsWith("```") ? "code" : p.startsWith("#") ? "heading" : /^(- |1\. )/.test(p) ? "list" : "paragraph",
      ),
    );
    expect([...kinds].sort()).toEqual(["code", "heading", "list", "paragraph"]);
    for (const p of pieces) {
      // The generator writes no raw HTML; "<" stands only in code.
      expect(markupOnlyHtml(p)).toBe(markdownHtml(p));
    }
  });
});

describe("marked's own markup", () => {
  // Raw HTML could open an element reaching past its piece, so such a piece
  // is never sanitised together with others.
  it.each([
    ["inline tag", "a <b>bold</b> word", false],
    ["comment", "a <!-- note --> b", false],
    ["HTML block", "<div>\nq\n</div>", false],
    ["unclosed tag", 'text <span title="x">open', false],
    ["tag in a list item", "- item <i>x</i>", false],
    ["angle brackets in a code span", "use `Result<T, E>` here", true],
    ["angle brackets in fenced code", "```ts\nconst m = new Map<string, number>();\n```", true],
    ["autolink", "see <https://example.com/x> now", true],
    ["escaped bracket", "1 \\< 2 and 3 &lt; 4", true],
    ["comparison in text", "a < b and c > d", true],
  ])("%s: kept apart %s", (_name, text, markupOnly) => {
    const html = markupOnlyHtml(text);
    if (markupOnly) expect(html).toBe(markdownHtml(text));
    else expect(html).toBeNull();
  });
});

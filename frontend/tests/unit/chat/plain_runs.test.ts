import { describe, expect, it } from "vitest";
import { PlainRuns } from "../../../src/views/chat/plain_runs";
import { markdownHtml } from "../../../src/lib/markdown";

/**
 * Streams `text` into a fresh PlainRuns `step` characters at a time and
 * checks, at every step, that the stand-in text renders to exactly the HTML
 * of the text rendered whole. Returns the runs made.
 */
function streamAndCompare(text: string, step = 1, chunk = 12, min = 1): string[] {
  const runs = new PlainRuns(chunk, min);
  for (let n = 0; n <= text.length; n += step) {
    const now = text.slice(0, n);
    expect(runs.update(now)).toBe(true);
    const filled = runs.fill(markdownHtml(runs.standInText()));
    if (filled === null) continue; // rendered whole instead
    expect(filled, `after ${JSON.stringify(now)}`).toBe(markdownHtml(now));
  }
  expect(runs.update(text)).toBe(true);
  const filled = runs.fill(markdownHtml(runs.standInText()));
  if (filled !== null) expect(filled).toBe(markdownHtml(text));
  return runs.used.map((r) => runs.runText(r));
}

const LOREM = "Lorem ipsum dolor sit amet. ";

// Each case streams its text and renders it whole at every step, so the
// work grows with the square of the length: the limit is set for a busy
// two-core machine, not for a quiet one.
describe("plain runs of a streaming piece", { timeout: 60_000 }, () => {
  // Each text is streamed character by character; every prefix must render
  // as the prefix rendered whole.
  it.each([
    ["one long paragraph", "Streaming: " + LOREM.repeat(12)],
    [
      "emphasis spanning words",
      "Start here *emphasis that spans many plain words here* and **strong words over a cut** then _under score words here_ end",
    ],
    ["emphasis opened and never closed", "Some words *open and never closed with lots of words after it and more"],
    ["emphasis closed far later", "Words *open here then many plain words in between before the close* tail words"],
    ["nested emphasis", "alpha ***beta gamma** delta epsilon zeta eta* theta iota kappa lambda"],
    ["strikethrough", "words ~~struck words across a long stretch of plain text~~ after words"],
    ["code span across words", "Use `code span with several words inside it here` and then more plain words"],
    ["code span never closed", "Use `an unclosed code span with many words after it and more words"],
    ["double backtick span", "See ``a ` b and more words in between here`` then words follow"],
    ["inline link", 'Read [the link text with words](https://example.com/a "a title with words") and then more words'],
    ["link text open", "Read [the link text with many words that never closes and goes on"],
    ["image", "Look ![alt text with several words in it](pic.png) and more plain words after"],
    [
      "reference link defined later",
      "See [some words here] and more plain words after it\n\n[some words here]: https://example.com",
    ],
    [
      "reference definition",
      '[ref]: https://example.com "title with several words in it"\n\nText [ref] words after it',
    ],
    [
      "reference label over two lines",
      "Text [some words here] and more\n\n[some\nwords here]: https://example.com\nafter",
    ],
    ["autolink", "Go to <https://example.com/path> now and more plain words after it"],
    ["bare links", "Go to www.example.com now and https://example.com/x and mail a@b.co words words"],
    ["inline HTML", 'Some <span title="a title with words">inline html with words</span> after words here'],
    ["HTML comment", "Words <!-- a comment with several words in it --> and words after it here"],
    ["HTML block", "<div>\nhtml block with many plain words in it here\n</div>\n\nafter words here and more"],
    ["entities", "Fish &amp; chips and more words &copy; and &#169; with words after it here"],
    ["escapes", "Escaped \\*not emphasis with many words\\* and \\` more words after here"],
    ["hard breaks", "line one with words  \nline two with words\\\nline three with more words here"],
    ["soft breaks", "line one with words\nline two with more words\nline three with words"],
    ["trailing spaces", "words with trailing spaces   \nnext line with words here   "],
    ["setext heading arriving late", "A title made of several plain words here\n=====\n\nthen words"],
    ["setext level two", "A title made of several plain words here\n---\nthen words after it"],
    ["ATX heading with closing hashes", "# Heading with several plain words in it ##\nparagraph words after it here"],
    ["closing hashes after words", "## Heading words here and more x ###   \nbody"],
    [
      "list items",
      "- item one with several plain words\n- item two with several words\n  continued words here\n1. ordered item words here",
    ],
    ["list marker inside a quote", "> - item inside a quote with words\n> more words in the quote here"],
    ["nested markers", "- 1. nested ordered item with words here\n- - nested bullet item words"],
    ["blockquote", "> quoted words that go on and on here\nlazy continuation words here"],
    [
      "table",
      "| head one | head two words |\n| --- | --- |\n| cell with words in it | more cell words |\nrow words without pipes",
    ],
    ["table arriving under a line", "Header words here | second header words\n--- | ---\ncell words | cell words"],
    ["fenced code closed", "```js\nconst words = 'several plain words here';\n```\nafter the fence words"],
    ["fenced code never closed", "```\nplain words in an open fence and more words here"],
    ["fence info words", "``` js with more info words here\ncode words\n```"],
    ["indented code", "Para words here\n\n    indented code with words in it here\n\nafter"],
    ["thematic break after words", "words here and more\n- - -\nafter words"],
    ["tabs and odd spaces", "words\twith tab here and\u00a0nbsp words and more words here"],
    ["private-use characters", "words \ue000 and \ue001 with more words after them here"],
    ["numeric references to private use", "words &#xE000; and &#57345; with more plain words here"],
    ["task list", "- [ ] task with several words here\n- [x] done task words here"],
    ["dashes and typography", "Words — with “quotes” and ‘single’ marks, 100% sure; $5 or €6 / more… words"],
    ["line starting with a number", "words here and\n1986. A great year with words\nmore words after"],
    ["colons and slashes", "Note: this is a ratio 3/4 and a time 12:30 plus ftp words here"],
  ])("%s", (_name, text) => {
    streamAndCompare(text);
  });

  it("makes runs of a long plain paragraph and keeps each one as it was made", () => {
    const text = "Streaming: " + LOREM.repeat(40);
    const runs = new PlainRuns(100, 24);
    const made: string[] = [];
    for (let n = 0; n <= text.length; n += 28) {
      runs.update(text.slice(0, n));
      const now = runs.used.map((r) => runs.runText(r));
      expect(now.slice(0, made.length)).toEqual(made);
      made.splice(0, made.length, ...now);
    }
    runs.update(text);
    expect(runs.used.length).toBeGreaterThan(5);
    // The stand-in text is short: only the first word, the marks and the tail.
    expect(runs.standInText().length).toBeLessThan(text.length / 10);
    expect(runs.fill(markdownHtml(runs.standInText()))).toBe(markdownHtml(text));
  });

  it("gives up a text that does not continue the one before", () => {
    const runs = new PlainRuns(8, 1);
    expect(runs.update("Streaming: " + LOREM.repeat(3))).toBe(true);
    expect(runs.used.length).toBeGreaterThan(0);
    expect(runs.update("Streaming: something else")).toBe(false);
  });

  it.each([
    ["in a link title", 'see [x](/u "title words here and more") end words here'],
    ["in image alt", "see ![alt words here and more words](/p.png) end words"],
    ["in a comment", "see <!-- comment words here and more --> end words here"],
  ])("puts nothing back where a stand-in is not text (%s)", (_name, text) => {
    const runs = new PlainRuns(4, 1);
    runs.update(text);
    const html = markdownHtml(runs.standInText());
    const filled = runs.fill(html);
    expect(filled === null || filled === markdownHtml(text)).toBe(true);
  });

  // Every cut of a few samples, streamed in steps that do not divide the
  // text evenly, with the run sizes used while streaming.
  it.each([1, 3, 7, 28])("streams samples %d characters at a time", (step) => {
    const samples = [
      "Streaming: " + LOREM.repeat(6) + "**bold " + LOREM + "** and `code " + LOREM + "` end",
      "# Title words here\n\nParagraph " + LOREM.repeat(3) + "\n\n- item " + LOREM + "\n- item two",
      "Intro " + LOREM.repeat(2) + "[link " + LOREM + "](https://example.com) " + LOREM.repeat(2),
    ];
    for (const sample of samples) {
      streamAndCompare(sample, step, 40, 8);
      streamAndCompare(sample, step, 2048, 24);
    }
  });

  it("matches whole renders on random texts", () => {
    // A fixed seed keeps failures reproducible.
    let seed = 12345;
    const random = () => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return seed / 0x7fffffff;
    };
    // biome-ignore format: the atoms read as a list, not a column
    const atoms = [
      "word", "lorem", "ipsum", "x1", "é", " ", " ", " ", " ", "  ", "\n", "\n\n", "*", "**", "_", "__", "~~", "`", "``",
      "[", "]", "](", "(", ")", "!", "<", ">", "<b>", "</b>", "&amp;", "&", "#", "# ", "- ", "1. ", "> ", "```",
      "|", "---", "===", "  \n", "\\", "'", "\"", ":", "//", "www.", "@", ".", ",", "-", "=", "+", "\t", "    ",
      "<!--", "-->", "\r", "\u0000", "]:", "https://", "a@b", "\u00a0", "1) ", "+ ", "* ", "~~~", "$", "…", "“", "”", "word word word",
    ];
    for (let t = 0; t < 200; t++) {
      let text = "";
      const len = 10 + Math.floor(random() * 50);
      for (let i = 0; i < len; i++) text += atoms[Math.floor(random() * atoms.length)];
      streamAndCompare(text, 1 + Math.floor(random() * 4), 1 + Math.floor(random() * 12), 1);
    }
  }, 60_000);
});

import { describe, expect, it } from "vitest";
import {
  RowSplitter,
  htmlLines,
  rowText,
  rowWindow,
  splitRows,
  type TextRows,
} from "../../../src/views/artifacts/text_rows";

const texts = (text: string, rows: TextRows) => Array.from({ length: rows.count }, (_, i) => rowText(text, rows, i));
const lineNumbers = (rows: TextRows) => Array.from({ length: rows.count }, (_, i) => rows.line(i));

describe("splitRows", () => {
  it.each([
    ["", [""], [1]],
    ["one", ["one"], [1]],
    ["a\nb\n", ["a", "b", ""], [1, 2, 3]],
    ["a\r\nb\r\n\r\nc", ["a", "b", "", "c"], [1, 2, 3, 4]],
    // A lone CR inside a line is the line's own.
    ["a\rb\n", ["a\rb", ""], [1, 2]],
    // Long lines go on over rows of at most four characters here.
    ["abcdefghij\nxy", ["abcd", "efgh", "ij", "xy"], [1, 1, 1, 2]],
    ["abcd\n", ["abcd", ""], [1, 2]],
  ])("%j", (text, rows, lines) => {
    const r = splitRows(text, 4);
    expect(texts(text, r)).toEqual(rows);
    expect(lineNumbers(r)).toEqual(lines);
    expect(r.cut).toBe(false);
  });

  it("never splits a surrogate pair over two rows", () => {
    const text = "abc\u{1F600}def";
    const r = splitRows(text, 4);
    expect(texts(text, r)).toEqual(["abc", "\u{1F600}de", "f"]);
    expect(r.wrapped).toBe(true);
  });

  it("keeps every row of a file of many lines, in order", () => {
    const text = Array.from({ length: 5000 }, (_, i) => "line " + i).join("\n");
    const r = splitRows(text);
    expect(r.count).toBe(5000);
    expect(rowText(text, r, 4999)).toBe("line 4999");
    expect(r.wrapped).toBe(false);
  });

  it("stops at the row limit and says so", () => {
    const text = "a\nb\nc\nd\ne";
    const r = splitRows(text, 10, 3);
    expect(texts(text, r)).toEqual(["a", "b", "c"]);
    expect(r.cut).toBe(true);
    expect(r.line(r.count - 1)).toBe(3);
  });

  it("measures the widest row with tabs as four", () => {
    expect(splitRows("ab\n\t\tx\nabcd").widest).toBe(9);
    expect(splitRows("x".repeat(50), 20).widest).toBe(20);
  });
});

describe("RowSplitter", () => {
  const shape = (text: string, r: TextRows) => ({
    rows: texts(text, r),
    lines: lineNumbers(r),
    cut: r.cut,
    widest: r.widest,
    wrapped: r.wrapped,
  });

  it.each([
    ["a\r\nbb\n\n\tccc\r\n", 4, 100],
    ["abcdefghij\nxy\n\u{1F600}\u{1F600}\u{1F600}\tq", 4, 100],
    ["1\n2\n3\n4\n5\n6\n7\n", 10, 5],
    ["wrapped over the row limit", 3, 4],
    ["", 4, 100],
  ])("split a few characters at a time, %j comes out as at once", (text, rowChars, maxRows) => {
    const whole = splitRows(text, rowChars, maxRows);
    for (const chars of [0, 1, 2, 3, 7]) {
      const splitter = new RowSplitter(text, rowChars, maxRows);
      let steps = 0;
      while (!splitter.step(chars)) {
        // Each step splits at least the line it begins, so it ends.
        expect(++steps).toBeLessThanOrEqual(text.length + 1);
        expect(splitter.done).toBe(false);
      }
      expect(shape(text, splitter.rows()), `${chars} at a time`).toEqual(shape(text, whole));
    }
  });

  it("holds the rows found so far between steps, the first lines first", () => {
    const text = Array.from({ length: 100_000 }, (_, i) => String(i)).join("\n");
    const splitter = new RowSplitter(text);
    expect(splitter.step(1_000)).toBe(false);
    const early = splitter.rows();
    expect(early.count).toBeGreaterThan(100);
    expect(early.count).toBeLessThan(1_000);
    expect(rowText(text, early, 99)).toBe("99");
    while (!splitter.step(50_000));
    expect(splitter.rows().count).toBe(100_000);
    expect(rowText(text, splitter.rows(), 99_999)).toBe("99999");
  });
});

describe("rowWindow", () => {
  it.each([
    // top, height, count -> first, end (rows of 10 px, 2 rows of margin)
    [0, 50, 100, 0, 7],
    [200, 50, 100, 18, 27],
    [950, 50, 100, 93, 100],
    [0, 50, 3, 0, 3],
    [0, 50, 0, 0, 0],
  ])("scrolled to %i, %i high, %i rows", (top, height, count, first, end) => {
    expect(rowWindow(top, height, 10, count, 2)).toEqual({ first, end });
  });
});

describe("htmlLines", () => {
  it.each([
    ["plain\ntext", ["plain", "text"]],
    ['<span class="a">x</span>\ny', ['<span class="a">x</span>', "y"]],
    // A span over a line break is closed at the line's end and opened again.
    ['<span class="c">/* one\ntwo */</span> z', ['<span class="c">/* one</span>', '<span class="c">two */</span> z']],
    [
      '<span class="a">1<span class="b">2\n3</span>4\n5</span>',
      [
        '<span class="a">1<span class="b">2</span></span>',
        '<span class="a"><span class="b">3</span>4</span>',
        '<span class="a">5</span>',
      ],
    ],
    ["a\r\nb", ["a", "b"]],
    ['<span class="s">"x\r\ny"</span>', ['<span class="s">"x</span>', '<span class="s">y"</span>']],
    ["&lt;b&gt;\n", ["&lt;b&gt;", ""]],
  ])("%j", (html, lines) => {
    expect(htmlLines(html)).toEqual(lines);
  });
});

// A previewed text as rows of fixed height, so that the view can put on the
// page only the rows in sight: laying out a whole file of megabytes at once
// holds the page for seconds. Pure functions; nothing here touches the page.

/** The most characters one row holds: a longer line goes on over the next rows. */
export const ROW_CHARS = 2000;

/**
 * The most rows shown. The page cannot scroll an element taller than about
 * 33 million pixels, so a text of more rows (a file of millions of short
 * lines) is shown up to here, and the view says so.
 */
export const MAX_ROWS = 1_500_000;

export interface TextRows {
  /** Where each row begins and ends in the text (line breaks left out). */
  starts: Uint32Array;
  ends: Uint32Array;
  /** How many rows there are; the arrays may be longer. */
  count: number;
  /** Whether rows past MAX_ROWS were left out. */
  cut: boolean;
  /** The number of the line each shown row belongs to, counted from 1. */
  lines: Uint32Array;
  /** The longest row in characters, a tab counted as four: the width to scroll to. */
  widest: number;
  /** Whether some line went on over more than one row. */
  wrapped: boolean;
}

/**
 * The rows of `text`: one per line (a CR before the line feed left out),
 * a line longer than `rowChars` over as many rows as it takes, never
 * splitting a surrogate pair; at most `maxRows`.
 */
export function splitRows(text: string, rowChars = ROW_CHARS, maxRows = MAX_ROWS): TextRows {
  let size = 1024;
  let starts = new Uint32Array(size);
  let ends = new Uint32Array(size);
  let lines = new Uint32Array(size);
  let count = 0;
  let widest = 0;
  let wrapped = false;
  let cut = false;
  let line = 0;
  // The next tab at or after the rows seen so far; rows come in text order.
  let nextTab = text.indexOf("\t");
  const tabExtra = (start: number, end: number) => {
    let extra = 0;
    while (nextTab >= 0 && nextTab < end) {
      if (nextTab >= start) extra += 3;
      nextTab = text.indexOf("\t", nextTab + 1);
    }
    return extra;
  };
  const push = (start: number, end: number) => {
    if (count === size) {
      size *= 2;
      const grow = (a: Uint32Array) => {
        const b = new Uint32Array(size);
        b.set(a);
        return b;
      };
      starts = grow(starts);
      ends = grow(ends);
      lines = grow(lines);
    }
    starts[count] = start;
    ends[count] = end;
    lines[count] = line;
    count++;
    const width = end - start + tabExtra(start, end);
    if (width > widest) widest = width;
  };
  let at = 0;
  for (;;) {
    line++;
    let stop = text.indexOf("\n", at);
    const last = stop < 0;
    if (last) stop = text.length;
    let end = stop;
    if (end > at && text.charCodeAt(end - 1) === 13) end--;
    let start = at;
    for (;;) {
      if (count === maxRows) {
        cut = true;
        break;
      }
      let rowEnd = Math.min(end, start + rowChars);
      // A high surrogate stays with its low one on the next row.
      if (rowEnd < end && rowEnd > start + 1 && isHighSurrogate(text.charCodeAt(rowEnd - 1))) rowEnd--;
      push(start, rowEnd);
      if (rowEnd >= end) break;
      wrapped = true;
      start = rowEnd;
    }
    if (cut || last) break;
    at = stop + 1;
  }
  return { starts, ends, count, cut, lines, widest, wrapped };
}

function isHighSurrogate(code: number): boolean {
  return code >= 0xd800 && code <= 0xdbff;
}

/** The text of row `i`. */
export function rowText(text: string, rows: TextRows, i: number): string {
  return text.slice(rows.starts[i], rows.ends[i]);
}

/**
 * The rows [first, end) to put on the page for a viewport of `height`
 * pixels scrolled to `top`, with `overscan` rows more on either side so that
 * a quick scroll does not show a gap before the next render.
 */
export function rowWindow(
  top: number,
  height: number,
  rowHeight: number,
  count: number,
  overscan = 30,
): { first: number; end: number } {
  const first = Math.max(0, Math.floor(top / rowHeight) - overscan);
  const end = Math.min(count, Math.ceil((top + height) / rowHeight) + overscan);
  return { first: Math.min(first, end), end };
}

/**
 * Highlighted HTML (text and `<span …>`/`</span>` only, as the highlighter
 * and the sanitiser leave it) cut at its line feeds into one piece per
 * line, each complete: the spans open at a line's end are closed there and
 * opened again at the next line's start, so that any line can be shown on
 * its own with its colours.
 */
export function htmlLines(html: string): string[] {
  const out: string[] = [];
  const open: string[] = [];
  let line = "";
  let i = 0;
  while (i < html.length) {
    const c = html[i];
    if (c === "<") {
      const close = html.indexOf(">", i);
      const tag = close < 0 ? html.slice(i) : html.slice(i, close + 1);
      if (tag.startsWith("</")) open.pop();
      else if (!tag.endsWith("/>")) open.push(tag);
      line += tag;
      i += tag.length;
      continue;
    }
    const next = nextSpecial(html, i);
    if (next === i) {
      // A line feed.
      line += "</span>".repeat(open.length);
      out.push(stripCr(line));
      line = open.join("");
      i++;
      continue;
    }
    line += html.slice(i, next);
    i = next;
  }
  out.push(stripCr(line));
  return out;
}

/** The index of the next "<" or line feed at or after `i`, or the end. */
function nextSpecial(html: string, i: number): number {
  const lt = html.indexOf("<", i);
  const nl = html.indexOf("\n", i);
  if (lt < 0 && nl < 0) return html.length;
  if (lt < 0) return nl;
  if (nl < 0) return lt;
  return Math.min(lt, nl);
}

/** A CR that ended the line's text (before any closing tags) goes with the line feed. */
function stripCr(line: string): string {
  return line.replace(/\r((?:<\/span>)*)$/, "$1");
}

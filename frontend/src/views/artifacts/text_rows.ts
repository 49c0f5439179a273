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
  /** How many rows there are. */
  count: number;
  /** Whether rows past MAX_ROWS were left out. */
  cut: boolean;
  /** The longest row in characters, a tab counted as four: the width to scroll to. */
  widest: number;
  /** Whether some line went on over more than one row. */
  wrapped: boolean;
  /** Where row `i` begins and ends in the text (line breaks left out). */
  start(i: number): number;
  end(i: number): number;
  /** The number of the line row `i` belongs to, counted from 1. */
  line(i: number): number;
}

// Rows are kept in pages of a fixed number of rows (start, end and line of
// each, side by side): a text of a million rows adds pages as it goes
// instead of copying ever larger arrays, which holds the page as long.
const PAGE_BITS = 14;
const PAGE_ROWS = 1 << PAGE_BITS;
const PAGE_MASK = PAGE_ROWS - 1;

/**
 * The rows of a text, found a piece at a time: a text of millions of short
 * lines takes longer to split than the page may be held, so the view splits
 * it over several tasks and shows the rows found so far meanwhile. One row
 * per line (a CR before the line feed left out), a line longer than
 * `rowChars` over as many rows as it takes, never splitting a surrogate
 * pair; at most `maxRows`.
 */
export class RowSplitter {
  private readonly pages: Uint32Array[] = [];
  private count = 0;
  private widest = 0;
  private wrapped = false;
  private cut = false;
  /** Where the next line begins; past the end once the last line is split. */
  private at = 0;
  private line = 0;
  // The next tab at or after the rows split so far; rows come in text order.
  private nextTab: number;

  constructor(
    readonly text: string,
    private readonly rowChars = ROW_CHARS,
    private readonly maxRows = MAX_ROWS,
  ) {
    this.nextTab = text.indexOf("\t");
  }

  /** Whether every row is split (or the row limit reached). */
  get done(): boolean {
    return this.cut || this.at > this.text.length;
  }

  /**
   * Splits lines until the ones begun within the next `chars` characters are
   * done (or the text ends); returns whether every row is split.
   */
  step(chars: number): boolean {
    const text = this.text;
    const length = text.length;
    const rowChars = this.rowChars;
    const pages = this.pages;
    const until = Math.min(length, this.at + chars);
    let at = this.at;
    let line = this.line;
    let count = this.count;
    let widest = this.widest;
    let nextTab = this.nextTab;
    let page = pages[count >> PAGE_BITS];
    while (at <= until && !this.cut) {
      line++;
      let stop = text.indexOf("\n", at);
      if (stop < 0) stop = length;
      let end = stop;
      if (end > at && text.charCodeAt(end - 1) === 13) end--;
      let start = at;
      for (;;) {
        if (count === this.maxRows) {
          this.cut = true;
          break;
        }
        let rowEnd = end;
        if (end - start > rowChars) {
          rowEnd = start + rowChars;
          // A high surrogate stays with its low one on the next row.
          if (rowEnd > start + 1 && isHighSurrogate(text.charCodeAt(rowEnd - 1))) rowEnd--;
        }
        const slot = count & PAGE_MASK;
        if (slot === 0) {
          page = new Uint32Array(PAGE_ROWS * 3);
          pages.push(page);
        }
        page![slot * 3] = start;
        page![slot * 3 + 1] = rowEnd;
        page![slot * 3 + 2] = line;
        count++;
        let width = rowEnd - start;
        while (nextTab >= 0 && nextTab < rowEnd) {
          if (nextTab >= start) width += 3;
          nextTab = text.indexOf("\t", nextTab + 1);
        }
        if (width > widest) widest = width;
        if (rowEnd >= end) break;
        this.wrapped = true;
        start = rowEnd;
      }
      at = stop + 1;
    }
    this.at = at;
    this.line = line;
    this.count = count;
    this.widest = widest;
    this.nextTab = nextTab;
    return this.done;
  }

  /** The rows split so far. */
  rows(): TextRows {
    const pages = this.pages;
    const field = (i: number, k: number) => pages[i >> PAGE_BITS]![(i & PAGE_MASK) * 3 + k]!;
    return {
      count: this.count,
      cut: this.cut,
      widest: this.widest,
      wrapped: this.wrapped,
      start: (i) => field(i, 0),
      end: (i) => field(i, 1),
      line: (i) => field(i, 2),
    };
  }
}

/** Every row of `text` at once (see RowSplitter). */
export function splitRows(text: string, rowChars = ROW_CHARS, maxRows = MAX_ROWS): TextRows {
  const splitter = new RowSplitter(text, rowChars, maxRows);
  splitter.step(Infinity);
  return splitter.rows();
}

function isHighSurrogate(code: number): boolean {
  return code >= 0xd800 && code <= 0xdbff;
}

/** The text of row `i`. */
export function rowText(text: string, rows: TextRows, i: number): string {
  return text.slice(rows.start(i), rows.end(i));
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

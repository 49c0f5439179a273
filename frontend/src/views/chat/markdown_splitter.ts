// Cutting a reply's markdown into top-level pieces, so that each piece but
// the growing last one is rendered once, and no piece is too long to render
// within a frame or so.

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const LETTER = /\p{L}/u;
const ALNUM = /[\p{L}\p{N}]/u;
const ASCII_PUNCTUATION = /[!-/:-@[-`{-~]/;

/**
 * A piece grows to about this many characters at most: the parser's time
 * grows with a piece's length, and a reply may hold a paragraph, a code
 * block or a single line (a blob of data, say) of many megabytes. A longer
 * stretch is cut into several pieces, preferably at a line that starts a
 * paragraph of its own, else between words.
 */
export const LONG_PIECE = 32_768;

/** Whether a line starting at `at` may begin a piece of its own outside code: it starts with a letter. */
function plainLineStart(text: string, at: number): boolean {
  const c = text[at];
  return c !== undefined && LETTER.test(c);
}

function isLowSurrogate(code: number): boolean {
  return code >= 0xdc00 && code < 0xe000;
}

/**
 * Cuts markdown into top-level pieces at blank lines outside fenced code,
 * where the next line starts at the margin; lines that continue a list item
 * (indented) stay with it. A stretch longer than LONG_PIECE without such a
 * place is cut further: at a line starting with a letter, else between two
 * words, else anywhere but inside a character; a cut inside fenced code
 * closes the fence before it and opens it again after, and a piece starting
 * with punctuation in the middle of a line has it escaped, so that each piece
 * reads alone as it read in its place.
 *
 * Appending text never moves an earlier cut: each is decided by the text
 * up to a little past it. The splitter keeps where it got to, so a text
 * that grows is read from its last piece on, and a long text may be read a
 * stretch at a time (`maxScan`).
 */
export class MarkdownSplitter {
  private text = "";
  /** The finished pieces as they render, and where each starts in the text. */
  private done: string[] = [];
  private doneStarts: number[] = [];
  /** Where the piece being read starts, and what it is rendered with in front. */
  private pieceStart = 0;
  private prefix = "";
  /** The start of the next line to read. */
  private pos = 0;
  /** The fence of the code block the reading is in, and the line that opened it. */
  private fence: string | null = null;
  private fenceLine = "";
  private blankBefore = false;
  /** The last line start of the piece being read that a long piece may be cut at, or -1. */
  private lineCut = -1;
  private lineCutFence: string | null = null;
  private lineCutFenceLine = "";
  /** Where the first line break at or after `pos` is (-1: none up to `searchedTo`). */
  private newline = -1;
  private searchedTo = 0;
  /** Where each piece starts in the text, for the pieces split returned last. */
  starts: number[] = [];
  /** Whether split read the whole text: if not, its last piece is not among those returned. */
  complete = true;

  /** Where the piece being read starts: the text before it is in the pieces split returned last. */
  get unread(): number {
    return this.pieceStart;
  }

  /**
   * The pieces of `text`, as they render. Reads at most about `maxScan`
   * characters past where the last call stopped, when the text continues
   * the last one: the pieces returned then end where the reading stopped.
   */
  split(text: string, maxScan = Infinity): string[] {
    if (text !== this.text) {
      // Compared as slices: startsWith compares a character at a time,
      // which for a long reply takes longer than a frame.
      const old = this.text;
      if (text.length < old.length || text.slice(0, old.length) !== old) this.reset();
      this.text = text;
    }
    this.read(maxScan);
    const pieces = this.done.slice();
    this.starts = this.doneStarts.slice();
    if (this.complete) {
      pieces.push(this.prefix + text.slice(this.pieceStart));
      this.starts.push(this.pieceStart);
    }
    return pieces;
  }

  private reset(): void {
    this.done = [];
    this.doneStarts = [];
    this.pieceStart = 0;
    this.prefix = "";
    this.pos = 0;
    this.fence = null;
    this.fenceLine = "";
    this.blankBefore = false;
    this.lineCut = -1;
    this.newline = -1;
    this.searchedTo = 0;
  }

  /** The first line break at or after `pos`, or -1 when the text has none yet. */
  private nextNewline(): number {
    if (this.newline >= this.pos) return this.newline;
    const found = this.text.indexOf("\n", Math.max(this.pos, this.searchedTo));
    this.searchedTo = found < 0 ? this.text.length : found;
    this.newline = found;
    return found;
  }

  /** Ends the piece being read before `at`, where the next starts at `next` with `prefix`. */
  private cut(end: number, next: number, suffix: string, prefix: string): void {
    this.done.push(this.prefix + this.text.slice(this.pieceStart, end) + suffix);
    this.doneStarts.push(this.pieceStart);
    this.pieceStart = next;
    this.prefix = prefix;
    this.lineCut = -1;
  }

  private read(maxScan: number): void {
    const text = this.text;
    const stop = Math.max(this.pos, this.pieceStart) + maxScan;
    this.complete = false;
    while (Math.max(this.pos, this.pieceStart) <= stop) {
      const p = this.pos;
      if (p < text.length) this.lineStart(p);
      const nl = this.nextNewline();
      const end = nl < 0 ? text.length : nl;
      // A piece that would grow past the limit with this line is cut first.
      if (text.length > this.pieceStart + LONG_PIECE && (nl < 0 || nl > this.pieceStart + LONG_PIECE)) {
        this.longCut(p, end);
        continue;
      }
      if (nl < 0) {
        this.complete = true;
        return;
      }
      this.endLine(text.slice(p, nl));
      this.pos = nl + 1;
    }
  }

  /** What the start of the line at `p` decides: a cut before it, or a place for one. */
  private lineStart(p: number): void {
    const text = this.text;
    if (this.fence === null && this.blankBefore && p > this.pieceStart && !/\s/.test(text[p]!)) {
      this.cut(p - 1, p, "", "");
      return;
    }
    if (p <= this.pieceStart) return;
    const c = text[p]!;
    const ok = this.fence === null ? plainLineStart(text, p) : c !== this.fence[0] && c !== " " && c !== "\n";
    if (ok) {
      this.lineCut = p;
      this.lineCutFence = this.fence;
      this.lineCutFenceLine = this.fenceLine;
    }
  }

  /** Reads a whole line: whether it opens or closes a fence, whether it is blank. */
  private endLine(line: string): void {
    const m = FENCE.exec(line);
    if (this.fence === null) {
      if (m) {
        this.fence = m[1]!;
        this.fenceLine = line;
      }
    } else if (m && m[1]![0] === this.fence[0] && m[1]!.length >= this.fence.length && line.trim() === m[1]) {
      this.fence = null;
    }
    this.blankBefore = this.fence === null && line.trim() === "";
  }

  /**
   * Cuts the piece being read, which the line [p, end) would take past
   * LONG_PIECE: at the last line start that may begin a piece, else inside
   * the line, before a word or at least before a letter or digit.
   */
  private longCut(p: number, end: number): void {
    const text = this.text;
    const limit = this.pieceStart + LONG_PIECE;
    if (this.lineCut > this.pieceStart) {
      const at = this.lineCut;
      const fence = this.lineCutFence;
      this.cut(at - 1, at, fence === null ? "" : "\n" + fence, fence === null ? "" : this.lineCutFenceLine + "\n");
      return;
    }
    // Inside the line, in the last half of what the piece may hold.
    const from = Math.max(p + 1, this.pieceStart + (LONG_PIECE >> 1));
    let at = -1;
    if (from <= limit) {
      for (let i = Math.min(limit, end - 1); i >= from && at < 0; i--) {
        if (text[i - 1] === " " && text[i] !== " " && LETTER.test(text[i]!)) at = i;
      }
      // Before a letter: a digit could start a numbered list.
      for (let i = Math.min(limit, end - 1); i >= from && at < 0; i--) {
        if (ALNUM.test(text[i - 1]!) && LETTER.test(text[i]!)) at = i;
      }
      if (at < 0) at = this.lastResort(from, limit, end);
    }
    if (at <= p) {
      // The line starts right at the limit: cut before it, whatever it starts with.
      if (p > this.pieceStart) {
        const fence = this.fence;
        this.cut(p - 1, p, fence === null ? "" : "\n" + fence, fence === null ? "" : this.fenceLine + "\n");
        return;
      }
      at = this.lastResort(p, limit, end);
    }
    const fence = this.fence;
    let prefix = "";
    if (fence !== null) prefix = this.fenceLine + "\n";
    else if (ASCII_PUNCTUATION.test(text[at]!)) prefix = "\\";
    this.cut(at, at, fence === null ? "" : "\n" + fence, prefix);
  }

  /**
   * A cut in [from, limit] of a line that offers no better place: before a
   * character that is not blank (four blanks would start code), never
   * between the halves of a character.
   */
  private lastResort(from: number, limit: number, end: number): number {
    const text = this.text;
    let at = Math.min(limit, end - 1);
    while (at > from && (text[at] === " " || text[at] === "\t")) at--;
    if (at === from) at = Math.min(limit, end - 1);
    if (isLowSurrogate(text.charCodeAt(at)) && at - 1 > this.pieceStart) at--;
    return at;
  }
}

/** The pieces of a whole text (see MarkdownSplitter). */
export function splitMarkdown(text: string): string[] {
  return new MarkdownSplitter().split(text);
}

// The plain runs of a streaming piece of markdown: the stretches that can
// stand out of its render and be put back into the HTML afterwards.

/** A stretch of plain text of a piece, stood in for by one private-use character. */
export interface PlainRun {
  start: number;
  end: number;
  mark: string;
}

const MARK_FIRST = 0xe000;
/** The private-use characters of the Basic Multilingual Plane bound the runs of one piece. */
const MARK_COUNT = 0xf900 - MARK_FIRST;
/**
 * Characters a run may hold: none of them means anything to markdown or
 * HTML in any place, nor changes how a neighbour is read. `#`, `(`, `)`,
 * quotes, `&` and `@` are left out because a heading's closing hashes, link
 * titles, entities and e-mail links give them a meaning.
 */
const RUN_CHAR = /[\p{L}\p{M}\p{N}\p{Pd}\p{Pi}\p{Pf}\p{Sc} .,;:?/%+=…]/u;
const HAS_WORD = /[\p{L}\p{N}]/u;
const TAG_START = /[A-Za-z/!?]/;
const LETTER = /\p{L}/u;
/** RUN_CHAR and LETTER for ASCII, looked up rather than matched: replies are long. */
const ASCII_RUN = new Uint8Array(128);
for (let c = 0; c < 128; c++) {
  const ch = String.fromCharCode(c);
  ASCII_RUN[c] = (RUN_CHAR.test(ch) ? 1 : 0) | (LETTER.test(ch) ? 2 : 0);
}
function runChar(c: string): boolean {
  const code = c.charCodeAt(0);
  return code < 128 ? (ASCII_RUN[code]! & 1) !== 0 : RUN_CHAR.test(c);
}
function letter(c: string): boolean {
  const code = c.charCodeAt(0);
  return code < 128 ? (ASCII_RUN[code]! & 2) !== 0 : LETTER.test(c);
}

/**
 * The plain runs of a growing piece of markdown: stretches of words between
 * two spaces, inside one line and after a word of it, made only of characters
 * that are never markup. Such a run reads the same in every place it can
 * stand (paragraph, emphasis, heading, table cell, code), and nothing around
 * it reads differently for what it holds, so the piece renders exactly as
 * the piece with every run replaced by a single stand-in character, once
 * each stand-in is put back. A long reply then costs the render of its
 * short stand-in text, and each run's text is made into page content once.
 *
 * A run never changes once made: it ends at a space that the text already
 * has, and text only grows at the end. A text holding private-use
 * characters or numeric character references (either could forge a
 * stand-in), or a link reference definition, gets no runs.
 */
export class PlainRuns {
  readonly runs: PlainRun[] = [];
  private text = "";
  /** The next character to look at. */
  private pos = 0;
  /**
   * Whether the last word before `pos` on its line has a letter. A run
   * starts only after such a word: list and quote markers have none, so a
   * run never starts where a block could.
   */
  private wordLetter = false;
  private inWord = false;
  /** Inside what may be an HTML tag, whose attribute names and values must stay as they are. */
  private inTag = false;
  /** Where the stretch being read starts, or -1. */
  private start = -1;
  /** The last space in the stretch that can end a run, or -1. */
  private lastEnd = -1;
  private standIn = "";
  private standTo = 0;
  private forged = false;

  /**
   * @param chunk a stretch this long becomes a run even when it goes on
   * @param min a stretch that ends shorter than this stays in the stand-in text
   */
  constructor(
    private readonly chunk = 2048,
    private readonly min = 24,
  ) {}

  /**
   * Takes the text as it is now. False when it does not continue the text
   * seen before: the runs are then of no use for it.
   */
  update(text: string): boolean {
    if (text.length < this.pos || !text.startsWith(this.text.slice(0, this.pos))) return false;
    const from = Math.max(0, this.text.length - 1);
    // A reference's label is matched by its text, which a stand-in changes.
    if (
      text.indexOf("&#", from) >= 0 ||
      text.indexOf("]:", from) >= 0 ||
      /[\ue000-\uf8ff]/.test(text.slice(this.text.length))
    )
      this.forged = true;
    this.text = text;
    if (this.forged) return true;
    let i = this.pos;
    while (i < text.length) {
      const c = text[i]!;
      if (text[i - 1] === "<" && TAG_START.test(c)) this.inTag = true;
      else if (c === ">") this.inTag = false;
      if (this.start < 0) {
        if (c !== " " && text[i - 1] === " " && this.wordLetter && !this.inTag && runChar(c)) {
          this.start = i;
          this.lastEnd = -1;
        }
      } else if (c === " ") {
        if (text[i - 1] !== " ") this.lastEnd = i;
        if (this.lastEnd > this.start && i - this.start >= this.chunk) {
          const next = this.lastEnd + 1;
          this.emit(this.start, this.lastEnd);
          this.start = -1;
          // The words after the run start the next stretch.
          i = next;
          this.inWord = false;
          continue;
        }
      } else if (!runChar(c) || this.linkStart(text, i)) {
        this.close();
      }
      if (c === "\n") {
        this.close();
        this.wordLetter = false;
        this.inWord = false;
      } else if (c === " ") {
        this.inWord = false;
      } else {
        const isLetter = letter(c);
        this.wordLetter = this.inWord ? this.wordLetter || isLetter : isLetter;
        this.inWord = true;
      }
      i++;
    }
    this.pos = i;
    return true;
  }

  /** The text with each run replaced by its stand-in. */
  standInText(): string {
    return this.forged ? this.text : this.standIn + this.text.slice(this.standTo);
  }

  /** The runs that stand in the stand-in text. */
  get used(): readonly PlainRun[] {
    return this.forged ? [] : this.runs;
  }

  /** The text of a run. */
  runText(run: PlainRun): string {
    return this.text.slice(run.start, run.end);
  }

  /**
   * The HTML of the text from the HTML of its stand-in text: each stand-in
   * put back. Null when a stand-in is missing or comes more than once (it
   * went into an attribute or was dropped), so the text must be rendered
   * whole.
   */
  fill(html: string): string | null {
    const runs = this.used;
    if (runs.length === 0) return html;
    const seen = new Uint8Array(runs.length);
    let out = "";
    let from = 0;
    for (let i = 0; i < html.length; i++) {
      const k = html.charCodeAt(i) - MARK_FIRST;
      if (k < 0 || k >= runs.length) continue;
      if (seen[k]++) return null;
      out += html.slice(from, i) + this.runText(runs[k]!);
      from = i + 1;
    }
    if (seen.some((n) => n !== 1)) return null;
    return out + html.slice(from);
  }

  /** Which of `used` a stand-in character marks, or -1. */
  markIndex(code: number): number {
    const k = code - MARK_FIRST;
    return k >= 0 && k < this.used.length ? k : -1;
  }

  /** `www.` and `://` turn words into links. */
  private linkStart(text: string, i: number): boolean {
    if (text[i] === "." && i >= 3 && text.slice(i - 3, i).toLowerCase() === "www") return true;
    return text[i] === "/" && text[i - 1] === "/" && text[i - 2] === ":";
  }

  private close(): void {
    if (this.start >= 0 && this.lastEnd - this.start >= this.min) this.emit(this.start, this.lastEnd);
    this.start = -1;
  }

  private emit(start: number, end: number): void {
    if (this.runs.length >= MARK_COUNT || !HAS_WORD.test(this.text.slice(start, end))) return;
    const mark = String.fromCharCode(MARK_FIRST + this.runs.length);
    this.standIn += this.text.slice(this.standTo, start) + mark;
    this.standTo = end;
    this.runs.push({ start, end, mark });
  }
}

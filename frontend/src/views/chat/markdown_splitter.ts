// Cutting a streaming reply's markdown into top-level pieces, so that each
// piece but the growing last one is rendered once.

const FENCE = /^ {0,3}(`{3,}|~{3,})/;

/**
 * Cuts markdown into top-level pieces at blank lines outside fenced code,
 * where the next line starts at the margin. Appending text never moves an
 * earlier cut, so the pieces before the last stay the same while a reply
 * streams and each is rendered once. Lines that continue a list item
 * (indented) stay with it.
 */
export function splitMarkdown(text: string): string[] {
  const lines = text.split("\n");
  const pieces: string[] = [];
  let current: string[] = [];
  let fence: string | null = null;
  let blankBefore = false;
  for (const line of lines) {
    if (fence === null && blankBefore && current.length > 0 && /^\S/.test(line)) {
      pieces.push(current.join("\n"));
      current = [];
    }
    current.push(line);
    const m = FENCE.exec(line);
    if (fence === null) {
      if (m) fence = m[1]!;
    } else if (m && m[1]![0] === fence[0] && m[1]!.length >= fence.length && line.trim() === m[1]) {
      fence = null;
    }
    blankBefore = fence === null && line.trim() === "";
  }
  if (current.length > 0) pieces.push(current.join("\n"));
  return pieces;
}

/**
 * splitMarkdown for a text that keeps growing: a cut never moves once made
 * and the splitter starts afresh after every cut, so only the text from the
 * last piece on is looked at again.
 */
export class MarkdownSplitter {
  private text = "";
  private pieces: string[] = [];
  /** Where the last piece starts in `text`. */
  private lastStart = 0;

  split(text: string): string[] {
    // The last cut stands while everything before it and the first
    // character after it are unchanged.
    const grown =
      this.pieces.length > 0 && text.startsWith(this.text.slice(0, this.lastStart > 0 ? this.lastStart + 1 : 0));
    const from = grown ? this.lastStart : 0;
    const kept = grown ? this.pieces.slice(0, -1) : [];
    const tail = splitMarkdown(text.slice(from));
    this.pieces = kept.concat(tail);
    let start = from;
    for (let i = 0; i < tail.length - 1; i++) start += tail[i]!.length + 1;
    this.lastStart = start;
    this.text = text;
    return this.pieces;
  }
}

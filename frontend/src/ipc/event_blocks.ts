// The event stream cut into its blocks (an event's lines, up to the blank
// line that ends it) as decoded text comes in, a piece at a time.
//
// One event can be megabytes long (what a running reply has streamed so
// far, sent whole as a chat joins it), arriving over hundreds of pieces.
// Each piece is read once: the text of an unfinished block is kept as its
// pieces and joined once its end comes. Appending every piece to one
// string and searching it from its start again would read the block anew
// per piece, and a block of 12 MB took the page tens of seconds.
export class EventBlocks {
  /** The pieces of the block not ended yet, and the rest of the last one from `at`. */
  private parts: string[] = [];
  private last = "";
  private at = 0;

  /** Adds the next decoded piece of the stream. */
  push(piece: string): void {
    if (piece === "") return;
    if (this.at < this.last.length) this.parts.push(this.at === 0 ? this.last : this.last.slice(this.at));
    this.last = piece;
    this.at = 0;
  }

  /** The next whole block, without its blank line, or null until more comes. */
  next(): string | null {
    const piece = this.last;
    const start = this.at;
    // A blank line cut between two pieces: the block before ends with "\n".
    if (start === 0 && piece.startsWith("\n") && this.parts[this.parts.length - 1]?.endsWith("\n")) {
      const before = this.parts.join("");
      this.parts = [];
      this.at = 1;
      return before.slice(0, -1);
    }
    const end = piece.indexOf("\n\n", start);
    if (end < 0) return null;
    this.at = end + 2;
    const tail = piece.slice(start, end);
    if (this.parts.length === 0) return tail;
    this.parts.push(tail);
    const block = this.parts.join("");
    this.parts = [];
    return block;
  }
}

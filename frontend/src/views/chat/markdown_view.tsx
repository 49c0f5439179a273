// A reply's text as sanitised markdown. The text is cut into top-level
// pieces and each piece is rendered into its own element once: while a reply
// streams only its last piece changes, at most once per animation frame, so
// thousands of chunks cost a few renders of a short tail rather than of the
// whole reply, and what is already on screen (a selection, highlighting)
// stays put.
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { renderMarkdown, renderMarkdownBatch } from "../../lib/markdown";
import { openUrl } from "../../ipc/plugins";
import { codeHint, externalLink } from "./chat_rules";
import { MarkdownSplitter } from "./markdown_splitter";
import { PlainRuns } from "./plain_runs";
import { TextCache } from "./text_cache";
import { highlighted, highlightedNow } from "./highlighter";

// Finished pieces shared by every reply, so that opening a session again
// does not render its markdown again. The growing tail of a streaming reply
// is never kept: each of its states is rendered once and then outgrown.
const pieceCache = new TextCache(8_000_000);

// The first render compiles the parser's patterns and code, which takes
// longer than a frame; it is done while the page is idle, so the first reply
// that streams does not stall. Patterns run on a long text are compiled
// anew to machine code, so longer texts are rendered too. Each step is
// short and waits for an idle period with time to spare, so that starting
// the page (its session list) never waits for one.
const WARM_UP_LINE = "Words and more words, `code` and *emphasis* of a paragraph that goes on. ";
const WARM_UP: (() => void)[] = [
  () =>
    renderMarkdown(
      "# a\n\nb *c* **d** `e` [f](https://example.com) <b>g</b>\n\n- h\n\n> i\n\n```\nj\n```\n\n| k |\n| - |\n| l |\n",
    ),
  () => renderMarkdown(WARM_UP_LINE.repeat(15)),
  () => renderMarkdown("- " + WARM_UP_LINE.repeat(15) + "\n- " + WARM_UP_LINE),
  () => renderMarkdown("```ts\n" + "const words = `more words`;\n".repeat(40) + "```"),
  () => {
    const runs = new PlainRuns();
    runs.update("Streaming: " + WARM_UP_LINE.repeat(15));
    renderMarkdown(runs.standInText());
  },
  () => renderMarkdownBatch(["- " + WARM_UP_LINE, "```ts\nconst a = 1;\n```", WARM_UP_LINE.repeat(15)]),
];
function warmUp(deadline: IdleDeadline): void {
  if (deadline.didTimeout || deadline.timeRemaining() >= 30) WARM_UP.shift()?.();
  if (WARM_UP.length > 0) requestIdleCallback(warmUp, { timeout: 5000 });
}
if (typeof requestIdleCallback === "function") {
  setTimeout(() => requestIdleCallback(warmUp, { timeout: 5000 }), 300);
}

function pieceHtml(text: string, final: boolean): string {
  const hit = pieceCache.get(text);
  if (hit != null) return hit;
  const html = renderMarkdown(text);
  if (final) pieceCache.set(text, html);
  return html;
}

/**
 * At most this many pieces, of this many characters in all, are rendered in
 * one batch: enough that sanitising them together saves most of the cost of
 * one sanitiser document per piece, few enough that a frame can stop after
 * a batch in good time.
 */
const BATCH_PIECES = 12;
const BATCH_CHARS = 3_000;

/** The HTML of finished pieces, from the cache where it has them. */
function piecesHtml(texts: readonly string[]): string[] {
  const out = texts.map((t) => pieceCache.get(t));
  const missing: number[] = [];
  for (let i = 0; i < texts.length; i++) if (out[i] == null) missing.push(i);
  if (missing.length > 0) {
    const made = renderMarkdownBatch(missing.map((i) => texts[i]!));
    missing.forEach((i, n) => {
      out[i] = made[n]!;
      pieceCache.set(texts[i]!, made[n]!);
    });
  }
  return out as string[];
}

function applyHighlight(code: HTMLElement, html: string): void {
  code.innerHTML = html;
  code.classList.add("hljs");
  // It no longer holds what it was made from.
  for (let el: Element | null = code; el !== null; el = el.parentElement) madeFrom.delete(el);
}

/** Code blocks waiting for the highlighter, first come first served. */
const highlightQueue: { code: HTMLElement; text: string; hint: string }[] = [];
let highlighting = false;

/**
 * How long the highlighter works before it lets the page have a turn: a
 * long reply brings dozens of code blocks, and highlighting them all in one
 * task would hold the page well past a frame.
 */
const HIGHLIGHT_SLICE_MS = 6;

/**
 * Resolves when the page is idle, or after a second at the latest: colours
 * can wait while a reply streams in faster than the page can show it, and
 * the blocks they change must be laid out again.
 */
function idle(): Promise<number> {
  return new Promise((resolve) => {
    if (typeof requestIdleCallback === "function") {
      requestIdleCallback((d) => resolve(d.didTimeout ? HIGHLIGHT_SLICE_MS : d.timeRemaining()), { timeout: 1000 });
    } else {
      setTimeout(() => resolve(HIGHLIGHT_SLICE_MS), 0);
    }
  });
}

async function drainHighlights(): Promise<void> {
  if (highlighting) return;
  highlighting = true;
  try {
    let end = performance.now() + Math.min(HIGHLIGHT_SLICE_MS, await idle());
    while (highlightQueue.length > 0) {
      const { code, text, hint } = highlightQueue.shift()!;
      // The piece may have been re-rendered or removed meanwhile.
      if (!code.isConnected) continue;
      const html = await highlighted(text, hint);
      if (html !== null && code.isConnected && code.textContent === text) applyHighlight(code, html);
      if (performance.now() > end) end = performance.now() + Math.min(HIGHLIGHT_SLICE_MS, await idle());
    }
  } finally {
    highlighting = false;
  }
}

/** Highlights the code blocks of a piece that will not change any more. */
function highlightPiece(piece: HTMLElement): void {
  for (const code of Array.from(piece.querySelectorAll<HTMLElement>("pre > code"))) {
    if (code.classList.contains("hljs")) continue;
    const hint = codeHint(code.className);
    if (hint === "") continue;
    const text = code.textContent ?? "";
    const now = highlightedNow(text, hint);
    if (now !== undefined) {
      if (now !== null) applyHighlight(code, now);
      continue;
    }
    highlightQueue.push({ code, text, hint });
  }
  if (highlightQueue.length > 0) void drainHighlights();
}

/** The plain runs of the growing piece at `index`. */
interface RunsState {
  index: number;
  runs: PlainRuns;
  /** A stand-in did not come out as text: this piece renders whole from now on. */
  broken: boolean;
}

/**
 * A text node on screen grows up to about this many characters; more text
 * goes into a new one. The browser shapes again the whole node that
 * changed, and adding a node has the whole paragraph laid out anew, so a
 * long paragraph is held in a few nodes of this size.
 */
const TEXT_NODE_MAX = 32_768;

/** The stand-in HTML each element on screen was made from, so an unchanged one can stay. */
const madeFrom = new WeakMap<Node, string>();

/** Whether every run's stand-in comes exactly once in the text of `root`. */
function marksOnce(root: Node, runs: PlainRuns): boolean {
  const seen = new Uint8Array(runs.used.length);
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t !== null; t = walker.nextNode()) {
    const data = (t as Text).data;
    for (let i = 0; i < data.length; i++) {
      const k = runs.markIndex(data.charCodeAt(i));
      if (k >= 0 && seen[k]++) return false;
    }
  }
  return seen.every((n) => n === 1);
}

/** Text of the stand-in HTML with each stand-in replaced by its run. */
function filled(data: string, runs: PlainRuns): string {
  let out = "";
  let from = 0;
  for (let i = 0; i < data.length; i++) {
    const k = runs.markIndex(data.charCodeAt(i));
    if (k < 0) continue;
    out += data.slice(from, i) + runs.runText(runs.used[k]!);
    from = i + 1;
  }
  return from === 0 ? data : out + data.slice(from);
}

/** An element of the stand-in HTML, with its runs put back, ready for the page. */
function withRuns(el: Element, runs: PlainRuns): Element {
  madeFrom.set(el, el.outerHTML);
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t !== null; t = walker.nextNode()) {
    const text = t as Text;
    const data = filled(text.data, runs);
    if (data !== text.data) text.data = data;
  }
  return el;
}

function sameShallow(a: Element, b: Element): boolean {
  if (a.tagName !== b.tagName || a.attributes.length !== b.attributes.length) return false;
  for (const attr of Array.from(b.attributes)) if (a.getAttribute(attr.name) !== attr.value) return false;
  return true;
}

/**
 * Brings the children of `live` to those of `made` (stand-in HTML) with the
 * runs put back, changing as little as it can. Above all a text that grew
 * is appended to in place: a new or replaced text node has the whole
 * paragraph laid out anew, which for a long reply takes far longer than a
 * frame.
 */
function reconcile(live: Element, made: ParentNode, runs: PlainRuns): void {
  // What `made` stands for: adjacent text as one string, with the runs in it.
  const want: (string | Node)[] = [];
  for (const child of Array.from(made.childNodes)) {
    if (child instanceof Text) {
      const text = filled(child.data, runs);
      const last = want.length - 1;
      if (last >= 0 && typeof want[last] === "string") want[last] += text;
      else want.push(text);
    } else {
      want.push(child);
    }
  }
  const have = Array.from(live.childNodes);
  let wi = 0;
  let hi = 0;
  for (; wi < want.length && hi < have.length; wi++) {
    const w = want[wi]!;
    if (typeof w === "string") {
      // A text on screen may be held by several nodes, the last of them growing.
      let hj = hi;
      let shown = "";
      while (hj < have.length && have[hj] instanceof Text) shown += (have[hj++] as Text).data;
      if (hj === hi) break;
      if (shown !== w) {
        const last = have[hj - 1] as Text;
        const more = w.slice(shown.length);
        if (w.startsWith(shown) && last.length + more.length <= TEXT_NODE_MAX) {
          last.appendData(more);
        } else if (w.startsWith(shown)) {
          live.insertBefore(document.createTextNode(more), last.nextSibling);
        } else {
          (have[hi] as Text).data = w;
          for (let k = hi + 1; k < hj; k++) live.removeChild(have[k]!);
        }
      }
      hi = hj;
      continue;
    }
    const h = have[hi]!;
    if (!(w instanceof Element && h instanceof Element)) break;
    const html = w.outerHTML;
    if (madeFrom.get(h) !== html) {
      if (!sameShallow(h, w)) break;
      reconcile(h, w, runs);
      madeFrom.set(h, html);
    }
    hi++;
  }
  for (let k = have.length - 1; k >= hi; k--) live.removeChild(have[k]!);
  for (let k = wi; k < want.length; k++) {
    const w = want[k]!;
    live.appendChild(typeof w === "string" ? document.createTextNode(w) : w instanceof Element ? withRuns(w, runs) : w);
  }
}

/**
 * How many more characters of a streaming reply one frame shows. New text
 * must be shaped and laid out, and a burst of events can bring far more
 * than a frame has time for.
 */
const REVEAL_PER_FRAME = 32_768;

/**
 * How long one frame of a streaming reply may spend making pieces. A burst
 * of events can bring hundreds of finished pieces at once; made all in one
 * frame they would hold the page for a long time, so they are made over
 * several frames, first to last, and what a frame adds stays small enough
 * to lay out quickly too.
 */
const FRAME_BUDGET_MS = 8;

/**
 * How many characters of finished pieces one frame puts on screen at most:
 * the browser lays out and paints what is new after the frame's script, in
 * the same task, at a cost that grows with the text.
 */
const FRAME_CHARS = 10_000;

/**
 * A stored reply past this many characters is rendered in frames of
 * LONG_FRAME_BUDGET_MS and LONG_FRAME_CHARS: the page stays responsive at
 * a lower frame rate while the rest comes in.
 */
const LONG_REPLY = 262_144;
const LONG_FRAME_BUDGET_MS = 24;
const LONG_FRAME_CHARS = 40_000;

/**
 * What a stored reply shows in the task that opens it: about a screen of
 * text, in less time than a frame's budget, as that task has rendered the
 * rest of the conversation too.
 */
const FIRST_SLICE_MS = 4;
const FIRST_SLICE_CHARS = 4_000;

/**
 * How long one task between frames works on pieces the frames have not got
 * to yet. Their HTML is made there, so that a frame only puts it on screen.
 */
const AHEAD_SLICE_MS = 5;

/**
 * How many characters of a long text one render reads to cut it into
 * pieces, when the render has a deadline: a reply of many megabytes is
 * cut over several frames.
 */
const SCAN_PER_FLUSH = 65_536;

/**
 * Pieces on screen are held in groups of this many, and the groups in
 * groups of this many again, each group an element the browser may skip
 * while it is off screen (`.md-group` in chat.css): a reply of many
 * megabytes has tens of thousands of pieces, and the layout and paint of
 * each frame that adds one otherwise walk them all, taking longer with
 * every frame. The group of a piece depends on its place alone, so a reply
 * comes out the same streamed or opened.
 */
const GROUP_PIECES = 32;

/**
 * The last groups of a reply are always laid out (`.md-shown` in chat.css),
 * and so are those the view is in or near: a list that follows the end of
 * a reply as it grows would otherwise land on groups the browser has not
 * laid out yet, and show their empty places until the next frame, where
 * the end has moved on again. Enough that the view at the end holds laid
 * out groups only, whatever one frame added.
 */
const TAIL_GROUPS = 3;

/**
 * The height of a group's text per character, until groups of the reply
 * have been measured: a group not laid out yet takes the height its text
 * would, so that the list's height and the scroll bar stay near the truth,
 * and the end does not jump as the browser lays out what it had skipped.
 */
const PX_PER_CHAR = 0.24;

/**
 * A reply of at least this many pieces keeps only the groups near the view
 * on the page: the others are stowed as their HTML, their element kept
 * empty at the height they had. With tens of thousands of pieces on the
 * page, each of the garbage collector's passes over the page's elements
 * takes longer than a frame, and so does the layout of a frame that adds
 * some. Shorter replies stay on the page whole.
 */
const STOW_FROM_PIECES = 512;

/**
 * How far from the view a group is put back on the page: generous, so that
 * what scrolls into view is there already, and a group is not stowed and
 * put back again as the view moves a little.
 */
const NEAR_VIEW = "3000px 0px";

/**
 * How long one task stows groups: a group of long pieces (a blob of data)
 * holds a megabyte of text, and all the groups of a reply that has just
 * grown long enough are stowed at once.
 */
const STOW_SLICE_MS = 8;

/**
 * A group put back holding more text than this (long pieces, a blob of
 * data) has its pieces laid out only near the view (`.md-lazy` in
 * chat.css): laying out a megabyte of text takes several frames' time.
 */
const LAZY_GROUP_CHARS = 262_144;

/**
 * How long after a group was found far from the view before it was laid
 * out it is looked at again; twice as long each time it still was not.
 */
const MEASURE_WAIT_MS = 100;
const MEASURE_WAIT_MAX_MS = 3_200;

/** Per piece on screen: its text, its element (null while its group is stowed), whether its code went to the highlighter. */
interface Shown {
  text: string;
  node: HTMLElement | null;
  highlighted: boolean;
}

/** The element whose content scrolls `el`, or null for the page's own. */
function scrollerOf(el: HTMLElement): Element | null {
  for (let p = el.parentElement; p !== null; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY;
    if (overflow === "auto" || overflow === "scroll") return p;
  }
  return null;
}

/** Whether the user's selection takes in some of `el`. */
function selectionTouches(el: Element): boolean {
  const selection = document.getSelection();
  if (selection === null) return false;
  for (let i = 0; i < selection.rangeCount; i++) {
    const range = selection.getRangeAt(i);
    if (!range.collapsed && range.intersectsNode(el)) return true;
  }
  return false;
}

class PieceRenderer {
  text = "";
  private readonly splitter = new MarkdownSplitter();
  private shown: Shown[] = [];
  /**
   * The groups holding the pieces on screen, GROUP_PIECES to each
   * (`groups[0]`), and those holding them in turn (`groups[1]`).
   */
  private readonly groups: HTMLElement[][] = [[], []];
  private runs: RunsState | null = null;
  private frame = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  /** No streaming render before this time (performance.now()). */
  private notBefore = 0;
  /** How much of the text is on screen. */
  private shownLength = 0;
  /** How much of the text the splitter has been given: never less, so that it reads on from there. */
  private splitLength = 0;
  /** Whether the text was ever shown as it streamed. */
  private streamed = false;
  /** The text stopped changing: render it as final once it is all shown. */
  private finishing = false;
  /** The last frame ran out of time before the last piece. */
  private behind = false;
  /** Finished pieces the last frame did not get to, whose HTML may be made ahead. */
  private ahead: { pieces: readonly string[]; next: number; open: number } | null = null;
  private aheadTimer: ReturnType<typeof setTimeout> | null = null;
  /** The HTML of the pieces of each stowed group (see STOW_FROM_PIECES), by the group's place. */
  private readonly stowed = new Map<number, string>();
  /** Watches the finished groups of a long reply come near the view and leave it. */
  private nearView: IntersectionObserver | null = null;
  /** The place of each group watched. */
  private readonly groupPlace = new WeakMap<Element, number>();
  /** Groups found far from the view before they were laid out: not stowed until measured. */
  private readonly unmeasured = new Set<number>();
  private measureTimer: ReturnType<typeof setTimeout> | null = null;
  private measureWait = MEASURE_WAIT_MS;
  /** Groups found far from the view and not stowed yet, with their height then. */
  private readonly far = new Map<number, number>();
  private stowTimer: ReturnType<typeof setTimeout> | null = null;
  /** The groups before this one are watched. */
  private watched = 0;
  /** The groups before this one hold finished pieces only, and may be stowed. */
  private finished = 0;
  /** The groups (of pieces) the view is in or near, by their place: kept laid out with the last ones. */
  private readonly nearGroups = new Set<number>();
  /** The height each group (of pieces) is given while the browser skips it, by its place. */
  private readonly estimates: number[] = [];
  /** Groups measured laid out, and their height and characters in all: the reply's own height per character. */
  private readonly measured = new Set<number>();
  private measuredPx = 0;
  private measuredChars = 0;

  constructor(private readonly host: () => HTMLElement | null) {}

  /**
   * Renders the streaming text at the next animation frame. A tail that is
   * slow to render (a long code block with no blank line to cut at) waits
   * three times as long as its last render took, so rendering never takes
   * more than a quarter of the page's time. A frame shows at most
   * REVEAL_PER_FRAME more characters and makes pieces for at most
   * FRAME_BUDGET_MS; the next frames the rest, without waiting.
   */
  schedule(): void {
    this.streamed = true;
    if (this.frame !== 0 || this.timer !== null) return;
    const wait = this.behind ? 0 : this.notBefore - performance.now();
    const frame = () => {
      this.frame = requestAnimationFrame(() => {
        this.frame = 0;
        const start = performance.now();
        this.flush(false, start + FRAME_BUDGET_MS);
        const end = performance.now();
        this.notBefore = end + 3 * (end - start);
        if (this.shownLength < this.text.length) this.schedule();
        else if (this.finishing) {
          this.finishing = false;
          this.flush(true);
        }
      });
    };
    if (wait > 0) {
      this.timer = setTimeout(() => {
        this.timer = null;
        frame();
      }, wait);
    } else {
      frame();
    }
  }

  /**
   * Renders the text as final. A streamed reply still far behind its text
   * catches up over a few more frames first.
   */
  finish(): void {
    this.cancel();
    if (this.streamed && (this.behind || this.text.length - this.shownLength > REVEAL_PER_FRAME)) {
      this.finishing = true;
      this.schedule();
      return;
    }
    this.finishing = false;
    if (this.streamed) {
      this.flush(true);
      return;
    }
    // A stored reply is rendered in frames of the streaming frames' budget,
    // first to last: about a screen right away, in the task that brought the
    // reply (which has had work of its own), and a long reply never in one
    // long task.
    this.flush(true, performance.now() + FIRST_SLICE_MS, FIRST_SLICE_CHARS);
    if (this.behind) this.finishInFrames();
  }

  /**
   * Renders the rest of a final text, one frame's budget at a time; past
   * the first LONG_REPLY characters, a larger one, so that a reply of many
   * megabytes is on screen in seconds rather than minutes.
   */
  private finishInFrames(): void {
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      const long = this.shownLength > LONG_REPLY;
      this.flush(
        true,
        performance.now() + (long ? LONG_FRAME_BUDGET_MS : FRAME_BUDGET_MS),
        long ? LONG_FRAME_CHARS : FRAME_CHARS,
      );
      if (this.behind) this.finishInFrames();
    });
  }

  /** The part of a streaming text the next frame shows. */
  private revealed(): string {
    const text = this.text;
    if (text.length - this.shownLength <= REVEAL_PER_FRAME || this.splitLength >= text.length) return text;
    // Less than the splitter was given would have it read the text again from its start.
    let end = Math.max(this.shownLength + REVEAL_PER_FRAME, this.splitLength);
    const code = text.charCodeAt(end - 1);
    if (code >= 0xd800 && code < 0xdc00) end--;
    return text.slice(0, end);
  }

  cancel(): void {
    if (this.frame !== 0) cancelAnimationFrame(this.frame);
    if (this.timer !== null) clearTimeout(this.timer);
    if (this.aheadTimer !== null) clearTimeout(this.aheadTimer);
    this.frame = 0;
    this.timer = null;
    this.aheadTimer = null;
    this.ahead = null;
  }

  /** Lets go of the page: the reply is gone from it. */
  dispose(): void {
    this.cancel();
    this.nearView?.disconnect();
    this.nearView = null;
    if (this.stowTimer !== null) clearTimeout(this.stowTimer);
    this.stowTimer = null;
    this.far.clear();
    this.unmeasured.clear();
    if (this.measureTimer !== null) clearTimeout(this.measureTimer);
    this.measureTimer = null;
  }

  /**
   * Makes the HTML of the finished pieces after the last frame's, in the
   * time between frames, a slice after each frame, into the piece cache.
   */
  private workAhead(): void {
    if (this.aheadTimer !== null || this.ahead === null) return;
    this.aheadTimer = setTimeout(() => {
      this.aheadTimer = null;
      const ahead = this.ahead;
      if (ahead === null) return;
      const { pieces, open } = ahead;
      // The last piece of a streaming text may still grow.
      const last = open < 0 ? pieces.length : open;
      const end = performance.now() + AHEAD_SLICE_MS;
      while (ahead.next < last && performance.now() < end) {
        let stop = ahead.next;
        let chars = 0;
        while (stop < last && stop - ahead.next < BATCH_PIECES && chars <= BATCH_CHARS) chars += pieces[stop++]!.length;
        piecesHtml(pieces.slice(ahead.next, stop));
        ahead.next = stop;
      }
      // One slice between two frames: more would keep the next frame waiting.
      if (ahead.next >= last) this.ahead = null;
    }, 0);
  }

  /**
   * Brings the pieces on screen up to the text; `final` once it stops
   * changing. With a `deadline` (performance.now()) no piece is begun after
   * it, nor once `frameChars` characters of finished pieces are put on
   * screen, but at least one is made.
   */
  flush(final: boolean, deadline = Infinity, frameChars = FRAME_CHARS): void {
    const el = this.host();
    if (!el) return;
    const text = final ? this.text : this.revealed();
    this.splitLength = text.length;
    this.behind = false;
    this.ahead = null;
    // A long text is read a stretch at a time, so that reading it never
    // holds a frame either.
    const pieces = this.splitter.split(text, deadline === Infinity ? Infinity : SCAN_PER_FLUSH);
    const starts = this.splitter.starts;
    const complete = this.splitter.complete;
    // The piece that may still change: the last one of a streaming text.
    const open = complete && !final ? pieces.length - 1 : -1;
    this.shownLength = complete ? text.length : this.splitter.unread;
    const shown = this.shown;
    // Pieces before the first change are on screen as they are; while a
    // reply streams that is all but the last one or two.
    let i = 0;
    while (i < pieces.length && i < shown.length && shown[i]!.text === pieces[i]) i++;
    // The piece before a new cut has become final: its code can be highlighted now.
    const from = Math.max(0, i - 1);
    // Characters of finished pieces put on screen by this call, and whether
    // it has made any piece: each call makes one at least, however long
    // reading the text took, so that the reply always gets on.
    let added = 0;
    let made = false;
    for (let k = from; k < pieces.length; k++) {
      if (made && (performance.now() > deadline || (deadline !== Infinity && added > frameChars))) {
        // The rest is for the next frame; on screen is the text up to here.
        this.shownLength = starts[k]!;
        this.behind = true;
        this.ahead = { pieces, next: k, open };
        this.workAhead();
        this.watchFinished(open);
        return;
      }
      // Unchanged and done with: a stowed group stays stowed.
      const have = shown[k];
      if (have !== undefined && have.text === pieces[k] && have.highlighted) continue;
      const settled = k !== open;
      // Finished pieces that were never shown growing are rendered together.
      if (settled && shown[k]?.text !== pieces[k] && this.runs?.index !== k) {
        const end = this.wholeBatchEnd(pieces, k, open);
        const htmls = piecesHtml(pieces.slice(k, end));
        for (let j = k; j < end; j++) {
          const entry = this.entry(el, j);
          const node = entry.node!;
          node.innerHTML = htmls[j - k]!;
          entry.text = pieces[j]!;
          highlightPiece(node);
          entry.highlighted = true;
          added += pieces[j]!.length;
        }
        made = true;
        k = end - 1;
        continue;
      }
      const entry = this.entry(el, k);
      const node = entry.node!;
      if (entry.text !== pieces[k]) {
        if (!this.renderRuns(k, pieces[k]!, node, settled)) {
          node.innerHTML = pieceHtml(pieces[k]!, settled);
        }
        entry.text = pieces[k]!;
        entry.highlighted = false;
        made = true;
      }
      // The last piece of a streaming reply may still grow.
      if (!entry.highlighted && settled) {
        highlightPiece(node);
        entry.highlighted = true;
      }
    }
    if (shown.length > pieces.length) {
      // The text was replaced by a shorter one: its last group is on the page to be cut.
      this.putBack(Math.floor(pieces.length / GROUP_PIECES));
      while (shown.length > pieces.length) shown.pop()!.node?.remove();
    }
    let held = shown.length;
    for (const level of this.groups) {
      held = Math.ceil(held / GROUP_PIECES);
      while (level.length > held) {
        const group = level.pop()!;
        group.remove();
        if (level === this.groups[0]) {
          this.stowed.delete(level.length);
          this.far.delete(level.length);
          this.unmeasured.delete(level.length);
          this.nearView?.unobserve(group);
        }
      }
    }
    const count = this.groups[0]!.length;
    this.watched = Math.min(this.watched, count);
    for (const g of Array.from(this.nearGroups)) if (g >= count) this.nearGroups.delete(g);
    this.estimates.length = Math.min(this.estimates.length, count);
    for (let g = Math.max(0, count - TAIL_GROUPS); g < count; g++) this.refreshShown(g);
    this.watchFinished(open);
    // The text was read only so far: the rest is for the next frames.
    if (!complete) this.behind = true;
  }

  /** The entry of piece `k` on screen, made (empty) when there is none yet. */
  private entry(el: HTMLElement, k: number): Shown {
    let entry = this.shown[k];
    // A piece of a stowed group changes only when the text was replaced.
    if (entry?.node === null) this.putBack(Math.floor(k / GROUP_PIECES));
    if (!entry) {
      // Pieces are made in order: this one is the next after the last.
      const node = document.createElement("div");
      node.className = "md-piece";
      this.group(el, 0, Math.floor(k / GROUP_PIECES)).appendChild(node);
      entry = { text: "", node, highlighted: false };
      this.shown.push(entry);
    }
    return entry;
  }

  /**
   * Has the groups that came to hold finished pieces only watched, once the
   * reply is long enough to stow some: each is stowed when it is far from
   * the view, and put back when it comes near again.
   */
  private watchFinished(open: number): void {
    let settled = open < 0 ? this.shown.length : Math.min(open, this.shown.length);
    if (this.runs !== null) settled = Math.min(settled, this.runs.index);
    this.finished = Math.floor(settled / GROUP_PIECES);
    if (this.shown.length < STOW_FROM_PIECES || this.watched >= this.finished) return;
    if (this.nearView === null) {
      if (typeof IntersectionObserver === "undefined") return;
      const host = this.host();
      if (host === null) return;
      this.nearView = new IntersectionObserver((entries) => this.onNearView(entries), {
        root: scrollerOf(host),
        rootMargin: NEAR_VIEW,
      });
    }
    const groups = this.groups[0]!;
    for (; this.watched < this.finished; this.watched++) {
      const group = groups[this.watched]!;
      this.groupPlace.set(group, this.watched);
      this.nearView.observe(group);
    }
  }

  private onNearView(entries: IntersectionObserverEntry[]): void {
    for (const e of entries) {
      const g = this.groupPlace.get(e.target);
      if (g === undefined || this.groups[0]![g] !== e.target) continue;
      if (this.unmeasured.delete(g) && e.boundingClientRect.height > 0) this.measureWait = MEASURE_WAIT_MS;
      this.learnHeight(g, e);
      if (e.isIntersecting) {
        this.nearGroups.add(g);
        this.refreshShown(g);
        this.putBack(g);
        continue;
      }
      this.nearGroups.delete(g);
      this.refreshShown(g);
      if (e.boundingClientRect.height > 0) {
        this.far.set(g, e.boundingClientRect.height);
      } else {
        // Not laid out (its group of groups skipped by the browser, or just
        // made): it has no height to be stowed at yet.
        this.far.delete(g);
        this.unmeasured.add(g);
      }
    }
    this.measureLater();
    this.stowFar();
  }

  /**
   * Has the groups not measured yet looked at again a little later, less
   * often the longer the browser keeps them from being laid out.
   */
  private measureLater(): void {
    if (this.measureTimer !== null || this.unmeasured.size === 0) return;
    this.measureTimer = setTimeout(() => {
      this.measureTimer = null;
      if (this.nearView === null) return;
      // Still far from the view (it would have been heard of otherwise):
      // asked for its height, the browser lays it out if it can.
      const end = performance.now() + STOW_SLICE_MS;
      for (const g of Array.from(this.unmeasured)) {
        const height = this.groups[0]![g]!.getBoundingClientRect().height;
        if (height > 0) {
          this.unmeasured.delete(g);
          this.far.set(g, height);
          this.measureWait = MEASURE_WAIT_MS;
        }
        if (performance.now() > end) break;
      }
      this.measureLater();
      this.stowFar();
    }, this.measureWait);
    this.measureWait = Math.min(2 * this.measureWait, MEASURE_WAIT_MAX_MS);
  }

  /** Stows the groups found far from the view, a slice of time per task. */
  private stowFar(): void {
    if (this.stowTimer !== null || this.far.size === 0) return;
    this.stowTimer = setTimeout(() => {
      this.stowTimer = null;
      const end = performance.now() + STOW_SLICE_MS;
      for (const [g, height] of this.far) {
        this.far.delete(g);
        this.stow(g, height);
        if (performance.now() > end) break;
      }
      this.stowFar();
    }, 0);
  }

  /**
   * Takes the pieces of group `g` off the page, keeping their HTML, and the
   * group's element at the height it had (`height`), so that what is below
   * it and the scrollbar stay where they were.
   */
  private stow(g: number, height: number): void {
    const group = this.groups[0]![g]!;
    // A group that was not laid out would be kept at no height at all: its
    // words would be missing from the view, which would never see it come near.
    if (!(height > 0) || this.stowed.has(g) || g >= this.finished || selectionTouches(group)) return;
    this.stowed.set(g, group.innerHTML);
    group.style.height = `${height}px`;
    group.textContent = "";
    const end = Math.min((g + 1) * GROUP_PIECES, this.shown.length);
    for (let k = g * GROUP_PIECES; k < end; k++) this.shown[k]!.node = null;
  }

  /** Puts the pieces of group `g` back on the page, if it is stowed. */
  private putBack(g: number): void {
    this.far.delete(g);
    const html = this.stowed.get(g);
    if (html === undefined) return;
    this.stowed.delete(g);
    const group = this.groups[0]![g]!;
    const height = Number.parseFloat(group.style.height);
    group.innerHTML = html;
    group.style.height = "";
    const nodes = group.children;
    // Laid out whole in the frame after, a group of long pieces would hold
    // the page for a long time: its pieces are laid out only as they come
    // near the view, each until then at its share of the group's height.
    let chars = 0;
    for (let j = 0; j < nodes.length; j++) chars += this.shown[g * GROUP_PIECES + j]!.text.length;
    const lazy = chars > LAZY_GROUP_CHARS && height > 0;
    for (let j = 0; j < nodes.length; j++) {
      const node = nodes[j] as HTMLElement;
      const entry = this.shown[g * GROUP_PIECES + j]!;
      entry.node = node;
      if (lazy) {
        node.classList.add("md-lazy");
        node.style.setProperty("contain-intrinsic-block-size", `auto ${(height * entry.text.length) / chars}px`);
      }
      // Code still waiting for its colours when the group was stowed.
      highlightPiece(node);
    }
  }

  /**
   * Has group `g` (of pieces) and the group holding it laid out, or left
   * to the browser to skip while off screen, after where it is now.
   */
  private refreshShown(g: number): void {
    const groups = this.groups[0]!;
    const group = groups[g];
    if (group === undefined) return;
    const shown = g >= groups.length - TAIL_GROUPS || this.nearGroups.has(g);
    if (group.classList.contains("md-shown") !== shown) {
      group.classList.toggle("md-shown", shown);
      // Skipped from now on: the height of its text, should the browser not
      // have kept the height it was laid out at. (Set only now: a change of
      // it each frame to the growing last group would have it styled anew.)
      if (!shown) this.estimate(g);
    }
    const p = Math.floor(g / GROUP_PIECES);
    const outer = this.groups[1]![p];
    if (outer === undefined) return;
    let any = false;
    const end = Math.min(groups.length, (p + 1) * GROUP_PIECES);
    for (let c = p * GROUP_PIECES; c < end && !any; c++) any = groups[c]!.classList.contains("md-shown");
    if (outer.classList.contains("md-shown") !== any) outer.classList.toggle("md-shown", any);
  }

  /** Sets the height group `g` (of pieces), and the group holding it, take while skipped and never laid out. */
  private estimate(g: number): void {
    const group = this.groups[0]![g];
    if (group === undefined) return;
    const chars = this.groupChars(g);
    const height = Math.max(1, Math.round(chars * this.pxPerChar()));
    if (this.estimates[g] === height) return;
    this.estimates[g] = height;
    group.style.setProperty("contain-intrinsic-block-size", `auto ${height}px`);
    const p = Math.floor(g / GROUP_PIECES);
    const outer = this.groups[1]![p];
    if (outer === undefined) return;
    let sum = 0;
    for (let c = p * GROUP_PIECES; c < (p + 1) * GROUP_PIECES && c < this.estimates.length; c++)
      sum += this.estimates[c] ?? 0;
    outer.style.setProperty("contain-intrinsic-block-size", `auto ${sum}px`);
  }

  /** The characters of the pieces of group `g` (of pieces). */
  private groupChars(g: number): number {
    let chars = 0;
    const end = Math.min(this.shown.length, (g + 1) * GROUP_PIECES);
    for (let k = g * GROUP_PIECES; k < end; k++) chars += this.shown[k]!.text.length;
    return chars;
  }

  private pxPerChar(): number {
    return this.measuredChars > 0 ? this.measuredPx / this.measuredChars : PX_PER_CHAR;
  }

  /** Learns the reply's height per character from group `g` seen laid out whole. */
  private learnHeight(g: number, e: IntersectionObserverEntry): void {
    const group = e.target as HTMLElement;
    const height = e.boundingClientRect.height;
    if (this.measured.has(g) || !(height > 0) || this.stowed.has(g) || !group.classList.contains("md-shown")) return;
    if (group.querySelector(".md-lazy") !== null) return;
    const chars = this.groupChars(g);
    if (chars === 0) return;
    this.measured.add(g);
    this.measuredPx += height;
    this.measuredChars += chars;
  }

  /** Group `g` of level `level` (see groups), made (empty) when there is none yet. */
  private group(el: HTMLElement, level: number, g: number): HTMLElement {
    const groups = this.groups[level]!;
    let group = groups[g];
    if (!group) {
      group = document.createElement("div");
      group.className = "md-group";
      const parent = level + 1 < this.groups.length ? this.group(el, level + 1, Math.floor(g / GROUP_PIECES)) : el;
      parent.appendChild(group);
      groups.push(group);
      if (level === 0) {
        // The last groups are laid out; the one that is no longer among them may be skipped.
        this.refreshShown(g);
        this.refreshShown(g - TAIL_GROUPS);
      }
    }
    return group;
  }

  /** Where a run of finished, never streamed pieces from `k` on ends, bounded so that one batch stays short. */
  private wholeBatchEnd(pieces: readonly string[], k: number, open: number): number {
    const last = open < 0 ? pieces.length : open;
    let end = k + 1;
    let chars = pieces[k]!.length;
    while (
      end < last &&
      end - k < BATCH_PIECES &&
      chars + pieces[end]!.length <= BATCH_CHARS &&
      this.shown[end]?.text !== pieces[end] &&
      this.runs?.index !== end
    ) {
      chars += pieces[end]!.length;
      end++;
    }
    return end;
  }

  /**
   * Renders a piece that grows from its plain runs: the stand-in text is
   * short however long the piece gets, and what is on screen is changed
   * only where it differs. The piece comes out as it would rendered whole;
   * false when it must be rendered whole instead.
   */
  private renderRuns(index: number, text: string, node: HTMLElement, settled: boolean): boolean {
    let state = this.runs;
    if (state === null || state.index !== index || !state.runs.update(text)) {
      this.runs = null;
      // A piece that no longer changes and was never streamed is rendered whole once.
      if (settled) return false;
      state = { index, runs: new PlainRuns(), broken: false };
      state.runs.update(text);
      this.runs = state;
    }
    if (settled) this.runs = null;
    if (state.broken) return false;
    const html = renderMarkdown(state.runs.standInText());
    const made = document.createElement("template");
    made.innerHTML = html;
    if (!marksOnce(made.content, state.runs)) {
      state.broken = true;
      return false;
    }
    reconcile(node, made.content, state.runs);
    if (settled) {
      const whole = state.runs.fill(html);
      if (whole !== null) pieceCache.set(text, whole);
    }
    return true;
  }
}

/** Opens links of a reply outside the page; the page itself never navigates. */
export function onReplyClick(e: MouseEvent): void {
  const target = e.target as Element | null;
  const link = target?.closest?.("a[href]") as HTMLAnchorElement | null;
  if (!link) return;
  e.preventDefault();
  const url = externalLink(link.getAttribute("href") ?? "");
  if (url !== null) openUrl(url).catch((err: unknown) => console.error("Failed to open a link:", err));
}

export function MarkdownView({ text, streaming }: { text: string; streaming: boolean }) {
  const host = useRef<HTMLDivElement>(null);
  const renderer = useRef<PieceRenderer | null>(null);
  if (!renderer.current) renderer.current = new PieceRenderer(() => host.current);

  useLayoutEffect(() => {
    const r = renderer.current!;
    r.text = text;
    if (streaming) {
      r.schedule();
    } else {
      r.finish();
    }
  }, [text, streaming]);

  useEffect(() => () => renderer.current?.dispose(), []);

  // The element's children belong to the renderer, never to Preact.
  return <div class="md" ref={host} onClick={onReplyClick} onAuxClick={onReplyClick} />;
}

// A reply's text as sanitised markdown. The text is cut into top-level
// pieces and each piece is rendered into its own element once: while a reply
// streams only its last piece changes, at most once per animation frame, so
// thousands of chunks cost a few renders of a short tail rather than of the
// whole reply, and what is already on screen (a selection, highlighting)
// stays put.
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { renderMarkdown } from "../../lib/markdown";
import { openUrl } from "../../ipc/plugins";
import { MarkdownSplitter, TextCache, codeHint, externalLink } from "./chat_rules";
import { highlighted, highlightedNow } from "./highlighter";

// Finished pieces shared by every reply, so that opening a session again
// does not render its markdown again. The growing tail of a streaming reply
// is never kept: each of its states is rendered once and then outgrown.
const pieceCache = new TextCache(8_000_000);

function pieceHtml(text: string, final: boolean): string {
  const hit = pieceCache.get(text);
  if (hit != null) return hit;
  const html = renderMarkdown(text);
  if (final) pieceCache.set(text, html);
  return html;
}

function applyHighlight(code: HTMLElement, html: string): void {
  code.innerHTML = html;
  code.classList.add("hljs");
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
    void highlighted(text, hint).then((html) => {
      // The piece may have been re-rendered or removed meanwhile.
      if (html !== null && code.isConnected && code.textContent === text) applyHighlight(code, html);
    });
  }
}

class PieceRenderer {
  text = "";
  private readonly splitter = new MarkdownSplitter();
  /** Per piece on screen: its text, its element, whether its code went to the highlighter. */
  private shown: { text: string; node: HTMLElement; highlighted: boolean }[] = [];
  private frame = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  /** No streaming render before this time (performance.now()). */
  private notBefore = 0;

  constructor(private readonly host: () => HTMLElement | null) {}

  /**
   * Renders the streaming text at the next animation frame. A tail that is
   * slow to render (a long code block with no blank line to cut at) waits
   * three times as long as its last render took, so rendering never takes
   * more than a quarter of the page's time.
   */
  schedule(): void {
    if (this.frame !== 0 || this.timer !== null) return;
    const wait = this.notBefore - performance.now();
    const frame = () => {
      this.frame = requestAnimationFrame(() => {
        this.frame = 0;
        const start = performance.now();
        this.flush(false);
        const end = performance.now();
        this.notBefore = end + 3 * (end - start);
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

  cancel(): void {
    if (this.frame !== 0) cancelAnimationFrame(this.frame);
    if (this.timer !== null) clearTimeout(this.timer);
    this.frame = 0;
    this.timer = null;
  }

  /** Brings the pieces on screen up to the text; `final` once it stops changing. */
  flush(final: boolean): void {
    const el = this.host();
    if (!el) return;
    const pieces = this.splitter.split(this.text);
    const shown = this.shown;
    // Pieces before the first change are on screen as they are; while a
    // reply streams that is all but the last one or two.
    let i = 0;
    while (i < pieces.length && i < shown.length && shown[i]!.text === pieces[i]) i++;
    // The piece before a new cut has become final: its code can be highlighted now.
    const from = Math.max(0, i - 1);
    for (let k = from; k < pieces.length; k++) {
      let entry = shown[k];
      if (!entry) {
        const node = document.createElement("div");
        node.className = "md-piece";
        el.appendChild(node);
        entry = { text: "", node, highlighted: false };
        shown.push(entry);
      }
      const settled = final || k < pieces.length - 1;
      if (entry.text !== pieces[k]) {
        entry.node.innerHTML = pieceHtml(pieces[k]!, settled);
        entry.text = pieces[k]!;
        entry.highlighted = false;
      }
      // The last piece of a streaming reply may still grow.
      if (!entry.highlighted && settled) {
        highlightPiece(entry.node);
        entry.highlighted = true;
      }
    }
    while (shown.length > pieces.length) shown.pop()!.node.remove();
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
      r.cancel();
      r.flush(true);
    }
  }, [text, streaming]);

  useEffect(() => () => renderer.current?.cancel(), []);

  // The element's children belong to the renderer, never to Preact.
  return <div class="md" ref={host} onClick={onReplyClick} onAuxClick={onReplyClick} />;
}

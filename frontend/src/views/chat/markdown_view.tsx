// A reply's text as sanitised markdown. The text is cut into top-level
// pieces and each piece is rendered into its own element once: while a reply
// streams only its last piece changes, at most once per animation frame, so
// thousands of chunks cost a few renders of a short tail rather than of the
// whole reply, and what is already on screen (a selection, highlighting)
// stays put.
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { renderMarkdown } from "../../lib/markdown";
import { openUrl } from "../../ipc/plugins";
import { MarkdownSplitter, codeHint } from "./chat_rules";
import { highlighted, highlightedNow } from "./highlighter";

// Rendered pieces shared by every reply, so that opening a session again
// does not render its markdown again.
const pieceCache = new Map<string, string>();
const PIECE_CACHE_MAX = 2000;

function pieceHtml(text: string): string {
  let html = pieceCache.get(text);
  if (html === undefined) {
    html = renderMarkdown(text);
    if (pieceCache.size >= PIECE_CACHE_MAX) pieceCache.delete(pieceCache.keys().next().value!);
    pieceCache.set(text, html);
  }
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

  constructor(private readonly host: () => HTMLElement | null) {}

  schedule(): void {
    if (this.frame !== 0) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.flush(false);
    });
  }

  cancel(): void {
    if (this.frame !== 0) cancelAnimationFrame(this.frame);
    this.frame = 0;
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
      if (entry.text !== pieces[k]) {
        entry.node.innerHTML = pieceHtml(pieces[k]!);
        entry.text = pieces[k]!;
        entry.highlighted = false;
      }
      // The last piece of a streaming reply may still grow.
      if (!entry.highlighted && (final || k < pieces.length - 1)) {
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
  const href = link.href;
  if (/^(https?:|mailto:)/i.test(href)) {
    openUrl(href).catch((err: unknown) => console.error("Failed to open a link:", err));
  }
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

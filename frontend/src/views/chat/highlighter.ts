// Highlighting of code blocks in replies, loaded on first use as a chunk of
// its own.
import { TextCache } from "./text_cache";

type HighlightCode = (code: string, hint: string) => Promise<string | null>;

let loading: Promise<HighlightCode | null> | null = null;

function highlighter(): Promise<HighlightCode | null> {
  if (!loading) {
    loading = import("../../lib/highlight").then(
      (m) => m.highlightCode,
      (e: unknown) => {
        console.error("Failed to load the code highlighter:", e);
        return null;
      },
    );
  }
  return loading;
}

// Finished blocks are highlighted once: the same code under the same hint
// reuses its HTML (a reply re-rendered, a session opened again).
const cache = new TextCache(4_000_000);

/** Highlighted HTML of a code block, or null when its language is unknown. */
export async function highlighted(code: string, hint: string): Promise<string | null> {
  const key = hint + "\u0000" + code;
  const hit = cache.get(key);
  if (hit !== undefined) return hit;
  const fn = await highlighter();
  let html: string | null = null;
  if (fn) {
    try {
      html = await fn(code, hint);
    } catch (e) {
      console.error("Failed to highlight a code block:", e);
    }
  }
  cache.set(key, html);
  return html;
}

/** The cached result without waiting, when there is one. */
export function highlightedNow(code: string, hint: string): string | null | undefined {
  return cache.get(hint + "\u0000" + code);
}

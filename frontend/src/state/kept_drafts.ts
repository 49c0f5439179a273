// What the composers hold, written to the page's session storage as it
// changes, so that the page loaded again finds it: after the user's reload,
// and after the desktop window's once the page's web process ended, when
// nothing of the page could be saved on the way out. Session storage belongs
// to the tab (the window's view) and goes with it: nothing is kept for a
// later start of the program. Anything unreadable counts as nothing kept; a
// failed write (quota, say) only loses what a reload would find.
import { effect } from "@preact/signals";
import { givenBack, type PromptDraft } from "./store";
import { keepDraft, type Attachment } from "./prompts";

/** What waits for the composers of chats not open now (see givenBack). */
export const KEPT_DRAFTS_KEY = "quillmar-studio.drafts";
/** What the composer on screen holds, and for which chat's composer. */
export const TYPED_DRAFT_KEY = "quillmar-studio.typed";
/**
 * Its images, apart from its text and for the same composer: a keystroke
 * writes the text alone, not images of megabytes with it.
 */
export const TYPED_IMAGES_KEY = "quillmar-studio.typed-images";

type PageStorage = Pick<Storage, "getItem" | "setItem" | "removeItem">;

function sessionStorageOrNull(): PageStorage | null {
  try {
    return typeof sessionStorage !== "undefined" ? sessionStorage : null;
  } catch {
    // Access itself can throw where storage is disabled.
    return null;
  }
}

let storage: PageStorage | null = null;
// What TYPED_IMAGES_KEY holds (as last written), so that it is written only
// when the images change.
let typedImages: { key: string; images: readonly Attachment[] } | null = null;

function read(key: string): unknown {
  try {
    const text = storage?.getItem(key);
    return text == null ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

function write(key: string, value: unknown): void {
  try {
    if (value === null) storage?.removeItem(key);
    else storage?.setItem(key, JSON.stringify(value));
  } catch {
    // Quota or a disabled storage: a reload simply finds less.
  }
}

function draftOf(v: unknown): PromptDraft | null {
  if (typeof v !== "object" || v === null) return null;
  const { text, images } = v as Record<string, unknown>;
  if (typeof text !== "string" || !Array.isArray(images)) return null;
  const kept: Attachment[] = [];
  for (const i of images) {
    if (typeof i !== "object" || i === null) return null;
    const { dataUrl, data, mimeType } = i as Record<string, unknown>;
    if (typeof dataUrl !== "string" || typeof data !== "string" || typeof mimeType !== "string") return null;
    kept.push({ dataUrl, data, mimeType });
  }
  return { text, images: kept };
}

/**
 * Takes back what the page held before it was loaded again, into the
 * composers' keeping (givenBack: each shows in its own chat's composer when
 * that chat is open and the composer is empty), and from now on writes it
 * as it changes. Once, before the composer is drawn. Returns the function
 * that stops the writing.
 */
export function keepDraftsAcrossReloads(into: PageStorage | null = sessionStorageOrNull()): () => void {
  storage = into;
  typedImages = null;
  const kept = read(KEPT_DRAFTS_KEY);
  if (typeof kept === "object" && kept !== null && !Array.isArray(kept)) {
    for (const [key, v] of Object.entries(kept as Record<string, unknown>)) {
      const draft = draftOf(v);
      if (draft) keepDraft(key, draft.text, draft.images);
    }
  }
  const typed = typedRecord(read(TYPED_DRAFT_KEY), read(TYPED_IMAGES_KEY));
  const typedDraft = draftOf(typed);
  const typedKey = typeof typed === "object" && typed !== null ? (typed as Record<string, unknown>).key : null;
  if (typedDraft && typeof typedKey === "string") keepDraft(typedKey, typedDraft.text, typedDraft.images);
  // Now among the kept ones, which are written next.
  write(TYPED_DRAFT_KEY, null);
  write(TYPED_IMAGES_KEY, null);
  return effect(() => {
    const all = givenBack.value;
    write(KEPT_DRAFTS_KEY, Object.keys(all).length === 0 ? null : all);
  });
}

// The typed record with its images put back: those it holds itself, else
// those kept apart for the same composer, else none.
function typedRecord(typed: unknown, apart: unknown): unknown {
  if (typeof typed !== "object" || typed === null || "images" in typed) return typed;
  const { key } = typed as Record<string, unknown>;
  const images =
    typeof apart === "object" && apart !== null && (apart as Record<string, unknown>).key === key
      ? (apart as Record<string, unknown>).images
      : [];
  return { ...typed, images };
}

/** What the composer of `key` ("" for no chat) holds now; an empty one keeps nothing. */
export function keepTyped(key: string, text: string, images: readonly Attachment[]): void {
  const empty = text === "" && images.length === 0;
  if (typedImages?.key !== key || typedImages.images !== images || empty) {
    write(TYPED_IMAGES_KEY, empty || images.length === 0 ? null : { key, images });
    typedImages = empty ? null : { key, images };
  }
  write(TYPED_DRAFT_KEY, empty ? null : { key, text });
}

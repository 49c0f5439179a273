// Error banners: every failing user action leaves one, tied to the session
// it concerns so that the chat shows it with that session.
import { banners } from "./store";

let nextId = 1;

export function addBanner(text: string, connectionId: string | null, sessionId: string | null): void {
  banners.value = [...banners.value, { id: nextId++, text, connectionId, sessionId }];
}

export function dismissBanner(id: number): void {
  banners.value = banners.value.filter((b) => b.id !== id);
}

/** Drops the banners of one session (when it is deleted). */
export function dropBannersOf(connectionId: string, sessionId: string): void {
  banners.value = banners.value.filter((b) => !(b.connectionId === connectionId && b.sessionId === sessionId));
}

/**
 * Drops the banners of a connection that concern none of its sessions (a
 * session it could not create, its agent unable to start): once a session
 * was created there or its agent came up, their cause is gone.
 */
export function dropConnectionBanners(connectionId: string): void {
  const gone = (b: { connectionId: string | null; sessionId: string | null }) =>
    b.sessionId === null && b.connectionId === connectionId;
  if (banners.value.some(gone)) banners.value = banners.value.filter((b) => !gone(b));
}

/** Drops the banners that say `words` (what they said is no longer so). */
export function dropBannersSaying(words: string): void {
  if (banners.value.some((b) => b.text.includes(words)))
    banners.value = banners.value.filter((b) => !b.text.includes(words));
}

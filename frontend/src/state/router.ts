// The route lives in the page address's fragment ("#/settings?tab=servers"),
// so that a reload and the back and forward buttons keep the screen in the
// window and in a browser alike: the fragment needs nothing of the server,
// which serves one page. The first load of a served page carries
// "#token=…" instead; that address is replaced by the route's, the token
// having been kept by the transport.
//
// A move to another screen or tab is a new history entry. What a screen
// shows within itself (the open chat, the Files view's project and files)
// replaces the current entry instead, so that a reload comes back to it
// without making the back button step through every click.
//
// Only the chat's address names the open chat, yet the chat stays open
// behind every other screen: each history entry keeps it in its state, so
// that a reload on another screen still has a chat to go back to.
import { effect } from "@preact/signals";
import { findSession, route, selection, type Route } from "./store";
import { navigate } from "./navigation";
import { chatRoute, routeFromHash, routeToHash, sameRoute } from "./routes";
import { loadSessions, replaceUnstoredChat, selectSession } from "./sessions";

export { routeFromHash, routeToHash } from "./routes";

export interface OpenChat {
  connectionId: string;
  sessionId: string;
}

/** What the router needs of the page: its address and history. */
export interface RouterPage {
  hash(): string;
  /** A new entry, which keeps the current one's open chat. */
  push(hash: string): void;
  replace(hash: string): void;
  onHashChange(listener: () => void): void;
  /** The open chat the current entry keeps. */
  keptChat(): OpenChat | null;
  keepChat(chat: OpenChat | null): void;
}

/** Where a history entry's state keeps the open chat. */
const CHAT_STATE_KEY = "quillmarOpenChat";

function stateObject(): Record<string, unknown> {
  const state: unknown = history.state;
  return typeof state === "object" && state !== null ? (state as Record<string, unknown>) : {};
}

/** The open chat in a history entry's state; anything else there counts as none. */
export function chatOfState(state: unknown): OpenChat | null {
  if (typeof state !== "object" || state === null) return null;
  const chat = (state as Record<string, unknown>)[CHAT_STATE_KEY];
  if (typeof chat !== "object" || chat === null) return null;
  const { connectionId, sessionId } = chat as Record<string, unknown>;
  return typeof connectionId === "string" && typeof sessionId === "string" ? { connectionId, sessionId } : null;
}

const browserPage: RouterPage = {
  hash: () => location.hash,
  push: (hash) => history.pushState(history.state, "", hash),
  replace: (hash) => history.replaceState(history.state, "", hash),
  onHashChange: (listener) => window.addEventListener("hashchange", listener),
  keptChat: () => chatOfState(history.state),
  keepChat: (chat) => history.replaceState({ ...stateObject(), [CHAT_STATE_KEY]: chat }, ""),
};

// The chat the address's entry kept when the page was loaded, for a load
// on a screen other than the chat.
let keptAtLoad: OpenChat | null = null;

// The fragment of the latest replaceRoute(), for the router to write in
// place of the current entry.
let replacing: string | null = null;

// Puts the route's address in place of the current one (see showRouteInAddress).
let restoreAddress: (() => void) | null = null;

/**
 * Records what the screen shows now, in place of the current history entry
 * (no new entry, no question about unsaved changes).
 */
export function replaceRoute(r: Route): void {
  // Peeked: an effect that records its screen must not follow the route too.
  if (sameRoute(r, route.peek())) return;
  replacing = routeToHash(r);
  route.value = r;
}

/**
 * Opens the chat that the chat route names when it is not the open one and
 * its connection lists it; one it no longer lists, made before the reload
 * and never stored, gives way to a new chat of its agent and project when
 * a draft typed there waits (see replaceUnstoredChat); otherwise the
 * address goes back to the open chat. Nothing happens once the route has
 * moved on meanwhile.
 */
export async function openRoutedChat(): Promise<void> {
  const r = route.value;
  const connectionId = r.query?.connection;
  const sessionId = r.query?.session;
  if (r.name !== "chat" || connectionId === undefined || sessionId === undefined) return;
  const open = selection.value;
  if (open?.connectionId === connectionId && open.sessionId === sessionId) return;
  if (!findSession(connectionId, sessionId)) await loadSessions(connectionId);
  if (!sameRoute(route.value, r)) return;
  if (findSession(connectionId, sessionId)) return selectSession(connectionId, sessionId);
  if (await replaceUnstoredChat(connectionId, () => sameRoute(route.value, r))) return;
  if (sameRoute(route.value, r)) replaceRoute(chatRoute(selection.value));
}

/**
 * After a load on another screen than the chat: opens again, behind it, the
 * chat that was open, when nothing else has been opened meanwhile and its
 * connection still lists it (or, as above, a new chat in place of one never
 * stored); "Back to chat" then shows it (also when it was clicked before
 * the chat could be opened).
 */
export async function reopenKeptChat(): Promise<void> {
  const kept = keptAtLoad;
  keptAtLoad = null;
  // A chat opened meanwhile, or one the address names, is the newer choice.
  const taken = () => selection.value !== null || (route.value.name === "chat" && route.value.query !== undefined);
  if (kept === null || taken()) return;
  if (!findSession(kept.connectionId, kept.sessionId)) await loadSessions(kept.connectionId);
  if (taken()) return;
  if (findSession(kept.connectionId, kept.sessionId)) await selectSession(kept.connectionId, kept.sessionId);
  else await replaceUnstoredChat(kept.connectionId, () => !taken());
}

/**
 * Puts the route's address in place of whatever the address holds now (a
 * token opened in this tab once it has been tried), without a new entry.
 */
export function showRouteInAddress(): void {
  restoreAddress?.();
}

/**
 * Takes the route from the address (before start-up navigates to it), then
 * keeps the two in step: a route change is a new history entry (or takes
 * the current one's place, see replaceRoute), a changed address (back,
 * forward, a typed fragment) is a navigation. An address that names no
 * route (the token of the first load) is replaced, not kept in the history.
 * A navigation that the user refused (unsaved changes) puts the address of
 * the screen that stayed back, as a new entry, so that history stays whole.
 */
export function installRouter(page: RouterPage = browserPage): () => void {
  const initial = routeFromHash(page.hash());
  if (initial) route.value = initial;
  // The chat's own address says which chat it shows, or that none is open.
  keptAtLoad = route.value.name === "chat" ? null : page.keptChat();
  let following = false;
  // The address as the router last wrote or followed it. Another address
  // that names a route was put there by a move the router has not heard of
  // yet (back, forward, a typed address): its hashchange is on its way and
  // decides where the page goes. A route set meanwhile (start-up reaching
  // its first screen, a chat opening) must not write over it.
  let known = page.hash();
  const write = (r: Route, replace: boolean) => {
    const now = page.hash();
    if (now !== known && routeFromHash(now) !== null) return;
    const hash = routeToHash(r);
    known = hash;
    if (now === hash) return;
    if (replace || routeFromHash(now) === null) page.replace(hash);
    else page.push(hash);
  };
  restoreAddress = () => {
    const hash = routeToHash(route.peek());
    known = hash;
    page.replace(hash);
  };
  page.onHashChange(() => {
    known = page.hash();
    const to = routeFromHash(page.hash());
    if (!to) return;
    following = true;
    void navigate(to).then(
      (moved) => {
        following = false;
        replacing = null;
        // A redirect (to onboarding) takes the place of the address asked for.
        write(route.value, moved);
        if (moved) void openRoutedChat().catch((e) => console.error("Failed to open the chat of the address:", e));
      },
      (e) => {
        following = false;
        replacing = null;
        write(route.value, true);
        console.error("Failed to follow the address:", e);
      },
    );
  });
  const stopRoute = effect(() => {
    const r = route.value;
    if (following) return;
    const hash = routeToHash(r);
    write(r, hash === replacing);
    replacing = null;
  });
  // The open chat is part of the chat's address, and of every entry's state.
  let first = true;
  const stopSelection = effect(() => {
    const open = selection.value;
    if (first) {
      first = false;
      return;
    }
    page.keepChat(open);
    if (route.peek().name === "chat") replaceRoute(chatRoute(open));
  });
  return () => {
    restoreAddress = null;
    stopRoute();
    stopSelection();
  };
}

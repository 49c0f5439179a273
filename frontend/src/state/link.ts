// How the page stands with the program behind it: the notice that says when
// it is not running (or was started with a new address, or the address
// lacks its token) follows it, and the
// state is listed again once the program is reached after a loss, since
// every event sent meanwhile is gone: a chat shown as working is asked
// after, as its turn may have ended meanwhile.
import { signal } from "@preact/signals";
import { linkState, NOT_RUNNING, onLinkChange, RESTARTING, restarting, type Link } from "../ipc/transport";
import { reloadAgents, reloadServers } from "./agents";
import { dropBannersSaying } from "./banners";
import { reloadConnections } from "./connections";
import { endTurnsOfEndedRun, markRepliesJoined, recheckWorkingChats, resumeCutTurns } from "./sessions";
import { resyncChat, showRestartNotice } from "./startup";

export const link = signal<Link>(linkState());

/** Whether the program said that it restarts and is not back yet (its stream may still be open). */
export const restartSaid = signal(restarting());

/** Agents, servers, connections and the chat, read again. Never rejects. */
export async function relist(): Promise<void> {
  // Whatever failed because the program was not running (or restarting)
  // says so no more: it is running.
  dropBannersSaying(NOT_RUNNING);
  dropBannersSaying(RESTARTING);
  resumeCutTurns();
  markRepliesJoined();
  await Promise.all([
    reloadAgents(),
    reloadServers(),
    reloadConnections("Failed to list connections after reaching Quillmar Studio again:"),
    recheckWorkingChats(),
    showRestartNotice(),
  ]);
  await resyncChat().catch((e) => console.error("Failed to list the chat again:", e));
}

/**
 * Keeps `link` in step with the transport from now on. `shouldRelist` says
 * whether the state is there to be listed again (not before start-up ran);
 * returns the function that stops.
 */
export function followLink(shouldRelist: () => boolean): () => void {
  link.value = linkState();
  restartSaid.value = restarting();
  return onLinkChange((now, before) => {
    link.value = now;
    restartSaid.value = restarting();
    if (now === "ended") endTurnsOfEndedRun();
    if (now === "up" && before !== "up" && shouldRelist()) void relist();
  });
}

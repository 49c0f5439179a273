// Opening the session a notification names, for a click on a toast or on an
// OS notification (the "notification:clicked" event): its agent or server
// becomes the active one first.
import { focusWindow } from "../ipc/plugins";
import { listen } from "../ipc/transport";
import { parseConnectionId } from "../lib/connection_id";
import { activeAgent, activeServer, agents, projects, servers } from "./store";
import { switchAgent, switchServer } from "./agents";
import { expandGroup } from "./projects";
import { openChat } from "./sessions";
import { navigate } from "./navigation";

/** Opens a session named by a notification (toast or OS). */
export async function openSessionFromNotification(connectionId: string, sessionId: string): Promise<void> {
  const parsed = parseConnectionId(connectionId);
  if (!parsed) return;
  if (parsed.kind === "local") {
    if (!agents.value.some((a) => a.id === parsed.profileId)) return;
    try {
      if (activeAgent.value?.id !== parsed.profileId || activeServer.value) {
        await switchAgent(parsed.profileId, { stay: true });
      }
    } catch (e) {
      console.error("Failed to switch to the notification's agent:", e);
      return;
    }
    if (parsed.projectId !== null) {
      if (!projects.value.some((p) => p.connectionId === connectionId)) return;
      await expandGroup(connectionId);
    }
  } else {
    const server = servers.value.find((s) => s.id === parsed.serverId || s.connectionId === connectionId);
    if (!server) return;
    try {
      if (!server.isActive) await switchServer(server.id);
    } catch (e) {
      console.error("Failed to switch to the notification's server:", e);
      return;
    }
  }
  await openChat(connectionId, sessionId);
  await navigate({ name: "chat" });
}

interface ClickedPayload {
  extra?: { connectionId?: unknown; sessionId?: unknown } | null;
}

/** Clicking an OS notification brings the window forward and opens its session. */
export function listenToNotificationClicks(): () => void {
  return listen("notification:clicked", (payload) => {
    const extra = (payload as ClickedPayload | null)?.extra;
    const connectionId = extra?.connectionId;
    const sessionId = extra?.sessionId;
    if (typeof connectionId !== "string" || typeof sessionId !== "string") return;
    void (async () => {
      await focusWindow();
      await openSessionFromNotification(connectionId, sessionId);
    })();
  });
}

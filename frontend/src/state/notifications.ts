// Telling the user that a turn ended, failed or waits for approval: an
// in-app toast while the window is in front, else an OS notification whose
// target comes back with the "notification:clicked" event.
import * as ipc from "../ipc/bindings";
import type { NotificationSettingsDto } from "../ipc/bindings";
import { notificationPermission, notify, requestNotificationPermission } from "../ipc/plugins";
import { parseConnectionId } from "../lib/connection_id";
import {
  agents,
  findSession,
  notificationSettings,
  osPermission,
  permissionKey,
  route,
  selection,
  servers,
  toasts,
  type PendingPermission,
  type Toast,
} from "./store";
import { env } from "./env";

/**
 * Served to a browser by a program without a display, the system refuses
 * every notification: the page's own toast waits for the user instead.
 */
export function noSystemNotifications(): boolean {
  return env().served() && osPermission.value === "denied";
}

/** How long a toast that asks nothing stays. */
export const TOAST_MS = 8_000;

let nextToastId = 1;

/** The session is the one the chat route shows. */
export function sessionOnScreen(connectionId: string, sessionId: string): boolean {
  const sel = selection.value;
  return (
    route.value.name === "chat" && sel !== null && sel.connectionId === connectionId && sel.sessionId === sessionId
  );
}

/** The session's title, prefixed with its owner's name once there is more than one owner. */
export function notificationTitle(connectionId: string, sessionId: string): string {
  const title = findSession(connectionId, sessionId)?.title || "Session";
  if (agents.value.length + servers.value.length <= 1) return title;
  const parsed = parseConnectionId(connectionId);
  let owner: string | undefined;
  if (parsed?.kind === "local") owner = agents.value.find((a) => a.id === parsed.profileId)?.name;
  else if (parsed?.kind === "remote") {
    owner = servers.value.find((s) => s.id === parsed.serverId || s.connectionId === connectionId)?.name;
  }
  return (owner || "Server") + " · " + title;
}

export function dismissToast(id: number): void {
  toasts.value = toasts.value.filter((t) => t.id !== id);
}

/** Drops the approval toasts of requests that are settled (by permissionKey). */
export function dropApprovalToasts(keys: string[]): void {
  const settled = new Set(keys);
  const isSettled = (t: Toast) => t.approval !== null && settled.has(permissionKey(t.approval));
  if (!toasts.value.some(isSettled)) return;
  toasts.value = toasts.value.filter((t) => !isSettled(t));
}

function showToast(toast: Omit<Toast, "id">, stays = toast.approval !== null): void {
  const id = nextToastId++;
  toasts.value = [...toasts.value, { ...toast, id }];
  if (!stays) setTimeout(() => dismissToast(id), TOAST_MS);
}

/** What the page says once the desktop window has loaded it again after its web process ended. */
export const PAGE_LOADED_AGAIN = "The window's page stopped unexpectedly and was loaded again.";

declare global {
  interface Window {
    /**
     * Called by the desktop window once it has loaded the page again after its
     * web process ended; set to true by the window instead when the page's
     * script has not run yet.
     */
    __quillmar_shell_reloaded?: (() => void) | true;
  }
}

/**
 * Lets the desktop window say that it loaded the page again: a toast that
 * stays until dismissed, since the user may have been away as the page went
 * (where the chat was scrolled to, what was open in it, is gone with it).
 */
export function installReloadNotice(target: Pick<Window, "__quillmar_shell_reloaded"> = window): void {
  const said = () =>
    showToast(
      { title: "Quillmar Studio", text: PAGE_LOADED_AGAIN, connectionId: "", sessionId: "", approval: null },
      true,
    );
  const before = target.__quillmar_shell_reloaded === true;
  target.__quillmar_shell_reloaded = said;
  if (before) said();
}

// One question at a time: notifications that arrive together wait for the
// same answer instead of asking again.
let asking: Promise<void> | null = null;

/** Asks for the OS permission while it is undecided; a refusal is kept. */
async function askPermission(): Promise<void> {
  if (osPermission.value !== "default") return;
  asking ??= (async () => {
    try {
      osPermission.value = await requestNotificationPermission();
    } catch (e) {
      // Without a display there is nothing to grant.
      console.error("Failed to ask for notification permission:", e);
      osPermission.value = "denied";
    } finally {
      asking = null;
    }
  })();
  await asking;
}

async function osNotify(title: string, text: string, connectionId: string, sessionId: string): Promise<void> {
  await askPermission();
  if (osPermission.value !== "granted") return;
  try {
    await notify(title, text, { connectionId, sessionId });
  } catch (e) {
    console.error("Failed to show a notification:", e);
  }
}

function deliver(text: string, connectionId: string, sessionId: string, approval: PendingPermission | null): void {
  const focused = env().windowFocused();
  if (focused && sessionOnScreen(connectionId, sessionId)) return;
  const title = notificationTitle(connectionId, sessionId);
  if (focused || noSystemNotifications()) showToast({ title, text, connectionId, sessionId, approval });
  else void osNotify(title, text, connectionId, sessionId);
}

/** A turn ended: "Finished." or "Stopped early: <notice>.". */
export function notifyTurnEnded(
  connectionId: string,
  sessionId: string,
  notice: string | null,
  notified: boolean,
): void {
  if (notified || !notificationSettings.value.turnFinished) return;
  deliver(notice ? "Stopped early: " + notice + "." : "Finished.", connectionId, sessionId, null);
}

/** A prompt failed; `text` is its friendly error text. */
export function notifyFailedPrompt(connectionId: string, sessionId: string, text: string): void {
  if (!notificationSettings.value.turnFinished) return;
  deliver("Failed: " + text, connectionId, sessionId, null);
}

export function notifyApproval(request: PendingPermission): void {
  if (request.notified || !notificationSettings.value.approvalNeeded) return;
  const who = request.subagent ? "Subagent " + request.subagent : "The agent";
  deliver(
    who + " wants to run " + request.toolName + " and needs your approval.",
    request.connectionId,
    request.sessionId,
    request,
  );
}

/** The settings and the OS permission; neither failure stops anything. */
export async function loadNotificationSettings(): Promise<void> {
  await Promise.all([
    ipc.getNotificationSettings().then(
      (s) => {
        notificationSettings.value = s;
      },
      (e) => console.error("Failed to load notification settings:", e),
    ),
    notificationPermission().then(
      (p) => {
        osPermission.value = p;
      },
      (e) => {
        console.error("Failed to read notification permission:", e);
        osPermission.value = "denied";
      },
    ),
  ]);
}

/** Saves both switches; restores the previous values and rejects when saving fails. */
export async function saveNotificationSettings(turnFinished: boolean, approvalNeeded: boolean): Promise<void> {
  const previous: NotificationSettingsDto = notificationSettings.value;
  const next: NotificationSettingsDto = { turnFinished, approvalNeeded };
  notificationSettings.value = next;
  try {
    await ipc.saveNotificationSettings(next);
  } catch (e) {
    notificationSettings.value = previous;
    throw e;
  }
  if (turnFinished || approvalNeeded) await askPermission();
}

/** An OS notification to try the set-up (a toast when served); rejects when it cannot be shown. */
export async function sendTestNotification(): Promise<void> {
  if (noSystemNotifications()) {
    showToast({
      title: "Quillmar Studio",
      text: "Notifications are working.",
      connectionId: "",
      sessionId: "",
      approval: null,
    });
    return;
  }
  await askPermission();
  await notify("Quillmar Studio", "Notifications are working.");
}

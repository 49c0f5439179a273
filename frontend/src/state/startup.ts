// Start-up, resynchronising the chat, the usage-data setting and the update
// offer.
import * as ipc from "../ipc/bindings";
import {
  appVersion,
  checkForUpdate,
  downloadAndInstallUpdate,
  restartProcess,
  takeRestartNotice,
} from "../ipc/plugins";
import { plainError } from "../lib/errors";
import { addBanner } from "./banners";
import {
  activeProjects,
  activeServer,
  analyticsConfigured,
  analyticsEnabled,
  appVersionText,
  collapsedGroups,
  currentConnectionId,
  findSession,
  projects,
  route,
  selection,
  servers,
  updateOffer,
} from "./store";
import { loadKeptValues, readActiveProjects, readCollapsedGroups } from "./storage";
import { connectServer, reloadAgents, reloadServers, reloadTemplates } from "./agents";
import { reloadConnections, reloadWorkDir } from "./connections";
import { loadProjectsAndSessions } from "./projects";
import { loadMessages, loadSessions, reactivateSelected } from "./sessions";
import { reloadComposer } from "./composer";
import { listenToEvents } from "./events";
import { loadNotificationSettings } from "./notifications";
import { listenToNotificationClicks } from "./notification_clicks";
import { navigate, resetNavigationForTest } from "./navigation";
import { openRoutedChat, reopenKeptChat } from "./router";

/** After a provider change or an agent restart: the composer and the session lists again. */
export async function resyncChat(): Promise<void> {
  const current = currentConnectionId.value;
  const open = projects.value.filter((p) => p.isOpen && p.connectionId !== current);
  await Promise.all([reloadComposer(), loadSessions(current), ...open.map((p) => loadSessions(p.connectionId))]);
  const sel = selection.value;
  if (sel && findSession(sel.connectionId, sel.sessionId)) {
    await loadMessages(sel.connectionId, sel.sessionId);
  }
  await reactivateSelected();
}

/** Offers an available update; a failed check is only logged. */
export async function checkForUpdates(): Promise<void> {
  try {
    const found = await checkForUpdate();
    if (found) {
      updateOffer.value = {
        rid: found.rid,
        version: found.version,
        currentVersion: found.currentVersion,
        notes: found.body ?? null,
      };
    }
  } catch (e) {
    console.error("Failed to check for updates:", e);
  }
}

/** Downloads and installs the offered update, then restarts; rejects with the failure. */
export async function installUpdate(): Promise<void> {
  const offer = updateOffer.value;
  if (!offer) return;
  await downloadAndInstallUpdate(offer.rid);
  await restartProcess();
}

/**
 * Shows what the restart that started the program said of it, as a banner
 * of no chat: after an update, that the version before it runs, and why.
 * Asked at start-up and whenever the program is reached again, since a
 * restart keeps the page. A failure is only logged.
 */
export async function showRestartNotice(): Promise<void> {
  try {
    const notice = await takeRestartNotice();
    if (notice) addBanner(notice, null, null);
  } catch (e) {
    console.error("Failed to ask how the program restarted:", e);
  }
}

export function declineUpdate(): void {
  updateOffer.value = null;
}

/** The usage-data switch; takes effect at once, restored and rejected when saving fails. */
export async function changeAnalyticsEnabled(enabled: boolean): Promise<void> {
  const previous = analyticsEnabled.value;
  analyticsEnabled.value = enabled;
  try {
    await ipc.setAnalyticsEnabled(enabled);
  } catch (e) {
    analyticsEnabled.value = previous;
    throw e;
  }
}

/** The refusal of `send_feedback` where no usage-analytics service is configured. */
export const ANALYTICS_NOT_CONFIGURED = "usage analytics is not configured";

/**
 * Learns whether usage data and feedback can be sent: the application
 * refuses an empty feedback message, and sends nothing, but says first when
 * nothing could be sent at all.
 */
export async function loadAnalyticsConfigured(): Promise<void> {
  try {
    await ipc.sendFeedback("other", "", null);
    analyticsConfigured.value = true;
  } catch (e) {
    analyticsConfigured.value = !plainError(e).endsWith(ANALYTICS_NOT_CONFIGURED);
  }
}

let started = false;

/** The start-up sequence, once, when the application is mounted. */
export async function startApp(): Promise<void> {
  if (started) return;
  started = true;
  await loadKeptValues();
  activeProjects.value = readActiveProjects();
  collapsedGroups.value = readCollapsedGroups();
  const navigation = navigate(route.value);

  // 1. Agents, templates and connections; the events from now on.
  listenToEvents();
  await Promise.all([reloadAgents(), reloadTemplates(), reloadConnections()]);

  // 2. Servers, all dialled at once; only the active one is waited for.
  await reloadServers();
  const dials = servers.value.map((s) => ({ active: s.isActive, done: connectServer(s.id) }));
  await Promise.all(dials.filter((d) => d.active).map((d) => d.done));

  // 3. What the chat needs.
  listenToNotificationClicks();
  await Promise.all([
    loadSessions(currentConnectionId.value),
    reloadComposer(),
    reloadWorkDir(currentConnectionId.value),
    loadNotificationSettings(),
    ipc.getAnalyticsEnabled().then(
      (on) => {
        analyticsEnabled.value = on;
      },
      (e) => console.error("Failed to load the usage-data setting:", e),
    ),
    loadAnalyticsConfigured(),
    appVersion().then(
      (v) => {
        appVersionText.value = v;
      },
      (e) => console.error("Failed to read the application version:", e),
    ),
    activeServer.value ? Promise.resolve() : loadProjectsAndSessionsThenComposer(),
    navigation,
  ]);

  // 4. The chat the address names (a reload with a chat open), or the one
  // open behind another screen, once its connection's sessions can be listed.
  await openRoutedChat().catch((e) => console.error("Failed to open the chat of the address:", e));
  await reopenKeptChat().catch((e) => console.error("Failed to open the chat that was open:", e));

  // 5. What became of the last update, and an update, offered once the rest
  // is up.
  await Promise.all([showRestartNotice(), checkForUpdates()]);
}

// The projects decide the current connection: once they are known the
// composer and folder follow the project's connection when it differs.
async function loadProjectsAndSessionsThenComposer(): Promise<void> {
  const before = currentConnectionId.value;
  await loadProjectsAndSessions();
  const now = currentConnectionId.value;
  if (now !== before) await Promise.all([reloadComposer(), reloadWorkDir(now)]);
}

/** For tests: start-up may run again. */
export function resetStartupForTest(): void {
  started = false;
  resetNavigationForTest();
}

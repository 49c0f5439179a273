// Start-up, navigation with the onboarding redirect, opening a session named
// by a notification, and the update offer.
import * as ipc from "../ipc/bindings";
import { appVersion, checkForUpdate, downloadAndInstallUpdate, restartProcess } from "../ipc/plugins";
import { parseConnectionId } from "../lib/connection_id";
import { plainError } from "../lib/errors";
import {
  activeAgent,
  activeProjects,
  activeServer,
  agents,
  collapsedGroups,
  analyticsConfigured,
  analyticsEnabled,
  appVersionText,
  onboarding,
  projects,
  route,
  selection,
  servers,
  updateOffer,
  type Route,
} from "./store";
import { readActiveProjects, readCollapsedGroups } from "./storage";
import {
  connectServer,
  currentConnectionId,
  reloadAgents,
  reloadConnections,
  reloadServers,
  reloadTemplates,
  reloadWorkDir,
  switchAgent,
  switchServer,
} from "./agents";
import { expandGroup, loadProjectsAndSessions } from "./projects";
import { findSession, loadMessages, loadSessions, reactivateSelected, selectSession } from "./sessions";
import { reloadComposer } from "./composer";
import { listenToEvents } from "./events";
import { listenToNotificationClicks, loadNotificationSettings } from "./notifications";

let onboardingLoad: Promise<void> | null = null;

/** Loads the onboarding state afresh; a failure counts as completed. */
export async function reloadOnboarding(): Promise<void> {
  try {
    const state = await ipc.getOnboardingState();
    onboarding.value = { completed: state.completed, step: state.step, loaded: true };
  } catch (e) {
    console.error("Failed to load the onboarding state:", e);
    onboarding.value = { ...onboarding.value, completed: true, loaded: true };
  }
}

/**
 * Goes to a route, redirecting to onboarding while it is not completed. The
 * state is loaded once and kept once it says completed; while it does not, a
 * navigation away from onboarding asks again, so that finishing the setup
 * (whoever stored it) lets the user out instead of redirecting them back.
 */
export async function navigate(to: Route): Promise<void> {
  const state = onboarding.value;
  if (!state.loaded || (!state.completed && to.name !== "onboarding")) {
    onboardingLoad ??= reloadOnboarding().finally(() => (onboardingLoad = null));
    await onboardingLoad;
  }
  route.value = !onboarding.value.completed && to.name !== "onboarding" ? { name: "onboarding" } : to;
}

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
  await selectSession(connectionId, sessionId);
  await navigate({ name: "chat" });
}


/** After a provider change or an agent restart: the composer and the session lists again. */
export async function resyncChat(): Promise<void> {
  const current = currentConnectionId();
  const open = projects.value.filter((p) => p.isOpen && p.connectionId !== current);
  await Promise.all([
    reloadComposer(),
    loadSessions(current),
    ...open.map((p) => loadSessions(p.connectionId)),
  ]);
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
    loadSessions(currentConnectionId()),
    reloadComposer(),
    reloadWorkDir(currentConnectionId()),
    loadNotificationSettings(),
    ipc.getAnalyticsEnabled().then(
      (on) => void (analyticsEnabled.value = on),
      (e) => console.error("Failed to load the usage-data setting:", e),
    ),
    loadAnalyticsConfigured(),
    appVersion().then(
      (v) => void (appVersionText.value = v),
      (e) => console.error("Failed to read the application version:", e),
    ),
    activeServer.value ? Promise.resolve() : loadProjectsAndSessionsThenComposer(),
    navigation,
  ]);

  // 4. An update, offered once the rest is up.
  await checkForUpdates();
}

// The projects decide the current connection: once they are known the
// composer and folder follow the project's connection when it differs.
async function loadProjectsAndSessionsThenComposer(): Promise<void> {
  const before = currentConnectionId();
  await loadProjectsAndSessions();
  const now = currentConnectionId();
  if (now !== before) await Promise.all([reloadComposer(), reloadWorkDir(now)]);
}

/** For tests: start-up may run again. */
export function resetStartupForTest(): void {
  started = false;
  onboardingLoad = null;
}

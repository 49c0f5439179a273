// The application settings: providers shared by every agent, remote servers,
// notifications and usage data. The route's query picks the tab and, on the
// servers tab, the server to open.
import { useEffect, useState } from "preact/hooks";
import { trackViewOpened } from "../../ipc/bindings";
import { plainError } from "../../lib/errors";
import { useBusy } from "../../lib/busy";
import { analyticsConfigured, analyticsEnabled, notificationSettings, osPermission, route } from "../../state/store";
import {
  changeAnalyticsEnabled,
  navigate,
  noSystemNotifications,
  saveNotificationSettings,
  sendTestNotification,
} from "../../state/actions";
import { FieldError } from "./fields";
import { ProvidersEditor } from "./providers_editor";
import { ServersTab } from "./servers_tab";
import { TABS, tabFromQuery, type SettingsTab } from "./tabs";
import "./settings.css";

function Switch(props: { label: string; checked: boolean; disabled?: boolean; onChange: (on: boolean) => void }) {
  return (
    <label class="settings-switch">
      <input
        type="checkbox"
        role="switch"
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)}
      />
      <span>{props.label}</span>
    </label>
  );
}

export const TEST_SENT = "Sent. If nothing showed up, check the system notification settings for Quillmar Studio.";

export const SERVED_NOTIFICATIONS =
  "Quillmar Studio runs without a display here, so notifications appear inside this page instead of on the desktop.";

function NotificationsTab() {
  const settings = notificationSettings.value;
  const served = noSystemNotifications();
  const [error, setError] = useState<string | null>(null);
  const [testState, setTestState] = useState<"idle" | "sending" | "sent">("idle");
  const [testError, setTestError] = useState<string | null>(null);

  const change = async (turnFinished: boolean, approvalNeeded: boolean) => {
    setError(null);
    try {
      await saveNotificationSettings(turnFinished, approvalNeeded);
    } catch (e) {
      setError(plainError(e));
    }
  };

  const test = async () => {
    setTestState("sending");
    setTestError(null);
    try {
      await sendTestNotification();
      setTestState("sent");
    } catch (e) {
      setTestError(plainError(e));
      setTestState("idle");
    }
  };

  return (
    <div class="settings-stack">
      {served && <p class="settings-muted">{SERVED_NOTIFICATIONS}</p>}
      {osPermission.value === "denied" && !served && (
        <p class="settings-notice" role="status">
          Quillmar Studio is not allowed to show notifications. Allow them in the system notification settings to be
          told when a turn finishes or an approval is needed.
        </p>
      )}
      <p class="settings-muted">
        Notifications appear while Quillmar Studio is in the background or another chat is open.
      </p>
      <Switch
        label="Turn finished"
        checked={settings.turnFinished}
        onChange={(on) => void change(on, settings.approvalNeeded)}
      />
      <Switch
        label="Approval needed"
        checked={settings.approvalNeeded}
        onChange={(on) => void change(settings.turnFinished, on)}
      />
      <FieldError text={error} />
      <div class="settings-actions">
        <button type="button" disabled={testState === "sending"} onClick={() => void test()}>
          Send a test notification
        </button>
      </div>
      {testState === "sent" && !served && <p class="settings-muted">{TEST_SENT}</p>}
      <FieldError text={testError} />
    </div>
  );
}

export const NO_USAGE_DATA =
  "This copy of Quillmar Studio sends no usage data: no usage-analytics service is set up for it.";

function PrivacyTab() {
  const [busy, run] = useBusy();
  const [error, setError] = useState<string | null>(null);
  const change = (on: boolean) =>
    run(async () => {
      setError(null);
      try {
        await changeAnalyticsEnabled(on);
      } catch (e) {
        setError(plainError(e));
      }
    });
  if (!analyticsConfigured.value) {
    return (
      <div class="settings-stack">
        <p class="settings-muted">{NO_USAGE_DATA}</p>
      </div>
    );
  }
  return (
    <div class="settings-stack">
      <Switch
        label="Share anonymous usage data"
        checked={analyticsEnabled.value}
        disabled={busy}
        onChange={(on) => void change(on)}
      />
      <p class="settings-muted">
        Anonymous events such as opening a view or starting a chat, with the provider and model it uses; never what you
        write or the content of your files. A change takes effect at once.
      </p>
      <FieldError text={error} />
    </div>
  );
}

export default function SettingsView() {
  // The tab is the route's, so that a reload and back and forward keep it.
  const query = route.value.name === "settings" ? route.value.query : undefined;
  const tab = tabFromQuery(query);
  const queryServer = query?.server ?? null;
  /** Resolves whether the tab changed (unsaved changes may keep the user where they are). */
  const showTab = (id: SettingsTab): Promise<boolean> =>
    id === tab ? Promise.resolve(true) : navigate({ name: "settings", query: { tab: id } });

  useEffect(() => {
    trackViewOpened("settings").catch((e) => console.error("Failed to record that the settings opened:", e));
  }, []);

  // Arrow keys move between the tabs, as in any tab strip.
  const onTabKey = (e: KeyboardEvent) => {
    const step = e.key === "ArrowRight" ? 1 : e.key === "ArrowLeft" ? -1 : 0;
    if (step === 0) return;
    e.preventDefault();
    const i = TABS.findIndex((t) => t.id === tab);
    const next = TABS[(i + step + TABS.length) % TABS.length]!;
    void showTab(next.id).then((moved) => {
      if (moved) document.getElementById("settings-tab-" + next.id)?.focus();
    });
  };

  return (
    <div class="settings-view">
      <header class="settings-header">
        <button type="button" class="settings-back" onClick={() => void navigate({ name: "chat" })}>
          <span aria-hidden="true">← </span>
          Back to chat
        </button>
        <h1>Settings</h1>
      </header>
      <div class="settings-tabs" role="tablist" aria-label="Settings" onKeyDown={onTabKey}>
        {TABS.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            id={"settings-tab-" + t.id}
            aria-selected={tab === t.id}
            tabIndex={tab === t.id ? 0 : -1}
            aria-controls="settings-panel"
            class={tab === t.id ? "settings-tab settings-tab-active" : "settings-tab"}
            onClick={() => void showTab(t.id)}
          >
            {t.label}
          </button>
        ))}
      </div>
      <div class="settings-panel" id="settings-panel" role="tabpanel" aria-labelledby={"settings-tab-" + tab}>
        {tab === "providers" && <ProvidersEditor />}
        {tab === "servers" && <ServersTab selected={queryServer} />}
        {tab === "notifications" && <NotificationsTab />}
        {tab === "privacy" && <PrivacyTab />}
      </div>
    </div>
  );
}

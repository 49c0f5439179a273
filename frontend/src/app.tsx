// The application frame: the sidebar on the chat route, the route's view
// (each loaded on first use), the toasts over everything.
import { lazy, Suspense } from "preact/compat";
import { route } from "./state/store";
import { Sidebar } from "./components/sidebar/sidebar";
import { Toasts } from "./components/toasts";
import { ConfirmHost } from "./components/confirm";
import { UpdateDialog } from "./components/update_dialog";
import { FolderPickerHost } from "./components/folder_picker";

const ChatView = lazy(() => import("./views/chat/chat_view"));
const SettingsView = lazy(() => import("./views/settings/settings_view"));
const AgentSettingsView = lazy(() => import("./views/agent_settings/agent_settings_view"));
const ArtifactsView = lazy(() => import("./views/artifacts/artifacts_view"));
const OnboardingView = lazy(() => import("./views/onboarding/onboarding_view"));

export function App() {
  const r = route.value;
  return (
    <div class="app">
      {r.name === "chat" && <Sidebar />}
      <main class="view">
        <Suspense fallback={<div class="loading">Loading…</div>}>
          {r.name === "chat" && <ChatView />}
          {r.name === "settings" && <SettingsView />}
          {r.name === "agent-settings" && <AgentSettingsView profileId={r.id ?? ""} />}
          {r.name === "artifacts" && <ArtifactsView />}
          {r.name === "onboarding" && <OnboardingView />}
        </Suspense>
      </main>
      <Toasts />
      <FolderPickerHost />
      <ConfirmHost />
      <UpdateDialog />
    </div>
  );
}

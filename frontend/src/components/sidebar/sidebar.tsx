// The sidebar of the chat route: who you are talking to (agent or server),
// the chats grouped by where they run, and the way out to files, settings
// and feedback.
import { useEffect, useState } from "preact/hooks";
import { ErrorMessage } from "../error_message";
import type { ProjectDto } from "../../ipc/bindings";
import { appVersion } from "../../ipc/plugins";
import { connectServer, createSession, navigate } from "../../state/actions";
import {
  activeAgent,
  creatingSlowly,
  activeProjects,
  activeServer,
  analyticsConfigured,
  appVersionText,
  connections,
  projects,
  serverStates,
  type Route,
} from "../../state/store";
import { ConnectServerDialog } from "../dialogs/connect_server_dialog";
import { FeedbackDialog } from "../dialogs/feedback_dialog";
import { NewAgentDialog } from "../dialogs/new_agent_dialog";
import { RenameProjectDialog } from "../dialogs/rename_project_dialog";
import { AgentSwitcher } from "./agent_switcher";
import { addProjectWithNotice, type AddedNotice } from "./project_flows";
import { SessionGroupView } from "./session_group";
import { addProjectButton, newSessionReady, offersNewSession, sidebarLayout } from "./sidebar_model";
import "./sidebar.css";

type OpenDialog =
  | { kind: "new-agent" }
  | { kind: "connect-server" }
  | { kind: "rename-project"; project: ProjectDto }
  | { kind: "feedback" }
  | null;

function logged(what: string) {
  return (e: unknown) => console.error(what, e);
}

function Logo() {
  return (
    <svg class="logo" viewBox="0 0 24 24" width="22" height="22" aria-hidden="true">
      <rect width="24" height="24" rx="6" fill="var(--accent)" />
      <path
        d="M18 5.5c-6 .8-9.2 4.2-10.3 11 2-2.6 4.1-3.9 6.8-4.3L13.2 11l2.7-.4c1.3-1.5 2-3.4 2.1-5.1zM7.7 16.5l4-5.3"
        fill="none"
        stroke="#fff"
        stroke-width="1.5"
        stroke-linecap="round"
        stroke-linejoin="round"
      />
    </svg>
  );
}

export function Sidebar() {
  const [dialog, setDialog] = useState<OpenDialog>(null);
  const [added, setAdded] = useState<AddedNotice | null>(null);
  const [addError, setAddError] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);

  useEffect(() => {
    if (appVersionText.value !== "") return;
    appVersion().then((v) => {
      appVersionText.value = v;
    }, logged("Failed to read the application version:"));
  }, []);

  const server = activeServer.value;
  const agentId = activeAgent.value?.id ?? null;
  // The notice speaks of the agent's new project: it goes with a switch.
  useEffect(() => {
    setAdded(null);
    setAddError(null);
  }, [agentId, server?.id]);

  const addButton = addProjectButton(activeAgent.value, server);
  const layout = sidebarLayout({
    agent: activeAgent.value,
    server,
    projects: projects.value,
    connections: connections.value,
  });

  const addProject = async () => {
    if (adding) return;
    setAdding(true);
    setAddError(null);
    const result = await addProjectWithNotice();
    setAdding(false);
    if (result.error) setAddError(result.error);
    else if (result.notice) setAdded(result.notice);
  };

  const version = appVersionText.value;
  return (
    <aside class="sidebar" aria-label="Sidebar">
      <header class="sidebar-header">
        <div class="brand">
          <Logo />
          <span class="brand-name">Quillmar Studio</span>
        </div>
        <AgentSwitcher
          onNewAgent={() => setDialog({ kind: "new-agent" })}
          onConnectServer={() => setDialog({ kind: "connect-server" })}
        />
      </header>

      <div class="sidebar-body">
        <div class="chats-heading">
          <h2>Chats</h2>
          <div class="chats-actions">
            {addButton !== "hidden" && (
              <button
                type="button"
                class="small-button"
                disabled={adding || addButton === "disabled"}
                onClick={() => void addProject()}
              >
                Add project…
              </button>
            )}
            {offersNewSession(layout) && (
              <button
                type="button"
                class="small-button"
                disabled={!newSessionReady(activeAgent.value, server)}
                onClick={() => void createSession(undefined, true).catch(logged("Failed to create a session:"))}
              >
                New session
              </button>
            )}
          </div>
        </div>

        {creatingSlowly.value && (
          <p class="creating-notice" role="status">
            Creating a new chat: waiting for Quillmar Studio to answer…
          </p>
        )}
        <ErrorMessage class="group-error" text={addError} alert={false} />
        {added && (
          <div class="added-notice" role="status">
            <div class="added-title">
              <span>{"Added " + added.name}</span>
              <button type="button" class="notice-dismiss" aria-label="Dismiss" onClick={() => setAdded(null)}>
                ×
              </button>
            </div>
            {added.warnings.length > 0 && (
              <ul>
                {added.warnings.map((w) => (
                  <li key={w}>{w}</li>
                ))}
              </ul>
            )}
          </div>
        )}

        {layout.kind === "server-offline" ? (
          <ServerOffline serverId={layout.server.id} name={layout.server.name} />
        ) : (
          layout.groups.map((g) => (
            <SessionGroupView
              key={g.connectionId}
              group={g}
              header={layout.headers}
              caption={server ? server.name : undefined}
              onRename={(project) => setDialog({ kind: "rename-project", project })}
            />
          ))
        )}
      </div>

      <footer class="sidebar-footer">
        {!server && (
          <button
            type="button"
            class="footer-button"
            onClick={() => void navigate(filesOfActiveProject()).catch(logged("Failed to open the files:"))}
          >
            Files
          </button>
        )}
        <button
          type="button"
          class="footer-button"
          onClick={() => void navigate({ name: "settings" }).catch(logged("Failed to open the settings:"))}
        >
          Settings
        </button>
        {analyticsConfigured.value && (
          <button type="button" class="footer-button" onClick={() => setDialog({ kind: "feedback" })}>
            Send feedback
          </button>
        )}
        {version !== "" && <span class="version">{version.startsWith("v") ? version : "v" + version}</span>}
      </footer>

      {dialog?.kind === "new-agent" && <NewAgentDialog onClose={() => setDialog(null)} />}
      {dialog?.kind === "connect-server" && <ConnectServerDialog onClose={() => setDialog(null)} />}
      {dialog?.kind === "rename-project" && (
        <RenameProjectDialog project={dialog.project} onClose={() => setDialog(null)} />
      )}
      {dialog?.kind === "feedback" && <FeedbackDialog onClose={() => setDialog(null)} />}
    </aside>
  );
}

/** The Files view on the agent's active project, as the sidebar shows it. */
function filesOfActiveProject(): Route {
  const agent = activeAgent.value;
  const project = agent ? (activeProjects.value[agent.id] ?? null) : null;
  return project === null ? { name: "artifacts" } : { name: "artifacts", query: { project } };
}

function ServerOffline(props: { serverId: string; name: string }) {
  const state = serverStates.value[props.serverId];
  const connecting = state?.connecting ?? false;
  return (
    <div class="server-offline">
      <p class="server-offline-text">{props.name + " is offline"}</p>
      <ErrorMessage class="group-error" text={state?.error} alert={false} />
      <button
        type="button"
        class="small-button"
        disabled={connecting}
        onClick={() => void connectServer(props.serverId).catch(logged("Failed to connect the server:"))}
      >
        {connecting ? "Connecting…" : "Connect"}
      </button>
    </div>
  );
}

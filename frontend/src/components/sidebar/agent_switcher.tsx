// The switcher at the top of the sidebar: the agents (with what they are
// doing), the servers, and the ways to add either.
import { useState } from "preact/hooks";
import { ErrorMessage } from "../error_message";
import { plainError } from "../../lib/errors";
import { navigate, switchAgent, switchServer } from "../../state/actions";
import {
  activeAgent,
  activeServer,
  agents,
  connections,
  pendingPermissions,
  servers,
  sessions,
} from "../../state/store";
import { AgentIcon } from "../agent_icon";
import { Menu, MenuItem } from "./menu";
import { markText, switcherMarks, type Marks, type SwitcherMarks } from "./sidebar_model";

function MarkLine(props: { marks: Marks | undefined }) {
  const text = markText(props.marks);
  if (!text) return null;
  return <span class={"mark " + (props.marks?.approval ? "approval" : "working")}>{text}</span>;
}

function ServerGlyph() {
  return (
    <span class="server-glyph" aria-hidden="true">
      <svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="1.6">
        <rect x="4" y="4" width="16" height="6" rx="1.5" />
        <rect x="4" y="14" width="16" height="6" rx="1.5" />
        <path d="M7.5 7h.01M7.5 17h.01" stroke-linecap="round" />
      </svg>
    </span>
  );
}

function failed(what: string) {
  return (e: unknown) => console.error(what, e);
}

export function AgentSwitcher(props: { onNewAgent: () => void; onConnectServer: () => void }) {
  // A refused switch changes nothing, so it is said here rather than in a chat.
  const [error, setError] = useState<string | null>(null);
  const attempt = (action: () => Promise<void>) => {
    setError(null);
    action().catch((e) => setError(plainError(e)));
  };
  const agent = activeAgent.value;
  const server = activeServer.value;
  const marks = switcherMarks(pendingPermissions.value, sessions.value);
  const live = new Set(connections.value.map((c) => c.id));

  // Something elsewhere waits for the user: worth a dot on the closed switcher.
  const elsewhere =
    Object.entries(marks.agents).some(([id, m]) => m.approval && (server !== null || id !== agent?.id)) ||
    Object.entries(marks.servers).some(([id, m]) => m.approval && id !== server?.id);

  const trigger = (
    <>
      {server ? <ServerGlyph /> : <AgentIcon icon={agent?.icon ?? ""} color={agent?.color ?? ""} size={18} />}
      <span class="switcher-name">{server ? server.name : (agent?.name ?? "No agent")}</span>
      {elsewhere && <span class="switcher-dot" title="Waiting for your approval" />}
      <span class="chevron" aria-hidden="true">
        ▾
      </span>
    </>
  );

  return (
    <>
      <Menu label="Switch agent or server" trigger={trigger} triggerClass="switcher-trigger">
        {(close) => (
          <>
            <div class="menu-heading">Agents</div>
            {agents.value.map((a) => {
              const current = server === null && a.isActive;
              return (
                <div class="switcher-row" key={a.id}>
                  <MenuItem
                    close={close}
                    class={"switcher-entry" + (current ? " current" : "")}
                    onSelect={() => {
                      if (!current) attempt(() => switchAgent(a.id));
                    }}
                  >
                    <AgentIcon icon={a.icon} color={a.color} size={18} />
                    <span class="switcher-entry-text">
                      <span class="switcher-entry-name">{a.name}</span>
                      <MarkLine marks={marks.agents[a.id]} />
                    </span>
                    {current && (
                      <span class="check" aria-hidden="true">
                        ✓
                      </span>
                    )}
                  </MenuItem>
                  <MenuItem
                    close={close}
                    class="switcher-settings"
                    label={"Settings for " + a.name}
                    onSelect={() =>
                      void navigate({ name: "agent-settings", id: a.id }).catch(
                        failed("Failed to open the agent settings:"),
                      )
                    }
                  >
                    <GearGlyph />
                  </MenuItem>
                </div>
              );
            })}
            <MenuItem close={close} class="menu-add" onSelect={props.onNewAgent}>
              New agent…
            </MenuItem>
            <div class="menu-separator" role="separator" />
            <div class="menu-heading">Servers</div>
            <ServerRows
              activeId={server?.id ?? null}
              live={live}
              marks={marks}
              close={close}
              onSwitch={(id) => attempt(() => switchServer(id))}
            />
            <MenuItem close={close} class="menu-add" onSelect={props.onConnectServer}>
              Connect server…
            </MenuItem>
          </>
        )}
      </Menu>
      <ErrorMessage class="switcher-error" text={error} />
    </>
  );
}

function ServerRows(props: {
  activeId: string | null;
  live: Set<string>;
  marks: SwitcherMarks;
  close: () => void;
  onSwitch: (serverId: string) => void;
}) {
  const { activeId, live, marks, close } = props;
  return (
    <>
      {servers.value.map((s) => {
        const current = s.id === activeId;
        const online = live.has(s.connectionId);
        return (
          <MenuItem
            key={s.id}
            close={close}
            class={"switcher-entry" + (current ? " current" : "")}
            onSelect={() => {
              if (!current) props.onSwitch(s.id);
            }}
          >
            <ServerGlyph />
            <span class="switcher-entry-text">
              <span class="switcher-entry-name">{s.name}</span>
              <MarkLine marks={marks.servers[s.id]} />
            </span>
            <span class={"status-dot" + (online ? " online" : "")} title={online ? "Connected" : "Offline"} />
            {current && (
              <span class="check" aria-hidden="true">
                ✓
              </span>
            )}
          </MenuItem>
        );
      })}
    </>
  );
}

function GearGlyph() {
  return (
    <svg
      viewBox="0 0 24 24"
      width="16"
      height="16"
      fill="none"
      stroke="currentColor"
      stroke-width="1.6"
      stroke-linecap="round"
      aria-hidden="true"
    >
      <circle cx="12" cy="12" r="3" />
      <path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1" />
    </svg>
  );
}

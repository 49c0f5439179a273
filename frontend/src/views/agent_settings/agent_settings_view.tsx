// An agent's settings, in tabs. Opening it starts the agent's client when it
// is not running, so that an inactive agent's tools, skills and MCP servers
// can be listed too.
import { useEffect, useRef } from "preact/hooks";
import { trackViewOpened, type ProfileDto } from "../../ipc/bindings";
import { navigate, reloadAgents } from "../../state/actions";
import { useOnReturn } from "../../state/changed_elsewhere";
import { agents, route } from "../../state/store";
import { profileOf, useAgentModel } from "./agent_model";
import { AdvancedTab } from "./advanced_tab";
import { GeneralTab } from "./general_tab";
import { McpEditor } from "./mcp_editor";
import { ProjectsTab } from "./projects_tab";
import { SystemPromptTab } from "./prompt_tab";
import { SkillsEditor } from "./skills_editor";
import { SubagentsTab } from "./subagents_tab";
import { TABS, agentTabFromQuery, agentTabQuery, type AgentTab } from "./tabs";
import { ToolsTab } from "./tools_tab";
import "./agent_settings.css";

function backToChat() {
  navigate({ name: "chat" }).catch((e) => console.error("Failed to go back to the chat:", e));
}

function stopEvent(e: Event) {
  e.preventDefault();
  e.stopPropagation();
}

function stopButtons(e: Event) {
  if (e.target instanceof Element && e.target.closest("button, [role=switch], input[type=checkbox], input[type=radio]"))
    stopEvent(e);
}

export default function AgentSettingsView(props: { profileId: string }) {
  // The tab is the route's, so that a reload and back and forward keep it.
  const tab = agentTabFromQuery(route.value.name === "agent-settings" ? route.value.query : undefined);
  const showTab = (t: AgentTab) => {
    if (t === tab) return;
    navigate({ name: "agent-settings", id: props.profileId, query: agentTabQuery(t) }).catch((e) =>
      console.error("Failed to open the tab:", e),
    );
  };
  const model = useAgentModel(props.profileId);
  useEffect(() => {
    trackViewOpened("agent_settings").catch((e) =>
      console.error("Failed to record the opening of the agent settings:", e),
    );
  }, []);

  // Agents are made and deleted elsewhere too: one not known here is looked
  // for in a fresh list, and coming back to the page lists them again.
  useEffect(() => {
    if (profileOf(props.profileId) === null) void reloadAgents();
  }, [props.profileId]);
  useOnReturn(() => void reloadAgents());

  // The agent last shown here. Once it is deleted elsewhere the view stays,
  // saying so, with what was not saved still on screen to copy.
  const lastShown = useRef<ProfileDto | null>(null);
  const current = profileOf(props.profileId);
  if (current !== null || lastShown.current?.id !== props.profileId) lastShown.current = current;
  const profile = lastShown.current;
  const gone = current === null;
  if (profile === null) {
    if (agents.value.length === 0) return <div class="loading">Loading…</div>;
    return (
      <div class="as-missing">
        <p>This agent doesn't exist anymore.</p>
        <button type="button" class="as-primary" onClick={backToChat}>
          Back to chat
        </button>
      </div>
    );
  }

  return (
    <div class="agent-settings">
      <header class="as-header">
        <button type="button" class="as-link" onClick={backToChat}>
          <span aria-hidden="true">← </span>
          Back to chat
        </button>
        <h1>
          {profile.name}
          {profile.isActive && !gone && <span class="as-badge">Active</span>}
        </h1>
        {gone ? (
          <div class="as-gone-note" role="alert">
            <p>
              The agent “{profile.name}” was deleted, so nothing here can be saved anymore. Anything you had not saved
              is still below, to copy.
            </p>
            <button type="button" class="as-primary" onClick={backToChat}>
              Back to chat
            </button>
          </div>
        ) : null}
      </header>
      <div class="as-tabs" role="tablist" aria-label="Agent settings" hidden={gone}>
        {TABS.map((t) => (
          <button
            type="button"
            key={t.id}
            role="tab"
            aria-selected={t.id === tab}
            class={t.id === tab ? "selected" : ""}
            onClick={() => showTab(t.id)}
          >
            {t.label}
          </button>
        ))}
      </div>
      <div
        class={gone ? "as-body as-gone" : "as-body"}
        role="tabpanel"
        aria-label={TABS.find((t) => t.id === tab)!.label}
        // The forms stay for their text; none of them can act on an agent that is gone.
        onSubmitCapture={gone ? stopEvent : undefined}
        onClickCapture={gone ? stopButtons : undefined}
      >
        {tab === "general" && <GeneralTab profile={profile} model={model} />}
        {tab === "projects" && <ProjectsTab profile={profile} model={model} />}
        {tab === "system-prompt" && <SystemPromptTab profile={profile} />}
        {tab === "tools" && <ToolsTab model={model} />}
        {tab === "subagents" && <SubagentsTab profile={profile} />}
        {tab === "skills" && (
          <div class="as-tab as-section">
            <SkillsEditor profileId={profile.id} />
          </div>
        )}
        {tab === "mcp" && (
          <div class="as-tab as-section">
            <McpEditor profileId={profile.id} />
          </div>
        )}
        {tab === "advanced" && <AdvancedTab model={model} />}
      </div>
    </div>
  );
}

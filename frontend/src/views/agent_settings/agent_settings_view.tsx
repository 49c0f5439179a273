// An agent's settings, in tabs. Opening it starts the agent's client when it
// is not running, so that an inactive agent's tools, skills and MCP servers
// can be listed too.
import { useEffect } from "preact/hooks";
import { trackViewOpened } from "../../ipc/bindings";
import { navigate } from "../../state/actions";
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

  const profile = profileOf(props.profileId);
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
          {profile.isActive && <span class="as-badge">Active</span>}
        </h1>
      </header>
      <div class="as-tabs" role="tablist" aria-label="Agent settings">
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
      <div class="as-body" role="tabpanel" aria-label={TABS.find((t) => t.id === tab)!.label}>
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

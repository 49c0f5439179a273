// An agent's settings, in tabs. Opening it starts the agent's client when it
// is not running, so that an inactive agent's tools, skills and MCP servers
// can be listed too.
import { useEffect, useState } from "preact/hooks";
import { trackViewOpened } from "../../ipc/bindings";
import { navigate } from "../../state/actions";
import { agents } from "../../state/store";
import { profileOf, useAgentModel } from "./agent_model";
import { AdvancedTab } from "./advanced_tab";
import { GeneralTab } from "./general_tab";
import { McpEditor } from "./mcp_editor";
import { ProjectsTab } from "./projects_tab";
import { SystemPromptTab } from "./prompt_tab";
import { SkillsEditor } from "./skills_editor";
import { SubagentsTab } from "./subagents_tab";
import { ToolsTab } from "./tools_tab";
import "./agent_settings.css";

export const TABS = [
  "General",
  "Projects",
  "System Prompt",
  "Tools",
  "Subagents",
  "Skills",
  "MCP",
  "Advanced",
] as const;
export type Tab = (typeof TABS)[number];

function backToChat() {
  navigate({ name: "chat" }).catch((e) => console.error("Failed to go back to the chat:", e));
}

export default function AgentSettingsView(props: { profileId: string }) {
  const [tab, setTab] = useState<Tab>("General");
  const model = useAgentModel(props.profileId);
  useEffect(() => {
    trackViewOpened("agent_settings").catch((e) =>
      console.error("Failed to record the opening of the agent settings:", e),
    );
  }, []);
  useEffect(() => setTab("General"), [props.profileId]);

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
            key={t}
            role="tab"
            aria-selected={t === tab}
            class={t === tab ? "selected" : ""}
            onClick={() => setTab(t)}
          >
            {t}
          </button>
        ))}
      </div>
      <div class="as-body" role="tabpanel" aria-label={tab}>
        {tab === "General" && <GeneralTab profile={profile} model={model} />}
        {tab === "Projects" && <ProjectsTab profile={profile} model={model} />}
        {tab === "System Prompt" && <SystemPromptTab profile={profile} />}
        {tab === "Tools" && <ToolsTab model={model} />}
        {tab === "Subagents" && <SubagentsTab profile={profile} />}
        {tab === "Skills" && (
          <div class="as-tab as-section">
            <SkillsEditor profileId={profile.id} />
          </div>
        )}
        {tab === "MCP" && (
          <div class="as-tab as-section">
            <McpEditor profileId={profile.id} />
          </div>
        )}
        {tab === "Advanced" && <AdvancedTab model={model} />}
      </div>
    </div>
  );
}

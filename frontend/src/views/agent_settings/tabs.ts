// The tabs of an agent's settings and how a route's query names one.
export const TABS = [
  { id: "general", label: "General" },
  { id: "projects", label: "Projects" },
  { id: "system-prompt", label: "System Prompt" },
  { id: "tools", label: "Tools" },
  { id: "subagents", label: "Subagents" },
  { id: "skills", label: "Skills" },
  { id: "mcp", label: "MCP" },
  { id: "advanced", label: "Advanced" },
] as const;

export type AgentTab = (typeof TABS)[number]["id"];

/** The tab that `query.tab` names; anything else is the first. */
export function agentTabFromQuery(query: Record<string, string> | undefined): AgentTab {
  return TABS.find((t) => t.id === query?.tab)?.id ?? "general";
}

/** The query of a tab: none for the first, so that the plain address stays the same. */
export function agentTabQuery(tab: AgentTab): Record<string, string> | undefined {
  return tab === "general" ? undefined : { tab };
}

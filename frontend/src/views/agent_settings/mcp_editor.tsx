// An agent's MCP servers with their status and the entry form; used by the
// agent settings and by onboarding.
export function McpEditor(props: { profileId: string }) {
  return <div class="placeholder">MCP of {props.profileId}</div>;
}

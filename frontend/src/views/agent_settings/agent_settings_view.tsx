export default function AgentSettingsView(props: { profileId: string }) {
  return <div class="placeholder">AgentSettingsView {props.profileId}</div>;
}

export default function SettingsView() {
  return <div class="placeholder">SettingsView</div>;
}

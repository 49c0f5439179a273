export default function ArtifactsView() {
  return <div class="placeholder">ArtifactsView</div>;
}

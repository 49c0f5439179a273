export function Sidebar() {
  return <aside class="sidebar" />;
}

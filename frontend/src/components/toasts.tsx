export function Toasts() {
  return <div class="toasts" />;
}

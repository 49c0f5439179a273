export default function ChatView() {
  return <div class="placeholder">ChatView</div>;
}

// In-app notifications, shown while the window is in front. Clicking one
// opens its session; an approval toast can answer its request directly.
import { toasts, type Toast } from "../state/store";
import { answerPermission, dismissToast, openSessionFromNotification } from "../state/actions";
import "./toasts.css";

function open(t: Toast): void {
  dismissToast(t.id);
  void openSessionFromNotification(t.connectionId, t.sessionId);
}

function ToastItem({ toast }: { toast: Toast }) {
  const approval = toast.approval;
  return (
    <div class={"toast" + (approval ? " toast-approval" : "")} role="status">
      <button type="button" class="toast-body" onClick={() => open(toast)}>
        <span class="toast-title">{toast.title}</span>
        <span class="toast-text">{toast.text}</span>
      </button>
      <div class="toast-actions">
        {approval && (
          <>
            <button type="button" onClick={() => open(toast)}>
              Open
            </button>
            <button type="button" onClick={() => void answerPermission(approval, "reject_once")}>
              Reject
            </button>
            <button type="button" class="toast-primary" onClick={() => void answerPermission(approval, "allow_once")}>
              Allow once
            </button>
          </>
        )}
        <button type="button" class="toast-dismiss" onClick={() => dismissToast(toast.id)}>
          Dismiss
        </button>
      </div>
    </div>
  );
}

export function Toasts() {
  return (
    <div class="toasts" aria-live="polite">
      {toasts.value.map((t) => (
        <ToastItem key={t.id} toast={t} />
      ))}
    </div>
  );
}

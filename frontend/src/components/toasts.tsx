// In-app notifications, shown while the window is in front. Clicking one
// opens its session; an approval toast can answer its request directly.
import { useLayoutEffect, useRef } from "preact/hooks";
import { route, toasts, type Toast } from "../state/store";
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

/** Room kept free below the view's header, so that its buttons stay clear of the toasts. */
const HEADER_GAP = 8;

/**
 * Shows the toasts that fit between the view's header and the stack's
 * bottom, newest first and approvals before the rest, and hides the others
 * until one that shows goes: a stack that grew past the window's top would
 * cover the header's buttons and put toasts where nobody can reach them.
 * A hidden approval is still asked in its session, and comes back here as
 * the ones in front of it are answered. Says how many are hidden.
 */
function fitToasts(stack: HTMLElement): void {
  const header = document.querySelector("main.view header");
  const top = Math.max(0, header?.getBoundingClientRect().bottom ?? 0) + HEADER_GAP;
  stack.style.setProperty("--toasts-top", top + "px");
  const more = stack.querySelector<HTMLElement>(".toasts-more")!;
  const items = Array.from(stack.querySelectorAll<HTMLElement>(":scope > .toast"));
  more.hidden = true;
  for (const item of items) item.hidden = false;
  if (items.length === 0) return;
  // The stack ends at its bottom whatever it holds.
  const style = getComputedStyle(stack);
  const room = stack.getBoundingClientRect().bottom - (parseFloat(style.paddingBottom) || 0) - top;
  const gap = parseFloat(style.rowGap) || 0;
  const heights = items.map((item) => item.getBoundingClientRect().height);
  const total = heights.reduce((sum, h) => sum + h + gap, -gap);
  if (total <= room) return;
  more.hidden = false;
  const noteHeight = more.getBoundingClientRect().height + gap;
  const order = items.map((_, i) => items.length - 1 - i);
  order.sort(
    (a, b) =>
      Number(items[b]!.classList.contains("toast-approval")) - Number(items[a]!.classList.contains("toast-approval")),
  );
  const shown = new Set<number>();
  let used = noteHeight;
  for (const i of order) {
    if (used + heights[i]! + (shown.size > 0 ? gap : 0) > room) continue;
    used += heights[i]! + (shown.size > 0 ? gap : 0);
    shown.add(i);
  }
  items.forEach((item, i) => {
    item.hidden = !shown.has(i);
  });
  const hidden = items.length - shown.size;
  more.textContent = hidden === 1 ? "1 more notification" : `${hidden} more notifications`;
}

export function Toasts() {
  const stack = useRef<HTMLDivElement>(null);
  const list = toasts.value;
  // Each view has a header of its own.
  const view = route.value;

  useLayoutEffect(() => {
    const el = stack.current;
    if (!el) return;
    const refit = () => fitToasts(el);
    refit();
    // The stack's room changes with the window, and with the composer and
    // the header, whose size moves its bottom and top.
    const observer = new ResizeObserver(refit);
    const header = document.querySelector("main.view header");
    if (header) observer.observe(header);
    const composerClearance = new MutationObserver(refit);
    composerClearance.observe(document.documentElement, { attributes: true, attributeFilter: ["style"] });
    window.addEventListener("resize", refit);
    return () => {
      observer.disconnect();
      composerClearance.disconnect();
      window.removeEventListener("resize", refit);
    };
  }, [list, view]);

  return (
    <div class="toasts" aria-live="polite" ref={stack}>
      {/* Managed by fitToasts, never by Preact. */}
      <div class="toasts-more" hidden />
      {list.map((t) => (
        <ToastItem key={t.id} toast={t} />
      ))}
    </div>
  );
}

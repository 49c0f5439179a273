// The frame every shell dialog shares: a titled box over a dimmed page that
// Escape and a click beside it close, with focus kept inside while it is open.
import type { ComponentChildren } from "preact";
import { ErrorMessage } from "../error_message";
import { useEffect, useRef } from "preact/hooks";
import { pendingConfirms } from "../confirm";
import "./dialogs.css";

const FOCUSABLE = [
  "button:not([disabled])",
  "input:not([disabled])",
  "textarea:not([disabled])",
  "select:not([disabled])",
].join(", ");

export function Modal(props: {
  title: string;
  onClose: () => void;
  children: ComponentChildren;
  /** While true (a request in flight), Escape and the backdrop do not close. */
  busy?: boolean;
  wide?: boolean;
}) {
  const boxRef = useRef<HTMLDivElement>(null);
  // The latest props, read by the one key listener installed on mount.
  const latest = useRef(props);
  latest.current = props;

  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const box = boxRef.current;
    const first =
      box?.querySelector<HTMLElement>("input, textarea, select") ?? box?.querySelector<HTMLElement>(FOCUSABLE);
    first?.focus();
    const onKey = (e: KeyboardEvent) => {
      // A confirmation over the dialog has the keyboard.
      if (pendingConfirms.value.length > 0) return;
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        if (!latest.current.busy) latest.current.onClose();
      } else if (e.key === "Tab" && boxRef.current) {
        const items = [...boxRef.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
        if (items.length === 0) return;
        const at = items.indexOf(document.activeElement as HTMLElement);
        if (e.shiftKey && at <= 0) {
          e.preventDefault();
          items[items.length - 1].focus();
        } else if (!e.shiftKey && (at === -1 || at === items.length - 1)) {
          e.preventDefault();
          items[0].focus();
        }
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      if (before?.isConnected) before.focus();
    };
  }, []);

  return (
    <div
      class="dialog-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && !props.busy) props.onClose();
      }}
    >
      <div
        ref={boxRef}
        class={"dialog-box" + (props.wide ? " wide" : "")}
        role="dialog"
        aria-modal="true"
        aria-label={props.title}
      >
        <h2 class="dialog-title">{props.title}</h2>
        {props.children}
      </div>
    </div>
  );
}

/** The inline error of a dialog, announced when it appears. */
export function DialogError(props: { text: string | null }) {
  return <ErrorMessage class="dialog-error" text={props.text} />;
}

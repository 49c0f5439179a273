// In-page confirmations (the same in the window and on loopback, where the
// system's message dialogs are not available).
import { signal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import "./confirm.css";

export interface ConfirmOptions {
  /** The question, e.g. "Delete “notes.md”?". */
  title: string;
  /** The explanation under it. */
  message: string;
  /** The confirming button's label (e.g. "Delete", "Remove"). */
  confirmLabel: string;
  /** Styles the confirming button as destructive. */
  danger?: boolean;
}

interface PendingConfirm {
  id: number;
  options: ConfirmOptions;
  resolve: (confirmed: boolean) => void;
}

let nextId = 1;

/**
 * Confirmations waiting for an answer, oldest first. Only the first is on
 * screen; the others follow in turn, so two actions asking at once each get
 * their own answer.
 */
export const pendingConfirms = signal<PendingConfirm[]>([]);

/** Shows a confirmation; resolves true when confirmed, false when cancelled. */
export function confirmAction(options: ConfirmOptions): Promise<boolean> {
  return new Promise<boolean>((resolve) => {
    pendingConfirms.value = [...pendingConfirms.value, { id: nextId++, options, resolve }];
  });
}

/** Answers the confirmation on screen; nothing happens when none is. */
export function answerConfirm(confirmed: boolean): void {
  const [first, ...rest] = pendingConfirms.value;
  if (!first) return;
  pendingConfirms.value = rest;
  first.resolve(confirmed);
}

/** Where confirmations render; mounted once by the application frame. */
export function ConfirmHost() {
  const current = pendingConfirms.value[0];
  if (!current) return null;
  // Keyed by id so that the next confirmation mounts afresh and takes focus.
  return <ConfirmDialog key={current.id} options={current.options} />;
}

function ConfirmDialog({ options }: { options: ConfirmOptions }) {
  const confirmRef = useRef<HTMLButtonElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    confirmRef.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        answerConfirm(false);
      } else if (e.key === "Tab") {
        // Keep focus on the two buttons while the page behind is inert.
        e.preventDefault();
        const next = document.activeElement === confirmRef.current ? cancelRef.current : confirmRef.current;
        next?.focus();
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
      class="confirm-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) answerConfirm(false);
      }}
    >
      <div
        class="confirm-box"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="confirm-title"
        aria-describedby="confirm-message"
      >
        <h2 id="confirm-title" class="confirm-title">
          {options.title}
        </h2>
        <p id="confirm-message" class="confirm-message">
          {options.message}
        </p>
        <div class="confirm-actions">
          <button type="button" ref={cancelRef} class="confirm-cancel" onClick={() => answerConfirm(false)}>
            Cancel
          </button>
          <button
            type="button"
            ref={confirmRef}
            class={"confirm-ok" + (options.danger ? " danger" : "")}
            onClick={() => answerConfirm(true)}
          >
            {options.confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}

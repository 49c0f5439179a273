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
  /** A second way on, between Cancel and the confirming button (see `chooseAction`). */
  alternativeLabel?: string;
  /**
   * The focus starts on Cancel instead of the confirming button: for a
   * question whose every way on loses something, so that Enter pressed
   * without reading loses nothing.
   */
  focusCancel?: boolean;
}

/** What the user chose: the confirming button, the alternative, or neither (Cancel, Escape, outside). */
export type Choice = "confirm" | "alternative" | "cancel";

interface PendingConfirm {
  id: number;
  options: ConfirmOptions;
  resolve: (choice: Choice) => void;
}

let nextId = 1;

/**
 * Confirmations waiting for an answer, oldest first. Only the first is on
 * screen; the others follow in turn, so two actions asking at once each get
 * their own answer.
 */
export const pendingConfirms = signal<PendingConfirm[]>([]);

/** Shows a question with up to two ways on; resolves with the user's choice. */
export function chooseAction(options: ConfirmOptions): Promise<Choice> {
  return new Promise<Choice>((resolve) => {
    pendingConfirms.value = [...pendingConfirms.value, { id: nextId++, options, resolve }];
  });
}

/** Shows a confirmation; resolves true when confirmed, false when cancelled. */
export async function confirmAction(options: ConfirmOptions): Promise<boolean> {
  return (await chooseAction(options)) === "confirm";
}

/** Answers the confirmation on screen; nothing happens when none is. */
export function answerConfirm(answer: boolean | Choice): void {
  const [first, ...rest] = pendingConfirms.value;
  if (!first) return;
  pendingConfirms.value = rest;
  first.resolve(answer === true ? "confirm" : answer === false ? "cancel" : answer);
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
  const boxRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    (options.focusCancel ? cancelRef : confirmRef).current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        answerConfirm(false);
      } else if (e.key === "Tab") {
        // Keep focus on the buttons while the page behind is inert.
        e.preventDefault();
        const buttons = Array.from(boxRef.current?.querySelectorAll("button") ?? []);
        const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
        const step = e.shiftKey ? buttons.length - 1 : 1;
        buttons[(at + step) % buttons.length]?.focus();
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
        ref={boxRef}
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
          {options.alternativeLabel !== undefined && (
            <button type="button" class="confirm-cancel" onClick={() => answerConfirm("alternative")}>
              {options.alternativeLabel}
            </button>
          )}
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

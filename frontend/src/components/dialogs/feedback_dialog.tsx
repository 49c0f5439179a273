// Feedback to the makers: a kind, a message and, if the user wants an
// answer, an e-mail address.
import { useState } from "preact/hooks";
import type { FeedbackKind } from "../../ipc/bindings";
import { submitFeedback } from "./dialog_actions";
import { FEEDBACK_MAX_CHARS, charCount } from "./dialog_rules";
import { DialogError, Modal } from "./modal";

const KINDS: { id: FeedbackKind; label: string }[] = [
  { id: "bug", label: "Bug" },
  { id: "idea", label: "Idea" },
  { id: "other", label: "Other" },
];

export function FeedbackDialog(props: { onClose: () => void }) {
  const [kind, setKind] = useState<FeedbackKind>("bug");
  const [message, setMessage] = useState("");
  const [email, setEmail] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sent, setSent] = useState(false);

  const count = charCount(message.trim());

  const submit = async (e: Event) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    setError(null);
    const problem = await submitFeedback(kind, message, email);
    setBusy(false);
    if (problem) setError(problem);
    else setSent(true);
  };

  if (sent) {
    return (
      <Modal title="Send feedback" onClose={props.onClose}>
        <p class="dialog-thanks">Thank you! Your feedback was sent.</p>
        <div class="dialog-actions">
          <button type="button" class="dialog-primary" onClick={props.onClose}>
            Close
          </button>
        </div>
      </Modal>
    );
  }

  return (
    <Modal title="Send feedback" onClose={props.onClose} busy={busy}>
      <form onSubmit={submit} noValidate>
        <div class="dialog-segmented" role="radiogroup" aria-label="Kind">
          {KINDS.map((k) => (
            <button
              type="button"
              key={k.id}
              role="radio"
              aria-checked={kind === k.id}
              class={kind === k.id ? "chosen" : ""}
              disabled={busy}
              onClick={() => setKind(k.id)}
            >
              {k.label}
            </button>
          ))}
        </div>
        <label class="dialog-field">
          <span>Message</span>
          <textarea
            rows={6}
            value={message}
            disabled={busy}
            onInput={(e) => {
              setMessage(e.currentTarget.value);
              setError(null);
            }}
          />
          <small class={"dialog-counter" + (count > FEEDBACK_MAX_CHARS ? " over" : "")}>
            {count} / {FEEDBACK_MAX_CHARS}
          </small>
        </label>
        <label class="dialog-field">
          <span>E-mail (optional)</span>
          <input
            type="email"
            value={email}
            disabled={busy}
            placeholder="If you'd like an answer"
            onInput={(e) => {
              setEmail(e.currentTarget.value);
              setError(null);
            }}
          />
        </label>
        <DialogError text={error} />
        <div class="dialog-actions">
          <button type="button" disabled={busy} onClick={props.onClose}>
            Cancel
          </button>
          <button type="submit" class="dialog-primary" disabled={busy || count === 0}>
            {busy ? "Sending…" : "Send"}
          </button>
        </div>
      </form>
    </Modal>
  );
}

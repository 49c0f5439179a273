// Feedback to the makers: a kind, a message and, if the user wants an
// answer, an e-mail address.
import { useState } from "preact/hooks";
import type { FeedbackKind } from "../../ipc/bindings";
import { submitFeedback } from "./dialog_actions";
import { FEEDBACK_MAX_CHARS, charCount } from "./dialog_rules";
import { FormDialog, useDialogSubmit } from "./form_dialog";

const KINDS: { id: FeedbackKind; label: string }[] = [
  { id: "bug", label: "Bug" },
  { id: "idea", label: "Idea" },
  { id: "other", label: "Other" },
];

export function FeedbackDialog(props: { onClose: () => void }) {
  const [kind, setKind] = useState<FeedbackKind>("bug");
  const [message, setMessage] = useState("");
  const [email, setEmail] = useState("");
  const [sent, setSent] = useState(false);
  const form = useDialogSubmit(
    () => submitFeedback(kind, message, email),
    () => setSent(true),
  );
  const { busy, setError } = form;

  const count = charCount(message.trim());

  return (
    <FormDialog
      title="Send feedback"
      onClose={props.onClose}
      form={form}
      submitLabel={busy ? "Sending…" : "Send"}
      submitDisabled={count === 0}
      finished={
        sent && (
          <>
            <p class="dialog-thanks">Thank you! Your feedback was sent.</p>
            <div class="dialog-actions">
              <button type="button" class="dialog-primary" onClick={props.onClose}>
                Close
              </button>
            </div>
          </>
        )
      }
    >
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
    </FormDialog>
  );
}

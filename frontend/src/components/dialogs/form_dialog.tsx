// The dialogs that are one form: fields, an inline error, Cancel and the
// submit button. A submit runs one at a time and answers the text to show
// (null when done); the dialog cannot be closed while it runs.
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { useBusy } from "../../lib/busy";
import { DialogError, Modal } from "./modal";

/** The submit of a form dialog; `done` follows a submit that answered null. */
export function useDialogSubmit(submit: () => Promise<string | null>, done: () => void) {
  const [busy, run] = useBusy();
  const [error, setError] = useState<string | null>(null);
  const onSubmit = async (e: Event) => {
    e.preventDefault();
    const problem = await run(
      async () => {
        setError(null);
        return submit();
      },
      { exclusive: true },
    );
    // Undefined: a submit was already running.
    if (problem === undefined) return;
    if (problem) setError(problem);
    else done();
  };
  return { busy, error, setError, onSubmit };
}

export function FormDialog(props: {
  title: string;
  onClose: () => void;
  form: ReturnType<typeof useDialogSubmit>;
  /** The submit button's text. */
  submitLabel: string;
  /** Off for a reason of the form's own, besides a running submit. */
  submitDisabled?: boolean;
  /** What the same dialog shows instead of the form once it is done, if it stays open. */
  finished?: ComponentChildren;
  children: ComponentChildren;
}) {
  const { busy, error, onSubmit } = props.form;
  if (props.finished) {
    return (
      <Modal title={props.title} onClose={props.onClose}>
        {props.finished}
      </Modal>
    );
  }
  return (
    <Modal title={props.title} onClose={props.onClose} busy={busy}>
      <form onSubmit={onSubmit} noValidate>
        {props.children}
        <DialogError text={error} />
        <div class="dialog-actions">
          <button type="button" disabled={busy} onClick={props.onClose}>
            Cancel
          </button>
          <button type="submit" class="dialog-primary" disabled={busy || props.submitDisabled}>
            {props.submitLabel}
          </button>
        </div>
      </form>
    </Modal>
  );
}

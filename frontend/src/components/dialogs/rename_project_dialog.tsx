// Renames a project; the folder keeps its name.
import { useState } from "preact/hooks";
import type { ProjectDto } from "../../ipc/bindings";
import { submitProjectName } from "./dialog_actions";
import { DialogError, Modal } from "./modal";

export function RenameProjectDialog(props: { project: ProjectDto; onClose: () => void }) {
  const [name, setName] = useState(props.project.name);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const submit = async (e: Event) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    setError(null);
    const problem = await submitProjectName(props.project, name);
    setBusy(false);
    if (problem) setError(problem);
    else props.onClose();
  };

  return (
    <Modal title="Rename project" onClose={props.onClose} busy={busy}>
      <form onSubmit={submit} noValidate>
        <label class="dialog-field">
          <span>Name</span>
          <input
            type="text"
            value={name}
            disabled={busy}
            onInput={(e) => {
              setName(e.currentTarget.value);
              setError(null);
            }}
          />
        </label>
        <p class="dialog-note path">{props.project.path}</p>
        <DialogError text={error} />
        <div class="dialog-actions">
          <button type="button" disabled={busy} onClick={props.onClose}>
            Cancel
          </button>
          <button type="submit" class="dialog-primary" disabled={busy}>
            Rename
          </button>
        </div>
      </form>
    </Modal>
  );
}

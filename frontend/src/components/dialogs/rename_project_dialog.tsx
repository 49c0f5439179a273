// Renames a project; the folder keeps its name.
import { useState } from "preact/hooks";
import type { ProjectDto } from "../../ipc/bindings";
import { submitProjectName } from "./dialog_actions";
import { FormDialog, useDialogSubmit } from "./form_dialog";

export function RenameProjectDialog(props: { project: ProjectDto; onClose: () => void }) {
  const [name, setName] = useState(props.project.name);
  const form = useDialogSubmit(() => submitProjectName(props.project, name), props.onClose);

  return (
    <FormDialog title="Rename project" onClose={props.onClose} form={form} submitLabel="Rename">
      <label class="dialog-field">
        <span>Name</span>
        <input
          type="text"
          value={name}
          disabled={form.busy}
          onInput={(e) => {
            setName(e.currentTarget.value);
            form.setError(null);
          }}
        />
      </label>
      <p class="dialog-note path">{props.project.path}</p>
    </FormDialog>
  );
}

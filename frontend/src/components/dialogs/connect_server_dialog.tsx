// Adds a server: the application dials it before storing it, so an
// unreachable server is reported here and nothing is saved.
import { useState } from "preact/hooks";
import { submitServer } from "./dialog_actions";
import { FormDialog, useDialogSubmit } from "./form_dialog";

export function ConnectServerDialog(props: { onClose: () => void }) {
  const [name, setName] = useState("");
  const [url, setUrl] = useState("");
  const [token, setToken] = useState("");
  const form = useDialogSubmit(() => submitServer(name, url, token), props.onClose);
  const busy = form.busy;

  const edit = (set: (v: string) => void, value: string) => {
    set(value);
    form.setError(null);
  };

  return (
    <FormDialog
      title="Connect server"
      onClose={props.onClose}
      form={form}
      submitLabel={busy ? "Connecting…" : "Connect"}
    >
      <label class="dialog-field">
        <span>Name</span>
        <input type="text" value={name} disabled={busy} onInput={(e) => edit(setName, e.currentTarget.value)} />
      </label>
      <label class="dialog-field">
        <span>URL</span>
        <input
          type="url"
          value={url}
          disabled={busy}
          placeholder="wss://example.com/acp"
          onInput={(e) => edit(setUrl, e.currentTarget.value)}
        />
      </label>
      <label class="dialog-field">
        <span>Auth token (optional)</span>
        <input
          type="password"
          value={token}
          disabled={busy}
          autocomplete="off"
          onInput={(e) => setToken(e.currentTarget.value)}
        />
      </label>
    </FormDialog>
  );
}

// Adds a server: the application dials it before storing it, so an
// unreachable server is reported here and nothing is saved.
import { useState } from "preact/hooks";
import { submitServer } from "./dialog_actions";
import { DialogError, Modal } from "./modal";

export function ConnectServerDialog(props: { onClose: () => void }) {
  const [name, setName] = useState("");
  const [url, setUrl] = useState("");
  const [token, setToken] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const edit = (set: (v: string) => void, value: string) => {
    set(value);
    setError(null);
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    setError(null);
    const problem = await submitServer(name, url, token);
    setBusy(false);
    if (problem) setError(problem);
    else props.onClose();
  };

  return (
    <Modal title="Connect server" onClose={props.onClose} busy={busy}>
      <form onSubmit={submit} noValidate>
        <label class="dialog-field">
          <span>Name</span>
          <input
            type="text"
            value={name}
            disabled={busy}
            onInput={(e) => edit(setName, e.currentTarget.value)}
          />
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
        <DialogError text={error} />
        <div class="dialog-actions">
          <button type="button" disabled={busy} onClick={props.onClose}>
            Cancel
          </button>
          <button type="submit" class="dialog-primary" disabled={busy}>
            {busy ? "Connecting…" : "Connect"}
          </button>
        </div>
      </form>
    </Modal>
  );
}

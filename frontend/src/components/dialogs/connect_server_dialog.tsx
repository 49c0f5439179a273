// Adds a server: the application dials it before storing it, so an
// unreachable server is reported here and nothing is saved.
import { useState } from "preact/hooks";
import { addServer } from "../../ipc/bindings";
import { plainError } from "../../lib/errors";
import { reloadConnections, reloadServers } from "../../state/actions";
import { serverFormError } from "./dialog_rules";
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
    const problem = serverFormError(name, url);
    if (problem) {
      setError(problem);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await addServer(name.trim(), url.trim(), token.trim() === "" ? null : token.trim());
    } catch (err) {
      setError(plainError(err));
      setBusy(false);
      return;
    }
    // The server is stored: refreshing the lists is background work whose
    // failure must not make the dialog look as if the add failed.
    await Promise.all([
      reloadServers().catch((err) => console.error("Failed to list servers:", err)),
      reloadConnections().catch((err) => console.error("Failed to list connections:", err)),
    ]);
    props.onClose();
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

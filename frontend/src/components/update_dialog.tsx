// The offer of an application update found at start-up.
import { useState } from "preact/hooks";
import { ErrorMessage } from "./error_message";
import { useBusy } from "../lib/busy";
import { updateOffer } from "../state/store";
import { declineUpdate, installUpdate } from "../state/actions";
import { plainError } from "../lib/errors";
import "./update_dialog.css";

export function UpdateDialog() {
  const offer = updateOffer.value;
  const [busy, run] = useBusy();
  const [error, setError] = useState<string | null>(null);
  if (!offer) return null;

  const install = () =>
    run(
      async () => {
        setError(null);
        try {
          await installUpdate();
          return true;
        } catch (e) {
          setError(plainError(e));
          return false;
        }
      },
      // Installed: the application restarts, and the buttons stay off until it does.
      { stayBusy: (installed) => installed },
    );

  return (
    <div class="update-backdrop">
      <div class="update-dialog" role="dialog" aria-modal="true" aria-labelledby="update-title">
        <h2 id="update-title">Update available</h2>
        <p>
          Quillmar Studio {offer.version} is available (you have {offer.currentVersion}).
        </p>
        {offer.notes && <pre class="update-notes">{offer.notes}</pre>}
        {busy && <p class="update-progress">Downloading and installing…</p>}
        <ErrorMessage class="update-error" text={error} alert={false} />
        <div class="update-actions">
          <button type="button" disabled={busy} onClick={() => declineUpdate()}>
            Later
          </button>
          <button type="button" class="update-primary" disabled={busy} onClick={() => void install()}>
            {"Install & restart"}
          </button>
        </div>
      </div>
    </div>
  );
}

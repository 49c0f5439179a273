// The page's folder chooser, where the system's folder dialog is missing: a
// path field that completes from the folders the program lists (Tab), and
// the subfolders of the folder typed so far to click into.
import { useEffect, useRef, useState } from "preact/hooks";
import { listFolders, type FolderListing } from "../ipc/plugins";
import { plainError } from "../lib/errors";
import { useBusy } from "../lib/busy";
import { absoluteTyped, chosenFolder, completeTyped, joinPath, matchingFolders, splitTyped } from "../lib/folder_path";
import { pendingFolderPicks, type FolderPick } from "../state/folder_choice";
import { DialogError, Modal } from "./dialogs/modal";

/** Where choosers render; mounted once by the application frame. */
export function FolderPickerHost() {
  const current = pendingFolderPicks.value[0];
  if (!current) return null;
  return <FolderPicker key={current.id} pick={current} />;
}

function FolderPicker({ pick }: { pick: FolderPick }) {
  const [home, setHome] = useState<string | null>(null);
  const [text, setText] = useState("");
  const [listing, setListing] = useState<FolderListing | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, run] = useBusy();
  const input = useRef<HTMLInputElement>(null);
  // Only the answer for the newest folder asked for is shown.
  const asked = useRef("");

  const list = async (dir: string) => {
    asked.current = dir;
    try {
      const l = await listFolders(dir);
      if (asked.current !== dir) return;
      setListing(l);
      setListError(null);
    } catch (e) {
      if (asked.current !== dir) return;
      setListing(null);
      setListError(plainError(e));
    }
  };

  useEffect(() => {
    void (async () => {
      let start = "/";
      try {
        const l = await listFolders("");
        start = l.path;
        asked.current = l.path;
        setListing(l);
      } catch (e) {
        console.error("Failed to list the home folder:", e);
        void list("/");
      }
      setHome(start);
      setText(start === "/" ? "/" : start + "/");
    })();
  }, []);

  const typedDir = home === null ? null : splitTyped(absoluteTyped(text, home)).dir;
  useEffect(() => {
    if (typedDir !== null && typedDir !== asked.current && typedDir !== listing?.path) void list(typedDir);
  }, [typedDir]);

  const edit = (value: string) => {
    setText(value);
    setError(null);
  };
  const enter = (folder: string) => {
    edit(folder === "/" ? "/" : folder + "/");
    input.current?.focus();
  };

  const shown =
    home !== null && listing !== null && listing.path === typedDir
      ? matchingFolders(listing.folders, splitTyped(absoluteTyped(text, home)).prefix)
      : [];

  const submit = async (e: Event) => {
    e.preventDefault();
    if (home === null) return;
    const folder = chosenFolder(text, home);
    await run(
      async () => {
        setError(null);
        const problem = await pick.choose(folder);
        if (problem !== null) setError(problem);
        return problem;
      },
      // Taken: the chooser is gone with this component.
      { exclusive: true, stayBusy: (problem) => problem === null },
    );
  };

  return (
    <Modal title={pick.title} onClose={() => pick.cancel()} busy={busy} wide>
      <form onSubmit={submit} noValidate>
        <label class="dialog-field">
          <span>Folder</span>
          <input
            ref={input}
            type="text"
            spellcheck={false}
            autocomplete="off"
            value={text}
            disabled={busy || home === null}
            aria-describedby="folder-picker-hint"
            onInput={(e) => edit(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key !== "Tab" || e.shiftKey || home === null || listing === null) return;
              const completed = completeTyped(text, absoluteTyped(text, home), listing.folders);
              if (completed !== text) {
                e.preventDefault();
                edit(completed);
              }
            }}
          />
        </label>
        <p class="dialog-note" id="folder-picker-hint">
          Type a path (Tab completes it) or open the folders below.
        </p>
        <ul class="folder-list" aria-label="Folders">
          {listing?.parent != null && listing.path === typedDir && (
            <li>
              <button type="button" disabled={busy} onClick={() => enter(listing.parent!)}>
                ..
              </button>
            </li>
          )}
          {shown.map((name) => (
            <li key={name}>
              <button type="button" disabled={busy} onClick={() => enter(joinPath(listing!.path, name))}>
                {name}/
              </button>
            </li>
          ))}
        </ul>
        {listing?.truncated && listing.path === typedDir && (
          // The program lists a folder's first folders by name only.
          <p class="dialog-note">
            Only the first {listing.folders.length.toLocaleString("en")} folders by name are listed here; more are not
            shown. Type the name of another to open it.
          </p>
        )}
        {listError !== null && <p class="dialog-note">{listError}</p>}
        <DialogError text={error} />
        <div class="dialog-actions">
          <button type="button" disabled={busy} onClick={() => pick.cancel()}>
            Cancel
          </button>
          <button type="submit" class="dialog-primary" disabled={busy || home === null}>
            {busy ? "Choosing…" : "Choose"}
          </button>
        </div>
      </form>
    </Modal>
  );
}

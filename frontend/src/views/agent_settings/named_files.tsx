// A list of the agent's named Markdown files (skills, subagents) with their
// editor: new, edit, save, delete. The screens differ in what a row shows and
// in what follows a change.
import { useRef, useState } from "preact/hooks";
import { plainError } from "../../lib/errors";
import { useBusy } from "../../lib/busy";
import { confirmAction } from "../../components/confirm";
import { checkStored, useOnReturn } from "../../state/changed_elsewhere";
import { confirmDiscard, useUnsavedChanges } from "../../state/unsaved";
import { newNameError } from "./helpers";
import { ErrorText, Section, inputValue } from "./ui";
import type { ComponentChildren } from "preact";

export interface Editing {
  /** The file being edited; null for a new one. */
  original: string | null;
  name: string;
  content: string;
}

export interface NamedFilesSpec {
  kind: "skill" | "subagent";
  /** The names there are now, which a new file's name must not repeat. */
  names: string[];
  /** What is wrong with a name as a name, or null. */
  nameError: (name: string) => string | null;
  read: (name: string) => Promise<string>;
  /** Asked when a file cannot be read before a save: whether the agent is still there. */
  stillThere?: () => Promise<boolean>;
  write: (name: string, content: string) => Promise<unknown>;
  remove: (name: string) => Promise<unknown>;
  /** After a stored save. */
  afterSave: () => Promise<void>;
  /** After a stored removal. */
  afterRemove?: () => Promise<void>;
  /** After every removal, stored or not. */
  afterRemoveAttempt?: () => Promise<void>;
  /** One error for the list and the form, instead of one for each. */
  oneError?: boolean;
}

/** The editing state and the changes of a list of named files. */
export function useNamedFiles(spec: NamedFilesSpec) {
  const [editing, setEditing] = useState<Editing | null>(null);
  // The form as it was opened: what it holds beyond that is unsaved.
  const [opened, setOpened] = useState<Editing | null>(null);
  const open = (next: Editing) => {
    setOpened(next);
    setEditing(next);
  };
  const unsaved =
    editing !== null && (opened === null || editing.name !== opened.name || editing.content !== opened.content);
  useUnsavedChanges(unsaved);
  const [error, setError] = useState<string | null>(null);
  const [ownFormError, setOwnFormError] = useState<string | null>(null);
  const formError = spec.oneError ? error : ownFormError;
  const setFormError = spec.oneError ? setError : setOwnFormError;
  const [busy, run] = useBusy();
  const label = (name: string) => "The " + spec.kind + " “" + name + "”";

  // Changed elsewhere: a file open without edits shows what is stored now.
  const shownNow = useRef<Editing | null>(null);
  shownNow.current = editing;
  useOnReturn(() => {
    const shown = editing;
    if (busy || unsaved || shown === null || shown.original === null) return;
    const name = shown.original;
    spec.read(name).then(
      (content) => {
        // Only if the form still shows that file untouched.
        if (shownNow.current === shown && content !== shown.content) open({ original: name, name, content });
      },
      (e) => console.error("Failed to read the " + spec.kind + " again:", e),
    );
  });

  const edit = async (name: string) => {
    // Another file in the form's place leaves this one's changes behind.
    if (unsaved && !(await confirmDiscard())) return;
    setError(null);
    setFormError(null);
    try {
      open({ original: name, name, content: await spec.read(name) });
    } catch (e) {
      setError(plainError(e));
    }
  };

  const save = async (e: Event) => {
    e.preventDefault();
    if (!editing) return;
    const name = editing.name.trim();
    const bad = spec.nameError(name) ?? (editing.original === null ? newNameError(name, spec.names, spec.kind) : null);
    if (bad !== null) {
      setFormError(bad);
      return;
    }
    const base = opened;
    await run(
      async () => {
        setFormError(null);
        if (editing.original !== null && base !== null && base.original === editing.original) {
          const verdict = await checkStored({
            what: label(name),
            base: base.content,
            mine: editing.content,
            read: () => spec.read(name),
            stillThere: spec.stillThere,
          });
          if (verdict.action === "reload") {
            if (verdict.stored !== null) {
              open({ original: name, name, content: verdict.stored });
              return;
            }
            setEditing(null);
            // The list still names the file that went (or its old name).
            await (spec.afterRemoveAttempt ?? spec.afterRemove)?.();
            return;
          }
          if (verdict.action !== "save") return;
        } else if (editing.original === null) {
          // The list may be older than a file of that name made elsewhere.
          const taken = await spec.read(name).then(
            () => true,
            () => false,
          );
          if (taken) {
            setFormError(newNameError(name, [name], spec.kind));
            return;
          }
        }
        try {
          await spec.write(name, editing.content);
          setEditing(null);
          await spec.afterSave();
        } catch (err) {
          setFormError(plainError(err));
        }
      },
      // A second submit (Enter in the name) while one is stored is not another save.
      { exclusive: true },
    );
  };

  const remove = async (name: string) => {
    const ok = await confirmAction({
      title: "Delete “" + name + "”?",
      message: "This deletes the " + spec.kind + "'s file. It can't be undone.",
      confirmLabel: "Delete",
      danger: true,
    });
    if (!ok) return;
    await run(async () => {
      setError(null);
      try {
        await spec.remove(name);
        if (editing?.original === name) setEditing(null);
        await spec.afterRemove?.();
      } catch (err) {
        setError(plainError(err));
      } finally {
        await spec.afterRemoveAttempt?.();
      }
    });
  };

  /** Opens the form for a new file holding `content`. */
  const startNew = (content: string) => {
    setFormError(null);
    open({ original: null, name: "", content });
  };

  const cancel = () => {
    setEditing(null);
    setFormError(null);
  };

  return { editing, setEditing, error, setError, formError, busy, run, edit, save, remove, startNew, cancel };
}

export type NamedFiles = ReturnType<typeof useNamedFiles>;

/** A row of the list: the name and what the screen adds to it, then Edit and Delete. */
export function NamedFileItem(props: {
  name: string;
  files: NamedFiles;
  /** Beside the name. */
  children?: ComponentChildren;
  /** Between the name and the buttons. */
  controls?: ComponentChildren;
}) {
  const { name, files } = props;
  return (
    <li class="as-item">
      <div class="as-item-text">
        <strong>{name}</strong>
        {props.children}
      </div>
      {props.controls}
      <div class="as-actions">
        <button type="button" aria-label={"Edit " + name} disabled={files.busy} onClick={() => void files.edit(name)}>
          Edit
        </button>
        <button
          type="button"
          class="as-danger"
          aria-label={"Delete " + name}
          disabled={files.busy}
          onClick={() => void files.remove(name)}
        >
          Delete
        </button>
      </div>
    </li>
  );
}

/** The editor of the file being edited: its name (fixed once it exists) and its text. */
export function NamedFileForm(props: {
  files: NamedFiles;
  editing: Editing;
  /** The title of a new file's form. */
  newTitle: string;
  /** The text box's accessible name. */
  label: string;
  rows: number;
  saveLabel: string;
  /** A section of its own with the title as heading, instead of a sub-form with a smaller one. */
  inSection?: boolean;
}) {
  const { files, editing } = props;
  const title = editing.original === null ? props.newTitle : editing.original;
  const form = (
    <form class={props.inSection ? "as-form" : "as-form as-subform"} onSubmit={files.save}>
      {!props.inSection && <h3>{title}</h3>}
      <label class="as-field as-narrow">
        <span>Name</span>
        <input
          type="text"
          value={editing.name}
          readOnly={editing.original !== null}
          onInput={(e) => files.setEditing({ ...editing, name: inputValue(e) })}
        />
      </label>
      <textarea
        class="as-editor as-code"
        aria-label={props.label}
        spellcheck={false}
        rows={props.rows}
        value={editing.content}
        onInput={(e) => files.setEditing({ ...editing, content: inputValue(e) })}
      />
      <ErrorText text={files.formError} />
      <div class="as-actions">
        <button type="submit" class="as-primary" disabled={files.busy}>
          {files.busy ? "Saving…" : props.saveLabel}
        </button>
        <button type="button" disabled={files.busy} onClick={files.cancel}>
          Cancel
        </button>
      </div>
    </form>
  );
  return props.inSection ? <Section title={title}>{form}</Section> : form;
}

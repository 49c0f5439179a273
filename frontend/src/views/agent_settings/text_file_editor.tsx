// One text file of the agent as an editable page section: its path, a note,
// the text, and Save / Discard. The screens differ in what saving does and in
// how a newly read text meets the user's edits.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { useBusy } from "../../lib/busy";
import { checkStored, useOnReturn } from "../../state/changed_elsewhere";
import { useUnsavedChanges } from "../../state/unsaved";
import { afterRead, type EditorText, type FileRead } from "./helpers";
import { ErrorText, Note, Section, inputValue } from "./ui";

export function PathLine(props: { path: string | null }) {
  const [copied, setCopied] = useState(false);
  if (props.path === null) return null;
  const copy = () =>
    navigator.clipboard.writeText(props.path!).then(
      () => setCopied(true),
      (e) => console.error("Failed to copy the path:", e),
    );
  return (
    <div class="as-path-line">
      <code class="as-path">{props.path}</code>
      <button type="button" class="as-link" onClick={copy}>
        Copy path
      </button>
      {copied && <span class="as-ok">Copied.</span>}
    </div>
  );
}

export type { FileRead };

/** The outcome of a save: whether the text was stored, and what to show (null: nothing). */
export interface FileSave {
  stored: boolean;
  error: string | null;
}

export function TextFileEditor(props: {
  title: string;
  path: string | null;
  note: ComponentChildren;
  /** The text box's accessible name. */
  label: string;
  rows: number;
  /** Shown as code: fixed width, no spell checking. */
  code?: boolean;
  /** The latest read; each new one is applied once. Null until the first. */
  read: FileRead | null;
  /** Whether a new text replaces the draft only while the user has not changed it. */
  keepEdits: boolean;
  /**
   * The text stored now. A save first compares it with the text the draft
   * started from, and an unchanged draft follows it when the page comes back
   * into view.
   */
  readStored: () => Promise<string>;
  /** Asked when the stored text cannot be read before a save: whether the agent is still there. */
  stillThere?: () => Promise<boolean>;
  save: (text: string) => Promise<FileSave>;
  /** How an error shows; plain text unless told. */
  showError?: (error: string) => ComponentChildren;
}) {
  // The stored text the draft started from (null until read), the draft, and
  // why the file could not be read (apart from a save's complaint). One
  // state, changed only from its latest value: a read whose effect runs late
  // (a busy page) must not put back what a save or the user's typing had
  // changed meanwhile.
  const [text, setText] = useState<EditorText>({ base: null, draft: "", readError: null });
  const { base, draft, readError } = text;
  const [error, setError] = useState<string | null>(null);
  const [busy, run] = useBusy();
  const [done, setDone] = useState(false);

  useEffect(() => {
    const read = props.read;
    if (read === null) return;
    setText((now) => afterRead(now, read, props.keepEdits));
  }, [props.read]);

  // Changed elsewhere: an untouched draft shows the stored text; edits stay,
  // and their save will ask.
  useOnReturn(() => {
    if (base === null) return;
    props.readStored().then(
      (stored) => setText((now) => afterRead(now, { text: stored }, true)),
      (e) => console.error("Failed to read the file again:", e),
    );
  });

  const save = (e: Event) => {
    e.preventDefault();
    const saving = draft;
    const loaded = base;
    void run(
      async () => {
        setError(null);
        setDone(false);
        if (loaded !== null) {
          const verdict = await checkStored({
            what: props.title,
            base: loaded,
            mine: saving,
            read: props.readStored,
            stillThere: props.stillThere,
          });
          if (verdict.action === "reload") {
            const stored = verdict.stored ?? "";
            setText({ base: stored, draft: stored, readError: null });
            return;
          }
          if (verdict.action !== "save") return;
        }
        const outcome = await props.save(saving);
        setError(outcome.error);
        if (outcome.stored) {
          setText((now) => ({ ...now, base: saving }));
          setDone(outcome.error === null);
        }
      },
      // A second submit while one is stored is not another save.
      { exclusive: true },
    );
  };
  const dirty = base !== null && draft !== base;
  useUnsavedChanges(dirty);
  const problem = error ?? readError;
  const shownError =
    problem === null || problem === "" ? null : props.showError ? (
      props.showError(problem)
    ) : (
      <ErrorText text={problem} />
    );

  return (
    <div class="as-tab">
      <Section title={props.title}>
        <PathLine path={props.path} />
        <Note>{props.note}</Note>
        <form class="as-form" onSubmit={save}>
          <textarea
            class={props.code ? "as-editor as-code" : "as-editor"}
            aria-label={props.label}
            spellcheck={props.code ? false : undefined}
            rows={props.rows}
            value={draft}
            disabled={base === null}
            onInput={(e) => {
              const typed = inputValue(e);
              setText((now) => ({ ...now, draft: typed }));
              setDone(false);
            }}
          />
          {shownError}
          <div class="as-actions">
            <button type="submit" class="as-primary" disabled={busy || !dirty}>
              {busy ? "Saving…" : "Save"}
            </button>
            <button
              type="button"
              disabled={busy || !dirty}
              onClick={() => setText((now) => ({ ...now, draft: now.base ?? "" }))}
            >
              Discard
            </button>
            {done && !dirty && <span class="as-ok">Saved.</span>}
          </div>
        </form>
      </Section>
    </div>
  );
}

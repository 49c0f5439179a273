// The agent's subagents: each a Markdown file with "+++" front matter. The
// engine reads them when it delegates, so changes need no restart.
import { useEffect, useState } from "preact/hooks";
import {
  deleteSubagent,
  getSubagentContent,
  listSubagents,
  saveSubagentContent,
  type ProfileDto,
  type SubagentDto,
} from "../../ipc/bindings";
import { plainError } from "../../lib/errors";
import { subagentNameError } from "../../lib/validation";
import { confirmAction } from "../../components/confirm";
import { newNameError, subagentListing, subagentTemplate, withoutEmptyModel } from "./helpers";
import { ErrorText, Note, Section, inputValue } from "./ui";

interface Editing {
  /** The subagent being edited; null for a new one. */
  original: string | null;
  name: string;
  content: string;
}

export function SubagentsTab(props: { profile: ProfileDto }) {
  const id = props.profile.id;
  const [list, setList] = useState<SubagentDto[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [editing, setEditing] = useState<Editing | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const load = () =>
    listSubagents(id).then(
      (l) => {
        setList(l);
        setListError(null);
      },
      (e) => {
        console.error("Failed to list the subagents:", e);
        setListError(plainError(e));
      },
    );
  useEffect(() => {
    void load();
  }, [id]);

  const edit = async (name: string) => {
    setError(null);
    try {
      setEditing({ original: name, name, content: await getSubagentContent(id, name) });
    } catch (e) {
      setError(plainError(e));
    }
  };
  const save = async (e: Event) => {
    e.preventDefault();
    if (!editing) return;
    const name = editing.name.trim();
    const bad =
      subagentNameError(name) ??
      (editing.original === null ? newNameError(name, (list ?? []).map((s) => s.name), "subagent") : null);
    if (bad !== null) {
      setError(bad);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await saveSubagentContent(id, name, withoutEmptyModel(editing.content));
      setEditing(null);
      await load();
    } catch (err) {
      setError(plainError(err));
    } finally {
      setBusy(false);
    }
  };
  const remove = async (name: string) => {
    const ok = await confirmAction({
      title: "Delete “" + name + "”?",
      message: "This deletes the subagent's file. It can't be undone.",
      confirmLabel: "Delete",
      danger: true,
    });
    if (!ok) return;
    setBusy(true);
    setError(null);
    try {
      await deleteSubagent(id, name);
      if (editing?.original === name) setEditing(null);
    } catch (err) {
      setError(plainError(err));
    } finally {
      await load();
      setBusy(false);
    }
  };

  return (
    <div class="as-tab">
      <Section
        title="Subagents"
        actions={
          <button
            type="button"
            class="as-primary"
            disabled={busy || editing !== null}
            onClick={() => {
              setError(null);
              setEditing({ original: null, name: "", content: subagentTemplate() });
            }}
          >
            New subagent
          </button>
        }
      >
        <Note>The agent can hand self-contained tasks to a subagent, which works with its own prompt and settings.</Note>
        {editing === null && <ErrorText text={error} />}
        <ErrorText text={listError} />
        {list !== null && list.length === 0 && <Note>No subagents yet.</Note>}
        {list !== null && list.length > 0 && (
          <ul class="as-list">
            {list.map((s) => {
              const shown = subagentListing(s);
              return (
                <li class="as-item" key={s.name}>
                  <div class="as-item-text">
                    <strong>{s.name}</strong>
                    {s.description !== "" && <span>{s.description}</span>}
                    {shown.summary !== "" && <span class="as-muted">{shown.summary}</span>}
                    <ErrorText text={shown.error} />
                  </div>
                  <div class="as-actions">
                    <button type="button" aria-label={"Edit " + s.name} disabled={busy} onClick={() => void edit(s.name)}>
                      Edit
                    </button>
                    <button
                      type="button"
                      class="as-danger"
                      aria-label={"Delete " + s.name}
                      disabled={busy}
                      onClick={() => void remove(s.name)}
                    >
                      Delete
                    </button>
                  </div>
                </li>
              );
            })}
          </ul>
        )}
      </Section>
      {editing !== null && (
        <Section title={editing.original === null ? "New subagent" : editing.original}>
          <form class="as-form" onSubmit={save}>
            <label class="as-field as-narrow">
              <span>Name</span>
              <input
                type="text"
                value={editing.name}
                readOnly={editing.original !== null}
                onInput={(e) => setEditing({ ...editing, name: inputValue(e) })}
              />
            </label>
            <textarea
              class="as-editor as-code"
              aria-label="Subagent definition"
              spellcheck={false}
              rows={16}
              value={editing.content}
              onInput={(e) => setEditing({ ...editing, content: inputValue(e) })}
            />
            <ErrorText text={error} />
            <div class="as-actions">
              <button type="submit" class="as-primary" disabled={busy}>
                {busy ? "Saving…" : "Save"}
              </button>
              <button type="button" disabled={busy} onClick={() => (setEditing(null), setError(null))}>
                Cancel
              </button>
            </div>
          </form>
        </Section>
      )}
    </div>
  );
}

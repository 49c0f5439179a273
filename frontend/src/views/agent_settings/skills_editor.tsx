// An agent's skills: list, "Default" switches, new, edit, delete; used by the
// agent settings and by onboarding. Skill files are read when a chat loads
// them, so editing one needs no restart; the default set is a setting the
// running agent holds, so changing it restarts the agent.
import { useState } from "preact/hooks";
import { deleteSkill, getSkillContent, saveSkillContent } from "../../ipc/bindings";
import { plainError } from "../../lib/errors";
import { skillNameError } from "../../lib/validation";
import { confirmAction } from "../../components/confirm";
import { afterSkillChange, saveSettings, useAgentModel } from "./agent_model";
import { newNameError, skillTemplate, toggled } from "./helpers";
import { ErrorText, Note, Switch, inputValue } from "./ui";
import "./agent_settings.css";

interface Editing {
  /** The skill being edited; null for a new one. */
  original: string | null;
  name: string;
  content: string;
}

export function SkillsEditor(props: { profileId: string }) {
  const model = useAgentModel(props.profileId);
  const live = model.live.value;
  const config = model.config.value;
  const [editing, setEditing] = useState<Editing | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [formError, setFormError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const defaults = config?.defaultSkills ?? [];

  const setDefault = async (name: string, on: boolean) => {
    setBusy(true);
    setError(null);
    const outcome = await saveSettings(model, { defaultSkills: toggled(defaults, name, on) });
    setBusy(false);
    setError(outcome.error);
  };
  const edit = async (name: string) => {
    setError(null);
    setFormError(null);
    try {
      setEditing({ original: name, name, content: await getSkillContent(props.profileId, name) });
    } catch (e) {
      setError(plainError(e));
    }
  };
  const save = async (e: Event) => {
    e.preventDefault();
    if (!editing) return;
    const name = editing.name.trim();
    const bad =
      skillNameError(name) ?? (editing.original === null ? newNameError(name, live.skills, "skill") : null);
    if (bad !== null) {
      setFormError(bad);
      return;
    }
    setBusy(true);
    setFormError(null);
    try {
      await saveSkillContent(props.profileId, name, editing.content);
      setEditing(null);
      await afterSkillChange(model);
    } catch (err) {
      setFormError(plainError(err));
    } finally {
      setBusy(false);
    }
  };
  const remove = async (name: string) => {
    const ok = await confirmAction({
      title: "Delete “" + name + "”?",
      message: "This deletes the skill's file. It can't be undone.",
      confirmLabel: "Delete",
      danger: true,
    });
    if (!ok) return;
    setBusy(true);
    setError(null);
    try {
      await deleteSkill(props.profileId, name);
      if (editing?.original === name) setEditing(null);
      await afterSkillChange(model);
    } catch (err) {
      setError(plainError(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="as-skills">
      <div class="as-section-head">
        <h2>Skills</h2>
        <button
          type="button"
          class="as-primary"
          disabled={busy || editing !== null}
          onClick={() => {
            setFormError(null);
            setEditing({ original: null, name: "", content: skillTemplate("") });
          }}
        >
          New skill
        </button>
      </div>
      <Note>
        A skill is a set of instructions the agent can load into a chat. Default skills are loaded into every new
        chat.
      </Note>
      <ErrorText text={error} />
      {live.loading && live.skills.length === 0 ? (
        <Note>Loading…</Note>
      ) : live.skills.length === 0 ? (
        <Note>{live.running ? "No skills yet." : "The agent isn't running, so its skills can't be listed."}</Note>
      ) : (
        <ul class="as-list">
          {live.skills.map((name) => (
            <li class="as-item" key={name}>
              <div class="as-item-text">
                <strong>{name}</strong>
              </div>
              <Switch
                label="Default"
                ariaLabel={"Load " + name + " by default"}
                checked={defaults.includes(name)}
                disabled={busy || config === null}
                onChange={(on) => void setDefault(name, on)}
              />
              <div class="as-actions">
                <button type="button" aria-label={"Edit " + name} disabled={busy} onClick={() => void edit(name)}>
                  Edit
                </button>
                <button
                  type="button"
                  class="as-danger"
                  aria-label={"Delete " + name}
                  disabled={busy}
                  onClick={() => void remove(name)}
                >
                  Delete
                </button>
              </div>
            </li>
          ))}
        </ul>
      )}
      {editing !== null && (
        <form class="as-form as-subform" onSubmit={save}>
          <h3>{editing.original === null ? "New skill" : editing.original}</h3>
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
            aria-label="Skill instructions"
            spellcheck={false}
            rows={14}
            value={editing.content}
            onInput={(e) => setEditing({ ...editing, content: inputValue(e) })}
          />
          <ErrorText text={formError} />
          <div class="as-actions">
            <button type="submit" class="as-primary" disabled={busy}>
              {busy ? "Saving…" : "Save skill"}
            </button>
            <button type="button" disabled={busy} onClick={() => (setEditing(null), setFormError(null))}>
              Cancel
            </button>
          </div>
        </form>
      )}
    </div>
  );
}

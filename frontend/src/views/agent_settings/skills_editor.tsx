// An agent's skills: list, "Default" switches, new, edit, delete; used by the
// agent settings and by onboarding. Skill files are read when a chat loads
// them, so editing one needs no restart; the default set is a setting the
// running agent holds, so changing it restarts the agent.
import { deleteSkill, getSkillContent, saveSkillContent } from "../../ipc/bindings";
import { skillNameError } from "../../lib/validation";
import { afterSkillChange, agentStillThere, saveSettings, useAgentModel } from "./agent_model";
import { skillTemplate, toggled } from "./helpers";
import { NamedFileForm, NamedFileItem, useNamedFiles } from "./named_files";
import { ErrorText, Note, Switch } from "./ui";
import "./agent_settings.css";

export function SkillsEditor(props: { profileId: string }) {
  const model = useAgentModel(props.profileId);
  const live = model.live.value;
  const config = model.config.value;
  const files = useNamedFiles({
    kind: "skill",
    names: live.skills,
    nameError: skillNameError,
    read: (name) => getSkillContent(props.profileId, name),
    stillThere: () => agentStillThere(props.profileId),
    write: (name, content) => saveSkillContent(props.profileId, name, content),
    remove: (name) => deleteSkill(props.profileId, name),
    afterSave: () => afterSkillChange(model),
    afterRemove: () => afterSkillChange(model),
  });
  const { editing, error, busy } = files;
  const defaults = config?.defaultSkills ?? [];

  const setDefault = (name: string, on: boolean) =>
    files.run(async () => {
      files.setError(null);
      const outcome = await saveSettings(model, { defaultSkills: toggled(defaults, name, on) });
      files.setError(outcome.error);
    });

  return (
    <div class="as-skills">
      <div class="as-section-head">
        <h2>Skills</h2>
        <button
          type="button"
          class="as-primary"
          disabled={busy || editing !== null}
          onClick={() => files.startNew(skillTemplate(""))}
        >
          New skill
        </button>
      </div>
      <Note>
        A skill is a set of instructions the agent can load into a chat. Default skills are loaded into every new chat.
      </Note>
      <ErrorText text={error} />
      {live.loading && live.skills.length === 0 ? (
        <Note>Loading…</Note>
      ) : live.skills.length === 0 ? (
        <Note>{live.running ? "No skills yet." : "The agent isn't running, so its skills can't be listed."}</Note>
      ) : (
        <ul class="as-list">
          {live.skills.map((name) => (
            <NamedFileItem
              key={name}
              name={name}
              files={files}
              controls={
                <Switch
                  label="Default"
                  ariaLabel={"Load " + name + " by default"}
                  checked={defaults.includes(name)}
                  disabled={busy || config === null}
                  onChange={(on) => void setDefault(name, on)}
                />
              }
            />
          ))}
        </ul>
      )}
      {editing !== null && (
        <NamedFileForm
          files={files}
          editing={editing}
          newTitle="New skill"
          label="Skill instructions"
          rows={14}
          saveLabel="Save skill"
        />
      )}
    </div>
  );
}

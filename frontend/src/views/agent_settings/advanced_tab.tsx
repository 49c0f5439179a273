// The agent's configuration file as raw text; saving restarts the agent.
import { useMemo } from "preact/hooks";
import { readConfig, saveConfig } from "../../ipc/bindings";
import { agentStillThere, saveAndRestart, type AgentModel } from "./agent_model";
import { TextFileEditor } from "./text_file_editor";

export function AdvancedTab(props: { model: AgentModel }) {
  const model = props.model;
  const loaded = model.configText.value;
  const read = useMemo(() => (loaded === null ? null : { text: loaded }), [loaded]);

  const save = async (text: string) => {
    const outcome = await saveAndRestart(model, () => saveConfig(model.profileId, text), "config");
    return { stored: outcome.saved, error: outcome.error };
  };

  return (
    <TextFileEditor
      title="Configuration file"
      path={model.configPath.value}
      note="The agent's whole configuration. Saving restarts the agent with it."
      label="Configuration"
      rows={24}
      code
      read={read}
      // A reload replaces an unchanged draft only.
      keepEdits
      readStored={() => readConfig(model.profileId)}
      stillThere={() => agentStillThere(model.profileId)}
      save={save}
    />
  );
}

// The agent's system prompt file. The engine reads it afresh for every
// prompt, so saving needs no restart.
import { useEffect, useState } from "preact/hooks";
import { getSystemPromptPath, readSystemPrompt, saveSystemPrompt, type ProfileDto } from "../../ipc/bindings";
import { plainError } from "../../lib/errors";
import { agentStillThere } from "./agent_model";
import { TextFileEditor, type FileRead } from "./text_file_editor";

export function SystemPromptTab(props: { profile: ProfileDto }) {
  const id = props.profile.id;
  const [path, setPath] = useState<string | null>(null);
  const [read, setRead] = useState<FileRead | null>(null);

  useEffect(() => {
    getSystemPromptPath(id).then(setPath, (e) => console.error("Failed to get the system prompt's path:", e));
    readSystemPrompt(id).then(
      (text) => setRead({ text }),
      (e) => setRead({ error: plainError(e) }),
    );
  }, [id]);

  const save = async (text: string) => {
    try {
      await saveSystemPrompt(id, text);
      return { stored: true, error: null };
    } catch (err) {
      return { stored: false, error: plainError(err) };
    }
  };

  return (
    <TextFileEditor
      title="System Prompt"
      path={path}
      note="What the agent is told before every chat. A saved change applies from the next message on."
      label="System prompt"
      rows={18}
      read={read}
      // Another agent's prompt replaces the text outright.
      keepEdits={false}
      readStored={() => readSystemPrompt(id)}
      stillThere={() => agentStillThere(id)}
      save={save}
    />
  );
}

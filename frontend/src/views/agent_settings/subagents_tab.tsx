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
import { plainError, renumberedError } from "../../lib/errors";
import { subagentNameError } from "../../lib/validation";
import { editorLine, subagentListing, subagentTemplate, withoutEmptyModelLines } from "./helpers";
import { agentStillThere } from "./agent_model";
import { NamedFileForm, NamedFileItem, useNamedFiles } from "./named_files";
import { ErrorText, Note, Section } from "./ui";

export function SubagentsTab(props: { profile: ProfileDto }) {
  const id = props.profile.id;
  const [list, setList] = useState<SubagentDto[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);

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

  const files = useNamedFiles({
    kind: "subagent",
    names: (list ?? []).map((s) => s.name),
    nameError: subagentNameError,
    read: (name) => getSubagentContent(id, name),
    stillThere: () => agentStillThere(id),
    write: async (name, content) => {
      const saved = withoutEmptyModelLines(content);
      try {
        await saveSubagentContent(id, name, saved.text);
      } catch (e) {
        // Told of the lines as the editor shows them, dropped ones counted.
        throw renumberedError(plainError(e), (line) => editorLine(line, saved.dropped));
      }
    },
    remove: (name) => deleteSubagent(id, name),
    afterSave: load,
    // The list is read again whether or not the file went.
    afterRemoveAttempt: load,
    oneError: true,
  });
  const { editing, error, busy } = files;

  return (
    <div class="as-tab">
      <Section
        title="Subagents"
        actions={
          <button
            type="button"
            class="as-primary"
            disabled={busy || editing !== null}
            onClick={() => files.startNew(subagentTemplate())}
          >
            New subagent
          </button>
        }
      >
        <Note>
          The agent can hand self-contained tasks to a subagent, which works with its own prompt and settings.
        </Note>
        {editing === null && <ErrorText text={error} />}
        <ErrorText text={listError} />
        {list !== null && list.length === 0 && <Note>No subagents yet.</Note>}
        {list !== null && list.length > 0 && (
          <ul class="as-list">
            {list.map((s) => {
              const shown = subagentListing(s);
              return (
                <NamedFileItem key={s.name} name={s.name} files={files}>
                  {s.description !== "" && <span>{s.description}</span>}
                  {shown.summary !== "" && <span class="as-muted">{shown.summary}</span>}
                  <ErrorText text={shown.error} />
                </NamedFileItem>
              );
            })}
          </ul>
        )}
      </Section>
      {editing !== null && (
        <NamedFileForm
          files={files}
          editing={editing}
          newTitle="New subagent"
          label="Subagent definition"
          rows={16}
          saveLabel="Save"
          inSection
        />
      )}
    </div>
  );
}

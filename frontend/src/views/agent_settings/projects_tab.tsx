// The agent's projects: adding, the folder warnings, the shell setting per
// project, revealing, renaming, removing and pointing a missing one at another
// folder. For the active agent the shared actions do the work, so that the
// sidebar follows; another agent's projects are changed directly.
import { useEffect, useRef, useState } from "preact/hooks";
import * as ipc from "../../ipc/bindings";
import type { ProfileDto, ProjectDto } from "../../ipc/bindings";
import { revealItemInDir } from "../../ipc/plugins";
import { plainError } from "../../lib/errors";
import * as actions from "../../state/actions";
import { confirmAction } from "../../components/confirm";
import { useUnsavedChanges } from "../../state/unsaved";
import type { AgentModel } from "./agent_model";
import { HOME_WARNING, sharedFolderWarning, shellChoice, shellLabel, shellValue, type ShellChoice } from "./helpers";
import { ErrorText, Note, Section, inputValue } from "./ui";

const SHELL_CHOICES: ShellChoice[] = ["agent", "on", "off"];

function ProjectRow(props: {
  project: ProjectDto;
  agentAllowsShell: boolean;
  busy: boolean;
  run: (project: ProjectDto, work: () => Promise<unknown>) => Promise<boolean>;
  active: boolean;
  error: string | null;
}) {
  const { project: pr, active, run } = props;
  const [renaming, setRenaming] = useState<string | null>(null);
  const [renameError, setRenameError] = useState<string | null>(null);
  useUnsavedChanges(renaming !== null && renaming.trim() !== pr.name);

  const setShell = (choice: ShellChoice) => {
    const value = shellValue(choice);
    void run(pr, async () => {
      if (active) return actions.setProjectShell(pr, value);
      // The change stops the project's running client.
      await ipc.setProjectAllowShell(pr.id, value);
      await actions.reloadConnections().catch((e) => console.error("Failed to reload the connections:", e));
    });
  };
  const rename = async (e: Event) => {
    e.preventDefault();
    const name = (renaming ?? "").trim();
    if (name === "") {
      setRenameError("Give the project a name.");
      return;
    }
    setRenameError(null);
    const ok = await run(pr, () => (active ? actions.renameProject(pr, name) : ipc.renameProject(pr.id, name)));
    if (ok) setRenaming(null);
  };
  const remove = async () => {
    const ok = await confirmAction({
      title: "Remove “" + pr.name + "” from the list?",
      message:
        "The folder " +
        pr.path +
        " and the chats started in it stay on disk. Adding the folder again brings the chats back.",
      confirmLabel: "Remove",
      danger: true,
    });
    if (ok) void run(pr, () => (active ? actions.removeProject(pr) : ipc.removeProject(pr.id)));
  };
  const relocate = () =>
    void run(pr, async () => {
      if (active) return actions.relocateProjectViaPicker(pr);
      const moved = await actions.chooseFolder("Choose a folder for " + pr.name, (path) =>
        ipc.relocateProject(pr.id, path),
      );
      if (moved === null) return;
      await actions.reloadConnections().catch((e) => console.error("Failed to reload the connections:", e));
    });

  return (
    <li class="as-project">
      <div class="as-project-head">
        <div class="as-project-title">
          <strong>{pr.name}</strong>
          <span class="as-path">{pr.path}</span>
        </div>
        <select
          aria-label={"Shell commands in " + pr.name}
          value={shellChoice(pr.allowShell)}
          disabled={props.busy}
          onChange={(e) => setShell(inputValue(e) as ShellChoice)}
        >
          {SHELL_CHOICES.map((c) => (
            <option key={c} value={c}>
              {shellLabel(c, props.agentAllowsShell)}
            </option>
          ))}
        </select>
      </div>
      {pr.folderMissing && (
        <p class="as-warning">
          Folder not found.{" "}
          <button type="button" class="as-link" disabled={props.busy} onClick={relocate}>
            Choose another folder…
          </button>
        </p>
      )}
      {pr.isHomeDir && <p class="as-warning">{HOME_WARNING}</p>}
      {pr.alsoUsedBy.length > 0 && <p class="as-warning">{sharedFolderWarning(pr.alsoUsedBy.map((a) => a.name))}</p>}
      {renaming !== null ? (
        <form class="as-inline-form" onSubmit={rename}>
          <input
            type="text"
            aria-label={"New name for " + pr.name}
            value={renaming}
            onInput={(e) => setRenaming(inputValue(e))}
          />
          <button type="submit" class="as-primary" disabled={props.busy}>
            Save
          </button>
          <button
            type="button"
            onClick={() => {
              setRenaming(null);
              setRenameError(null);
            }}
          >
            Cancel
          </button>
          <ErrorText text={renameError} />
        </form>
      ) : (
        <div class="as-actions">
          <button type="button" disabled={props.busy} onClick={() => void run(pr, () => revealItemInDir(pr.path))}>
            Reveal in file manager
          </button>
          <button type="button" disabled={props.busy} onClick={() => setRenaming(pr.name)}>
            Rename
          </button>
          <button type="button" class="as-danger" disabled={props.busy} onClick={remove}>
            Remove from list
          </button>
        </div>
      )}
      <ErrorText text={props.error} />
    </li>
  );
}

export function ProjectsTab(props: { profile: ProfileDto; model: AgentModel }) {
  const p = props.profile;
  const [list, setList] = useState<ProjectDto[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState<string | null>(null);

  const load = async () => {
    try {
      setList(await ipc.listProjects(p.id));
      setLoadError(null);
    } catch (e) {
      console.error("Failed to list the agent's projects:", e);
      setLoadError(plainError(e));
    }
  };
  useEffect(() => {
    void load();
  }, [p.id]);

  /** Runs one change of a project (key "" for adding); its failure shows under it. */
  // Read at once, before the next render turns the buttons off: a second
  // submit (Enter in the name) while a change runs is not another change.
  const running = useRef(false);
  const run = async (project: ProjectDto | null, work: () => Promise<unknown>): Promise<boolean> => {
    if (running.current) return false;
    running.current = true;
    const key = project?.id ?? "";
    setBusy(key);
    setErrors((all) => ({ ...all, [key]: "" }));
    try {
      await work();
      return true;
    } catch (e) {
      setErrors((all) => ({ ...all, [key]: plainError(e) }));
      return false;
    } finally {
      await load();
      running.current = false;
      setBusy(null);
    }
  };
  const add = () =>
    void run(null, async () => {
      if (p.isActive) return actions.addProjectViaPicker();
      await actions.chooseFolder("Choose a project folder", (path) => ipc.addProject(p.id, null, path));
    });
  const agentAllowsShell = props.model.config.value?.allowShell ?? false;

  return (
    <div class="as-tab">
      <Section
        title="Projects"
        actions={
          <button type="button" class="as-primary" disabled={busy !== null} onClick={add}>
            Add project…
          </button>
        }
      >
        <Note>Each project is a folder the agent works in, with its own chats.</Note>
        <ErrorText text={errors[""] ?? null} />
        <ErrorText text={loadError} />
        {list === null ? (
          loadError === null && <Note>Loading…</Note>
        ) : list.length === 0 ? (
          <Note>No projects yet.</Note>
        ) : (
          <ul class="as-list">
            {list.map((pr) => (
              <ProjectRow
                key={pr.id}
                project={pr}
                agentAllowsShell={agentAllowsShell}
                busy={busy !== null}
                run={run}
                active={p.isActive}
                error={errors[pr.id] ?? null}
              />
            ))}
          </ul>
        )}
      </Section>
    </div>
  );
}

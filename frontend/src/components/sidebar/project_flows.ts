// The sidebar's project flows that need more than one call: adding a project
// with its notice, and removing one after asking.
import { readConfigStructured, type ProjectDto } from "../../ipc/bindings";
import { plainError } from "../../lib/errors";
import { addProjectViaPicker, removeProject } from "../../state/actions";
import { confirmAction } from "../confirm";
import { addedProjectWarnings, removeProjectText } from "./sidebar_model";

export interface AddedNotice {
  name: string;
  warnings: string[];
}

/**
 * Picks a folder and adds it; resolves with the notice to show (null when the
 * picker was cancelled) or the failure text.
 */
export async function addProjectWithNotice(): Promise<{ notice: AddedNotice | null; error: string | null }> {
  let project: ProjectDto | null;
  try {
    project = await addProjectViaPicker();
  } catch (e) {
    return { notice: null, error: plainError(e) };
  }
  if (!project) return { notice: null, error: null };
  // The project is added whatever happens here: an unreadable setting costs
  // the shell warning, not the notice.
  let allowShell = false;
  try {
    allowShell = (await readConfigStructured(null)).allowShell;
  } catch (e) {
    console.error("Failed to read the agent's settings:", e);
  }
  return { notice: { name: project.name, warnings: addedProjectWarnings(project, allowShell) }, error: null };
}

/** Asks before forgetting a project; resolves with the failure text, if any. */
export async function confirmRemoveProject(project: ProjectDto): Promise<string | null> {
  const ok = await confirmAction({ ...removeProjectText(project), confirmLabel: "Remove", danger: true });
  if (!ok) return null;
  try {
    await removeProject(project);
    return null;
  } catch (e) {
    return plainError(e);
  }
}

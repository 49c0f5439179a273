// What the shell's dialogs do when submitted, apart from their markup: check
// the input, call the application, and answer with the text to show inline
// (null when done). A refused input sends nothing.
import { addServer, createProfile, sendFeedback, type FeedbackKind, type ProjectDto } from "../../ipc/bindings";
import { plainError } from "../../lib/errors";
import { reloadConnections, reloadServers, renameProject, switchAgent } from "../../state/actions";
import { activeAgent } from "../../state/store";
import { agentNameError, feedbackError, projectNameError, serverFormError } from "./dialog_rules";

export interface NewAgentForm {
  template: string;
  name: string;
  description: string;
  icon: string;
  color: string;
  sharedMemory: boolean;
}

/**
 * Creates the agent and switches to it. `createdId` is the agent an earlier
 * attempt created before its switch failed: it is switched to, not created
 * again, so a retry leaves no duplicate behind.
 */
export async function submitNewAgent(
  form: NewAgentForm,
  createdId: string | null,
): Promise<{ error: string | null; createdId: string | null }> {
  const problem = agentNameError(form.name);
  if (problem) return { error: problem, createdId };
  let id = createdId;
  try {
    if (id === null) {
      const created = await createProfile(
        form.template,
        { name: form.name.trim(), description: form.description.trim(), icon: form.icon, color: form.color },
        form.sharedMemory,
        activeAgent.value?.id ?? null,
      );
      id = created.id;
    }
    await switchAgent(id);
    return { error: null, createdId: id };
  } catch (e) {
    return { error: plainError(e), createdId: id };
  }
}

/** Stores the server (the application dials it first), then refreshes the lists. */
export async function submitServer(name: string, url: string, token: string): Promise<string | null> {
  const problem = serverFormError(name, url);
  if (problem) return problem;
  try {
    await addServer(name.trim(), url.trim(), token.trim() === "" ? null : token.trim());
  } catch (e) {
    return plainError(e);
  }
  // The server is stored: a failed refresh is background work and must not
  // read as a failed add.
  await Promise.all([
    reloadServers().catch((e) => console.error("Failed to list servers:", e)),
    reloadConnections().catch((e) => console.error("Failed to list connections:", e)),
  ]);
  return null;
}

export async function submitProjectName(project: ProjectDto, name: string): Promise<string | null> {
  const problem = projectNameError(name);
  if (problem) return problem;
  try {
    await renameProject(project, name.trim());
    return null;
  } catch (e) {
    return plainError(e);
  }
}

export async function submitFeedback(kind: FeedbackKind, message: string, email: string): Promise<string | null> {
  const problem = feedbackError(message, email);
  if (problem) return problem;
  try {
    await sendFeedback(kind, message.trim(), email.trim() === "" ? null : email.trim());
    return null;
  } catch (e) {
    return plainError(e);
  }
}

// What each setup step saves before the flow moves on. Every function
// rejects with the text to show under the step and leaves what was not yet
// saved unsaved; the caller stays on the step then.
import {
  completeOnboarding,
  createProfile,
  listProfileTemplates,
  listProviders,
  readConfigStructured,
  restartAgent,
  saveGeneralSettings,
  saveSystemPrompt,
  setActiveProfile,
  setOnboardingStep,
  updateProfile,
  type ProfileDto,
  type ProfileSettings,
} from "../../ipc/bindings";
import { navigate, reloadAgents, reloadOnboarding, resyncChat, switchAgent } from "../../state/actions";
import { plainError } from "../../lib/errors";
import type { StepId } from "../../lib/onboarding";
import { chooseDefaultProvider, profileChanged, profileSettingsOf } from "./onboarding_rules";

/** A failure already worded for the step. */
export class StepError extends Error {}

const fail = (prefix: string) => (e: unknown) => {
  if (e instanceof StepError) throw e;
  throw new StepError(prefix + plainError(e));
};

/** Records how far setup got; a failure here costs only the resume point. */
export async function storeStep(step: StepId): Promise<void> {
  try {
    await setOnboardingStep(step);
  } catch (e) {
    console.error("Failed to store the setup step:", e);
  }
}

export interface AgentStepProgress {
  /** The agent this setup created, once `create_profile` answered. */
  createdId: string | null;
}

/**
 * The agent step: without an active agent, a new agent from the first
 * template, made active, with the next step stored for it before the switch
 * to it; with one, its four fields when they changed. A retry after a
 * failure past the creation goes on with the agent already created.
 */
export async function saveAgentStep(
  active: ProfileDto | null,
  form: ProfileSettings,
  next: StepId,
  progress: AgentStepProgress,
): Promise<void> {
  const settings = profileSettingsOf(form);
  if (active === null || (progress.createdId !== null && active.id !== progress.createdId)) {
    let id = progress.createdId;
    if (id === null) {
      const templates = await listProfileTemplates().catch(fail(""));
      if (templates.length === 0) throw new StepError("There is no agent template to start from.");
      const created = await createProfile(templates[0].id, settings, false, null).catch(fail(""));
      id = created.id;
      progress.createdId = id;
    } else {
      await updateProfile(id, settings).catch(fail(""));
    }
    await setActiveProfile(id).catch(fail(""));
    await storeStep(next);
    await switchAgent(id, { stay: true }).catch(fail(""));
    return;
  }
  if (profileChanged(active, form)) {
    await updateProfile(active.id, settings).catch(fail(""));
    await reloadAgents().catch((e) => console.error("Failed to reload the agents:", e));
  }
  await storeStep(next);
}

/**
 * Makes sure the agent's default provider can be used, by the rule of
 * `chooseDefaultProvider`. The running agent took its default from the file
 * when it was built, so a changed default restarts it.
 */
export async function ensureDefaultProvider(profileId: string, madeReady: string[]): Promise<void> {
  const [providers, config] = await Promise.all([listProviders(), readConfigStructured(profileId)]).catch(fail(""));
  const choice = chooseDefaultProvider(providers, config.defaultProvider, madeReady);
  if (choice === null) return;
  await saveGeneralSettings(profileId, {
    defaultProvider: choice,
    maxIterations: config.maxIterations,
    allowShell: config.allowShell,
    alwaysAllowedTools: config.alwaysAllowedTools,
    defaultSkills: config.defaultSkills,
  }).catch(fail(""));
  await restartAgent(profileId).catch(fail("Saved, but the agent failed to restart with the new settings: "));
  await resyncChat().catch((e) => console.error("Failed to refresh the chat after a provider change:", e));
}

/**
 * Saves the prompt when it changed. `saved` is null when the stored prompt
 * could not be read: then only text the user wrote is saved, so that a
 * failed read never blanks the file.
 */
export async function saveSystemPromptStep(profileId: string, text: string, saved: string | null): Promise<void> {
  if (saved === null ? text.trim() === "" : text === saved) return;
  await saveSystemPrompt(profileId, text).catch(fail(""));
}

/** The end of setup: completed for the active agent, then the chat. */
export async function finishOnboarding(): Promise<void> {
  await completeOnboarding().catch(fail(""));
  // The navigation guard reads the cached state: it must see the completion.
  await reloadOnboarding().catch((e) => console.error("Failed to reload the setup state:", e));
  await reloadAgents().catch((e) => console.error("Failed to reload the agents:", e));
  await navigate({ name: "chat" });
}

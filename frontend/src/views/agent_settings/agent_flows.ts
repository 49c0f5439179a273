// The General tab's two flows that leave the page: setting an agent up again
// and deleting one. Both may switch the active agent first, staying on the
// page so that the flow can finish here. They reject with the failure of the
// step that failed; the steps before it stay done.
import { deleteProfile, resetOnboarding, type ProfileDto } from "../../ipc/bindings";
import { navigate, reloadAgents, reloadOnboarding, switchAgent } from "../../state/actions";
import { switchTargetBeforeDelete } from "./helpers";

function logged(what: string) {
  return (e: unknown) => console.error(what, e);
}

/** Onboarding runs for the active agent: switch to this one if needed, clear its progress, go there. */
export async function runSetupAgain(profile: ProfileDto): Promise<void> {
  if (!profile.isActive) await switchAgent(profile.id, { stay: true });
  await resetOnboarding();
  // The shell caches the onboarding state; it has to see the reset.
  await reloadOnboarding().catch(logged("Failed to reload the onboarding state:"));
  await navigate({ name: "onboarding" });
}

export function deleteAgentMessage(profile: ProfileDto): string {
  return (
    "This deletes the agent with its settings, chats, memory and workspace. Project folders stay on disk." +
    (profile.isActive ? " You'll be switched to the default agent first." : "")
  );
}

/**
 * The active agent cannot be deleted, so deleting it first switches to another
 * one (the first already onboarded, else the first); then the agent goes and
 * the chat opens.
 */
export async function deleteAgent(profile: ProfileDto, all: ProfileDto[]): Promise<void> {
  if (profile.isActive) {
    const target = switchTargetBeforeDelete(all, profile.id);
    if (target) await switchAgent(target.id, { stay: true });
  }
  await deleteProfile(profile.id);
  await navigate({ name: "chat" });
  await reloadAgents().catch(logged("Failed to reload the agents:"));
}

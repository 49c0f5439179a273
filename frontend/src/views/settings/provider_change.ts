// What every provider save or removal does after the change itself: reload
// the shared list, restart the agents so they read it, and bring the chat up
// to date. The change is stored once `change` resolves, so later failures are
// reported as such rather than as a failed save.
import { listProviders, restartAllAgents, type ProviderDto } from "../../ipc/bindings";
import { plainError } from "../../lib/errors";
import { resyncChat } from "../../state/actions";
import { restartErrorText, type ProviderChange } from "./provider_form";

export interface ProviderChangeResult {
  /** The reloaded list; null when it could not be read (logged). */
  providers: ProviderDto[] | null;
  /** Set when the change is stored but an agent did not restart. */
  restartError: string | null;
}

/**
 * Runs `change` (a `save_provider` or `delete_provider` call) and what
 * follows it. Rejects, with nothing else called, when `change` rejects.
 * Resolves once the agents have restarted; the chat refresh runs on.
 */
export async function applyProviderChange(
  kind: ProviderChange,
  change: () => Promise<unknown>,
): Promise<ProviderChangeResult> {
  await change();
  let providers: ProviderDto[] | null = null;
  try {
    providers = await listProviders();
  } catch (e) {
    console.error("Failed to list providers:", e);
  }
  let restartError: string | null = null;
  try {
    await restartAllAgents();
  } catch (e) {
    restartError = restartErrorText(kind, plainError(e));
  }
  // Even after a failed restart some agents did come back with the change.
  void resyncChat().catch((e) => console.error("Failed to refresh the chat after a provider change:", e));
  return { providers, restartError };
}

// Navigation with the onboarding redirect (no route but onboarding is shown
// while the setup is not completed) and the question before unsaved changes
// are left behind.
import * as ipc from "../ipc/bindings";
import { onboarding, route, selection, type Route } from "./store";
import { chatRoute, sameRoute } from "./routes";
import { mayLeave } from "./unsaved";

let onboardingLoad: Promise<void> | null = null;

/** Loads the onboarding state afresh; a failure counts as completed. */
export async function reloadOnboarding(): Promise<void> {
  try {
    const state = await ipc.getOnboardingState();
    onboarding.value = { completed: state.completed, step: state.step, loaded: true };
  } catch (e) {
    console.error("Failed to load the onboarding state:", e);
    onboarding.value = { ...onboarding.value, completed: true, loaded: true };
  }
}

/**
 * Goes to a route, redirecting to onboarding while it is not completed. The
 * state is loaded once and kept once it says completed; while it does not, a
 * navigation away from onboarding asks again, so that finishing the setup
 * (whoever stored it) lets the user out instead of redirecting them back.
 * The chat without a session named comes back to the open one. Moving to
 * another screen while an editor holds unsaved changes asks first; resolves
 * false when the user chose to stay (nothing changed then).
 */
export async function navigate(to: Route): Promise<boolean> {
  const state = onboarding.value;
  if (!state.loaded || (!state.completed && to.name !== "onboarding")) {
    onboardingLoad ??= reloadOnboarding().finally(() => (onboardingLoad = null));
    await onboardingLoad;
  }
  let next: Route = !onboarding.value.completed && to.name !== "onboarding" ? { name: "onboarding" } : to;
  if (next.name === "chat" && next.query === undefined) next = chatRoute(selection.value);
  if (!sameRoute(next, route.value) && !(await mayLeave())) return false;
  route.value = next;
  return true;
}

/** For tests: no onboarding load in flight. */
export function resetNavigationForTest(): void {
  onboardingLoad = null;
}

// Navigation with the onboarding redirect: no route but onboarding is shown
// while the setup is not completed.
import * as ipc from "../ipc/bindings";
import { onboarding, route, type Route } from "./store";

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
 */
export async function navigate(to: Route): Promise<void> {
  const state = onboarding.value;
  if (!state.loaded || (!state.completed && to.name !== "onboarding")) {
    onboardingLoad ??= reloadOnboarding().finally(() => (onboardingLoad = null));
    await onboardingLoad;
  }
  route.value = !onboarding.value.completed && to.name !== "onboarding" ? { name: "onboarding" } : to;
}

/** For tests: no onboarding load in flight. */
export function resetNavigationForTest(): void {
  onboardingLoad = null;
}

// The first-run steps and their header.
export type StepId = "welcome" | "agent" | "provider" | "system-prompt" | "skills" | "mcp";

export function onboardingSteps(firstAgent: boolean, providerReadyAtOpen: boolean): StepId[] {
  void firstAgent, providerReadyAtOpen;
  throw new Error("not built yet");
}

/** "Step N of M" with " · Required" or " · Optional". */
export function stepHeader(steps: StepId[], current: StepId): string {
  void steps, current;
  throw new Error("not built yet");
}

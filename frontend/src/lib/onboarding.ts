// The first-run steps and their header.
export type StepId = "welcome" | "agent" | "provider" | "system-prompt" | "skills" | "mcp";

/**
 * The steps of a first-run setup. `firstAgent`: no other agent is onboarded.
 * `providerReadyAtOpen`: a provider was ready when the view opened.
 */
export function onboardingSteps(firstAgent: boolean, providerReadyAtOpen: boolean): StepId[] {
  const steps: StepId[] = ["welcome"];
  if (firstAgent) steps.push("agent");
  if (firstAgent || !providerReadyAtOpen) steps.push("provider");
  steps.push("system-prompt", "skills", "mcp");
  return steps;
}

/** "Step N of M" with " · Required" or " · Optional"; "" for a step not in `steps`. */
export function stepHeader(steps: StepId[], current: StepId): string {
  const index = steps.indexOf(current);
  if (index < 0) return "";
  const start = Math.max(0, steps.indexOf("welcome"));
  let text = "Step " + (index - start) + " of " + (steps.length - 1 - start);
  if (current === "provider") text += " · Required";
  else if (current === "skills" || current === "mcp") text += " · Optional";
  return text;
}

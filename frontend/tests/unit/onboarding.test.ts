import { describe, expect, it } from "vitest";
import { onboardingSteps, stepHeader, type StepId } from "../../src/lib/onboarding";

describe("onboardingSteps", () => {
  it.each<[boolean, boolean, StepId[]]>([
    [true, false, ["welcome", "agent", "provider", "system-prompt", "skills", "mcp"]],
    // The first agent always sets up a provider, even with one ready.
    [true, true, ["welcome", "agent", "provider", "system-prompt", "skills", "mcp"]],
    [false, false, ["welcome", "provider", "system-prompt", "skills", "mcp"]],
    [false, true, ["welcome", "system-prompt", "skills", "mcp"]],
  ])("first agent %s, provider ready %s", (first, ready, expected) => {
    expect(onboardingSteps(first, ready)).toEqual(expected);
  });
});

describe("stepHeader", () => {
  const all = onboardingSteps(true, false);
  const short = onboardingSteps(false, true);
  it.each<[StepId[], StepId, string]>([
    [all, "welcome", "Step 0 of 5"],
    [all, "agent", "Step 1 of 5"],
    [all, "provider", "Step 2 of 5 · Required"],
    [all, "system-prompt", "Step 3 of 5"],
    [all, "skills", "Step 4 of 5 · Optional"],
    [all, "mcp", "Step 5 of 5 · Optional"],
    [short, "welcome", "Step 0 of 3"],
    [short, "system-prompt", "Step 1 of 3"],
    [short, "mcp", "Step 3 of 3 · Optional"],
    [short, "provider", ""],
  ])("%j at %s", (steps, current, expected) => {
    expect(stepHeader(steps, current)).toBe(expected);
  });
});

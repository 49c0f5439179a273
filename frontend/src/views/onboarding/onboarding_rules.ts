// The decisions of first-run setup that need no page: when a provider can be
// used, which provider becomes the agent's default, and what the buttons read.
import type { ProfileDto, ProfileSettings, ProviderDto } from "../../ipc/bindings";
import type { StepId } from "../../lib/onboarding";

/** A provider can be used as it stands: it holds a key, or it needs none from the environment. */
export function isProviderReady(p: ProviderDto): boolean {
  return p.hasApiKey || p.envVar === null || p.envVar.trim() === "";
}

export function readyNames(providers: ProviderDto[]): Set<string> {
  return new Set(providers.filter(isProviderReady).map((p) => p.name));
}

/**
 * The providers made ready during setup, in the order they became ready:
 * `madeReady` plus those ready in `now` that were not ready in `before`.
 */
export function trackMadeReady(before: Set<string>, now: ProviderDto[], madeReady: string[]): string[] {
  const out = [...madeReady];
  for (const name of readyNames(now)) {
    if (!before.has(name) && !out.includes(name)) out.push(name);
  }
  return out;
}

/**
 * The provider to save as the agent's default, or null when the default
 * stays. A default that was already usable before setup stays; otherwise the
 * first provider made ready during setup that is still ready wins, then the
 * present default if it is ready, then the first ready provider.
 */
export function chooseDefaultProvider(
  providers: ProviderDto[],
  currentDefault: string,
  madeReady: string[],
): string | null {
  const ready = providers.filter(isProviderReady).map((p) => p.name);
  const isReady = (n: string) => ready.includes(n);
  if (isReady(currentDefault) && !madeReady.includes(currentDefault)) return null;
  const choice = madeReady.find(isReady) ?? (isReady(currentDefault) ? currentDefault : (ready[0] ?? null));
  return choice === null || choice === currentDefault ? null : choice;
}

/** The four fields as saved: the name trimmed. */
export function profileSettingsOf(form: ProfileSettings): ProfileSettings {
  return { name: form.name.trim(), description: form.description, icon: form.icon, color: form.color };
}

export function profileChanged(agent: ProfileDto, form: ProfileSettings): boolean {
  const f = profileSettingsOf(form);
  return (
    agent.name !== f.name || agent.description !== f.description || agent.icon !== f.icon || agent.color !== f.color
  );
}

/** Another agent that finished setup, to go back to instead of setting this one up now. */
export function otherOnboardedAgent(agents: ProfileDto[], activeId: string | null): ProfileDto | null {
  return agents.find((a) => a.id !== activeId && a.onboarded) ?? null;
}

export function mainButtonLabel(step: StepId, last: boolean, saving: boolean): string {
  if (saving) return "Saving…";
  if (step === "welcome") return "Get started";
  return last ? "Start chatting" : "Continue";
}

/** Why the main button is off, or null when it is on. */
export function blockedReason(step: StepId, name: string, anyProviderReady: boolean): string | null {
  if (step === "agent" && name.trim() === "") return "Give your agent a name to continue.";
  if (step === "provider" && !anyProviderReady) return "Add an API key to at least one provider to continue.";
  return null;
}

/** A starting point for the system prompt that names the agent. */
export function examplePrompt(agentName: string): string {
  const name = agentName.trim() || "Quillmar";
  return [
    `You are ${name}, a careful and friendly assistant.`,
    "",
    "- Ask a short question when a request is ambiguous instead of guessing.",
    "- Explain what you are about to change before you change files, and keep changes small.",
    "- Prefer clear, plain answers; show code or commands only when they help.",
    "- Say so when you are unsure, and never invent facts, files or results.",
  ].join("\n");
}

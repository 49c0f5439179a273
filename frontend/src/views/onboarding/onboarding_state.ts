// First-run setup's state: the steps, where the user stands, and what the
// steps hold until they are saved. Lives as long as the view; everything runs
// on the page's thread. Each step is saved before the next one shows, and a
// failure keeps the user on the step with the reason under it.
import { computed, signal } from "@preact/signals";
import { listProviders, readSystemPrompt, type ProfileSettings, type ProviderDto } from "../../ipc/bindings";
import { AGENT_ICON_IDS } from "../../components/agent_icon";
import { activeAgent, agents, analyticsEnabled, onboarding, templates } from "../../state/store";
import { changeAnalyticsEnabled, reloadAgents, switchAgent } from "../../state/actions";
import { plainError } from "../../lib/errors";
import { runBusy } from "../../lib/busy";
import { onboardingSteps, type StepId } from "../../lib/onboarding";
import {
  ensureDefaultProvider,
  finishOnboarding,
  saveAgentStep,
  saveSystemPromptStep,
  StepError,
  storeStep,
  type AgentStepProgress,
} from "./onboarding_flow";
import {
  blockedReason,
  examplePrompt,
  isProviderReady,
  otherOnboardedAgent,
  readyNames,
  trackMadeReady,
} from "./onboarding_rules";

/** The agent step's fields: the active agent's, or the first template's for a new agent. */
function initialForm(): ProfileSettings {
  const a = activeAgent.value;
  if (a) return { name: a.name, description: a.description, icon: a.icon, color: a.color };
  const t = templates.value[0];
  return { name: "", description: t?.description ?? "", icon: t?.icon ?? AGENT_ICON_IDS[0], color: "" };
}

const errorText = (e: unknown) => (e instanceof StepError ? e.message : plainError(e));

export type OnboardingState = ReturnType<typeof createOnboardingState>;

export function createOnboardingState() {
  /** The steps of this setup; null until the first look at agents and providers. */
  const steps = signal<StepId[] | null>(null);
  const step = signal<StepId>("welcome");
  const providers = signal<ProviderDto[]>([]);
  const providerError = signal<string | null>(null);
  /** Why the last save of a step failed, shown under the step. */
  const error = signal<string | null>(null);
  const saving = signal(false);
  const form = signal<ProfileSettings>(initialForm());
  const prompt = signal("");
  /** The stored prompt as last read or saved; null when it could not be read. */
  const savedPrompt = signal<string | null>(null);
  const promptLoading = signal(false);
  const analytics = signal(analyticsEnabled.value);

  const index = computed(() => Math.max(0, (steps.value ?? []).indexOf(step.value)));
  const last = computed(() => index.value === (steps.value ?? []).length - 1);
  const anyReady = computed(() => providers.value.some(isProviderReady));
  /** Why the main button is off, or null. */
  const blocked = computed(() => blockedReason(step.value, form.value.name, anyReady.value));
  /** Another agent that finished setup, which "Set up later" goes back to. */
  const other = computed(() => otherOnboardedAgent(agents.value, activeAgent.value?.id ?? null));

  // Which providers could be used at the last look, and which became usable here.
  let lastReady = new Set<string>();
  let madeReady: string[] = [];
  const progress: AgentStepProgress = { createdId: null };
  /** The agent whose prompt was read (or is being read). */
  let promptOf: string | null = null;
  let disposed = false;

  /** The first look: the agents and providers decide the steps; setup resumes at the stored step. */
  async function load(): Promise<void> {
    await reloadAgents().catch((e) => console.error("Failed to reload the agents:", e));
    let list: ProviderDto[] = [];
    try {
      list = await listProviders();
    } catch (e) {
      if (!disposed) providerError.value = plainError(e);
    }
    if (disposed) return;
    const firstAgent = otherOnboardedAgent(agents.value, activeAgent.value?.id ?? null) === null;
    const ready = readyNames(list);
    const all = onboardingSteps(firstAgent, ready.size > 0);
    lastReady = ready;
    providers.value = list;
    form.value = initialForm();
    analytics.value = analyticsEnabled.value;
    const stored = onboarding.value.step;
    step.value = all.find((s) => s === stored) ?? "welcome";
    steps.value = all;
  }

  /** Answers that arrive after the view closed change nothing. */
  function dispose(): void {
    disposed = true;
  }

  /** Reads the prompt of the agent being set up once its step shows. */
  function showPrompt(agentId: string | null): void {
    if (step.value !== "system-prompt" || agentId === null || promptOf === agentId) return;
    promptOf = agentId;
    promptLoading.value = true;
    readSystemPrompt(agentId).then(
      (text) => {
        if (promptOf !== agentId) return;
        prompt.value = text;
        savedPrompt.value = text;
        promptLoading.value = false;
      },
      (e) => {
        if (promptOf !== agentId) return;
        savedPrompt.value = null;
        error.value = plainError(e);
        promptLoading.value = false;
      },
    );
  }

  function goTo(s: StepId): void {
    error.value = null;
    step.value = s;
  }

  /** Runs a save with the buttons off; its failure shows under the step. */
  function run(work: () => Promise<void>): Promise<void> {
    return runBusy(saving, async () => {
      error.value = null;
      try {
        await work();
      } catch (e) {
        error.value = errorText(e);
      }
    }) as Promise<void>;
  }

  /** The main button: saves the step, then shows the next one or ends setup. */
  function main(): Promise<void> {
    const all = steps.value ?? [];
    const at = step.value;
    const next = all[index.value + 1] ?? null;
    const isLast = last.value;
    return run(async () => {
      const active = activeAgent.value;
      switch (at) {
        case "welcome":
          if (!all.includes("provider") && active) await ensureDefaultProvider(active.id, []);
          break;
        case "agent":
          await saveAgentStep(active, form.value, next ?? at, progress);
          if (next) goTo(next);
          return;
        case "provider":
          if (!active) throw new StepError("There's no agent yet.");
          await ensureDefaultProvider(active.id, madeReady);
          break;
        case "system-prompt":
          if (!active) throw new StepError("There's no agent yet.");
          if (!promptLoading.value) {
            const text = prompt.value;
            await saveSystemPromptStep(active.id, text, savedPrompt.value);
            savedPrompt.value = text;
          }
          break;
        default:
          break;
      }
      if (isLast || next === null) {
        await finishOnboarding();
        return;
      }
      await storeStep(next);
      goTo(next);
    });
  }

  /** "Skip" on an optional step: nothing saved, on to the next step or the end. */
  function skip(): Promise<void> {
    const next = (steps.value ?? [])[index.value + 1] ?? null;
    return run(async () => {
      if (next === null) {
        await finishOnboarding();
        return;
      }
      await storeStep(next);
      goTo(next);
    });
  }

  function back(): void {
    const prev = (steps.value ?? [])[index.value - 1];
    if (!prev) return;
    void storeStep(prev);
    goTo(prev);
  }

  /** "Skip setup": done with setup as things stand. */
  const skipSetup = () => run(finishOnboarding);

  /** "Set up later": back to the other agent that finished setup. */
  function setUpLater(): Promise<void> {
    const to = other.value;
    return to === null ? Promise.resolve() : run(() => switchAgent(to.id));
  }

  /** The providers editor stored a change; `list` is the reloaded list. */
  function providersChanged(list: ProviderDto[]): void {
    madeReady = trackMadeReady(lastReady, list, madeReady);
    lastReady = readyNames(list);
    providers.value = list;
    providerError.value = null;
  }

  function setAnalytics(on: boolean): void {
    analytics.value = on;
    changeAnalyticsEnabled(on).catch((e: unknown) => {
      console.error("Failed to save the usage-data setting:", e);
      // The setting went back to what is stored; the switch shows it.
      analytics.value = analyticsEnabled.value;
    });
  }

  /** Fills the prompt with the example, named after the agent. */
  function fillExample(): void {
    prompt.value = examplePrompt(activeAgent.value?.name ?? form.value.name);
  }

  return {
    steps,
    step,
    providers,
    providerError,
    error,
    saving,
    form,
    prompt,
    savedPrompt,
    promptLoading,
    analytics,
    index,
    last,
    anyReady,
    blocked,
    other,
    load,
    dispose,
    showPrompt,
    main,
    skip,
    back,
    skipSetup,
    setUpLater,
    providersChanged,
    setAnalytics,
    fillExample,
  };
}

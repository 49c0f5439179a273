// First-run setup of the active agent: a few steps, each saved before the
// next one shows, and resumed at the stored step when the window reopens.
import { AGENT_ICON_IDS, AgentColorPicker, AgentIconPicker } from "../../components/agent_icon";
import { useEffect, useRef, useState } from "preact/hooks";
import {
  listProviders,
  readSystemPrompt,
  type ProfileSettings,
  type ProviderDto,
} from "../../ipc/bindings";
import { activeAgent, agents, analyticsConfigured, analyticsEnabled, onboarding, templates } from "../../state/store";
import { changeAnalyticsEnabled, reloadAgents, switchAgent } from "../../state/actions";
import { plainError } from "../../lib/errors";
import { onboardingSteps, stepHeader, type StepId } from "../../lib/onboarding";
import { ProvidersEditor } from "../settings/providers_editor";
import { SkillsEditor } from "../agent_settings/skills_editor";
import { McpEditor } from "../agent_settings/mcp_editor";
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
  mainButtonLabel,
  otherOnboardedAgent,
  readyNames,
  trackMadeReady,
} from "./onboarding_rules";
import "./onboarding_view.css";

function initialForm(): ProfileSettings {
  const a = activeAgent.value;
  if (a) return { name: a.name, description: a.description, icon: a.icon, color: a.color };
  const t = templates.value[0];
  return { name: "", description: t?.description ?? "", icon: t?.icon ?? AGENT_ICON_IDS[0], color: "" };
}

const errorText = (e: unknown) => (e instanceof StepError ? e.message : plainError(e));

export default function OnboardingView() {
  const [steps, setSteps] = useState<StepId[] | null>(null);
  const [step, setStep] = useState<StepId>("welcome");
  const [providers, setProviders] = useState<ProviderDto[]>([]);
  const [providerError, setProviderError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [form, setForm] = useState<ProfileSettings>(initialForm);
  const [prompt, setPrompt] = useState("");
  const [savedPrompt, setSavedPrompt] = useState<string | null>(null);
  const [promptLoading, setPromptLoading] = useState(false);
  const [analytics, setAnalytics] = useState(analyticsEnabled.value);

  // Which providers could be used at the last look, and which became usable here.
  const lastReady = useRef<Set<string>>(new Set());
  const madeReady = useRef<string[]>([]);
  const progress = useRef<AgentStepProgress>({ createdId: null });
  const promptOf = useRef<string | null>(null);

  const agent = activeAgent.value;
  const agentId = agent?.id ?? null;

  useEffect(() => {
    let live = true;
    void (async () => {
      await reloadAgents().catch((e) => console.error("Failed to reload the agents:", e));
      let list: ProviderDto[] = [];
      try {
        list = await listProviders();
      } catch (e) {
        if (live) setProviderError(plainError(e));
      }
      if (!live) return;
      const firstAgent = otherOnboardedAgent(agents.value, activeAgent.value?.id ?? null) === null;
      const ready = readyNames(list);
      const all = onboardingSteps(firstAgent, ready.size > 0);
      lastReady.current = ready;
      setProviders(list);
      setForm(initialForm());
      setAnalytics(analyticsEnabled.value);
      const stored = onboarding.value.step;
      setStep(all.find((s) => s === stored) ?? "welcome");
      setSteps(all);
    })();
    return () => {
      live = false;
    };
  }, []);

  // The prompt of the agent being set up, read when its step shows.
  useEffect(() => {
    if (step !== "system-prompt" || agentId === null || promptOf.current === agentId) return;
    promptOf.current = agentId;
    setPromptLoading(true);
    readSystemPrompt(agentId).then(
      (text) => {
        if (promptOf.current !== agentId) return;
        setPrompt(text);
        setSavedPrompt(text);
        setPromptLoading(false);
      },
      (e) => {
        if (promptOf.current !== agentId) return;
        setSavedPrompt(null);
        setError(plainError(e));
        setPromptLoading(false);
      },
    );
  }, [step, agentId]);

  if (steps === null) return <div class="onboarding loading">Loading…</div>;

  const index = Math.max(0, steps.indexOf(step));
  const last = index === steps.length - 1;
  const anyReady = providers.some(isProviderReady);
  const blocked = blockedReason(step, form.name, anyReady);
  const other = otherOnboardedAgent(agents.value, agentId);

  const goTo = (s: StepId) => {
    setError(null);
    setStep(s);
  };

  async function run(work: () => Promise<void>) {
    setSaving(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  }

  const main = () =>
    run(async () => {
      const next = steps[index + 1] ?? null;
      const active = activeAgent.value;
      switch (step) {
        case "welcome":
          if (!steps.includes("provider") && active) await ensureDefaultProvider(active.id, []);
          break;
        case "agent":
          await saveAgentStep(active, form, next ?? step, progress.current);
          if (next) goTo(next);
          return;
        case "provider":
          if (!active) throw new StepError("There's no agent yet.");
          await ensureDefaultProvider(active.id, madeReady.current);
          break;
        case "system-prompt":
          if (!active) throw new StepError("There's no agent yet.");
          if (!promptLoading) {
            await saveSystemPromptStep(active.id, prompt, savedPrompt);
            setSavedPrompt(prompt);
          }
          break;
        default:
          break;
      }
      if (last || next === null) {
        await finishOnboarding();
        return;
      }
      await storeStep(next);
      goTo(next);
    });

  const skip = () =>
    run(async () => {
      const next = steps[index + 1] ?? null;
      if (next === null) {
        await finishOnboarding();
        return;
      }
      await storeStep(next);
      goTo(next);
    });

  const back = () => {
    const prev = steps[index - 1];
    if (!prev) return;
    void storeStep(prev);
    goTo(prev);
  };

  const onProvidersChanged = (list: ProviderDto[]) => {
    madeReady.current = trackMadeReady(lastReady.current, list, madeReady.current);
    lastReady.current = readyNames(list);
    setProviders(list);
    setProviderError(null);
  };

  const toggleAnalytics = (on: boolean) => {
    setAnalytics(on);
    changeAnalyticsEnabled(on).catch((e: unknown) =>
      console.error("Failed to save the usage-data setting:", e),
    );
  };

  return (
    <div class="onboarding">
      <div class="onboarding-card">
        <p class="onboarding-header">{stepHeader(steps, step)}</p>
        <div class="onboarding-body">
          {step === "welcome" && <Welcome analytics={analytics} onAnalytics={toggleAnalytics} disabled={saving} />}
          {step === "agent" && <AgentForm form={form} onChange={setForm} disabled={saving} />}
          {step === "provider" && (
            <section>
              <h1>Connect a model provider</h1>
              <p class="onboarding-lead">
                Your agent talks to a large language model through a provider. Turn one on and give it an API key.
              </p>
              {providerError !== null && (
                <p class="onboarding-error" role="alert">
                  {providerError}
                </p>
              )}
              <ProvidersEditor onChanged={onProvidersChanged} />
            </section>
          )}
          {step === "system-prompt" && (
            <section>
              <h1>System prompt</h1>
              <p class="onboarding-lead">
                The standing instructions your agent reads before every chat: its role, its tone, its rules.
              </p>
              <textarea
                class="onboarding-prompt"
                aria-label="System prompt"
                value={prompt}
                disabled={saving || promptLoading}
                placeholder={promptLoading ? "Loading…" : ""}
                onInput={(e) => setPrompt((e.currentTarget as HTMLTextAreaElement).value)}
              />
              <button
                type="button"
                class="onboarding-secondary"
                disabled={saving || promptLoading}
                onClick={() => setPrompt(examplePrompt(agent?.name ?? form.name))}
              >
                Use example
              </button>
            </section>
          )}
          {step === "skills" && (
            <section>
              <h1>Skills</h1>
              <p class="onboarding-lead">
                Skills are instructions your agent can load when a task calls for them. Add some now or later.
              </p>
              {agentId !== null ? <SkillsEditor profileId={agentId} /> : <p>There's no agent yet.</p>}
            </section>
          )}
          {step === "mcp" && (
            <section>
              <h1>MCP servers</h1>
              <p class="onboarding-lead">
                MCP servers give your agent more tools, such as a browser or a database. Add some now or later.
              </p>
              {agentId !== null ? <McpEditor profileId={agentId} /> : <p>There's no agent yet.</p>}
            </section>
          )}
        </div>
        {error !== null && (
          <p class="onboarding-error" role="alert">
            {error}
          </p>
        )}
        {blocked !== null && <p class="onboarding-hint">{blocked}</p>}
        <footer class="onboarding-actions">
          <div class="onboarding-actions-left">
            {index > 0 && (
              <button type="button" class="onboarding-secondary" disabled={saving} onClick={back}>
                Back
              </button>
            )}
            {other !== null && (
              <button
                type="button"
                class="onboarding-link"
                disabled={saving}
                onClick={() => void run(() => switchAgent(other.id))}
              >
                Set up later
              </button>
            )}
          </div>
          <div class="onboarding-actions-right">
            {step === "welcome" && agent !== null && anyReady && (
              <button
                type="button"
                class="onboarding-secondary"
                disabled={saving}
                onClick={() => void run(finishOnboarding)}
              >
                Skip setup
              </button>
            )}
            {(step === "skills" || step === "mcp") && (
              <button type="button" class="onboarding-secondary" disabled={saving} onClick={() => void skip()}>
                Skip
              </button>
            )}
            <button
              type="button"
              class="onboarding-primary"
              disabled={saving || blocked !== null}
              onClick={() => void main()}
            >
              {mainButtonLabel(step, last, saving)}
            </button>
          </div>
        </footer>
      </div>
    </div>
  );
}

function Welcome(props: { analytics: boolean; onAnalytics: (on: boolean) => void; disabled: boolean }) {
  return (
    <section>
      <h1>Welcome to Quillmar Studio</h1>
      <p class="onboarding-lead">
        Let's set up your agent: who it is, which model it uses, and what it can do. It takes a minute, and you
        can change everything later in the settings.
      </p>
      {analyticsConfigured.value && (
        <>
          <label class="onboarding-switch">
            <input
              type="checkbox"
              checked={props.analytics}
              disabled={props.disabled}
              onChange={(e) => props.onAnalytics((e.currentTarget as HTMLInputElement).checked)}
            />
            <span>Share anonymous usage data</span>
          </label>
          <p class="onboarding-note">
            Which views you open and which features you use, never your chats, files or keys.
          </p>
        </>
      )}
    </section>
  );
}

function AgentForm(props: { form: ProfileSettings; onChange: (f: ProfileSettings) => void; disabled: boolean }) {
  const { form, onChange, disabled } = props;
  const set = (change: Partial<ProfileSettings>) => onChange({ ...form, ...change });
  const value = (e: Event) => (e.currentTarget as HTMLInputElement | HTMLSelectElement).value;
  return (
    <section>
      <h1>Your agent</h1>
      <p class="onboarding-lead">Give your agent a name and a look, so you can tell it apart later.</p>
      <div class="onboarding-fields">
        <label>
          <span>Name</span>
          <input
            type="text"
            value={form.name}
            disabled={disabled}
            placeholder="Name"
            onInput={(e) => set({ name: value(e) })}
          />
        </label>
        <label>
          <span>Description</span>
          <input
            type="text"
            value={form.description}
            disabled={disabled}
            placeholder="Description"
            onInput={(e) => set({ description: value(e) })}
          />
        </label>
        <div class="onb-field">
          <span>Icon</span>
          <AgentIconPicker value={form.icon} color={form.color} onChange={(icon) => set({ icon })} />
        </div>
        <div class="onb-field">
          <span>Colour</span>
          <AgentColorPicker value={form.color} onChange={(color) => set({ color })} />
        </div>
      </div>
    </section>
  );
}

// First-run setup of the active agent: a few steps, each saved before the
// next one shows, and resumed at the stored step when the window reopens.
// The steps' state and what they do live in `onboarding_state.ts`.
import { AgentColorPicker, AgentIconPicker } from "../../components/agent_icon";
import { ErrorMessage } from "../../components/error_message";
import { useEffect, useMemo } from "preact/hooks";
import type { ProfileSettings } from "../../ipc/bindings";
import { activeAgent, analyticsConfigured } from "../../state/store";
import { stepHeader } from "../../lib/onboarding";
import { ProvidersEditor } from "../settings/providers_editor";
import { SkillsEditor } from "../agent_settings/skills_editor";
import { McpEditor } from "../agent_settings/mcp_editor";
import { mainButtonLabel } from "./onboarding_rules";
import { createOnboardingState } from "./onboarding_state";
import "./onboarding_view.css";

export default function OnboardingView() {
  // The state lives as long as the view.
  const state = useMemo(() => createOnboardingState(), []);
  useEffect(() => {
    void state.load();
    return () => state.dispose();
  }, [state]);

  const agent = activeAgent.value;
  const agentId = agent?.id ?? null;
  const step = state.step.value;
  // The prompt of the agent being set up, read when its step shows.
  useEffect(() => state.showPrompt(agentId), [step, agentId]);

  const steps = state.steps.value;
  if (steps === null) return <div class="onboarding loading">Loading…</div>;

  const index = state.index.value;
  const last = state.last.value;
  const anyReady = state.anyReady.value;
  const blocked = state.blocked.value;
  const other = state.other.value;
  const saving = state.saving.value;
  const error = state.error.value;
  const providerError = state.providerError.value;
  const promptLoading = state.promptLoading.value;

  return (
    <div class="onboarding">
      <div class="onboarding-card">
        <p class="onboarding-header">{stepHeader(steps, step)}</p>
        <div class="onboarding-body">
          {step === "welcome" && (
            <Welcome analytics={state.analytics.value} onAnalytics={state.setAnalytics} disabled={saving} />
          )}
          {step === "agent" && (
            <AgentForm form={state.form.value} onChange={(f) => (state.form.value = f)} disabled={saving} />
          )}
          {step === "provider" && (
            <section>
              <h1>Connect a model provider</h1>
              <p class="onboarding-lead">
                Your agent talks to a large language model through a provider. Turn one on and give it an API key.
              </p>
              <ErrorMessage class="onboarding-error" text={providerError} />
              <ProvidersEditor onChanged={state.providersChanged} />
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
                value={state.prompt.value}
                disabled={saving || promptLoading}
                placeholder={promptLoading ? "Loading…" : ""}
                onInput={(e) => (state.prompt.value = (e.currentTarget as HTMLTextAreaElement).value)}
              />
              <button
                type="button"
                class="onboarding-secondary"
                disabled={saving || promptLoading}
                onClick={state.fillExample}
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
        <ErrorMessage class="onboarding-error" text={error} />
        {blocked !== null && <p class="onboarding-hint">{blocked}</p>}
        <footer class="onboarding-actions">
          <div class="onboarding-actions-left">
            {index > 0 && (
              <button type="button" class="onboarding-secondary" disabled={saving} onClick={state.back}>
                Back
              </button>
            )}
            {other !== null && (
              <button type="button" class="onboarding-link" disabled={saving} onClick={() => void state.setUpLater()}>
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
                onClick={() => void state.skipSetup()}
              >
                Skip setup
              </button>
            )}
            {(step === "skills" || step === "mcp") && (
              <button type="button" class="onboarding-secondary" disabled={saving} onClick={() => void state.skip()}>
                Skip
              </button>
            )}
            <button
              type="button"
              class="onboarding-primary"
              disabled={saving || blocked !== null}
              onClick={() => void state.main()}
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
        Let's set up your agent: who it is, which model it uses, and what it can do. It takes a minute, and you can
        change everything later in the settings.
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

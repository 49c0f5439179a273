// The agent's configuration file as raw text; saving restarts the agent.
import { useEffect, useState } from "preact/hooks";
import { saveConfig } from "../../ipc/bindings";
import { saveAndRestart, type AgentModel } from "./agent_model";
import { PathLine } from "./prompt_tab";
import { configErrorText } from "./helpers";
import { DiagramError, ErrorText, Note, Section, inputValue } from "./ui";

export function AdvancedTab(props: { model: AgentModel }) {
  const model = props.model;
  const loaded = model.configText.value;
  // The text the draft started from; a reload replaces an unchanged draft only.
  const [base, setBase] = useState<string | null>(null);
  const [draft, setDraft] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);

  useEffect(() => {
    if (loaded !== null && (base === null || draft === base)) {
      setBase(loaded);
      setDraft(loaded);
    }
  }, [loaded]);

  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setDone(false);
    const text = draft;
    const outcome = await saveAndRestart(model, () => saveConfig(model.profileId, text), "config");
    setBusy(false);
    setError(outcome.error);
    if (outcome.saved) {
      setBase(text);
      setDone(outcome.error === null);
    }
  };
  const dirty = base !== null && draft !== base;
  const shownError = error === null || error === "" ? null : configErrorText(error);

  return (
    <div class="as-tab">
      <Section title="Configuration file">
        <PathLine path={model.configPath.value} />
        <Note>The agent's whole configuration. Saving restarts the agent with it.</Note>
        <form class="as-form" onSubmit={save}>
          <textarea
            class="as-editor as-code"
            aria-label="Configuration"
            spellcheck={false}
            rows={24}
            value={draft}
            disabled={base === null}
            onInput={(e) => {
              setDraft(inputValue(e));
              setDone(false);
            }}
          />
          {shownError !== null && (shownError.diagram ? <DiagramError text={shownError.text} /> : <ErrorText text={shownError.text} />)}
          <div class="as-actions">
            <button type="submit" class="as-primary" disabled={busy || !dirty}>
              {busy ? "Saving…" : "Save"}
            </button>
            <button type="button" disabled={busy || !dirty} onClick={() => setDraft(base ?? "")}>
              Discard
            </button>
            {done && !dirty && <span class="as-ok">Saved.</span>}
          </div>
        </form>
      </Section>
    </div>
  );
}

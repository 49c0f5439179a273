// The agent's system prompt file. The engine reads it afresh for every
// prompt, so saving needs no restart.
import { useEffect, useState } from "preact/hooks";
import { getSystemPromptPath, readSystemPrompt, saveSystemPrompt, type ProfileDto } from "../../ipc/bindings";
import { plainError } from "../../lib/errors";
import { ErrorText, Note, Section, inputValue } from "./ui";

export function PathLine(props: { path: string | null }) {
  const [copied, setCopied] = useState(false);
  if (props.path === null) return null;
  const copy = () =>
    navigator.clipboard.writeText(props.path!).then(
      () => setCopied(true),
      (e) => console.error("Failed to copy the path:", e),
    );
  return (
    <div class="as-path-line">
      <code class="as-path">{props.path}</code>
      <button type="button" class="as-link" onClick={copy}>
        Copy path
      </button>
      {copied && <span class="as-ok">Copied.</span>}
    </div>
  );
}

export function SystemPromptTab(props: { profile: ProfileDto }) {
  const id = props.profile.id;
  const [path, setPath] = useState<string | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);

  useEffect(() => {
    getSystemPromptPath(id).then(setPath, (e) => console.error("Failed to get the system prompt's path:", e));
    readSystemPrompt(id).then(
      (t) => {
        setSaved(t);
        setText(t);
      },
      (e) => setError(plainError(e)),
    );
  }, [id]);

  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setDone(false);
    try {
      await saveSystemPrompt(id, text);
      setSaved(text);
      setDone(true);
    } catch (err) {
      setError(plainError(err));
    } finally {
      setBusy(false);
    }
  };
  const dirty = saved !== null && text !== saved;

  return (
    <div class="as-tab">
      <Section title="System Prompt">
        <PathLine path={path} />
        <Note>What the agent is told before every chat. A saved change applies from the next message on.</Note>
        <form class="as-form" onSubmit={save}>
          <textarea
            class="as-editor"
            aria-label="System prompt"
            rows={18}
            value={text}
            disabled={saved === null}
            onInput={(e) => {
              setText(inputValue(e));
              setDone(false);
            }}
          />
          <ErrorText text={error} />
          <div class="as-actions">
            <button type="submit" class="as-primary" disabled={busy || !dirty}>
              {busy ? "Saving…" : "Save"}
            </button>
            <button type="button" disabled={busy || !dirty} onClick={() => setText(saved ?? "")}>
              Discard
            </button>
            {done && !dirty && <span class="as-ok">Saved.</span>}
          </div>
        </form>
      </Section>
    </div>
  );
}

// An agent's MCP servers with their status and the entry form; used by the
// agent settings and by onboarding. The agent starts its MCP servers when it
// starts, so every change restarts it.
import { useRef, useState } from "preact/hooks";
import { deleteMcpServer, getMcpServer, saveMcpServer } from "../../ipc/bindings";
import { plainError } from "../../lib/errors";
import { useBusy } from "../../lib/busy";
import { ErrorMessage } from "../../components/error_message";
import { confirmAction } from "../../components/confirm";
import { checkStored, sameJson, useOnReturn } from "../../state/changed_elsewhere";
import { confirmDiscard, useUnsavedChanges } from "../../state/unsaved";
import { agentStillThere, saveAndRestart, useAgentModel } from "./agent_model";
import { buildMcpEntry, emptyMcpForm, mcpFormFromDto, type McpForm } from "./helpers";
import { ErrorText, KeyValueEditor, Note, inputValue } from "./ui";
import "./agent_settings.css";

interface Editing {
  /** The entry being edited; null for a new one. */
  original: string | null;
  form: McpForm;
}

function McpEntryForm(props: {
  editing: Editing;
  onChange: (form: McpForm) => void;
  onSubmit: () => void;
  onCancel: () => void;
  busy: boolean;
  error: string | null;
}) {
  const f = props.editing.form;
  const set = (patch: Partial<McpForm>) => props.onChange({ ...f, ...patch });
  return (
    <form
      class="as-form as-subform"
      onSubmit={(e) => {
        e.preventDefault();
        props.onSubmit();
      }}
    >
      <h3>{props.editing.original === null ? "New MCP server" : props.editing.original}</h3>
      <div class="as-segmented" role="radiogroup" aria-label="Connection">
        {(["command", "url"] as const).map((k) => (
          <label key={k} class={f.kind === k ? "selected" : ""}>
            <input type="radio" name="mcp-kind" checked={f.kind === k} onChange={() => set({ kind: k })} />
            {k === "command" ? "Command" : "URL"}
          </label>
        ))}
      </div>
      <label class="as-field as-narrow">
        <span>Name</span>
        <input type="text" value={f.name} onInput={(e) => set({ name: inputValue(e) })} />
      </label>
      {f.kind === "command" ? (
        <>
          <label class="as-field">
            <span>Command</span>
            <input type="text" spellcheck={false} value={f.command} onInput={(e) => set({ command: inputValue(e) })} />
          </label>
          <label class="as-field">
            <span>Arguments</span>
            <textarea
              class="as-code"
              spellcheck={false}
              rows={3}
              placeholder="One argument per line"
              value={f.args}
              onInput={(e) => set({ args: inputValue(e) })}
            />
          </label>
          <div class="as-field">
            <span>Environment variables</span>
            <KeyValueEditor
              label="Environment variable"
              rows={f.env}
              onChange={(env) => set({ env })}
              addLabel="Add variable"
            />
          </div>
        </>
      ) : (
        <>
          <label class="as-field">
            <span>URL</span>
            <input type="url" spellcheck={false} value={f.url} onInput={(e) => set({ url: inputValue(e) })} />
          </label>
          <div class="as-field">
            <span>Headers</span>
            <KeyValueEditor
              label="Header"
              rows={f.headers}
              onChange={(headers) => set({ headers })}
              addLabel="Add header"
            />
          </div>
        </>
      )}
      <label class="as-field as-narrow">
        <span>Tool timeout (seconds)</span>
        <input type="text" inputMode="numeric" value={f.timeout} onInput={(e) => set({ timeout: inputValue(e) })} />
      </label>
      <ErrorText text={props.error} />
      <div class="as-actions">
        <button type="submit" class="as-primary" disabled={props.busy}>
          {props.busy ? "Saving…" : "Save server"}
        </button>
        <button type="button" disabled={props.busy} onClick={props.onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}

export function McpEditor(props: { profileId: string }) {
  const model = useAgentModel(props.profileId);
  const live = model.live.value;
  const [editing, setEditing] = useState<Editing | null>(null);
  // The form as it was opened: what it holds beyond that is unsaved.
  const [opened, setOpened] = useState<McpForm | null>(null);
  const open = (next: Editing) => {
    setOpened(next.form);
    setEditing(next);
  };
  const unsaved = editing !== null && JSON.stringify(editing.form) !== JSON.stringify(opened);
  useUnsavedChanges(unsaved);
  const [error, setError] = useState<string | null>(null);
  const [formError, setFormError] = useState<string | null>(null);
  const [busy, run] = useBusy();

  // Changed elsewhere: an entry open without edits shows what is stored now.
  const shownNow = useRef<Editing | null>(null);
  shownNow.current = editing;
  useOnReturn(() => {
    const shown = editing;
    if (busy || unsaved || shown === null || shown.original === null) return;
    const name = shown.original;
    getMcpServer(props.profileId, name).then(
      (dto) => {
        const form = mcpFormFromDto(dto);
        if (shownNow.current === shown && !sameJson(form, shown.form)) open({ original: name, form });
      },
      (e) => console.error("Failed to read the MCP server again:", e),
    );
  });

  const edit = async (name: string) => {
    // Another server in the form's place leaves this one's changes behind.
    if (unsaved && !(await confirmDiscard())) return;
    setError(null);
    setFormError(null);
    try {
      open({ original: name, form: mcpFormFromDto(await getMcpServer(props.profileId, name)) });
    } catch (e) {
      setError(plainError(e));
    }
  };
  const save = async () => {
    if (!editing) return;
    const built = buildMcpEntry(editing.form);
    if (built.input === null) {
      setFormError(built.error);
      return;
    }
    const input = built.input;
    const name = editing.form.name.trim();
    const original = editing.original;
    const base = opened;
    const outcome = await run(
      async () => {
        setFormError(null);
        setError(null);
        if (original !== null && base !== null) {
          const verdict = await checkStored({
            what: "The MCP server “" + original + "”",
            base,
            mine: editing.form,
            read: () => getMcpServer(props.profileId, original).then(mcpFormFromDto),
            same: sameJson,
            stillThere: () => agentStillThere(props.profileId),
          });
          if (verdict.action === "reload") {
            if (verdict.stored === null) setEditing(null);
            else open({ original, form: verdict.stored });
            return null;
          }
          if (verdict.action !== "save") return null;
        }
        return saveAndRestart(model, () => saveMcpServer(props.profileId, name, original, input), "server");
      },
      // A second submit (Enter in a field) while one is stored is not another save.
      { exclusive: true },
    );
    if (outcome === undefined || outcome === null) return;
    if (!outcome.saved) {
      setFormError(outcome.error);
      return;
    }
    setEditing(null);
    setError(outcome.error);
  };
  const remove = async (name: string) => {
    const ok = await confirmAction({
      title: "Remove “" + name + "”?",
      message: "The agent stops using this MCP server. Its entry is removed from the configuration.",
      confirmLabel: "Remove",
      danger: true,
    });
    if (!ok) return;
    const outcome = await run(() => {
      setError(null);
      return saveAndRestart(model, () => deleteMcpServer(props.profileId, name), "removed");
    });
    if (outcome === undefined) return;
    if (outcome.saved && editing?.original === name) setEditing(null);
    setError(outcome.error);
  };

  return (
    <div class="as-mcp">
      <div class="as-section-head">
        <h2>MCP servers</h2>
        <button
          type="button"
          class="as-primary"
          disabled={busy || editing !== null}
          onClick={() => {
            setFormError(null);
            open({ original: null, form: emptyMcpForm() });
          }}
        >
          Add server
        </button>
      </div>
      <Note>MCP servers give the agent more tools: a program it starts, or a service it reaches by URL.</Note>
      <ErrorText text={error} />
      {live.loading && live.mcp.length === 0 ? (
        <Note>Loading…</Note>
      ) : live.mcp.length === 0 ? (
        <Note>
          {live.running ? "No MCP servers yet." : "The agent isn't running, so its MCP servers can't be listed."}
        </Note>
      ) : (
        <ul class="as-list">
          {live.mcp.map((s) => (
            <li class="as-item" key={s.name}>
              <div class="as-item-text">
                <strong>{s.name}</strong>
                <span class={s.connected ? "as-status ok" : "as-status bad"}>
                  {s.connected ? `Connected · ${s.toolCount} ${s.toolCount === 1 ? "tool" : "tools"}` : "Not connected"}
                </span>
                <ErrorMessage class="as-error-text" text={s.error} alert={false} />
              </div>
              <div class="as-actions">
                <button type="button" aria-label={"Edit " + s.name} disabled={busy} onClick={() => void edit(s.name)}>
                  Edit
                </button>
                <button
                  type="button"
                  class="as-danger"
                  aria-label={"Remove " + s.name}
                  disabled={busy}
                  onClick={() => void remove(s.name)}
                >
                  Remove
                </button>
              </div>
            </li>
          ))}
        </ul>
      )}
      {editing !== null && (
        <McpEntryForm
          editing={editing}
          busy={busy}
          error={formError}
          onChange={(form) => {
            setEditing({ ...editing, form });
            // The complaint was about what the form held before.
            setFormError(null);
          }}
          onSubmit={() => void save()}
          onCancel={() => {
            setEditing(null);
            setFormError(null);
          }}
        />
      )}
    </div>
  );
}

// A new agent: pick a template (when there is a choice), describe the agent,
// create it and switch to it.
import { useEffect, useState } from "preact/hooks";
import { getSharedMemoryStats, type ProfileTemplateDto } from "../../ipc/bindings";
import { templates } from "../../state/store";
import { AgentColorPicker, AgentIcon, AgentIconPicker, iconOrDefault } from "../agent_icon";
import { useBusy } from "../../lib/busy";
import { submitNewAgent } from "./dialog_actions";
import { DialogError, Modal } from "./modal";

export function NewAgentDialog(props: { onClose: () => void }) {
  const list = templates.value;
  const [picked, setPicked] = useState<ProfileTemplateDto | null>(null);
  // A single template needs no choosing (also when the list arrives after opening).
  const template = picked ?? (list.length === 1 ? list[0] : null);
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  // Until the user picks one, the icon is the template's.
  const [iconChoice, setIcon] = useState<string | null>(null);
  const icon = iconOrDefault(iconChoice ?? template?.icon ?? "");
  const [color, setColor] = useState<string>("");
  const [sharedMemory, setSharedMemory] = useState(false);
  // Null until the program answers. The switch holds its place meanwhile:
  // a row appearing later would move the buttons under a pointer about to click.
  const [sharedMemoryOffered, setSharedMemoryOffered] = useState<boolean | null>(null);
  const [busy, run] = useBusy();
  const [error, setError] = useState<string | null>(null);
  // Once the agent exists, a retry only switches to it: a second create
  // would leave a duplicate behind.
  const [createdId, setCreatedId] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    getSharedMemoryStats().then(
      (stats) => {
        if (live) setSharedMemoryOffered(stats.available);
      },
      (e) => {
        console.error("Failed to read the shared memory statistics:", e);
        if (live) setSharedMemoryOffered(false);
      },
    );
    return () => {
      live = false;
    };
  }, []);

  const choose = (t: ProfileTemplateDto) => {
    setPicked(t);
    setIcon(null);
    setError(null);
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    if (!template) return;
    const result = await run(
      async () => {
        setError(null);
        const form = { template: template.id, name, description, icon, color, sharedMemory };
        const r = await submitNewAgent(form, createdId);
        setCreatedId(r.createdId);
        return r;
      },
      { exclusive: true },
    );
    // Undefined: a submit was already running.
    if (result === undefined) return;
    if (result.error) setError(result.error);
    else props.onClose();
  };

  if (list.length === 0) {
    return (
      <Modal title="New agent" onClose={props.onClose}>
        <p class="dialog-note">There is no agent template to start from.</p>
        <div class="dialog-actions">
          <button type="button" class="dialog-primary" onClick={props.onClose}>
            Close
          </button>
        </div>
      </Modal>
    );
  }

  if (!template) {
    return (
      <Modal key="template" title="New agent" onClose={props.onClose} wide>
        <p class="dialog-note">Start from a template. You can change everything later.</p>
        <div class="template-list">
          {list.map((t) => (
            <button type="button" key={t.id} class="template-card" onClick={() => choose(t)}>
              <AgentIcon icon={t.icon} color="" size={20} />
              <span class="template-text">
                <span class="template-name">{t.name}</span>
                <span class="template-description">{t.description}</span>
              </span>
            </button>
          ))}
        </div>
        <div class="dialog-actions">
          <button type="button" onClick={props.onClose}>
            Cancel
          </button>
        </div>
      </Modal>
    );
  }

  const locked = busy || createdId !== null;
  return (
    // Keyed apart from the template step so that the form mounts afresh and takes focus.
    <Modal key="details" title="New agent" onClose={props.onClose} busy={busy} wide>
      <form onSubmit={submit} noValidate>
        {list.length > 1 && <p class="dialog-note">Template: {template.name}</p>}
        <label class="dialog-field">
          <span>Name</span>
          <input
            type="text"
            value={name}
            disabled={locked}
            placeholder={template.name}
            onInput={(e) => {
              setName(e.currentTarget.value);
              setError(null);
            }}
          />
        </label>
        <label class="dialog-field">
          <span>Description</span>
          <input
            type="text"
            value={description}
            disabled={locked}
            onInput={(e) => setDescription(e.currentTarget.value)}
          />
        </label>
        <div class="dialog-field">
          <span>Icon</span>
          <AgentIconPicker value={icon} color={color} onChange={locked ? () => {} : setIcon} />
        </div>
        <div class="dialog-field">
          <span>Colour</span>
          <AgentColorPicker value={color} onChange={locked ? () => {} : setColor} />
        </div>
        {sharedMemoryOffered !== false && (
          <label class="dialog-switch">
            <input
              type="checkbox"
              role="switch"
              checked={sharedMemory}
              disabled={locked || sharedMemoryOffered === null}
              onChange={(e) => setSharedMemory(e.currentTarget.checked)}
            />
            <span>
              Shared memory
              <small>Notes this agent saves can be read by your other agents that use shared memory.</small>
            </span>
          </label>
        )}
        <DialogError text={error} />
        <div class="dialog-actions">
          {list.length > 1 && createdId === null && (
            <button type="button" disabled={busy} onClick={() => setPicked(null)}>
              Back
            </button>
          )}
          <button type="button" disabled={busy} onClick={props.onClose}>
            Cancel
          </button>
          <button type="submit" class="dialog-primary" disabled={busy}>
            {busy ? "Creating…" : createdId !== null ? "Switch to agent" : "Create agent"}
          </button>
        </div>
      </form>
    </Modal>
  );
}

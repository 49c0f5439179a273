// The pickers under the composer: mode, effort, model and skills.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { useComputed } from "@preact/signals";
import type { EffortLevel, SessionMode } from "../../ipc/bindings";
import { composer, selectedSession } from "../../state/store";
import { chooseEffort, chooseMode, chooseModel, chooseSkills } from "../../state/actions";
import { EFFORTS, MODES, effortLabel, modeLabel, modelChipLabel } from "./chat_rules";

function logFailure(what: string) {
  return (e: unknown) => console.error(what, e);
}

/** A button that opens a small menu above it; Escape or a click elsewhere closes it. */
function Menu({
  label,
  title,
  disabled,
  class: extra,
  children,
}: {
  label: ComponentChildren;
  title: string;
  disabled?: boolean;
  class?: string;
  children: (close: () => void) => ComponentChildren;
}) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);
  return (
    <div class={"picker " + (extra ?? "")} ref={root}>
      <button
        type="button"
        class="picker-button"
        title={title}
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={disabled}
        onClick={() => setOpen(!open)}
      >
        {label}
      </button>
      {open && (
        <div class="picker-menu" role="menu" aria-label={title}>
          {children(() => setOpen(false))}
        </div>
      )}
    </div>
  );
}

function Item({ checked, onPick, children }: { checked: boolean; onPick: () => void; children: ComponentChildren }) {
  return (
    <button type="button" role="menuitemradio" aria-checked={checked} class="picker-item" onClick={onPick}>
      {children}
    </button>
  );
}

export function ModePicker() {
  // Derived values, so that a streaming reply does not re-render the pickers.
  const mode: SessionMode = useComputed(() => selectedSession.value?.settings?.mode ?? composer.value.mode).value;
  return (
    <Menu label={modeLabel(mode)} title="Mode">
      {(close) =>
        MODES.map((m) => (
          <Item
            key={m.value}
            checked={m.value === mode}
            onPick={() => {
              close();
              chooseMode(m.value).catch(logFailure("Failed to choose a mode:"));
            }}
          >
            <span class="item-label">{m.label}</span>
            <span class="item-description">{m.description}</span>
          </Item>
        ))
      }
    </Menu>
  );
}

export function EffortPicker() {
  const effort: EffortLevel | null = useComputed(() => {
    const session = selectedSession.value;
    return session ? session.effort : composer.value.effort;
  }).value;
  return (
    <Menu label={effortLabel(effort)} title="How hard the model reasons">
      {(close) => (
        <>
          <div class="picker-heading">How hard the model reasons</div>
          {EFFORTS.map((e) => (
            <Item
              key={e.label}
              checked={e.value === effort}
              onPick={() => {
                close();
                chooseEffort(e.value).catch(logFailure("Failed to choose an effort:"));
              }}
            >
              <span class="item-label">{e.label}</span>
              {e.description && <span class="item-description">{e.description}</span>}
            </Item>
          ))}
        </>
      )}
    </Menu>
  );
}

export function ModelPicker() {
  const c = composer.value;
  const provider = useComputed(() => {
    const session = selectedSession.value;
    return session?.model ? session.provider : composer.value.selectedProvider;
  }).value;
  const model = useComputed(() => selectedSession.value?.model ?? composer.value.selectedModel).value;
  return (
    <Menu label={modelChipLabel(model, provider, c.providers)} title="Model" class="model-picker">
      {(close) =>
        c.providers.length === 0 ? (
          <div class="picker-empty">No providers configured</div>
        ) : (
          c.providers.map((p) => (
            <div class="picker-group" key={p.name} role="group" aria-label={p.name}>
              <div class="picker-heading">{p.name}</div>
              {p.models.map((m) => {
                const active = p.name === provider && m === model;
                return (
                  <Item
                    key={m}
                    checked={active}
                    onPick={() => {
                      close();
                      chooseModel(p.name, m).catch(logFailure("Failed to choose a model:"));
                    }}
                  >
                    <span class="item-line">
                      <span class="item-label">{m}</span>
                      {active && <span class="item-badge">active</span>}
                    </span>
                  </Item>
                );
              })}
            </div>
          ))
        )
      }
    </Menu>
  );
}

export function SkillsPicker() {
  const c = composer.value;
  const selected = c.selectedSkills;
  const addable = c.skills.filter((s) => !selected.includes(s));
  return (
    <div class="skills">
      {selected.map((s) => (
        <span class="chip" key={s}>
          {s}
          <button
            type="button"
            class="chip-remove"
            aria-label={"Remove skill: " + s}
            title={"Remove skill: " + s}
            onClick={() => chooseSkills(selected.filter((x) => x !== s))}
          >
            ×
          </button>
        </span>
      ))}
      <Menu
        label="+ skill"
        title={addable.length > 0 ? "Add a skill" : "No more skills to add"}
        disabled={addable.length === 0}
      >
        {(close) =>
          addable.map((s) => (
            <Item
              key={s}
              checked={false}
              onPick={() => {
                close();
                chooseSkills([...selected, s]);
              }}
            >
              <span class="item-label">{s}</span>
            </Item>
          ))
        }
      </Menu>
    </div>
  );
}

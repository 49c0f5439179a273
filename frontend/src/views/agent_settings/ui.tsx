// Small pieces the agent settings' tabs share: switches, inline messages and
// the key-value rows of the MCP form.
import type { ComponentChildren } from "preact";
import { ErrorMessage } from "../../components/error_message";
import type { KeyValueRow } from "./helpers";

export function Switch(props: {
  label: string;
  checked: boolean;
  onChange: (on: boolean) => void;
  disabled?: boolean;
  /** The accessible name when it differs from the visible label. */
  ariaLabel?: string;
}) {
  return (
    <label class={"as-switch" + (props.disabled ? " disabled" : "")}>
      <input
        type="checkbox"
        role="switch"
        checked={props.checked}
        disabled={props.disabled}
        aria-label={props.ariaLabel}
        onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)}
      />
      <span class="as-switch-track" aria-hidden="true" />
      <span class="as-switch-label">{props.label}</span>
    </label>
  );
}

/** An inline error; nothing when there is none. */
export function ErrorText(props: { text: string | null }) {
  return <ErrorMessage class="as-error" text={props.text} />;
}

export function Note(props: { children: ComponentChildren }) {
  return <p class="as-note">{props.children}</p>;
}

export function Section(props: { title: string; children: ComponentChildren; actions?: ComponentChildren }) {
  return (
    <section class="as-section">
      <div class="as-section-head">
        <h2>{props.title}</h2>
        {props.actions}
      </div>
      {props.children}
    </section>
  );
}

/** Editable key-value rows ("Environment variable" or "Header"). */
export function KeyValueEditor(props: {
  label: "Environment variable" | "Header";
  rows: KeyValueRow[];
  onChange: (rows: KeyValueRow[]) => void;
  addLabel: string;
}) {
  const set = (i: number, patch: Partial<KeyValueRow>) =>
    props.onChange(props.rows.map((r, j) => (j === i ? { ...r, ...patch } : r)));
  return (
    <div class="as-kv">
      {props.rows.map((r, i) => (
        <div class="as-kv-row" key={i}>
          <input
            type="text"
            aria-label={props.label + " name"}
            placeholder="Name"
            value={r.key}
            onInput={(e) => set(i, { key: (e.currentTarget as HTMLInputElement).value })}
          />
          <input
            type="text"
            aria-label={props.label + " value"}
            placeholder="Value"
            value={r.value}
            onInput={(e) => set(i, { value: (e.currentTarget as HTMLInputElement).value })}
          />
          <button
            type="button"
            class="as-icon-button"
            aria-label={"Remove " + props.label.toLowerCase() + " " + (r.key || String(i + 1))}
            onClick={() => props.onChange(props.rows.filter((_, j) => j !== i))}
          >
            ×
          </button>
        </div>
      ))}
      <button type="button" class="as-link" onClick={() => props.onChange([...props.rows, { key: "", value: "" }])}>
        {props.addLabel}
      </button>
    </div>
  );
}

export function inputValue(e: Event): string {
  return (e.currentTarget as HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement).value;
}

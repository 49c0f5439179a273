// Form pieces shared by the settings tabs. A field's error sits outside its
// label so that it does not become part of the input's name.
import type { ComponentChildren } from "preact";

export function FieldError(props: { text?: string | null }) {
  if (!props.text) return null;
  return (
    <p class="settings-field-error" role="alert">
      {props.text}
    </p>
  );
}

export function Field(props: { label: string; error?: string | null; children: ComponentChildren }) {
  return (
    <div class="settings-field">
      {/* biome-ignore lint/a11y/noLabelWithoutControl: the control comes in as the children */}
      <label class="settings-label">
        <span>{props.label}</span>
        {props.children}
      </label>
      <FieldError text={props.error} />
    </div>
  );
}

export function inputValue(e: Event): string {
  return (e.currentTarget as HTMLInputElement).value;
}

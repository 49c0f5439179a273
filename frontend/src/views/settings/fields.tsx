// Form pieces shared by the settings tabs. A field's error sits outside its
// label so that it does not become part of the input's name.
import type { ComponentChildren } from "preact";
import { ErrorMessage } from "../../components/error_message";

export function FieldError(props: { text?: string | null }) {
  return <ErrorMessage class="settings-field-error" text={props.text} />;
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

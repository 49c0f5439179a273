// Every inline error of the page goes through here, so that a parser's
// picture of the line at fault shows the same everywhere: in a fixed-width
// block with its spaces kept, where its "^" stands under the column it
// names.
import { shownError } from "../lib/errors";

export function ErrorMessage(props: {
  text: string | null | undefined;
  /** The look of the place it shows in. */
  class: string;
  /** Announced when it appears; most inline errors are. */
  alert?: boolean;
}) {
  if (props.text === null || props.text === undefined || props.text === "") return null;
  const shown = shownError(props.text);
  const role = props.alert === false ? undefined : "alert";
  return shown.diagram ? (
    <pre class={props.class + " error-diagram"} role={role}>
      {shown.text}
    </pre>
  ) : (
    <p class={props.class} role={role}>
      {shown.text}
    </p>
  );
}

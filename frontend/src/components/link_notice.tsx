// What the page says while the program behind it cannot be used: it is not
// running, or it was started again with a new address. Drawn apart from the
// application, so that it shows before the application could start too.
import { NEW_ADDRESS, NOT_RUNNING } from "../ipc/transport";
import { link } from "../state/link";
import "./link_notice.css";

export function LinkNotice() {
  const now = link.value;
  if (now !== "stopped" && now !== "refused") return null;
  return (
    <div class="link-notice" role="alert">
      <p class="link-notice-title">{now === "stopped" ? NOT_RUNNING : NEW_ADDRESS}</p>
      <p class="link-notice-hint">
        {now === "stopped"
          ? "This page connects again by itself once Quillmar Studio serves this address."
          : "The address is the line “http://127.0.0.1:…/#token=…” it printed when it started."}
      </p>
    </div>
  );
}

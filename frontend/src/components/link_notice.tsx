// What the page says while the program behind it cannot be used: it is not
// running, it was started again with a new address, or the address opened
// lacks its token. Drawn apart from the application, so that it shows before
// the application could start too.
import { NEW_ADDRESS, NO_TOKEN, NOT_RUNNING } from "../ipc/transport";
import { link } from "../state/link";
import "./link_notice.css";

export function LinkNotice() {
  const now = link.value;
  if (now === "up" || now === "lost") return null;
  const title = now === "stopped" ? NOT_RUNNING : now === "untokened" ? NO_TOKEN : NEW_ADDRESS;
  return (
    <div class="link-notice" role="alert">
      <p class="link-notice-title">{title}</p>
      <p class="link-notice-hint">
        {now === "stopped"
          ? "This page connects again by itself once Quillmar Studio serves this address."
          : "The address is the line “http://127.0.0.1:…/#token=…” it printed when it started."}
      </p>
    </div>
  );
}

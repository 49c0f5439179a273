// What the page says while the program behind it cannot be used: it
// restarts, it is not running, the run that served this address has ended,
// it refuses the tab's token, or the address opened lacks its token. Drawn
// apart from the application, so that it shows before the application could
// start too.
import { NEW_ADDRESS, NO_TOKEN, NOT_RUNNING, RESTARTING, RUN_ENDED } from "../ipc/transport";
import { link, restartSaid } from "../state/link";
import "./link_notice.css";

export function LinkNotice() {
  const now = link.value;
  // Said by the program as soon as its restart began, which may wait a
  // while for work under way before its stream ends: from then on, since
  // nothing else is to be waited for.
  const restart = restartSaid.value;
  if (!restart && (now === "up" || now === "lost")) return null;
  const title = restart
    ? RESTARTING
    : now === "stopped"
      ? NOT_RUNNING
      : now === "ended"
        ? RUN_ENDED
        : now === "untokened"
          ? NO_TOKEN
          : NEW_ADDRESS;
  return (
    <div class="link-notice" role="alert">
      <p class="link-notice-title">{title}</p>
      <p class="link-notice-hint">
        {restart
          ? "This page goes on by itself once it is back: nothing needs to be done."
          : now === "stopped"
            ? "This page connects again by itself once Quillmar Studio serves this address."
            : now === "ended"
              ? "Every start serves a new address: the terminal where Quillmar Studio was started shows it " +
                "(the line “http://127.…/#token=…”), and launching quillmar-studio again while it runs prints it too."
              : "The address is the line “http://127.…/#token=…” it printed when it started."}
      </p>
    </div>
  );
}

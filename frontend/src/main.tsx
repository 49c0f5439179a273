import { render } from "preact";
import { onAddressTokenTried, startTransport } from "./ipc/transport";
import { App } from "./app";
import { LinkNotice } from "./components/link_notice";
import { installGlobalBehaviour } from "./global";
import { startApp } from "./state/actions";
import { env } from "./state/env";
import { forgetTabDrafts, keepDraftsAcrossReloads } from "./state/kept_drafts";
import { installReloadNotice } from "./state/notifications";
import { followLink } from "./state/link";
import { installRouter, showRouteInAddress } from "./state/router";
import { sentBeforeReloadStored } from "./state/sessions";
import { installUnloadGuard } from "./state/unsaved";
import "./styles.css";

installGlobalBehaviour();
installUnloadGuard();
installReloadNotice();
// What an earlier version kept in the tab is read no more.
forgetTabDrafts(false);
const root = document.getElementById("app")!;
// Apart from the application, which may not start at all: the notice says
// then why.
render(<LinkNotice />, document.body.appendChild(document.createElement("div")));
let started = false;
followLink(() => started);
// A token opened in this tab once the application runs: tried, then the
// address shows the route again, as it does after the first load.
onAddressTokenTried(() => {
  if (started && new URLSearchParams(location.hash.slice(1)).has("token")) showRouteInAddress();
});
startTransport().then(
  () => {
    // Where they are kept depends on the transport: before the composer is drawn.
    forgetTabDrafts(env().served());
    keepDraftsAcrossReloads(undefined, sentBeforeReloadStored);
    // After the transport has taken the token from the address.
    installRouter();
    render(<App />, root);
    started = true;
    void startApp().catch((e) => console.error("Start-up failed:", e));
  },
  (e) => {
    root.textContent = "Quillmar Studio could not reach the application: " + String(e);
  },
);

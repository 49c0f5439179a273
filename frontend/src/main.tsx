import { render } from "preact";
import { NOT_RUNNING, startTransport } from "./ipc/transport";
import { App } from "./app";
import { installGlobalBehaviour } from "./global";
import { startApp } from "./state/actions";
import { installRouter } from "./state/router";
import { installUnloadGuard } from "./state/unsaved";
import "./styles.css";

installGlobalBehaviour();
installUnloadGuard();
const root = document.getElementById("app")!;
startTransport().then(
  () => {
    // After the transport has taken the token from the address.
    installRouter();
    render(<App />, root);
    void startApp().catch((e) => console.error("Start-up failed:", e));
  },
  (e) => {
    root.textContent =
      e instanceof Error && e.message === NOT_RUNNING
        ? NOT_RUNNING
        : "Quillmar Studio could not reach the application: " + String(e);
  },
);

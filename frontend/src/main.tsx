import { render } from "preact";
import { startTransport } from "./ipc/transport";
import { App } from "./app";
import { installGlobalBehaviour } from "./global";
import { startApp } from "./state/actions";
import "./styles.css";

installGlobalBehaviour();
const root = document.getElementById("app")!;
startTransport().then(
  () => {
    render(<App />, root);
    void startApp().catch((e) => console.error("Start-up failed:", e));
  },
  (e) => {
    root.textContent = "Quillmar Studio could not reach the application: " + String(e);
  },
);

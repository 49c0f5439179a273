// How full the selected session's context is, against its provider's
// context window (local agents only: a server's providers are its own).
import { signal, useComputed, useSignalEffect } from "@preact/signals";
import type { ProviderDto } from "../../ipc/bindings";
import { listProviders } from "../../ipc/bindings";
import { composer, currentConnectionId, selectedSession } from "../../state/store";
import { parseConnectionId } from "../../lib/connection_id";
import { contextMeter } from "./chat_rules";

const providers = signal<ProviderDto[]>([]);
let newest = 0;

function loadProviders(): void {
  const ticket = ++newest;
  listProviders().then(
    (list) => {
      if (ticket === newest) providers.value = list;
    },
    (e: unknown) => console.error("Failed to list providers:", e),
  );
}

export function ContextMeter() {
  const connectionId = useComputed(() => selectedSession.value?.connectionId ?? currentConnectionId.value);

  // The windows may have changed with the connection (a restart after a
  // provider edit brings a new connection list): load them again.
  useSignalEffect(() => {
    void connectionId.value;
    loadProviders();
  });

  // Primitive inputs, so that a streaming reply does not re-render the meter.
  const used = useComputed(() => {
    const session = selectedSession.value;
    if (!session || session.contextTokens === null) return null;
    return parseConnectionId(session.connectionId)?.kind === "local" ? session.contextTokens : null;
  }).value;
  const name = useComputed(() => {
    const c = composer.value;
    return selectedSession.value?.provider ?? c.selectedProvider ?? c.defaultProvider ?? null;
  }).value;
  if (used === null || !name) return null;
  const contextWindow = providers.value.find((p) => p.name === name)?.contextWindow ?? null;
  const view = contextMeter(used, contextWindow, name);

  return (
    <div class={"meter" + (view.level ? " meter-" + view.level : "")} title={view.detail}>
      {view.percent !== null && (
        <span
          class="meter-bar"
          role="meter"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={view.percent}
          aria-label={view.label}
        >
          <span class="meter-fill" style={{ width: view.percent + "%" }} />
        </span>
      )}
      <span class="meter-label">{view.label}</span>
      <span class="meter-detail">{view.detail}</span>
    </div>
  );
}

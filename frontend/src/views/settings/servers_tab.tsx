// The remote servers: their state, connecting and disconnecting, editing,
// removal, and the tools each one offers.
import { useEffect, useMemo, useRef } from "preact/hooks";
import type { ServerDto } from "../../ipc/bindings";
import { servers, workDirs } from "../../state/store";
import { Field, FieldError, inputValue } from "./fields";
import { workDirText } from "./server_form";
import {
  createServerEditState,
  createServerRowState,
  createServerToolsState,
  createServersTabState,
  serverConnected,
} from "./servers_state";
import { useLatest } from "../../lib/latest";
import { useUnsavedChanges } from "../../state/unsaved";

function ServerTools(props: { connectionId: string; connected: boolean }) {
  const state = useMemo(createServerToolsState, []);
  useEffect(() => state.show(props.connectionId, props.connected), [props.connectionId, props.connected]);
  const tools = state.tools.value;
  const error = state.error.value;

  let body: preact.JSX.Element;
  if (!props.connected) body = <p class="settings-muted">Shown once the server is connected.</p>;
  else if (error !== null) body = <FieldError text={error} />;
  else if (tools === null) body = <p class="settings-muted">Loading tools…</p>;
  else if (tools.length === 0) body = <p class="settings-muted">No tools registered</p>;
  else
    body = (
      <ul class="settings-tools">
        {tools.map((t) => (
          <li key={t.name}>
            <code>{t.name}</code>
            {t.description && <span class="settings-muted"> — {t.description}</span>}
          </li>
        ))}
      </ul>
    );
  return (
    <section class="settings-subsection" aria-label="Tools">
      <h4>Tools</h4>
      {body}
    </section>
  );
}

function ServerEditForm(props: { server: ServerDto }) {
  const s = props.server;
  const server = useLatest(s);
  const state = useMemo(() => createServerEditState(server), []);
  const removeToken = state.removeToken.value;
  const errors = state.errors.value;
  const done = state.done.value;
  const busy = state.busy.value;
  useUnsavedChanges(
    state.name.value.trim() !== s.name || state.url.value.trim() !== s.url || state.token.value !== "" || removeToken,
  );

  const save = (e: Event) => {
    e.preventDefault();
    void state.save();
  };

  return (
    <form class="settings-form" onSubmit={save} aria-label={"Edit " + s.name}>
      <Field label="Name" error={errors.name}>
        <input type="text" value={state.name.value} onInput={(e) => (state.name.value = inputValue(e))} />
      </Field>
      <Field label="URL" error={errors.url}>
        <input type="url" value={state.url.value} onInput={(e) => (state.url.value = inputValue(e))} />
      </Field>
      <div class="settings-field">
        <label class="settings-label">
          <span>Token</span>
          <input
            type="password"
            autocomplete="off"
            value={state.token.value}
            disabled={removeToken}
            placeholder={s.hasAuthToken ? "Type a new token to replace the saved one" : "Optional"}
            onInput={(e) => (state.token.value = inputValue(e))}
          />
        </label>
        {s.hasAuthToken && (
          <button type="button" class="settings-link" onClick={() => (state.removeToken.value = !removeToken)}>
            {removeToken ? "Keep the saved token" : "Remove the saved token"}
          </button>
        )}
        <p class="settings-muted">The token is stored in plain text in the app's database.</p>
      </div>
      <FieldError text={state.error.value} />
      {done && <p class="settings-muted">{done}</p>}
      <div class="settings-actions">
        <button type="submit" class="settings-primary" disabled={busy}>
          {busy ? "Saving…" : "Save and reconnect"}
        </button>
      </div>
    </form>
  );
}

function ServerRow(props: { server: ServerDto; expanded: boolean; onToggle: () => void }) {
  const s = props.server;
  const server = useLatest(s);
  const state = useMemo(() => createServerRowState(server), []);
  const connected = serverConnected(s);
  const busy = state.busy.value;
  const ref = useRef<HTMLLIElement>(null);

  useEffect(() => {
    if (props.expanded) ref.current?.scrollIntoView?.({ block: "nearest" });
  }, [props.expanded]);

  const connecting = state.connecting();
  const shownError = state.shownError();
  return (
    <li class="settings-card" ref={ref}>
      <section aria-label={s.name}>
        <header class="settings-card-head">
          <div>
            <h3>{s.name}</h3>
            <span class="settings-muted">{s.url}</span>
          </div>
          <span class={"settings-badge" + (connected ? " settings-badge-on" : "")}>
            {connected ? "Connected" : "Offline"}
          </span>
        </header>
        <p class="settings-card-meta">{workDirText(connected ? workDirs.value[s.connectionId] : undefined)}</p>
        <FieldError text={shownError} />
        <div class="settings-actions">
          {connected ? (
            <>
              <button type="button" disabled={connecting} onClick={() => void state.reconnect()}>
                Reconnect
              </button>
              <button type="button" disabled={connecting} onClick={() => void state.disconnect()}>
                Disconnect
              </button>
            </>
          ) : (
            <button type="button" class="settings-primary" disabled={connecting} onClick={() => void state.reconnect()}>
              {connecting ? "Connecting…" : "Connect"}
            </button>
          )}
          <button type="button" aria-expanded={props.expanded} onClick={props.onToggle}>
            {props.expanded ? "Close" : "Edit"}
          </button>
        </div>
        {props.expanded && (
          <div class="settings-server-details">
            <ServerEditForm key={s.id} server={s} />
            <ServerTools connectionId={s.connectionId} connected={connected} />
            <section class="settings-subsection" aria-label="Remove server">
              <p class="settings-muted">Its chats stay on the server and show up again if you reconnect it.</p>
              <p class="settings-muted">The app forgets its URL and token. Nothing on the server is deleted.</p>
              <button type="button" class="settings-danger" disabled={busy} onClick={() => void state.remove()}>
                Remove server
              </button>
            </section>
          </div>
        )}
      </section>
    </li>
  );
}

export function ServersTab(props: { selected: string | null }) {
  const state = useMemo(() => createServersTabState(props.selected), []);
  useEffect(() => {
    state.expanded.value = props.selected;
  }, [props.selected]);

  useEffect(() => state.load(), []);

  // The work dirs of the connected servers, read once each while shown.
  const list = servers.value;
  const missing = state.missingWorkDirs(list);
  useEffect(() => state.readWorkDirs(missing), [missing]);
  const expanded = state.expanded.value;

  if (list.length === 0) return <p class="settings-muted">No servers yet</p>;
  return (
    <ul class="settings-cards">
      {list.map((s) => (
        <ServerRow key={s.id} server={s} expanded={expanded === s.id} onToggle={() => state.toggle(s.id)} />
      ))}
    </ul>
  );
}

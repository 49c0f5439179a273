// The remote servers: their state, connecting and disconnecting, editing,
// removal, and the tools each one offers.
import { useEffect, useRef, useState } from "preact/hooks";
import {
  disconnectServer,
  listAvailableTools,
  removeServer,
  updateServer,
  type ServerDto,
  type ToolSummaryDto,
} from "../../ipc/bindings";
import { plainError } from "../../lib/errors";
import { useBusy } from "../../lib/busy";
import { confirmAction } from "../../components/confirm";
import { connections, serverStates, servers, workDirs } from "../../state/store";
import { connectServer, reloadConnections, reloadServers, reloadWorkDir, resyncChat } from "../../state/actions";
import { Field, FieldError, inputValue } from "./fields";
import { isServerConnected, serverFormErrors, serverTokenArg, workDirText } from "./server_form";

const logged = (what: string) => (e: unknown) => console.error(what, e);

/**
 * Dials a server again and refreshes what depends on its connection. Rejects
 * when the attempt failed, whether the action rejected or kept the failure as
 * the server's error text.
 */
async function dial(server: ServerDto): Promise<void> {
  await connectServer(server.id);
  const failed = serverStates.value[server.id]?.error;
  if (failed) throw new Error(failed);
  await reloadConnections().catch(logged("Failed to refresh connections after connecting a server:"));
  void reloadWorkDir(server.connectionId).catch(logged("Failed to read a server's work dir:"));
}

function ServerTools(props: { connectionId: string; connected: boolean }) {
  const [tools, setTools] = useState<ToolSummaryDto[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    setTools(null);
    setError(null);
    if (!props.connected) return;
    let live = true;
    listAvailableTools(props.connectionId).then(
      (t) => live && setTools(t),
      (e) => live && setError(plainError(e)),
    );
    return () => {
      live = false;
    };
  }, [props.connectionId, props.connected]);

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
  const [name, setName] = useState(s.name);
  const [url, setUrl] = useState(s.url);
  const [token, setToken] = useState("");
  const [removeToken, setRemoveToken] = useState(false);
  const [errors, setErrors] = useState<{ name?: string; url?: string }>({});
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const [busy, run] = useBusy();

  const save = async (e: Event) => {
    e.preventDefault();
    const errs = serverFormErrors(name, url);
    setErrors(errs);
    setError(null);
    setDone(null);
    if (errs.name || errs.url) return;
    await run(async () => {
      try {
        await updateServer(s.id, name.trim(), url.trim(), serverTokenArg(token, removeToken));
      } catch (err) {
        setError(plainError(err));
        return;
      }
      setToken("");
      setRemoveToken(false);
      await reloadServers().catch(logged("Failed to list servers:"));
      try {
        await dial(s);
        setDone("Saved and reconnected.");
      } catch (err) {
        setError("Saved, but reconnecting failed: " + plainError(err));
      }
    });
  };

  return (
    <form class="settings-form" onSubmit={save} aria-label={"Edit " + s.name}>
      <Field label="Name" error={errors.name}>
        <input type="text" value={name} onInput={(e) => setName(inputValue(e))} />
      </Field>
      <Field label="URL" error={errors.url}>
        <input type="url" value={url} onInput={(e) => setUrl(inputValue(e))} />
      </Field>
      <div class="settings-field">
        <label class="settings-label">
          <span>Token</span>
          <input
            type="password"
            autocomplete="off"
            value={token}
            disabled={removeToken}
            placeholder={s.hasAuthToken ? "Type a new token to replace the saved one" : "Optional"}
            onInput={(e) => setToken(inputValue(e))}
          />
        </label>
        {s.hasAuthToken && (
          <button type="button" class="settings-link" onClick={() => setRemoveToken(!removeToken)}>
            {removeToken ? "Keep the saved token" : "Remove the saved token"}
          </button>
        )}
        <p class="settings-muted">The token is stored in plain text in the app's database.</p>
      </div>
      <FieldError text={error} />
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
  const state = serverStates.value[s.id];
  const connected = isServerConnected(s, connections.value, state?.error ?? null);
  const [busy, runBusy] = useBusy();
  const [error, setError] = useState<string | null>(null);
  const ref = useRef<HTMLLIElement>(null);

  useEffect(() => {
    if (props.expanded) ref.current?.scrollIntoView?.({ block: "nearest" });
  }, [props.expanded]);

  const run = (what: () => Promise<void>) =>
    runBusy(async () => {
      setError(null);
      try {
        await what();
      } catch (err) {
        setError(plainError(err));
      }
    });

  const disconnect = () =>
    run(async () => {
      await disconnectServer(s.id);
      await reloadConnections().catch(logged("Failed to refresh connections after disconnecting a server:"));
    });

  const remove = async () => {
    const ok = await confirmAction({
      title: "Remove “" + s.name + "”?",
      message:
        "Its chats stay on the server and show up again if you reconnect it. " +
        "The app forgets its URL and token. Nothing on the server is deleted.",
      confirmLabel: "Remove server",
      danger: true,
    });
    if (!ok) return;
    await run(async () => {
      await removeServer(s.id);
      await Promise.all([
        reloadServers().catch(logged("Failed to list servers:")),
        reloadConnections().catch(logged("Failed to refresh connections after removing a server:")),
      ]);
      // The chat was on this server; it falls back to the active agent.
      if (s.isActive) void resyncChat().catch(logged("Failed to refresh the chat after removing a server:"));
    });
  };

  const connecting = busy || state?.connecting === true;
  const shownError = error ?? state?.error ?? null;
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
              <button type="button" disabled={connecting} onClick={() => void run(() => dial(s))}>
                Reconnect
              </button>
              <button type="button" disabled={connecting} onClick={() => void disconnect()}>
                Disconnect
              </button>
            </>
          ) : (
            <button
              type="button"
              class="settings-primary"
              disabled={connecting}
              onClick={() => void run(() => dial(s))}
            >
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
              <button type="button" class="settings-danger" disabled={busy} onClick={() => void remove()}>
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
  const [expanded, setExpanded] = useState<string | null>(props.selected);
  useEffect(() => setExpanded(props.selected), [props.selected]);

  useEffect(() => {
    void reloadServers().catch(logged("Failed to list servers:"));
    void reloadConnections().catch(logged("Failed to list connections:"));
  }, []);

  // The work dirs of the connected servers, read once each while shown.
  const list = servers.value;
  const live = connections.value;
  const missing = list
    .filter(
      (s) => isServerConnected(s, live, serverStates.value[s.id]?.error ?? null) && !workDirs.value[s.connectionId],
    )
    .map((s) => s.connectionId)
    .join("\n");
  useEffect(() => {
    if (missing === "") return;
    for (const id of missing.split("\n")) void reloadWorkDir(id).catch(logged("Failed to read a server's work dir:"));
  }, [missing]);

  if (list.length === 0) return <p class="settings-muted">No servers yet</p>;
  return (
    <ul class="settings-cards">
      {list.map((s) => (
        <ServerRow
          key={s.id}
          server={s}
          expanded={expanded === s.id}
          onToggle={() => setExpanded(expanded === s.id ? null : s.id)}
        />
      ))}
    </ul>
  );
}

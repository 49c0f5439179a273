// The remote servers tab's state: which card is open, and per card its
// actions (connect, disconnect, remove), its edit form and its tools. Each
// lives as long as its part of the page; everything runs on the page's
// thread. The server a card acts on is read when an action starts, so that an
// action after a reload uses the reloaded entry.
import { signal } from "@preact/signals";
import {
  disconnectServer,
  listAvailableTools,
  removeServer,
  updateServer,
  type ServerDto,
  type ToolSummaryDto,
} from "../../ipc/bindings";
import { plainError } from "../../lib/errors";
import { runBusy } from "../../lib/busy";
import { confirmAction } from "../../components/confirm";
import { connections, serverStates, workDirs } from "../../state/store";
import { connectServer, reloadConnections, reloadServers, reloadWorkDir, resyncChat } from "../../state/actions";
import { isServerConnected, serverFormErrors, serverTokenArg } from "./server_form";

const logged = (what: string) => (e: unknown) => console.error(what, e);

/**
 * Dials a server again and refreshes what depends on its connection. Rejects
 * when the attempt failed, whether the action rejected or kept the failure as
 * the server's error text.
 */
export async function dial(server: ServerDto): Promise<void> {
  await connectServer(server.id);
  const failed = serverStates.value[server.id]?.error;
  if (failed) throw new Error(failed);
  await reloadConnections().catch(logged("Failed to refresh connections after connecting a server:"));
  void reloadWorkDir(server.connectionId).catch(logged("Failed to read a server's work dir:"));
}

/** Whether `server` is connected now, as far as the app knows. */
export function serverConnected(server: ServerDto): boolean {
  return isServerConnected(server, connections.value, serverStates.value[server.id]?.error ?? null);
}

export type ServersTabState = ReturnType<typeof createServersTabState>;

/** The list of server cards; `selected` is the card open at first. */
export function createServersTabState(selected: string | null) {
  /** The card whose details are open. */
  const expanded = signal<string | null>(selected);

  function load(): void {
    void reloadServers().catch(logged("Failed to list servers:"));
    void reloadConnections().catch(logged("Failed to list connections:"));
  }

  function toggle(id: string): void {
    expanded.value = expanded.value === id ? null : id;
  }

  /** The connections of the connected servers whose work dir is not known yet, one a line ("" for none). */
  function missingWorkDirs(list: ServerDto[]): string {
    return list
      .filter((s) => serverConnected(s) && !workDirs.value[s.connectionId])
      .map((s) => s.connectionId)
      .join("\n");
  }

  /** Reads the work dirs `missingWorkDirs` named. */
  function readWorkDirs(missing: string): void {
    if (missing === "") return;
    for (const id of missing.split("\n")) void reloadWorkDir(id).catch(logged("Failed to read a server's work dir:"));
  }

  return { expanded, load, toggle, missingWorkDirs, readWorkDirs };
}

export type ServerRowState = ReturnType<typeof createServerRowState>;

/** The actions of one server's card. */
export function createServerRowState(server: () => ServerDto) {
  /** Up while one of this card's actions runs. */
  const busy = signal(false);
  /** The last action's failure. */
  const error = signal<string | null>(null);

  const run = (what: () => Promise<void>) =>
    runBusy(busy, async () => {
      error.value = null;
      try {
        await what();
      } catch (err) {
        error.value = plainError(err);
      }
    });

  function reconnect(): Promise<unknown> {
    const s = server();
    return run(() => dial(s));
  }

  function disconnect(): Promise<unknown> {
    const s = server();
    return run(async () => {
      await disconnectServer(s.id);
      await reloadConnections().catch(logged("Failed to refresh connections after disconnecting a server:"));
    });
  }

  /** Asks, then forgets the server. */
  async function remove(): Promise<void> {
    const s = server();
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
  }

  /** Whether the card's connect buttons wait: an action runs, or the app is connecting it. */
  function connecting(): boolean {
    return busy.value || serverStates.value[server().id]?.connecting === true;
  }

  /** The failure to show: this card's own, else the one the app kept for the server. */
  function shownError(): string | null {
    return error.value ?? serverStates.value[server().id]?.error ?? null;
  }

  return { busy, error, reconnect, disconnect, remove, connecting, shownError };
}

export type ServerEditState = ReturnType<typeof createServerEditState>;

/** The edit form of one server, filled from it. */
export function createServerEditState(server: () => ServerDto) {
  const initial = server();
  const name = signal(initial.name);
  const url = signal(initial.url);
  /** A new token; empty keeps the saved one. */
  const token = signal("");
  const removeToken = signal(false);
  const errors = signal<{ name?: string; url?: string }>({});
  const error = signal<string | null>(null);
  /** The note after a save that went through. */
  const done = signal<string | null>(null);
  const busy = signal(false);

  /** Stores the edit, then dials the server again with it. */
  async function save(): Promise<void> {
    // A second submit (Enter in a field) while one is stored is not another save.
    if (busy.value) return;
    const s = server();
    const errs = serverFormErrors(name.value, url.value);
    errors.value = errs;
    error.value = null;
    done.value = null;
    if (errs.name || errs.url) return;
    await runBusy(busy, async () => {
      try {
        await updateServer(s.id, name.value.trim(), url.value.trim(), serverTokenArg(token.value, removeToken.value));
      } catch (err) {
        error.value = plainError(err);
        return;
      }
      token.value = "";
      removeToken.value = false;
      await reloadServers().catch(logged("Failed to list servers:"));
      try {
        await dial(s);
        done.value = "Saved and reconnected.";
      } catch (err) {
        error.value = "Saved, but reconnecting failed: " + plainError(err);
      }
    });
  }

  return { name, url, token, removeToken, errors, error, done, busy, save };
}

export type ServerToolsState = ReturnType<typeof createServerToolsState>;

/** The tools a server offers, listed while it is connected. */
export function createServerToolsState() {
  /** Null while the listing travels (or before the server is connected). */
  const tools = signal<ToolSummaryDto[] | null>(null);
  const error = signal<string | null>(null);

  /**
   * Forgets the last listing and lists the tools of `connectionId` if
   * connected. The returned function drops an answer still on its way.
   */
  function show(connectionId: string, connected: boolean): () => void {
    tools.value = null;
    error.value = null;
    if (!connected) return () => {};
    let live = true;
    listAvailableTools(connectionId).then(
      (t) => {
        if (live) tools.value = t;
      },
      (e) => {
        if (live) error.value = plainError(e);
      },
    );
    return () => {
      live = false;
    };
  }

  return { tools, error, show };
}

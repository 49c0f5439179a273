// The live connections and their work directories.
import * as ipc from "../ipc/bindings";
import { parseConnectionId } from "../lib/connection_id";
import { plainError } from "../lib/errors";
import { connections, workDirs } from "./store";
import { loadSessions } from "./sessions";

/** Lists the live connections; `failure` is the text a failure is logged with. */
export async function reloadConnections(failure = "Failed to list connections:"): Promise<void> {
  let list: ipc.ConnectionDescriptor[];
  try {
    list = await ipc.listConnections();
  } catch (e) {
    console.error(failure, e);
    return;
  }
  // A remote connection whose socket ended stays listed as "disconnected"
  // until it is dialled again; here it counts as offline, like a server
  // without a connection, and comes back as a fresh one once redialled.
  const live = list.filter((c) => c.status === "connected");
  const known = new Set(connections.value.map((c) => c.id));
  connections.value = live;
  // A server that came online since the last listing: its chats and folder.
  const fresh = live.filter((c) => !known.has(c.id) && parseConnectionId(c.id)?.kind === "remote");
  await Promise.all(fresh.flatMap((c) => [loadSessions(c.id), reloadWorkDir(c.id)]));
}

// The newest request per connection; an older answer arriving later would
// show a folder the connection no longer has.
const workDirRequests = new Map<string, number>();
let workDirSeq = 0;

export async function reloadWorkDir(connectionId: string): Promise<void> {
  const seq = ++workDirSeq;
  workDirRequests.set(connectionId, seq);
  let entry: { dir: string | null; error: string | null };
  try {
    entry = { dir: await ipc.getConnectionWorkDir(connectionId), error: null };
  } catch (e) {
    console.error("Failed to resolve the work directory:", e);
    entry = { dir: null, error: plainError(e) };
  }
  if (workDirRequests.get(connectionId) !== seq) return;
  workDirs.value = { ...workDirs.value, [connectionId]: entry };
}

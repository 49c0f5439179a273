// The rules of the servers tab as plain functions.
import type { ConnectionDescriptor, ServerDto } from "../../ipc/bindings";

export const NAME_REQUIRED = "Give the server a name.";
export const URL_REQUIRED = "Enter the server’s URL.";
export const WORK_DIR_UNKNOWN = "Work dir unavailable";

/**
 * The `authToken` of `update_server`: a typed token replaces the saved one,
 * the empty text removes it, null keeps it.
 */
export function serverTokenArg(typed: string, removeSaved: boolean): string | null {
  const t = typed.trim();
  if (t !== "") return t;
  return removeSaved ? "" : null;
}

export function serverFormErrors(name: string, url: string): { name?: string; url?: string } {
  const errors: { name?: string; url?: string } = {};
  if (name.trim() === "") errors.name = NAME_REQUIRED;
  if (url.trim() === "") errors.url = URL_REQUIRED;
  return errors;
}

/** A server is connected while a live connection carries its connection id. */
/**
 * Whether a server reads "Connected": its connection is live and the last
 * attempt to dial it did not fail (a failed redial leaves the earlier
 * connection registered, but the user asked for a new one and did not get it).
 */
export function isServerConnected(
  server: ServerDto,
  live: ConnectionDescriptor[],
  lastError: string | null = null,
): boolean {
  return lastError === null && live.some((c) => c.id === server.connectionId);
}

export function workDirText(entry: { dir: string | null; error: string | null } | undefined): string {
  return entry?.dir ?? WORK_DIR_UNKNOWN;
}

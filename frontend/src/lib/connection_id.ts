// Connection ids as the application forms them: "local:PROFILE",
// "local:PROFILE/PROJECT" and "remote:SERVER".
export type ParsedConnectionId =
  { kind: "local"; profileId: string; projectId: string | null } | { kind: "remote"; serverId: string };

const LOCAL = "local:";
const REMOTE = "remote:";

/**
 * The parts of a connection id, or null for an id the front end does not
 * know. An id with an empty profile, project or server part is never formed
 * by the application, so it is not taken for one that is.
 */
export function parseConnectionId(id: string): ParsedConnectionId | null {
  if (id.startsWith(LOCAL)) {
    const rest = id.slice(LOCAL.length);
    const slash = rest.indexOf("/");
    if (slash < 0) return rest === "" ? null : { kind: "local", profileId: rest, projectId: null };
    const profileId = rest.slice(0, slash);
    const projectId = rest.slice(slash + 1);
    if (profileId === "" || projectId === "") return null;
    return { kind: "local", profileId, projectId };
  }
  if (id.startsWith(REMOTE)) {
    const serverId = id.slice(REMOTE.length);
    return serverId === "" ? null : { kind: "remote", serverId };
  }
  return null;
}

/** Equal ids, or both local with the same profile id. */
export function sameAgent(a: string, b: string): boolean {
  if (a === b) return true;
  const pa = parseConnectionId(a);
  const pb = parseConnectionId(b);
  return pa !== null && pb !== null && pa.kind === "local" && pb.kind === "local" && pa.profileId === pb.profileId;
}

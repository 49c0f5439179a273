// Which pending permission requests one answer settles.
import type { PermissionRequestPayload, Decision } from "../ipc/bindings";

/** Tools whose "always" answer covers only calls with the very same input. */
const INPUT_BOUND_TOOLS = new Set(["execute_command"]);

/**
 * The keys of the requests answered by `decision` on the request of key
 * `id` (the request itself first, then the others in the order of
 * `pending`, which holds the requests by their permissionKey). An "always"
 * answer also settles every other pending request of the same connection,
 * session, subagent and tool; for a shell command only those with the same
 * input. A request no longer pending is still answered by itself.
 */
export function requestsAnswered(
  pending: Record<string, PermissionRequestPayload>,
  id: string,
  decision: Decision,
): string[] {
  const answered = [id];
  const request = pending[id];
  if (request === undefined || (decision !== "allow_always" && decision !== "reject_always")) {
    return answered;
  }
  const inputBound = INPUT_BOUND_TOOLS.has(request.toolName);
  const input = inputBound ? canonicalJson(request.input) : "";
  for (const [otherId, other] of Object.entries(pending)) {
    if (otherId === id) continue;
    if (
      other.connectionId === request.connectionId &&
      other.sessionId === request.sessionId &&
      (other.subagent ?? null) === (request.subagent ?? null) &&
      other.toolName === request.toolName &&
      (!inputBound || canonicalJson(other.input) === input)
    ) {
      answered.push(otherId);
    }
  }
  return answered;
}

function sortKeys(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(sortKeys);
  if (typeof value === "object" && value !== null) {
    const proto: unknown = Object.getPrototypeOf(value);
    if (proto !== Object.prototype && proto !== null) return value;
    // fromEntries defines each key as its own property, so a key such as
    // "__proto__" in the input is kept rather than turned into a prototype.
    return Object.fromEntries(
      Object.keys(value)
        .sort()
        .map((k) => [k, sortKeys((value as Record<string, unknown>)[k])]),
    );
  }
  return value;
}

/** JSON with object keys sorted, for comparing inputs; "null" for no value. */
export function canonicalJson(value: unknown): string {
  return JSON.stringify(sortKeys(value)) ?? "null";
}

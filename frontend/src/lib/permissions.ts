// Which pending permission requests one answer settles.
import type { PermissionRequestPayload, Decision } from "../ipc/bindings";

/** The tool-call ids answered by `decision` on request `id` (the request itself first). */
export function requestsAnswered(
  pending: Record<string, PermissionRequestPayload>,
  id: string,
  decision: Decision,
): string[] {
  void pending, id, decision;
  throw new Error("not built yet");
}

/** JSON with object keys sorted, for comparing inputs. */
export function canonicalJson(value: unknown): string {
  void value;
  throw new Error("not built yet");
}

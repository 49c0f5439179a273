// Connection ids as the application forms them: "local:PROFILE",
// "local:PROFILE/PROJECT" and "remote:SERVER".
export type ParsedConnectionId =
  | { kind: "local"; profileId: string; projectId: string | null }
  | { kind: "remote"; serverId: string };

export function parseConnectionId(id: string): ParsedConnectionId | null {
  void id;
  throw new Error("not built yet");
}

/** Equal ids, or both local with the same profile id. */
export function sameAgent(a: string, b: string): boolean {
  void a, b;
  throw new Error("not built yet");
}

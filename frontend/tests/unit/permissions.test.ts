import { describe, expect, it } from "vitest";
import type { Decision, PermissionRequestPayload } from "../../src/ipc/bindings";
import { canonicalJson, requestsAnswered } from "../../src/lib/permissions";

function req(toolCallId: string, over: Partial<PermissionRequestPayload> = {}): PermissionRequestPayload {
  return {
    connectionId: "local:p1",
    sessionId: "s1",
    toolCallId,
    toolName: "write_file",
    subagent: null,
    input: { path: "a.txt" },
    notified: false,
    ...over,
  };
}

function pendingOf(...requests: PermissionRequestPayload[]): Record<string, PermissionRequestPayload> {
  return Object.fromEntries(requests.map((r) => [r.toolCallId, r]));
}

describe("requestsAnswered", () => {
  const writes = pendingOf(
    req("w0"),
    req("w1", { input: { path: "other.txt" } }),
    req("w2", { sessionId: "s2" }),
    req("w3", { connectionId: "local:p1/proj" }),
    req("w4", { subagent: "reviewer" }),
    req("w5", { toolName: "read_file" }),
  );

  it.each<[Decision, string[]]>([
    ["allow_once", ["w0"]],
    ["reject_once", ["w0"]],
    // Any other tool: every pending call of it in the same session and subagent, whatever its input.
    ["allow_always", ["w0", "w1"]],
    ["reject_always", ["w0", "w1"]],
  ])("write_file, %s", (decision, expected) => {
    expect(requestsAnswered(writes, "w0", decision)).toEqual(expected);
  });

  it("answers the request itself first", () => {
    expect(requestsAnswered(writes, "w1", "allow_always")).toEqual(["w1", "w0"]);
  });

  it("matches a subagent's requests only with the same subagent", () => {
    const pending = pendingOf(req("a", { subagent: "reviewer" }), req("b", { subagent: "reviewer" }), req("c"));
    expect(requestsAnswered(pending, "a", "allow_always")).toEqual(["a", "b"]);
  });

  const shell = (id: string, input: unknown, over: Partial<PermissionRequestPayload> = {}) =>
    req(id, { toolName: "execute_command", input, ...over });

  it.each<[Decision, string[]]>([
    ["allow_always", ["x0", "x1", "x3"]],
    ["reject_always", ["x0", "x1", "x3"]],
    ["allow_once", ["x0"]],
  ])("execute_command, %s, answers only the same command", (decision, expected) => {
    const pending = pendingOf(
      shell("x0", { command: "npm test", cwd: "web", env: { A: "1", B: "2" } }),
      // The same input with its keys in another order.
      shell("x1", { env: { B: "2", A: "1" }, cwd: "web", command: "npm test" }),
      shell("x2", { command: "npm test", cwd: "web", env: { A: "1", B: "3" } }),
      shell("x3", { cwd: "web", command: "npm test", env: { A: "1", B: "2" } }),
      shell("x4", { command: "npm test", cwd: "web", env: { A: "1", B: "2" } }, { sessionId: "s2" }),
      shell("x5", { command: "rm -rf /" }),
    );
    expect(requestsAnswered(pending, "x0", decision)).toEqual(expected);
  });

  it("still answers a request that is no longer pending", () => {
    expect(requestsAnswered({}, "gone", "allow_always")).toEqual(["gone"]);
  });
});

describe("canonicalJson", () => {
  it.each<[string, unknown, string]>([
    [
      "keys sorted at every depth",
      { b: 1, a: { d: [{ z: 1, y: 2 }], c: null } },
      '{"a":{"c":null,"d":[{"y":2,"z":1}]},"b":1}',
    ],
    ["array order kept", [3, 1, 2], "[3,1,2]"],
    ["a string", "ls -la", '"ls -la"'],
    ["null", null, "null"],
    ["no value", undefined, "null"],
  ])("%s", (_name, value, expected) => {
    expect(canonicalJson(value)).toBe(expected);
  });

  it("keeps a key named __proto__", () => {
    const a = JSON.parse('{"__proto__": {"x": 1}, "cmd": "ls"}') as unknown;
    const b = JSON.parse('{"__proto__": {"x": 2}, "cmd": "ls"}') as unknown;
    expect(canonicalJson(a)).toBe('{"__proto__":{"x":1},"cmd":"ls"}');
    expect(canonicalJson(a)).not.toBe(canonicalJson(b));
  });
});

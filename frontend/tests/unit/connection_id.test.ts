import { describe, expect, it } from "vitest";
import { parseConnectionId, sameAgent } from "../../src/lib/connection_id";

describe("parseConnectionId", () => {
  it.each([
    ["local:default", { kind: "local", profileId: "default", projectId: null }],
    ["local:p1/proj-9", { kind: "local", profileId: "p1", projectId: "proj-9" }],
    // Only the first "/" separates: the project id keeps the rest.
    ["local:p1/a/b", { kind: "local", profileId: "p1", projectId: "a/b" }],
    ["remote:srv-1", { kind: "remote", serverId: "srv-1" }],
    // A server id is the whole rest, slashes included.
    ["remote:a/b", { kind: "remote", serverId: "a/b" }],
  ])("%s", (id, expected) => {
    expect(parseConnectionId(id)).toEqual(expected);
  });

  it.each([
    "",
    "default",
    "local",
    "local:",
    "local:/proj",
    "local:p1/",
    "remote:",
    "Local:p1",
    "remote-x:1",
    " local:p1",
  ])("%j is not a connection", (id) => {
    expect(parseConnectionId(id)).toBeNull();
  });
});

describe("sameAgent", () => {
  it.each([
    ["local:p1", "local:p1", true],
    ["local:p1", "local:p1/proj", true],
    ["local:p1/a", "local:p1/b", true],
    ["local:p1", "local:p2", false],
    ["local:p1/a", "local:p2/a", false],
    ["remote:s1", "remote:s1", true],
    ["remote:s1", "remote:s2", false],
    // A server's id may equal a profile's; they are still different agents.
    ["remote:p1", "local:p1", false],
    ["weird", "weird", true],
    ["weird", "other", false],
  ])("%s and %s: %s", (a, b, expected) => {
    expect(sameAgent(a, b)).toBe(expected);
    expect(sameAgent(b, a)).toBe(expected);
  });
});

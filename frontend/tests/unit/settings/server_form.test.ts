import { describe, expect, it } from "vitest";
import type { ConnectionDescriptor, ServerDto } from "../../../src/ipc/bindings";
import {
  isServerConnected,
  serverFormErrors,
  serverTokenArg,
  workDirText,
} from "../../../src/views/settings/server_form";
import { tabFromQuery } from "../../../src/views/settings/tabs";

describe("the token sent when a server is saved", () => {
  it.each([
    { name: "nothing typed keeps the saved token", typed: "", remove: false, sent: null },
    { name: "a typed token replaces it", typed: "t0k", remove: false, sent: "t0k" },
    { name: "blanks around a typed token are dropped", typed: " t0k\n", remove: false, sent: "t0k" },
    { name: "removing sends the empty text", typed: "", remove: true, sent: "" },
    { name: "blanks alone count as nothing typed", typed: "   ", remove: true, sent: "" },
  ])("$name", ({ typed, remove, sent }) => {
    expect(serverTokenArg(typed, remove)).toBe(sent);
  });
});

describe("server form", () => {
  it.each([
    ["office", "ws://10.0.0.2:7000", {}],
    [" ", "ws://10.0.0.2:7000", { name: "Give the server a name." }],
    ["office", "", { url: "Enter the server’s URL." }],
    ["", " ", { name: "Give the server a name.", url: "Enter the server’s URL." }],
  ])("name %j, URL %j", (name, url, errors) => {
    expect(serverFormErrors(name, url)).toEqual(errors);
  });
});

describe("server state", () => {
  const server: ServerDto = {
    id: "s1",
    name: "office",
    url: "ws://10.0.0.2:7000",
    hasAuthToken: false,
    createdAt: 0,
    isActive: false,
    connectionId: "remote:s1",
  };
  const conn = (id: string): ConnectionDescriptor => ({
    id,
    name: id,
    kind: "remote_ws",
    canEditHostConfig: false,
    supportsDelete: true,
    status: "connected",
  });

  it("is connected only while a live connection carries its connection id", () => {
    expect(isServerConnected(server, [conn("remote:s1")])).toBe(true);
    expect(isServerConnected(server, [conn("remote:s10"), conn("local:default")])).toBe(false);
    expect(isServerConnected(server, [])).toBe(false);
    // A live connection with a failed redial behind it reads offline.
    expect(isServerConnected(server, [conn("remote:s1")], "failed to connect")).toBe(false);
  });

  it.each([
    [undefined, "Work dir unavailable"],
    [{ dir: null, error: "offline" }, "Work dir unavailable"],
    [{ dir: "/srv/work", error: null }, "/srv/work"],
  ])("work dir %j reads %j", (entry, text) => {
    expect(workDirText(entry)).toBe(text);
  });
});

describe("tab from the route's query", () => {
  it.each([
    [undefined, "providers"],
    [{}, "providers"],
    [{ tab: "servers" }, "servers"],
    [{ tab: "notifications" }, "notifications"],
    [{ tab: "privacy" }, "privacy"],
    [{ tab: "Privacy" }, "providers"],
    [{ tab: "bogus" }, "providers"],
    [{ server: "s1" }, "servers"],
    [{ tab: "privacy", server: "s1" }, "privacy"],
  ])("%j opens %s", (query, tab) => {
    expect(tabFromQuery(query as Record<string, string> | undefined)).toBe(tab);
  });
});

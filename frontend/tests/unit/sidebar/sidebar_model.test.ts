import { describe, expect, it, vi } from "vitest";
import type { ConnectionDescriptor, ProfileDto, ProjectDto, ServerDto } from "../../../src/ipc/bindings";
import type { PendingPermission, SessionRecord } from "../../../src/state/store";

// The connection-id rule as the application forms ids, so that these tests
// exercise the sidebar's own logic whatever state the shared parser is in.
vi.mock("../../../src/lib/connection_id", () => ({
  parseConnectionId(id: string) {
    if (id.startsWith("local:")) {
      const rest = id.slice(6);
      const slash = rest.indexOf("/");
      return slash < 0
        ? { kind: "local", profileId: rest, projectId: null }
        : { kind: "local", profileId: rest.slice(0, slash), projectId: rest.slice(slash + 1) };
    }
    if (id.startsWith("remote:")) return { kind: "remote", serverId: id.slice(7) };
    return null;
  },
  sameAgent: () => false,
}));

const {
  addProjectButton,
  addedProjectWarnings,
  groupSessions,
  listingFailureText,
  markText,
  newSessionReady,
  offersNewSession,
  removeProjectText,
  sidebarLayout,
  sortProjects,
  switcherMarks,
} = await import("../../../src/components/sidebar/sidebar_model");

function agent(id: string): ProfileDto {
  return {
    id,
    name: id.toUpperCase(),
    description: "",
    icon: "robot",
    color: "",
    template: "default",
    createdAt: 0,
    isActive: true,
    onboarded: true,
    embeddedConnectionId: "local:" + id,
    dir: "/agents/" + id,
    sharedMemory: false,
  };
}

function project(id: string, fields: Partial<ProjectDto> = {}): ProjectDto {
  return {
    id,
    profileId: "a",
    name: id,
    path: "/work/" + id,
    createdAt: 0,
    lastOpenedAt: null,
    connectionId: "local:a/" + id,
    isOpen: false,
    alsoUsedBy: [],
    isHomeDir: false,
    folderMissing: false,
    allowShell: null,
    ...fields,
  };
}

const server: ServerDto = {
  id: "s1",
  name: "Build box",
  url: "wss://build.example/acp",
  hasAuthToken: false,
  createdAt: 0,
  isActive: true,
  connectionId: "remote:s1",
};

function live(id: string): ConnectionDescriptor {
  return { id, name: id, kind: "remote_ws", canEditHostConfig: false, supportsDelete: true, status: "connected" };
}

function session(connectionId: string, id: string, fields: Partial<SessionRecord> = {}): SessionRecord {
  // Only what the sidebar reads; the record has more that it never looks at.
  return {
    connectionId,
    id,
    title: id,
    messages: [],
    createdAt: "2026-12-01T00:00:00Z",
    updatedAt: "2026-12-01T00:00:00Z",
    model: null,
    provider: null,
    skills: [],
    settings: null,
    effort: null,
    effortFollowsProvider: true,
    contextTokens: null,
    draft: false,
    ...fields,
  } as SessionRecord;
}

const streamingReply = { role: "assistant" as const, text: "", images: [], blocks: [], streaming: true };

describe("sidebar layout", () => {
  const groupsOf = (layout: ReturnType<typeof sidebarLayout>) =>
    layout.kind === "groups" ? { titles: layout.groups.map((g) => g.title), headers: layout.headers } : layout.kind;

  it.each([
    {
      what: "an online server is one group named after it, whatever projects the agent has",
      input: { agent: agent("a"), server, projects: [project("p")], connections: [live("remote:s1")] },
      expected: { titles: ["Build box"], headers: false },
    },
    {
      what: "an offline server shows only its notice",
      input: { agent: agent("a"), server, projects: [], connections: [live("remote:other")] },
      expected: "server-offline",
    },
    {
      what: "an agent without projects has the general group and no headers",
      input: { agent: agent("a"), server: null, projects: [], connections: [] },
      expected: { titles: ["General"], headers: false },
    },
    {
      what: "projects follow the general group, with headers",
      input: { agent: agent("a"), server: null, projects: [project("p"), project("q")], connections: [] },
      expected: { titles: ["General", "p", "q"], headers: true },
    },
    {
      what: "a late listing of another agent's projects is left out",
      input: {
        agent: agent("a"),
        server: null,
        projects: [project("theirs", { profileId: "b", connectionId: "local:b/theirs" })],
        connections: [],
      },
      expected: { titles: ["General"], headers: false },
    },
  ])("$what", ({ input, expected }) => {
    expect(groupsOf(sidebarLayout(input))).toEqual(expected);
  });

  it("uses the agent's own connection for General, and the default one without an agent", () => {
    const withAgent = sidebarLayout({ agent: agent("a"), server: null, projects: [], connections: [] });
    const without = sidebarLayout({ agent: null, server: null, projects: [], connections: [] });
    expect(withAgent.kind === "groups" && withAgent.groups[0].connectionId).toBe("local:a");
    expect(without.kind === "groups" && without.groups[0].connectionId).toBe("local:default");
  });

  it("offers New session only when it is clear where it lands", () => {
    const cases: [Parameters<typeof sidebarLayout>[0], boolean][] = [
      [{ agent: agent("a"), server: null, projects: [], connections: [] }, true],
      [{ agent: agent("a"), server: null, projects: [project("p")], connections: [] }, false],
      [{ agent: agent("a"), server, projects: [project("p")], connections: [live("remote:s1")] }, true],
      [{ agent: agent("a"), server, projects: [], connections: [] }, false],
    ];
    for (const [input, offered] of cases) expect(offersNewSession(sidebarLayout(input))).toBe(offered);
  });

  it("lets Add project… be clicked only once the agent it adds to is known", () => {
    const cases: [ProfileDto | null, ServerDto | null, string][] = [
      [agent("a"), null, "enabled"],
      [null, null, "disabled"],
      [agent("a"), server, "hidden"],
      [null, server, "hidden"],
    ];
    for (const [a, s, state] of cases) expect(addProjectButton(a, s)).toBe(state);
  });

  it("lets New session be clicked only once the agent or server it starts on is known", () => {
    const cases: [ProfileDto | null, ServerDto | null, boolean][] = [
      [agent("a"), null, true],
      [null, null, false],
      [agent("a"), server, true],
      [null, server, true],
    ];
    for (const [a, s, ready] of cases) expect(newSessionReady(a, s)).toBe(ready);
  });
});

describe("project order", () => {
  it("puts the most recently opened first, counting a never opened project from its creation", () => {
    const sorted = sortProjects([
      project("old-open", { createdAt: 1, lastOpenedAt: 100 }),
      project("new-unopened", { createdAt: 300, lastOpenedAt: null }),
      project("recent-open", { createdAt: 2, lastOpenedAt: 500 }),
      project("oldest", { createdAt: 50, lastOpenedAt: null }),
    ]);
    expect(sorted.map((p) => p.id)).toEqual(["recent-open", "new-unopened", "old-open", "oldest"]);
  });

  it("leaves the shared list untouched", () => {
    const list = [project("a", { createdAt: 1 }), project("b", { createdAt: 2 })];
    sortProjects(list);
    expect(list.map((p) => p.id)).toEqual(["a", "b"]);
  });
});

describe("session rows", () => {
  it("lists the connection's non-draft sessions, most recently updated first", () => {
    const rows = groupSessions(
      [
        session("local:a", "older", { updatedAt: "2026-12-01T08:00:00Z" }),
        session("local:a", "draft", { updatedAt: "2026-12-09T00:00:00Z", draft: true }),
        session("local:a/p", "elsewhere", { updatedAt: "2026-12-09T00:00:00Z" }),
        session("local:a", "newer", { updatedAt: "2026-12-02T08:00:00Z" }),
        // Offsets matter: 10:00+05:00 is 05:00 UTC, before "older-utc" below.
        session("local:a", "offset", { updatedAt: "2026-12-01T10:00:00+05:00" }),
        session("local:a", "older-utc", { updatedAt: "2026-12-01T06:00:00Z" }),
      ],
      "local:a",
    );
    expect(rows.map((s) => s.id)).toEqual(["newer", "older", "older-utc", "offset"]);
  });
});

describe("switcher marks", () => {
  const request = (connectionId: string, toolCallId: string): PendingPermission => ({
    connectionId,
    sessionId: "s",
    toolCallId,
    toolName: "execute_command",
    subagent: null,
    input: {},
    notified: false,
  });

  it("credits a project's request and turn to the agent that owns the project", () => {
    const marks = switcherMarks({ t1: request("local:a/p1", "t1") }, [
      session("local:b/p2", "s", { messages: [streamingReply] }),
      session("local:c", "idle"),
    ]);
    expect(marks.agents).toEqual({
      a: { approval: true, working: false },
      b: { approval: false, working: true },
    });
    expect(marks.servers).toEqual({});
  });

  it("marks servers apart from agents and ignores connections it cannot place", () => {
    const marks = switcherMarks({ t1: request("remote:s1", "t1"), t2: request("bogus", "t2") }, [
      session("remote:s1", "s", { messages: [streamingReply] }),
    ]);
    expect(marks.servers).toEqual({ s1: { approval: true, working: true } });
    expect(marks.agents).toEqual({});
  });

  it.each([
    [undefined, null],
    [{ approval: false, working: false }, null],
    [{ approval: false, working: true }, "Working"],
    [{ approval: true, working: true }, "Waiting for your approval"],
  ])("reads %j as %j", (m, text) => {
    expect(markText(m)).toBe(text);
  });
});

describe("notice after adding a project", () => {
  const shell = "Shell commands are on for this agent: it can run any command in this folder.";
  const home = "This is your home folder: the agent can read and change everything in it.";

  it("lists every warning, the shell first", () => {
    const p = project("p", {
      isHomeDir: true,
      alsoUsedBy: [
        { id: "b", name: "Writer" },
        { id: "c", name: "Coder" },
      ],
    });
    expect(addedProjectWarnings(p, true)).toEqual([
      shell,
      home,
      "Also used by Writer, Coder: they could edit the same files at the same time.",
    ]);
  });

  it.each([
    { what: "nothing to warn about", fields: {}, agentShell: false, expected: [] },
    { what: "the agent's shell setting", fields: {}, agentShell: true, expected: [shell] },
    { what: "a project that turns the shell off", fields: { allowShell: false }, agentShell: true, expected: [] },
    { what: "a project that turns the shell on", fields: { allowShell: true }, agentShell: false, expected: [shell] },
  ])("$what", ({ fields, agentShell, expected }) => {
    expect(addedProjectWarnings(project("p", fields), agentShell)).toEqual(expected);
  });

  it("asks before removal with the name and path as given", () => {
    expect(removeProjectText(project("notes", { name: "My notes", path: "/home/u/My notes" }))).toEqual({
      title: "Remove \u201cMy notes\u201d from the list?",
      message:
        "The folder /home/u/My notes and the chats started in it stay on disk. Adding the folder again brings the chats back.",
    });
  });
});

describe("a group whose sessions could not be listed", () => {
  const why = "TOML parse error at line 4, column 9";
  it.each([
    { what: "an agent that is not running", id: "local:a", live: false, says: "The agent can't start: " + why },
    {
      what: "a project's agent that is not running",
      id: "local:a/p",
      live: false,
      says: "The agent can't start: " + why,
    },
    { what: "an agent that runs", id: "local:a", live: true, says: "Couldn't list the chats: " + why },
    { what: "a server", id: "remote:s", live: false, says: "Couldn't list the chats: " + why },
  ])("$what says so instead of reading as empty", ({ id, live, says }) => {
    expect(listingFailureText(id, live, why)).toBe(says);
  });
});

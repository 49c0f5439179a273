import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ProfileDto, ProjectDto } from "../../../src/ipc/bindings";

const actions = vi.hoisted(() => ({
  addProjectViaPicker: vi.fn(),
  removeProject: vi.fn(),
  renameProject: vi.fn(),
  switchAgent: vi.fn(),
  reloadServers: vi.fn(),
  reloadConnections: vi.fn(),
}));
vi.mock("../../../src/state/actions", () => actions);
vi.mock("../../../src/lib/errors", () => ({
  plainError: (e: unknown) =>
    e && typeof e === "object" && "message" in e ? String((e as { message: unknown }).message) : String(e),
}));

const { setInvokeForTest } = await import("../../../src/ipc/transport");
const { agents } = await import("../../../src/state/store");
const { answerConfirm, pendingConfirms } = await import("../../../src/components/confirm");
const { submitFeedback, submitNewAgent, submitProjectName, submitServer } = await import(
  "../../../src/components/dialogs/dialog_actions"
);
const { addProjectWithNotice, confirmRemoveProject } = await import("../../../src/components/sidebar/project_flows");

/** Commands the application received, and how it answers them. */
let calls: { command: string; args: Record<string, unknown> }[] = [];
let answer: (command: string, args: Record<string, unknown>) => unknown;

beforeEach(() => {
  vi.clearAllMocks();
  for (const fn of Object.values(actions)) fn.mockResolvedValue(undefined);
  calls = [];
  answer = () => null;
  setInvokeForTest(async (command, args = {}) => {
    calls.push({ command, args });
    return answer(command, args);
  });
  agents.value = [{ id: "scout", isActive: true } as ProfileDto];
  pendingConfirms.value = [];
});

afterEach(() => {
  vi.restoreAllMocks();
});

const rejectWith = (message: string) => {
  throw { kind: "other", message };
};

function project(fields: Partial<ProjectDto> = {}): ProjectDto {
  return {
    id: "p1",
    profileId: "scout",
    name: "site",
    path: "/home/u/site",
    createdAt: 0,
    lastOpenedAt: null,
    connectionId: "local:scout/p1",
    isOpen: false,
    alsoUsedBy: [],
    isHomeDir: false,
    folderMissing: false,
    allowShell: null,
    ...fields,
  };
}

describe("new agent", () => {
  const form = {
    template: "coder",
    name: "  Helper ",
    description: " Writes ",
    icon: "globe",
    color: "teal",
    sharedMemory: true,
  };

  it("creates from the template with the active agent's provider, then switches to it", async () => {
    answer = (c) => (c === "create_profile" ? { id: "helper" } : null);
    expect(await submitNewAgent(form, null)).toEqual({ error: null, createdId: "helper" });
    expect(calls).toEqual([
      {
        command: "create_profile",
        args: {
          template: "coder",
          settings: { name: "Helper", description: "Writes", icon: "globe", color: "teal" },
          sharedMemory: true,
          defaultProviderFrom: "scout",
        },
      },
    ]);
    expect(actions.switchAgent).toHaveBeenCalledWith("helper");
  });

  it("sends no provider source when no agent is active", async () => {
    agents.value = [];
    answer = () => ({ id: "helper" });
    await submitNewAgent(form, null);
    expect(calls[0].args.defaultProviderFrom).toBeNull();
  });

  it("refuses a blank name without creating anything", async () => {
    expect(await submitNewAgent({ ...form, name: " \t" }, null)).toEqual({
      error: "Give the agent a name.",
      createdId: null,
    });
    expect(calls).toEqual([]);
    expect(actions.switchAgent).not.toHaveBeenCalled();
  });

  it("shows a refused create and does not switch", async () => {
    answer = () => rejectWith("The name is taken");
    expect(await submitNewAgent(form, null)).toEqual({ error: "The name is taken", createdId: null });
    expect(actions.switchAgent).not.toHaveBeenCalled();
  });

  it("retries only the switch once the agent exists", async () => {
    answer = () => ({ id: "helper" });
    actions.switchAgent.mockRejectedValueOnce({ kind: "other", message: "Agent failed to start" });
    const first = await submitNewAgent(form, null);
    expect(first).toEqual({ error: "Agent failed to start", createdId: "helper" });
    const second = await submitNewAgent(form, first.createdId);
    expect(second).toEqual({ error: null, createdId: "helper" });
    expect(calls.filter((c) => c.command === "create_profile")).toHaveLength(1);
    expect(actions.switchAgent).toHaveBeenCalledTimes(2);
  });
});

describe("connect server", () => {
  it.each([
    ["", "wss://box", "Give the server a name."],
    ["Box", "  ", "Enter the server\u2019s URL."],
  ])("refuses %j at %j without storing it", async (name, url, expected) => {
    expect(await submitServer(name, url, "tok")).toBe(expected);
    expect(calls).toEqual([]);
    expect(actions.reloadServers).not.toHaveBeenCalled();
  });

  it.each([
    ["", null],
    ["   ", null],
    [" secret ", "secret"],
  ])("sends the token %j as %j and reloads servers and connections", async (token, sent) => {
    expect(await submitServer(" Box ", " wss://box/acp ", token)).toBeNull();
    expect(calls).toEqual([{ command: "add_server", args: { name: "Box", url: "wss://box/acp", authToken: sent } }]);
    expect(actions.reloadServers).toHaveBeenCalledTimes(1);
    expect(actions.reloadConnections).toHaveBeenCalledTimes(1);
  });

  it("shows an unreachable server and reloads nothing", async () => {
    answer = () => rejectWith("Could not reach wss://box/acp");
    expect(await submitServer("Box", "wss://box/acp", "")).toBe("Could not reach wss://box/acp");
    expect(actions.reloadServers).not.toHaveBeenCalled();
  });

  it("reports success when only the refresh after storing fails", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    actions.reloadServers.mockRejectedValueOnce(new Error("list failed"));
    expect(await submitServer("Box", "wss://box/acp", "")).toBeNull();
  });
});

describe("rename project", () => {
  it("sends the trimmed name, refuses a blank one, and shows a refusal", async () => {
    const p = project();
    expect(await submitProjectName(p, "   ")).toBe("Give the project a name.");
    expect(actions.renameProject).not.toHaveBeenCalled();
    expect(await submitProjectName(p, " Site v2 ")).toBeNull();
    expect(actions.renameProject).toHaveBeenCalledWith(p, "Site v2");
    actions.renameProject.mockRejectedValueOnce({ kind: "invalid", message: "Name in use" });
    expect(await submitProjectName(p, "Other")).toBe("Name in use");
  });
});

describe("feedback", () => {
  it.each([
    ["", null],
    ["  me@example.com ", "me@example.com"],
  ])("sends the trimmed message with e-mail %j as %j", async (email, sent) => {
    expect(await submitFeedback("idea", "  More themes\n", email)).toBeNull();
    expect(calls).toEqual([{ command: "send_feedback", args: { kind: "idea", message: "More themes", email: sent } }]);
  });

  it("sends nothing when the message is blank or too long, and shows a failed send", async () => {
    expect(await submitFeedback("bug", " \n", "")).not.toBeNull();
    expect(await submitFeedback("bug", "x".repeat(5001), "")).not.toBeNull();
    expect(await submitFeedback("bug", "Crash", "not-an-email")).toBe(
      "Enter an e-mail address such as name@example.com, or leave it empty.",
    );
    expect(calls).toEqual([]);
    answer = () => rejectWith("Couldn't send feedback: offline");
    expect(await submitFeedback("bug", "Crash", "")).toBe("Couldn't send feedback: offline");
  });
});

describe("adding a project", () => {
  it("does nothing more when the picker is cancelled", async () => {
    actions.addProjectViaPicker.mockResolvedValue(null);
    expect(await addProjectWithNotice()).toEqual({ notice: null, error: null });
    expect(calls).toEqual([]);
  });

  it("reads the active agent's shell setting for the notice", async () => {
    actions.addProjectViaPicker.mockResolvedValue(project({ isHomeDir: true }));
    answer = (c) => (c === "read_config_structured" ? { allowShell: true } : null);
    const { notice, error } = await addProjectWithNotice();
    expect(error).toBeNull();
    expect(calls).toEqual([{ command: "read_config_structured", args: { profileId: null } }]);
    expect(notice?.name).toBe("site");
    expect(notice?.warnings).toEqual([
      "Shell commands are on for this agent: it can run any command in this folder.",
      "This is your home folder: the agent can read and change everything in it.",
    ]);
  });

  it("still shows the notice when the setting cannot be read", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    actions.addProjectViaPicker.mockResolvedValue(project({ isHomeDir: true }));
    answer = () => rejectWith("config unreadable");
    const { notice } = await addProjectWithNotice();
    expect(notice).toEqual({
      name: "site",
      warnings: ["This is your home folder: the agent can read and change everything in it."],
    });
  });

  it("shows a refused folder", async () => {
    actions.addProjectViaPicker.mockRejectedValue({ kind: "invalid", message: "Not a folder" });
    expect(await addProjectWithNotice()).toEqual({ notice: null, error: "Not a folder" });
  });
});

describe("removing a project", () => {
  it("asks first and removes nothing when cancelled", async () => {
    const done = confirmRemoveProject(project());
    expect(pendingConfirms.value[0].options).toMatchObject({
      title: "Remove \u201csite\u201d from the list?",
      confirmLabel: "Remove",
    });
    answerConfirm(false);
    expect(await done).toBeNull();
    expect(actions.removeProject).not.toHaveBeenCalled();
  });

  it("removes when confirmed and answers a refusal with its text", async () => {
    const p = project();
    const done = confirmRemoveProject(p);
    answerConfirm(true);
    expect(await done).toBeNull();
    expect(actions.removeProject).toHaveBeenCalledWith(p);

    actions.removeProject.mockRejectedValueOnce({ kind: "other", message: "A chat is running in it" });
    const refused = confirmRemoveProject(p);
    answerConfirm(true);
    expect(await refused).toBe("A chat is running in it");
  });
});

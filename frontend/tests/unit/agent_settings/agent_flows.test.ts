import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ProfileDto } from "../../../src/ipc/bindings";

// One log for the shared actions and the commands, so that their order shows.
const log = vi.hoisted(() => ({ steps: [] as string[], failing: new Set<string>() }));
vi.mock("../../../src/state/actions", () => {
  const step =
    (name: string) =>
    async (...args: unknown[]) => {
      log.steps.push(name + " " + JSON.stringify(args));
      if (log.failing.has(name)) throw { kind: "other", message: name + " failed" };
    };
  return {
    switchAgent: step("switchAgent"),
    navigate: step("navigate"),
    reloadAgents: step("reloadAgents"),
    reloadOnboarding: step("reloadOnboarding"),
  };
});

import { setInvokeForTest } from "../../../src/ipc/transport";
import { deleteAgent, deleteAgentMessage, runSetupAgain } from "../../../src/views/agent_settings/agent_flows";

function agent(id: string, isActive: boolean, onboarded = true): ProfileDto {
  return {
    id,
    name: id,
    description: "",
    icon: "robot",
    color: "",
    template: "general",
    createdAt: 0,
    isActive,
    onboarded,
    embeddedConnectionId: "local:" + id,
    dir: "/agents/" + id,
    sharedMemory: false,
  };
}

beforeEach(() => {
  log.steps.length = 0;
  log.failing.clear();
  setInvokeForTest(async (command, args) => {
    log.steps.push(command + " " + JSON.stringify(args ?? {}));
    if (log.failing.has(command)) throw { kind: "invalid", message: command + " refused" };
    return null;
  });
});

describe("deleting an agent", () => {
  it("switches away from the active agent first, staying on the page, then deletes and opens the chat", async () => {
    const all = [agent("a", true), agent("fresh", false, false), agent("b", false)];
    await deleteAgent(all[0], all);
    expect(log.steps).toEqual([
      'switchAgent ["b",{"stay":true}]',
      'delete_profile {"id":"a"}',
      'navigate [{"name":"chat"}]',
      "reloadAgents []",
    ]);
  });

  it("deletes another agent without switching", async () => {
    const all = [agent("a", true), agent("b", false)];
    await deleteAgent(all[1], all);
    expect(log.steps[0]).toBe('delete_profile {"id":"b"}');
    expect(log.steps.some((s) => s.startsWith("switchAgent"))).toBe(false);
  });

  it.each([
    ["switchAgent", ['switchAgent ["b",{"stay":true}]']],
    ["delete_profile", ['switchAgent ["b",{"stay":true}]', 'delete_profile {"id":"a"}']],
  ])("stops at a failing %s and stays on the page", async (failing, steps) => {
    log.failing.add(failing);
    const all = [agent("a", true), agent("b", false)];
    await expect(deleteAgent(all[0], all)).rejects.toMatchObject({ message: expect.stringContaining(failing) });
    expect(log.steps).toEqual(steps);
  });

  it("warns about the switch only when the agent is the active one", () => {
    expect(deleteAgentMessage(agent("a", true))).toMatch(/ You'll be switched to the default agent first\.$/);
    expect(deleteAgentMessage(agent("b", false))).not.toContain("switched");
  });
});

describe("running setup again", () => {
  it.each([
    [
      "an inactive agent is switched to first",
      false,
      [
        'switchAgent ["a",{"stay":true}]',
        "reset_onboarding {}",
        "reloadOnboarding []",
        'navigate [{"name":"onboarding"}]',
      ],
    ],
    [
      "the active agent is not switched",
      true,
      ["reset_onboarding {}", "reloadOnboarding []", 'navigate [{"name":"onboarding"}]'],
    ],
  ])("%s", async (_, active, steps) => {
    await runSetupAgain(agent("a", active));
    expect(log.steps).toEqual(steps);
  });

  it("does not go to onboarding when the reset fails", async () => {
    log.failing.add("reset_onboarding");
    await expect(runSetupAgain(agent("a", true))).rejects.toMatchObject({ kind: "invalid" });
    expect(log.steps.some((s) => s.startsWith("navigate"))).toBe(false);
  });
});

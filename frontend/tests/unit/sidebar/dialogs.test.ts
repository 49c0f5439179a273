import { describe, expect, it } from "vitest";
import {
  EMAIL_INVALID,
  FEEDBACK_MAX_CHARS,
  agentNameError,
  feedbackError,
  projectNameError,
  serverFormError,
} from "../../../src/components/dialogs/dialog_rules";
import { answerConfirm, confirmAction, pendingConfirms } from "../../../src/components/confirm";
import { AGENT_COLOR_IDS, AGENT_ICON_IDS, colorValue, iconOrDefault } from "../../../src/components/agent_icon";

describe("dialog checks", () => {
  it.each([
    ["", "https://x", "Give the server a name."],
    ["  ", "https://x", "Give the server a name."],
    ["Box", "", "Enter the server\u2019s URL."],
    ["Box", " \t", "Enter the server\u2019s URL."],
    ["Box", "wss://box/acp", null],
  ])("server %j at %j", (name, url, expected) => {
    expect(serverFormError(name, url)).toBe(expected);
  });

  it("refuses blank agent and project names", () => {
    expect(agentNameError(" ")).toBe("Give the agent a name.");
    expect(agentNameError("Scout")).toBeNull();
    expect(projectNameError("\n")).toBe("Give the project a name.");
    expect(projectNameError("Notes")).toBeNull();
  });

  it("counts feedback in characters, after trimming, as the application does", () => {
    const emoji = "\u{1F41B}"; // two UTF-16 units, one character
    expect(feedbackError(emoji.repeat(FEEDBACK_MAX_CHARS))).toBeNull();
    expect(feedbackError("  " + "x".repeat(FEEDBACK_MAX_CHARS) + "\n\n")).toBeNull();
    expect(feedbackError("x".repeat(FEEDBACK_MAX_CHARS + 1))).not.toBeNull();
    expect(feedbackError(" \n ")).not.toBeNull();
  });

  it.each([
    ["", null],
    ["   ", null],
    [" me@example.com ", null],
    ["first.last+tag@mail.example.org", null],
    ["not-an-email", EMAIL_INVALID],
    ["me@localhost", EMAIL_INVALID],
    ["me@@example.com", EMAIL_INVALID],
    ["me@example.", EMAIL_INVALID],
    ["me @example.com", EMAIL_INVALID],
    ["@example.com", EMAIL_INVALID],
  ])("feedback e-mail %j", (email, expected) => {
    expect(feedbackError("Crash on start", email)).toBe(expected);
  });
});

describe("in-page confirmation", () => {
  it("answers queued confirmations in order, one at a time", async () => {
    const first = confirmAction({ title: "Remove A?", message: "", confirmLabel: "Remove" });
    const second = confirmAction({ title: "Remove B?", message: "", confirmLabel: "Remove" });
    expect(pendingConfirms.value.map((c) => c.options.title)).toEqual(["Remove A?", "Remove B?"]);
    answerConfirm(true);
    expect(pendingConfirms.value.map((c) => c.options.title)).toEqual(["Remove B?"]);
    answerConfirm(false);
    await expect(first).resolves.toBe(true);
    await expect(second).resolves.toBe(false);
    expect(pendingConfirms.value).toEqual([]);
    answerConfirm(true); // nothing on screen: no effect
    expect(pendingConfirms.value).toEqual([]);
  });
});

describe("agent icons and colours", () => {
  it("shows the first icon for an unknown id and keeps known ones", () => {
    expect(AGENT_ICON_IDS).toHaveLength(26);
    expect(iconOrDefault("rocket")).toBe("rocket");
    expect(iconOrDefault("no-such-icon")).toBe("ai-brain");
    expect(iconOrDefault("")).toBe("ai-brain");
    expect(iconOrDefault("toString")).toBe("ai-brain");
  });

  it("gives every colour id but the empty one a colour, and nothing to unknown ids", () => {
    expect(AGENT_COLOR_IDS[0]).toBe("");
    for (const id of AGENT_COLOR_IDS.slice(1)) expect(colorValue(id)).toMatch(/^#[0-9a-f]{6}$/);
    expect(colorValue("")).toBeNull();
    expect(colorValue("purple")).toBeNull();
    expect(colorValue("constructor")).toBeNull();
  });
});

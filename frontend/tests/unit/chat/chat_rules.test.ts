import { describe, expect, it } from "vitest";
import {
  attachmentOf,
  codeHint,
  contextMeter,
  EndFollower,
  effortLabel,
  externalLink,
  headerPlace,
  inputSummary,
  modelChipLabel,
  nearBottom,
  placeOf,
  placeRequests,
  promptCount,
  sendButtonAction,
  toolLog,
  workDirText,
} from "../../../src/views/chat/chat_rules";
import type { Block, ChatMessage, PendingPermission, ToolBlock } from "../../../src/state/store";

describe("context meter", () => {
  it.each([
    // used, window, percent, level, label, detail
    [0, 200000, 0, "low", "Context 0% full", "0 / 200,000 tokens · 0%"],
    [99000, 200000, 50, "low", "Context 50% full", "99,000 / 200,000 tokens · 50%"],
    [100000, 200000, 50, "mid", "Context 50% full", "100,000 / 200,000 tokens · 50%"],
    [159999, 200000, 80, "mid", "Context 80% full", "159,999 / 200,000 tokens · 80%"],
    [160000, 200000, 80, "high", "Context 80% full", "160,000 / 200,000 tokens · 80%"],
    [350000, 200000, 100, "high", "Context 100% full", "350,000 / 200,000 tokens · 100%"],
  ] as const)("%d of %d tokens reads %d%%", (used, window, percent, level, label, detail) => {
    expect(contextMeter(used, window, "openai")).toEqual({ percent, level, label, detail });
  });

  it.each([null, 0])("without a window (%s) names the provider to set one on", (window) => {
    expect(contextMeter(12345, window, "anthropic")).toEqual({
      percent: null,
      level: null,
      label: "12,345 tokens",
      detail: "Set a context window on anthropic to see how full it is.",
    });
  });
});

describe("reply links and code", () => {
  it.each([
    ["https://example.com/a?b=1", "https://example.com/a?b=1"],
    [" HTTP://example.com ", "HTTP://example.com"],
    ["mailto:someone@example.com", "mailto:someone@example.com"],
    ["javascript:alert(1)", null],
    ["docs/readme.md", null],
    ["#section", null],
    ["//example.com/x", null],
    ["file:///etc/passwd", null],
  ])("reply link %j opens %j outside", (href, url) => {
    expect(externalLink(href)).toBe(url);
  });

  it.each([
    ["language-ts", "ts"],
    ["hljs language-Python", "python"],
    ["", ""],
    ["lang-ts", ""],
  ])("code class %j names %j", (cls, hint) => {
    expect(codeHint(cls)).toBe(hint);
  });
});

describe("tool calls", () => {
  it.each([
    [{ command: "ls -la", cwd: "/tmp" }, "ls -la"],
    [{ other: 1, path: "src/main.rs" }, "src/main.rs"],
    [{ content: "x", path: "" }, "x"],
    [{ count: 3 }, '{"count":3}'],
    [{}, ""],
    [null, ""],
    ["  many\n  lines\there ", "many lines here"],
    [["a", 1], '["a",1]'],
  ])("input %j reads %j", (input, summary) => {
    expect(inputSummary(input)).toBe(summary);
  });

  it("shortens a long input to one line of bounded length", () => {
    const s = inputSummary({ command: "echo " + "é".repeat(500) });
    expect(Array.from(s)).toHaveLength(120);
    expect(s.endsWith("…")).toBe(true);
  });

  const tool = (id: string, time: number): ToolBlock => ({
    kind: "tool",
    id,
    name: "read_file",
    input: {},
    status: "completed",
    output: null,
    time,
  });
  const reply = (blocks: Block[]): ChatMessage => ({
    role: "assistant",
    text: "",
    images: [],
    blocks,
    streaming: false,
  });

  it("lists every tool call of the session by time, ties in order", () => {
    const messages = [
      reply([{ kind: "text", text: "hi" }, tool("b", 5), tool("c", 5)]),
      { role: "user" as const, text: "go", images: [], blocks: [], streaming: false },
      reply([tool("a", 1), { kind: "thinking", text: "hm" }, tool("d", 9)]),
    ];
    expect(toolLog(messages).map((t) => t.id)).toEqual(["a", "b", "c", "d"]);
  });

  it("puts requests at their tool block, the rest after the blocks", () => {
    const req = (toolCallId: string): PendingPermission => ({
      connectionId: "local:p",
      sessionId: "s",
      toolCallId,
      toolName: "write_file",
      subagent: null,
      input: {},
      notified: false,
    });
    const placed = placeRequests([tool("t1", 1), { kind: "text", text: "x" }], [req("t1"), req("t9")]);
    expect([...placed.atBlock.keys()]).toEqual(["t1"]);
    expect(placed.atBlock.get("t1")!.map((r) => r.toolCallId)).toEqual(["t1"]);
    expect(placed.after.map((r) => r.toolCallId)).toEqual(["t9"]);
  });
});

describe("where a session runs", () => {
  const known = {
    servers: [{ id: "s1", name: "Build box", connectionId: "remote:s1" }],
    agents: [{ id: "p1", name: "Coder" }],
    projects: [{ id: "j1", name: "website", connectionId: "local:p1/j1" }],
  };

  it.each([
    [{ kind: "remote", serverId: "s1" } as const, "remote:s1", "Server Build box", null],
    [{ kind: "remote", serverId: "gone" } as const, "remote:gone", "Server Unknown server", null],
    [{ kind: "local", profileId: "p1", projectId: null } as const, "local:p1", "Coder", null],
    [{ kind: "local", profileId: "p1", projectId: "j1" } as const, "local:p1/j1", "Coder", "website"],
    [{ kind: "local", profileId: "nobody", projectId: null } as const, "local:nobody", "Local", null],
    [null, "odd", "Local", null],
  ])("%j reads %j › %j", (parsed, id, owner, project) => {
    const place = placeOf(parsed, id, known);
    expect([place.owner, place.project]).toEqual([owner, project]);
  });

  it.each([
    [{ dir: "/home/u/site", error: null }, "/home/u/site"],
    [{ dir: null, error: "agent is not running" }, "agent is not running"],
    [undefined, "Resolving work directory…"],
  ])("work directory %j reads %j", (entry, text) => {
    expect(workDirText(entry)).toBe(text);
  });

  const projects = [{ name: "website", connectionId: "local:p1/j1" }];
  it.each([
    ["Fix the build", "local:p1/j1", projects, "website"],
    ["Fix the build", "local:p1", projects, "General"],
    ["Fix the build", "local:p1", [], null],
    ["New session", "local:p1/j1", projects, null],
    ["Fix the build", "remote:s1", projects, null],
  ])("header of %j on %s", (title, connectionId, list, place) => {
    expect(headerPlace(title, connectionId, list, "local:p1")).toBe(place);
  });
});

describe("composer", () => {
  it.each([
    ["hello", 0, false, "send"],
    ["hello", 0, true, "send"],
    ["", 1, true, "send"],
    ["  \n ", 0, true, "stop"],
    ["", 0, false, "none"],
  ] as const)("text %j with %d images, working %s: %s", (text, images, working, action) => {
    expect(sendButtonAction(text, images, working)).toBe(action);
  });

  it("counts a prompt only where the same text and images were sent", () => {
    const user = (text: string, images: string[] = []): ChatMessage => ({
      role: "user",
      text,
      images,
      blocks: [],
      streaming: false,
    });
    const reply: ChatMessage = { role: "assistant", text: "hi", images: [], blocks: [], streaming: false };
    const all = [
      { messages: [user("hi"), reply, user("hi", ["data:a"])] },
      { messages: [user("hi"), user("hi ", []), user("", ["data:a", "data:b"])] },
    ];
    expect(promptCount(all, "hi", [])).toBe(2);
    expect(promptCount(all, "hi", ["data:a"])).toBe(1);
    expect(promptCount(all, "", ["data:a", "data:b"])).toBe(1);
    expect(promptCount(all, "", ["data:b", "data:a"])).toBe(0);
  });

  it("takes the base64 payload after the first comma of a pasted image", () => {
    expect(attachmentOf("data:image/png;base64,iVBOR,w0", "image/png")).toEqual({
      dataUrl: "data:image/png;base64,iVBOR,w0",
      data: "iVBOR,w0",
      mimeType: "image/png",
    });
    expect(attachmentOf("blob:nope", "image/png")).toBeNull();
  });

  it.each([
    [null, "Default"],
    ["default", "API default"],
    ["high", "High"],
  ] as const)("effort %j reads %j", (effort, label) => {
    expect(effortLabel(effort)).toBe(label);
  });

  it.each([
    [420, 1000, 500, true],
    [419, 1000, 500, false],
    [0, 300, 500, true],
  ])("scrolled to %d of %d with %d in view follows: %s", (top, height, client, follows) => {
    expect(nearBottom(top, height, client)).toBe(follows);
  });
});

describe("the model chip", () => {
  const providers = [
    { name: "badkey", defaultModel: "shared", models: ["shared", "bad-only"] },
    { name: "mock", defaultModel: "shared", models: ["shared", "mock-only"] },
  ];
  it.each([
    { model: null, provider: "mock", label: "No model" },
    { model: "mock-only", provider: "mock", label: "mock-only" },
    { model: "shared", provider: "mock", label: "shared · mock" },
    { model: "shared", provider: "badkey", label: "shared · badkey" },
    { model: "shared", provider: null, label: "shared" },
    { model: "unlisted", provider: "mock", label: "unlisted" },
  ])("$model on $provider reads $label", ({ model, provider, label }) => {
    expect(modelChipLabel(model, provider, providers)).toBe(label);
  });
});

describe("keeping a chat's end in view", () => {
  // A list as the browser keeps it: it cannot scroll past its height, its
  // size changes reach the follower as its resize observer's, and the list
  // moves itself to its end while following, as the chat does.
  function list() {
    const follower = new EndFollower();
    const el = { scrollTop: 0, scrollHeight: 600, clientHeight: 600 };
    const max = () => el.scrollHeight - el.clientHeight;
    const toEnd = () => {
      if (max() - el.scrollTop > 1) {
        el.scrollTop = max();
        follower.movedToEnd();
      }
    };
    return {
      follower,
      el,
      gap: () => max() - el.scrollTop,
      /** Content added; its size reaches the observer `observed` (else later). */
      grow(px: number, observed = true) {
        el.scrollHeight += px;
        if (observed) this.observe();
      },
      /** Content shrunk: the browser pulls the list back within its height. */
      shrink(px: number, observed = true) {
        el.scrollHeight -= px;
        el.scrollTop = Math.min(el.scrollTop, max());
        if (observed) this.observe();
      },
      observe() {
        follower.resized(max());
        if (follower.following) toEnd();
      },
      frame: () => follower.frame(),
      event: () => follower.scrolled(() => el),
      /** The user (or a script) puts the list at `top`. */
      scrollTo(top: number) {
        el.scrollTop = Math.max(0, Math.min(top, max()));
      },
    };
  }

  it("follows content as it grows, its own moves' events coming before or after the frame", () => {
    const l = list();
    for (let i = 0; i < 20; i++) {
      l.grow(5000);
      if (i % 2) l.event();
      l.frame();
      if (!(i % 2)) l.event();
    }
    expect(l.follower.following).toBe(true);
    expect(l.gap()).toBe(0);
  });

  it("stays at the end when content shrinks and WebKit tells of the pull after newer content", () => {
    const l = list();
    l.grow(180_000);
    l.event();
    l.frame();
    l.shrink(600);
    l.frame();
    // The pull's event comes a frame later, after content grew again and
    // before the resize observer has seen the growth.
    l.grow(4_000, false);
    l.event();
    expect(l.follower.following).toBe(true);
    l.observe();
    expect(l.gap()).toBe(0);
  });

  it("leaves the end when moved up just after content shrank", () => {
    const l = list();
    l.grow(50_000);
    l.frame();
    l.shrink(600);
    l.scrollTo(6_000);
    l.event();
    expect(l.follower.following).toBe(false);
    l.grow(2_000);
    expect(l.el.scrollTop).toBe(6_000);
  });

  it("leaves the end when moved up with nothing shrunk, and follows again back at the end", () => {
    const l = list();
    l.grow(50_000);
    l.frame();
    l.scrollTo(1_000); // a script, or the scroll bar's track clicked
    l.event();
    expect(l.follower.following).toBe(false);
    l.grow(2_000);
    expect(l.el.scrollTop).toBe(1_000);
    l.scrollTo(1e9);
    l.event();
    expect(l.follower.following).toBe(true);
  });
});

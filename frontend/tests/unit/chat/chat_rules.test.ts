import { describe, expect, it } from "vitest";
import {
  attachmentOf,
  codeHint,
  contextMeter,
  EndFollower,
  scrollKeyMove,
  USER_MOVE_MS,
  effortLabel,
  externalLink,
  headerPlace,
  inputSummary,
  modelChipLabel,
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
  // moves itself to its end while following, as the chat does. Scroll
  // events read the list only when the follower asks for it.
  function list() {
    let clock = 0;
    const follower = new EndFollower(() => clock);
    const el = { scrollTop: 0, scrollHeight: 600, clientHeight: 600 };
    let reads = 0;
    const max = () => el.scrollHeight - el.clientHeight;
    return {
      follower,
      el,
      reads: () => reads,
      gap: () => max() - el.scrollTop,
      wait: (ms: number) => (clock += ms),
      /** Content added, or shrunk (the browser pulls the list back within its height). */
      resize(px: number) {
        el.scrollHeight += px;
        el.scrollTop = Math.max(0, Math.min(el.scrollTop, max()));
        if (follower.pulls(() => this.at())) el.scrollTop = max();
      },
      /** The list's place, read (and counted) by the follower. */
      at() {
        reads++;
        return el;
      },
      /** A scroll event, perhaps long after the move it tells of. */
      event() {
        follower.scrolled(() => this.at());
      },
      /** The list put at `top` (by the browser for the user, or a script), and its event. */
      scrollTo(top: number) {
        el.scrollTop = Math.max(0, Math.min(top, max()));
        this.event();
      },
    };
  }

  it("follows growing and shrinking content without reading the list on its scroll events", () => {
    const l = list();
    for (let i = 0; i < 20; i++) {
      l.resize(i % 3 === 2 ? -700 : 5000);
      l.event();
    }
    expect(l.follower.following).toBe(true);
    expect(l.gap()).toBe(0);
    expect(l.reads()).toBe(0);
  });

  it("leaves the end at the user's first move up, however close to the end, and stays where it was put", () => {
    const l = list();
    l.resize(50_000);
    // A wheel notch animated in steps of a few pixels: the first within a
    // pixel or two of the end, its event coming after newer content.
    l.follower.up();
    l.scrollTo(l.el.scrollTop - 3);
    l.resize(4_000);
    l.event();
    expect(l.follower.following).toBe(false);
    expect(l.gap()).toBe(4_003);
    const top = l.el.scrollTop;
    for (let i = 0; i < 10; i++) {
      l.resize(3_000);
      l.event();
    }
    expect(l.el.scrollTop).toBe(top);
  });

  it.each([
    ["a script", (_l: ReturnType<typeof list>) => {}],
    ["content shrinking under the view", (l: ReturnType<typeof list>) => l.resize(-900)],
  ])("keeps following when %s moves the list off its end", (_what, act) => {
    const l = list();
    l.resize(50_000);
    act(l);
    l.scrollTo(1_000);
    expect(l.follower.following).toBe(true);
    l.resize(100);
    expect(l.gap()).toBe(0);
  });

  it("follows again once the user's move down reaches the end, or at End, and not before", () => {
    const l = list();
    l.resize(50_000);
    l.follower.up();
    l.scrollTo(10_000);
    // A move down that stops short, and a script that later puts the list at its end.
    l.follower.down();
    l.scrollTo(20_000);
    expect(l.follower.following).toBe(false);
    l.wait(USER_MOVE_MS + 1);
    l.scrollTo(1e9);
    expect(l.follower.following).toBe(false);
    // The user's move down that reaches the end, its last step a while after the turn.
    l.scrollTo(30_000);
    l.follower.down();
    l.wait(USER_MOVE_MS / 2);
    l.scrollTo(1e9);
    expect(l.follower.following).toBe(true);
    l.resize(2_000);
    expect(l.gap()).toBe(0);
    // End follows at once, wherever the list is.
    l.follower.up();
    l.scrollTo(0);
    l.follower.end();
    expect(l.follower.following).toBe(true);
  });

  it("follows at once a move down that reaches the end from where the list is, scroll event or not", () => {
    const l = list();
    l.resize(50_000);
    l.follower.up();
    l.scrollTo(49_650); // 350 px above the end
    const at = () => l.el;
    l.follower.down(at, 300);
    expect(l.follower.following).toBe(false);
    l.follower.down(at, 400);
    expect(l.follower.following).toBe(true);
    // Already at the end, where a move down scrolls nothing.
    l.follower.up();
    l.scrollTo(1e9);
    l.follower.down(at);
    expect(l.follower.following).toBe(true);
  });

  it("takes the scroll bar dragged up as leaving, and dragged to the end as coming back", () => {
    const l = list();
    l.resize(50_000);
    const at = () => l.at();
    l.follower.pointer(true, at);
    // Content shrinks under the held pointer: pulled, not moved up.
    l.resize(-500);
    l.event();
    expect(l.follower.following).toBe(true);
    l.scrollTo(l.el.scrollTop - 2);
    expect(l.follower.following).toBe(false);
    l.scrollTo(l.el.scrollTop - 5_000);
    l.scrollTo(1e9);
    expect(l.follower.following).toBe(true);
    const held = l.reads();
    l.follower.pointer(false, at);
    l.event();
    l.resize(3_000);
    l.event();
    // Read while the pointer was held, at its release and at the scroll
    // event after it only.
    expect(l.reads()).toBe(held + 2);
    expect(l.follower.following).toBe(true);
  });

  // A drag of the scroll bar quicker than the browser's scroll event for
  // it: the list may have moved by the release, or move only after it.
  it.each([
    { label: "moved by the release, its event after it", before: -3_000, after: 0, event: true },
    { label: "moved by the release, no event", before: -3_000, after: 0, event: false },
    { label: "moved after the release, with its event", before: 0, after: -3_000, event: true },
    { label: "moved a little by the release, the rest after it", before: -2, after: -2_000, event: true },
  ])("leaves the end for a drag up released before its scroll event: $label", ({ before, after, event }) => {
    const l = list();
    l.resize(50_000);
    const at = () => l.at();
    l.follower.pointer(true, at);
    l.el.scrollTop += before;
    l.follower.pointer(false, at);
    l.el.scrollTop += after;
    if (event) l.event();
    expect(l.follower.following).toBe(false);
    const top = l.el.scrollTop;
    l.resize(4_000);
    l.event();
    expect(l.el.scrollTop).toBe(top);
  });

  it("lets a drag of the scroll bar up stand while content grows under the held pointer, its events late", () => {
    const l = list();
    l.resize(50_000);
    const at = () => l.at();
    l.follower.pointer(true, at);
    // The reply grows while the thumb is held and dragged up in steps; the
    // browser's scroll events for the drag come only after the release.
    for (let step = 0; step < 4; step++) {
      l.resize(2_000);
      l.el.scrollTop -= 30;
    }
    l.resize(2_000);
    l.follower.pointer(false, at);
    l.resize(2_000);
    l.event();
    expect(l.follower.following).toBe(false);
    const top = l.el.scrollTop;
    expect(top).toBe(50_000 - 120);
    l.resize(4_000);
    l.event();
    expect(l.el.scrollTop).toBe(top);
  });

  it("follows again once a pointer held on the list at its end is let go", () => {
    const l = list();
    l.resize(50_000);
    const at = () => l.at();
    l.follower.pointer(true, at);
    l.resize(2_000);
    l.follower.pointer(false, at);
    l.resize(1_000);
    l.event();
    l.resize(1_000);
    expect(l.follower.following).toBe(true);
    expect(l.gap()).toBe(0);
  });

  it("keeps following after a click on the list that moved nothing, content shrinking meanwhile", () => {
    const l = list();
    l.resize(50_000);
    const at = () => l.at();
    l.follower.pointer(true, at);
    l.follower.pointer(false, at);
    l.resize(-800);
    l.event();
    l.resize(2_000);
    l.event();
    expect(l.follower.following).toBe(true);
    expect(l.gap()).toBe(0);
  });

  // The focus moved by a key onto something in the list at `top`..`bottom`
  // of its 50,600 px (the end's view spans 50,000-50,600); the browser then
  // scrolls the list to show it, before or after the focus event.
  it.each([
    { label: "a link of an earlier reply", top: 48_400, bottom: 48_420, leaves: true },
    { label: "a link cut by the top of the end's view", top: 49_990, bottom: 50_010, leaves: true },
    { label: "a link in view at the end", top: 50_300, bottom: 50_320, leaves: false },
    { label: "a link at the very end", top: 50_580, bottom: 50_600, leaves: false },
  ])("the focus moved onto $label leaves the end: $leaves", ({ top, bottom, leaves }) => {
    for (const scrolledFirst of [false, true]) {
      const l = list();
      l.resize(50_000);
      const shown = leaves ? top - 200 : l.el.scrollTop;
      if (scrolledFirst) l.el.scrollTop = shown;
      l.follower.focused(() => l.el, top, bottom);
      l.scrollTo(shown);
      l.resize(3_000);
      expect(l.follower.following).toBe(!leaves);
      expect(l.el.scrollTop).toBe(leaves ? shown : 53_000);
    }
  });

  it("leaves the focus a pointer press moves to that pointer", () => {
    const l = list();
    l.resize(50_000);
    const at = () => l.at();
    // A click on a link of an earlier reply the user had scrolled to and
    // back from: the press moves no list.
    l.follower.pointer(true, at);
    l.follower.focused(at, 1_000, 1_020);
    l.follower.pointer(false, at);
    l.resize(2_000);
    expect(l.follower.following).toBe(true);
    expect(l.gap()).toBe(0);
  });

  it.each([
    ["PageUp", false, "up"],
    ["ArrowUp", false, "up"],
    ["Home", false, "up"],
    [" ", true, "up"],
    ["PageDown", false, "down"],
    ["ArrowDown", false, "down"],
    [" ", false, "down"],
    ["End", false, "end"],
    ["a", false, null],
    ["Enter", false, null],
  ] as const)("the key %j (shift %s) moves the list %s", (key, shift, move) => {
    expect(scrollKeyMove(key, shift)).toBe(move);
  });
});

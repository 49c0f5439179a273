import { describe, expect, it } from "vitest";
import type { MessageDto, ToolCallInfoDto } from "../../src/ipc/bindings";
import type { ChatMessage, ToolBlock } from "../../src/state/store";
import { mergeTranscript, titleFromPrompt, toolOutputText } from "../../src/lib/transcript";
import { CUT_SHORT, interruptedNote, NO_REPLY, REPLY_CUT_SHORT, REPLY_LOST } from "../../src/views/chat/messages";

const base: MessageDto = {
  role: "user",
  content: null,
  thinking: null,
  toolCalls: [],
  toolCallId: null,
  toolName: null,
  isError: false,
  images: [],
};

const user = (content: string, images: MessageDto["images"] = []): MessageDto => ({
  ...base,
  role: "user",
  content,
  images,
});
const assistant = (
  content: string | null,
  thinking: string | null = null,
  toolCalls: ToolCallInfoDto[] = [],
): MessageDto => ({
  ...base,
  role: "assistant",
  content,
  thinking,
  toolCalls,
});
const tool = (toolCallId: string, content: string, isError = false): MessageDto => ({
  ...base,
  role: "tool",
  content,
  toolCallId,
  toolName: "read_file",
  isError,
});
const call = (
  id: string,
  name = "read_file",
  input: ToolCallInfoDto["input"] = { path: "a.txt" },
): ToolCallInfoDto => ({ id, name, input });

function shape(messages: ChatMessage[]): unknown[] {
  return messages.map((m) =>
    m.role === "user"
      ? { user: m.text, images: m.images }
      : m.blocks.map((b) =>
          b.kind === "tool" ? `tool:${b.id}:${b.status}:${b.output ?? "-"}` : `${b.kind}:${b.text}`,
        ),
  );
}

describe("mergeTranscript", () => {
  it("merges one turn's assistant messages and tool results into one reply", () => {
    const out = mergeTranscript([
      user("Fix the bug"),
      assistant(null, "Look first.", [call("c1"), call("c2", "execute_command", { command: "ls" })]),
      tool("c1", "hello"),
      tool("c2", "no such file", true),
      assistant("Found it.", "It is in a.txt.", [call("c3")]),
      tool("c3", "done"),
      assistant("All fixed."),
      user("Thanks"),
      assistant("You're welcome."),
    ]);
    expect(shape(out)).toEqual([
      { user: "Fix the bug", images: [] },
      [
        "thinking:Look first.",
        "tool:c1:completed:hello",
        "tool:c2:failed:no such file",
        "thinking:It is in a.txt.",
        "tool:c3:completed:done",
        "text:Found it.\n\nAll fixed.",
      ],
      { user: "Thanks", images: [] },
      ["text:You're welcome."],
    ]);
    expect(out.every((m) => !m.streaming)).toBe(true);
  });

  it.each<[string, MessageDto[], unknown[]]>([
    [
      "adjacent thinking of two messages is joined",
      [user("q"), assistant(null, "one"), assistant(null, "two"), assistant("answer")],
      [{ user: "q", images: [] }, ["thinking:one\n\ntwo", "text:answer"]],
    ],
    [
      "an empty assistant message is skipped",
      [user("q"), assistant(null), assistant(""), user("again")],
      [
        { user: "q", images: [] },
        { user: "again", images: [] },
      ],
    ],
    [
      "an empty message between two does not split the reply",
      [user("q"), assistant("a"), assistant(null), assistant("b")],
      [{ user: "q", images: [] }, ["text:a\n\nb"]],
    ],
    [
      "a call without a result stays completed with no output",
      [user("q"), assistant(null, null, [call("c1")])],
      [{ user: "q", images: [] }, ["tool:c1:completed:-"]],
    ],
    [
      "a result for an unknown call is ignored",
      [user("q"), tool("nope", "x"), assistant("a")],
      [{ user: "q", images: [] }, ["text:a"]],
    ],
    [
      "system messages are not shown",
      [{ ...base, role: "system", content: "You are helpful." }, user("q"), assistant("a")],
      [{ user: "q", images: [] }, ["text:a"]],
    ],
  ])("%s", (_name, input, expected) => {
    expect(shape(mergeTranscript(input))).toEqual(expected);
  });

  const cut: MessageDto = { ...base, role: "cut" };
  it.each<[string, MessageDto[], unknown[]]>([
    [
      "a prompt cut before any reply gets a reply that says so and nothing else",
      [user("q"), cut],
      [{ user: "q" }, { interrupted: [] }],
    ],
    [
      "a reply cut midway keeps what it had and says so",
      [user("q"), assistant(null, null, [call("c1")]), tool("c1", "x"), assistant("half"), cut],
      [{ user: "q" }, { interrupted: ["tool:c1:completed:x", "text:half"] }],
    ],
    [
      "a cut turn followed by the prompt sent again",
      [user("q"), cut, user("q"), assistant("a")],
      [{ user: "q" }, { interrupted: [] }, { user: "q" }, ["text:a"]],
    ],
    ["no cut, nothing said", [user("q"), assistant("a"), user("r")], [{ user: "q" }, ["text:a"], { user: "r" }]],
  ])("%s", (_name, input, expected) => {
    const out = mergeTranscript(input).map((m, i) => {
      const blocks = (shape([m])[0] ?? []) as unknown[];
      if (m.role === "user") return { user: m.text };
      expect(m.streaming, `message ${i}`).toBe(false);
      return m.interrupted ? { interrupted: blocks } : blocks;
    });
    expect(out).toEqual(expected);
  });

  // What the chat then says: a reply that never began keeps its words; one
  // cut after the model's words were on screen says it was cut, and what
  // of it is kept.
  const cutReply: MessageDto = { ...base, role: "cut_reply" };
  it.each<[string, MessageDto[], string]>([
    ["cut before any reply", [user("q"), cut], NO_REPLY],
    ["cut before any reply, after stored steps", [user("q"), assistant(null, null, [call("c1")]), cut], CUT_SHORT],
    ["cut once the model's words were streamed, none stored", [user("q"), cutReply], REPLY_LOST],
    [
      "cut once the model's words were streamed, after stored steps",
      [user("q"), assistant(null, null, [call("c1")]), tool("c1", "x"), cutReply],
      REPLY_CUT_SHORT,
    ],
    ["an earlier cut reply, the prompt sent again since", [user("q"), cutReply, user("q"), assistant("a")], REPLY_LOST],
  ])("an interrupted reply %s says so", (_name, input, note) => {
    const interrupted = mergeTranscript(input).filter((m) => m.interrupted);
    expect(interrupted).toHaveLength(1);
    expect(interruptedNote(interrupted[0]!)).toBe(note);
  });

  it("keeps a tool call's name and input and gives the blocks increasing times in order", () => {
    const out = mergeTranscript([
      user("q"),
      assistant(null, null, [call("c1", "read_file", { path: "x" }), call("c2", "write_file", null)]),
      user("q2"),
      assistant(null, null, [call("c3", "grep", { pattern: "p" })]),
    ]);
    const tools = out.flatMap((m) => m.blocks.filter((b): b is ToolBlock => b.kind === "tool"));
    expect(tools.map((t) => [t.id, t.name, t.input])).toEqual([
      ["c1", "read_file", { path: "x" }],
      ["c2", "write_file", null],
      ["c3", "grep", { pattern: "p" }],
    ]);
    const times = tools.map((t) => t.time);
    expect([...times].sort((a, b) => a - b)).toEqual(times);
    expect(new Set(times).size).toBe(times.length);
    // A call of a later live turn, stamped with the clock, sorts after them.
    expect(Math.max(...times)).toBeLessThan(Date.now());
  });

  it("turns a user message's images into data URLs", () => {
    const [m] = mergeTranscript([
      user("", [
        { data: "iVBORw0KGgo=", mimeType: "image/png" },
        { data: "/9j/4AAQ", mimeType: "image/jpeg" },
      ]),
    ]);
    expect(m).toMatchObject({
      role: "user",
      text: "",
      images: ["data:image/png;base64,iVBORw0KGgo=", "data:image/jpeg;base64,/9j/4AAQ"],
      blocks: [],
      streaming: false,
    });
  });
});

describe("titleFromPrompt", () => {
  const sixty = "abcdefghij".repeat(6);
  it.each<[string, string, number, string]>([
    ["a short prompt", "  Fix the build  ", 0, "Fix the build"],
    ["exactly 48 characters", sixty.slice(0, 48), 0, sixty.slice(0, 48)],
    ["60 characters", sixty, 0, sixty.slice(0, 48) + "…"],
    ["trimmed before counting", "   " + sixty.slice(0, 48) + "   ", 0, sixty.slice(0, 48)],
    ["two images and no text", "", 2, "Image (2)"],
    ["blank text with an image", "  \n ", 1, "Image (1)"],
    ["text with images takes the text", "Look", 3, "Look"],
  ])("%s", (_name, text, images, expected) => {
    expect(titleFromPrompt(text, images)).toBe(expected);
  });

  it("counts characters, never splitting one outside the basic plane", () => {
    const title = titleFromPrompt("😀".repeat(50), 0);
    expect(Array.from(title)).toHaveLength(49);
    expect(title).toBe("😀".repeat(48) + "…");
  });
});

describe("toolOutputText", () => {
  it.each<[string, unknown, string]>([
    ["a string as is", "  line 1\nline 2 ", "  line 1\nline 2 "],
    ["a JSON-looking string as is", '{"a":1}', '{"a":1}'],
    ["null", null, ""],
    ["undefined", undefined, ""],
    ["an object", { a: 1, b: [true, null] }, '{\n  "a": 1,\n  "b": [\n    true,\n    null\n  ]\n}'],
    ["a number", 3, "3"],
    ["false", false, "false"],
  ])("%s", (_name, value, expected) => {
    expect(toolOutputText(value)).toBe(expected);
  });
});

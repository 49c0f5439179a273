import { describe, expect, it, vi } from "vitest";
import type {
  AppConfigDto,
  McpServerDto,
  ProfileDto,
  ProviderDto,
  SubagentDto,
  ToolSummaryDto,
} from "../../../src/ipc/bindings";

// The key-value rule has its own tests; here it is a recorder that refuses a
// key named "dup", so that what the entry builder does with its answer shows.
const kv = vi.hoisted(() => ({
  calls: [] as { rows: { key: string; value: string }[]; label: string }[],
}));
vi.mock("../../../src/lib/validation", () => ({
  keyValueRows: (rows: { key: string; value: string }[], label: string) => {
    kv.calls.push({ rows, label });
    if (rows.some((r) => r.key === "dup")) return { value: {}, error: label + " 'dup' is listed twice" };
    return { value: Object.fromEntries(rows.map((r) => [r.key, r.value])), error: null };
  },
}));

import {
  allowedButUnavailable,
  buildMcpEntry,
  emptyMcpForm,
  generalSettingsInput,
  groupTools,
  mcpFormFromDto,
  mcpToolPrefix,
  newNameError,
  parseMaxIterations,
  parseToolTimeout,
  providerOptions,
  shellChoice,
  shellLabel,
  shellValue,
  subagentListing,
  subagentTemplate,
  switchTargetBeforeDelete,
  withoutEmptyModel,
  afterRead,
  withoutEmptyModelLines,
  editorLine,
  toggled,
  type McpForm,
} from "../../../src/views/agent_settings/helpers";

describe("subagent template", () => {
  it("has closed front matter with every setting empty, no tools and 10 iterations, then a persona", () => {
    const lines = subagentTemplate().split("\n");
    expect(lines[0]).toBe("+++");
    const close = lines.indexOf("+++", 1);
    // A closing marker right after the opening one would leave the block unterminated.
    expect(close).toBeGreaterThan(1);
    expect(lines.slice(1, close).sort()).toEqual(
      ['description = ""', "max_iterations = 10", 'model = ""', 'provider = ""', "tools = []"].sort(),
    );
    expect(
      lines
        .slice(close + 1)
        .join("\n")
        .trim(),
    ).not.toBe("");
  });
});

describe("subagent text to save", () => {
  const body = '\nYou review code.\nmodel = ""\n';
  it.each([
    [
      "the untouched template runs on the agent's own model",
      '+++\ndescription = ""\nmodel = ""\nprovider = ""\ntools = []\nmax_iterations = 10\n+++\n' + body,
      '+++\ndescription = ""\ntools = []\nmax_iterations = 10\n+++\n' + body,
    ],
    [
      "a chosen model stays, an empty provider goes",
      "+++\nmodel = \"gpt-5\"\nprovider = ''\n+++\n" + body,
      '+++\nmodel = "gpt-5"\n+++\n' + body,
    ],
    [
      "leading blank lines and Windows line ends",
      '\n\n+++\r\nmodel = ""\r\nprovider = "openai"\r\n+++\r\n' + body,
      '\n\n+++\r\nprovider = "openai"\r\n+++\r\n' + body,
    ],
    ["no front matter is left alone", 'model = ""\nYou review code.', 'model = ""\nYou review code.'],
    ["an unclosed front matter is left alone", '+++\nmodel = ""\nno end', '+++\nmodel = ""\nno end'],
    ["a model whose name is only blanks is the user's to fix", '+++\nmodel = " "\n+++\n', '+++\nmodel = " "\n+++\n'],
  ])("%s", (_, text, expected) => {
    expect(withoutEmptyModel(text)).toBe(expected);
  });
});

describe("lines of the saved subagent text", () => {
  it("names the dropped lines as the editor counts them, and maps the saved lines back", () => {
    const text = '\n+++\ndescription = "d"\nmodel = ""\nprovider = \'\'\ntools = [\n+++\nbody\n';
    const saved = withoutEmptyModelLines(text);
    expect(saved.text).toBe('\n+++\ndescription = "d"\ntools = [\n+++\nbody\n');
    expect(saved.dropped).toEqual([4, 5]);
    // Saved lines 1-3 are the editor's 1-3; saved line 4 ("tools") is the editor's 6.
    expect([1, 2, 3, 4, 5, 6].map((l) => editorLine(l, saved.dropped))).toEqual([1, 2, 3, 6, 7, 8]);
    expect(withoutEmptyModelLines('no front matter\nmodel = ""').dropped).toEqual([]);
  });
});

describe("MCP entry from its form", () => {
  const form = (patch: Partial<McpForm>): McpForm => ({ ...emptyMcpForm(), name: "srv", ...patch });

  it.each(["", "   "])("a name %j is asked for before anything else", (name) => {
    const r = buildMcpEntry(form({ name, command: "npx", timeout: "soon" }));
    expect(r).toEqual({ input: null, error: "Name is required" });
  });

  it.each([
    ["blank lines dropped", "-y\n\n  \n@scope/server\n", ["-y", "@scope/server"]],
    ["Windows line ends", "-y\r\n--port\r\n", ["-y", "--port"]],
    ["spaces inside an argument kept", "--title=a b\n", ["--title=a b"]],
    ["nothing", "", []],
  ])("command arguments: %s", (_, args, expected) => {
    const r = buildMcpEntry(form({ command: " npx ", args }));
    expect(r.error).toBeNull();
    expect(r.input).toEqual({ command: "npx", args: expected, env: {}, url: null, toolTimeoutSecs: null });
  });

  it.each([
    ["", null],
    ["   ", null],
    ["30", 30],
    [" 45 ", 45],
    ["0", 0],
  ])("tool timeout %j sends %j", (timeout, expected) => {
    expect(buildMcpEntry(form({ timeout })).input?.toolTimeoutSecs).toBe(expected);
    expect(parseToolTimeout(timeout)).toEqual({ value: expected, error: null });
  });

  it.each(["abc", "-5", "1.5", "1e3", "99999999999999999999"])("tool timeout %j is refused", (timeout) => {
    const r = buildMcpEntry(form({ timeout }));
    expect(r.input).toBeNull();
    expect(r.error).toBe("Tool timeout must be a whole number of seconds.");
  });

  it("a URL entry sends the URL and headers, no command and no environment", () => {
    kv.calls.length = 0;
    const r = buildMcpEntry(
      form({
        kind: "url",
        url: " https://mcp.example/api ",
        headers: [{ key: "Authorization", value: "Bearer x" }],
        command: "left over",
        env: [
          { key: "dup", value: "1" },
          { key: "dup", value: "2" },
        ],
        timeout: "20",
      }),
    );
    expect(r).toEqual({
      input: {
        command: null,
        url: "https://mcp.example/api",
        headers: { Authorization: "Bearer x" },
        toolTimeoutSecs: 20,
      },
      error: null,
    });
    expect(kv.calls.map((c) => c.label)).toEqual(["Header"]);
  });

  it("a command entry checks its variables as environment variables and ignores the URL side", () => {
    kv.calls.length = 0;
    const r = buildMcpEntry(
      form({
        command: "server",
        env: [{ key: "TOKEN", value: "t" }],
        url: "https://left.over",
        headers: [
          { key: "dup", value: "1" },
          { key: "dup", value: "2" },
        ],
      }),
    );
    expect(r.input).toEqual({ command: "server", args: [], env: { TOKEN: "t" }, url: null, toolTimeoutSecs: null });
    expect(kv.calls.map((c) => c.label)).toEqual(["Environment variable"]);
  });

  const twice = [
    { key: "dup", value: "1" },
    { key: "dup", value: "2" },
  ];
  it.each<[McpForm["kind"], Partial<McpForm>, string]>([
    ["command", { env: twice }, "Environment variable 'dup' is listed twice"],
    ["url", { headers: twice }, "Header 'dup' is listed twice"],
  ])("a repeated key in a %s entry gives no entry to save", (kind, rows, error) => {
    const r = buildMcpEntry(form({ kind, command: "x", url: "https://x", ...rows }));
    expect(r).toEqual({ input: null, error });
  });

  it("a stored entry opens in the form and saves back unchanged", () => {
    const dtos: McpServerDto[] = [
      {
        name: "fs",
        command: "npx",
        args: ["-y", "fs-server"],
        env: { ROOT: "/tmp" },
        url: null,
        headers: {},
        toolTimeoutSecs: 90,
      },
      {
        name: "web",
        command: null,
        args: [],
        env: {},
        url: "https://x/mcp",
        headers: { "X-Key": "k" },
        toolTimeoutSecs: null,
      },
    ];
    for (const dto of dtos) {
      const f = mcpFormFromDto(dto);
      expect(f.kind).toBe(dto.url !== null ? "url" : "command");
      const r = buildMcpEntry(f);
      const expected =
        dto.url !== null
          ? { command: null, url: dto.url, headers: dto.headers, toolTimeoutSecs: dto.toolTimeoutSecs }
          : { command: dto.command, args: dto.args, env: dto.env, url: null, toolTimeoutSecs: dto.toolTimeoutSecs };
      expect(r).toEqual({ input: expected, error: null });
    }
  });
});

describe("tools grouped by MCP server", () => {
  it.each([
    ["github", "github__"],
    ["my-server", "my_server__"],
    ["7zip", "_7zip__"],
    ["Ünïcode", "_n_code__"],
    ["", "__"],
  ])("server %j offers its tools under %j", (server, prefix) => {
    expect(mcpToolPrefix(server)).toBe(prefix);
  });

  const t = (name: string): ToolSummaryDto => ({ name, description: "" });

  it("keeps the agent's own tools apart and puts each MCP tool under its server", () => {
    const tools = [
      "read_file",
      "github__create_issue",
      "git__log",
      "git__hub__x",
      "my_server__get_weather",
      "gitx__y",
    ].map(t);
    const g = groupTools(tools, ["git", "git__hub", "github", "my-server", "idle"]);
    expect(g.builtin.map((x) => x.name)).toEqual(["read_file", "gitx__y"]);
    expect(g.mcp.map((s) => [s.server, s.tools.map((x) => x.name)])).toEqual([
      ["git", ["git__log"]],
      ["git__hub", ["git__hub__x"]],
      ["github", ["github__create_issue"]],
      ["my-server", ["my_server__get_weather"]],
    ]);
  });

  it("finds the tools of a server whose names were shortened with a hash", () => {
    const server = "s".repeat(60);
    const long = ("s".repeat(60) + "__tool").slice(0, 55) + "_0badf00d";
    const g = groupTools([t(long), t("s".repeat(10))], [server]);
    expect(g.mcp).toEqual([{ server, tools: [t(long)] }]);
    expect(g.builtin).toEqual([t("s".repeat(10))]);
  });

  it("lists always-allowed tools the agent does not offer, in their configured order", () => {
    expect(
      allowedButUnavailable(["web_fetch", "gone__x", "read_file", "old"], [t("read_file"), t("web_fetch")]),
    ).toEqual(["gone__x", "old"]);
  });

  it.each([
    [["a", "b"], "c", true, ["a", "b", "c"]],
    [["a", "b"], "a", true, ["b", "a"]],
    [["a", "b", "a"], "a", false, ["b"]],
    [[], "a", false, []],
  ])("toggling %j with %j %j gives %j", (list, name, on, expected) => {
    expect(toggled(list, name, on)).toEqual(expected);
  });
});

describe("general settings", () => {
  const config: AppConfigDto = {
    defaultProvider: "anthropic",
    maxIterations: 25,
    allowShell: true,
    alwaysAllowedTools: ["read_file"],
    defaultSkills: ["notes"],
  };

  it("always sends all five settings, the changed one replaced", () => {
    const cases: [Partial<AppConfigDto>, AppConfigDto][] = [
      [{}, config],
      [{ alwaysAllowedTools: [] }, { ...config, alwaysAllowedTools: [] }],
      [{ allowShell: false }, { ...config, allowShell: false }],
      [
        { defaultSkills: ["a", "b"], maxIterations: 3 },
        { ...config, defaultSkills: ["a", "b"], maxIterations: 3 },
      ],
    ];
    for (const [patch, expected] of cases) {
      const input = generalSettingsInput(config, patch);
      expect(input).toEqual(expected);
      expect(Object.keys(input).sort()).toEqual(
        ["allowShell", "alwaysAllowedTools", "defaultProvider", "defaultSkills", "maxIterations"].sort(),
      );
    }
  });

  it.each([
    ["10", 10],
    [" 3 ", 3],
    ["0", null],
    ["", null],
    ["-1", null],
    ["2.5", null],
    ["ten", null],
  ])("max iterations %j reads %j", (text, value) => {
    const r = parseMaxIterations(text);
    expect(r.value).toBe(value);
    expect(r.error).toBe(value === null ? "Max iterations must be a whole number above 0." : null);
  });

  const provider = (name: string, hasApiKey: boolean): ProviderDto => ({
    name,
    kind: "openai_compatible",
    apiBase: "",
    defaultModel: "",
    models: [],
    envVar: null,
    hasApiKey,
    timeoutSecs: null,
    maxTokens: null,
    contextWindow: null,
    replayThinking: false,
    effort: "default",
  });

  it("marks providers without a key and flags a default that is not a provider", () => {
    const providers = [provider("anthropic", true), provider("ollama", false)];
    expect(providerOptions(providers, "anthropic")).toEqual([
      { value: "anthropic", label: "anthropic", unknown: false },
      { value: "ollama", label: "ollama · no API key", unknown: false },
    ]);
    expect(providerOptions(providers, "gone").map((o) => [o.value, o.unknown])).toEqual([
      ["gone", true],
      ["anthropic", false],
      ["ollama", false],
    ]);
    expect(providerOptions(providers, "").some((o) => o.unknown)).toBe(false);
  });
});

describe("project shell setting", () => {
  it.each([
    [null, true, "agent", "Shell: agent (on)"],
    [null, false, "agent", "Shell: agent (off)"],
    [true, false, "on", "Shell: on"],
    [false, true, "off", "Shell: off"],
  ] as const)("project %j with the agent at %j reads %j", (allow, agent, choice, label) => {
    expect(shellChoice(allow)).toBe(choice);
    expect(shellLabel(choice, agent)).toBe(label);
    expect(shellValue(choice)).toBe(allow);
  });
});

describe("deleting the active agent", () => {
  const agent = (id: string, onboarded: boolean): ProfileDto => ({
    id,
    name: id,
    description: "",
    icon: "robot",
    color: "",
    template: "general",
    createdAt: 0,
    isActive: false,
    onboarded,
    embeddedConnectionId: "local:" + id,
    dir: "/d/" + id,
    sharedMemory: false,
  });

  it.each([
    [
      "the first onboarded other agent",
      [agent("gone", true), agent("a", false), agent("b", true), agent("c", true)],
      "b",
    ],
    ["the first other agent when none is onboarded", [agent("a", false), agent("gone", true), agent("b", false)], "a"],
    ["nobody when it is the only one", [agent("gone", true)], null],
  ])("switches to %s", (_, agents, expected) => {
    expect(switchTargetBeforeDelete(agents, "gone")?.id ?? null).toBe(expected);
  });
});

describe("names of new skills and subagents", () => {
  it.each([
    ["notes", ["notes", "todo"], "skill", "A skill named “notes” already exists."],
    ["reviewer", ["reviewer"], "subagent", "A subagent named “reviewer” already exists."],
    ["fresh", ["notes"], "skill", null],
    ["Notes", ["notes"], "skill", null],
  ] as const)("%j among %j", (name, existing, kind, error) => {
    expect(newNameError(name, [...existing], kind)).toBe(error);
  });
});

describe("the subagents list", () => {
  const good: SubagentDto = {
    name: "reviewer",
    description: "Reviews",
    model: "m1",
    provider: "p",
    tools: [],
    maxIterations: 4,
    error: null,
  };
  it("sums up a subagent's settings", () => {
    expect(subagentListing(good)).toEqual({ summary: "p · m1 · 4 iterations · no tools", error: null });
    expect(subagentListing({ ...good, model: null, provider: null, tools: null, maxIterations: null })).toEqual({
      summary: "",
      error: null,
    });
  });
  it("shows why a file the engine can't read is not used", () => {
    const broken: SubagentDto = {
      ...good,
      description: "",
      model: null,
      provider: null,
      tools: null,
      maxIterations: null,
      error: "unterminated '+++' frontmatter block",
    };
    expect(subagentListing(broken)).toEqual({
      summary: "",
      error: "Not used until fixed: unterminated '+++' frontmatter block",
    });
  });
});

describe("a text file's editor after a read", () => {
  const unread = { base: null, draft: "", readError: null };
  it.each([
    [
      "a failed read says why and keeps the text",
      unread,
      { error: "EISDIR" },
      true,
      { ...unread, readError: "EISDIR" },
    ],
    [
      "a later read that succeeds takes the failure away",
      { base: null, draft: "", readError: "EISDIR" },
      { text: "Be brief." },
      false,
      { base: "Be brief.", draft: "Be brief.", readError: null },
    ],
    [
      "…also when the user's edits are kept",
      { base: "old", draft: "mine", readError: "EISDIR" },
      { text: "new" },
      true,
      { base: "old", draft: "mine", readError: null },
    ],
    [
      "an unchanged draft takes the new text",
      { base: "old", draft: "old", readError: null },
      { text: "new" },
      true,
      { base: "new", draft: "new", readError: null },
    ],
    [
      "without keeping edits the new text replaces them",
      { base: "old", draft: "mine", readError: null },
      { text: "new" },
      false,
      { base: "new", draft: "new", readError: null },
    ],
  ])("%s", (_, now, read, keepEdits, expected) => {
    expect(afterRead(now, read, keepEdits)).toEqual(expected);
  });
});

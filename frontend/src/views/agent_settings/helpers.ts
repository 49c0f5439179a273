// The agent settings' pure rules: the subagent template, building an MCP
// entry from its form, the per-project shell labels, grouping tools by their
// MCP server, and the choices the General tab makes.
import type {
  AppConfigDto,
  GeneralSettingsInput,
  McpServerDto,
  McpServerInput,
  ProfileDto,
  ProviderDto,
  SubagentDto,
  ToolSummaryDto,
} from "../../ipc/bindings";
import { keyValueRows } from "../../lib/validation";

// ---- subagents ----

/** The text a new subagent starts from: every setting present but empty, then its persona. */
export function subagentTemplate(): string {
  return [
    "+++",
    'description = ""',
    'model = ""',
    'provider = ""',
    "tools = []",
    "max_iterations = 10",
    "+++",
    "",
    "You are a focused helper. Do the task you are given, then report back briefly what you did and found.",
    "",
  ].join("\n");
}

/**
 * What the list shows of a subagent: its settings in one line, or, for a
 * file the engine can't read (a front matter that doesn't parse), why. Such
 * a file stays listed so that it can be opened and mended, or deleted.
 */
export function subagentListing(s: SubagentDto): { summary: string; error: string | null } {
  if (s.error !== null) return { summary: "", error: "Not used until fixed: " + s.error };
  const parts: string[] = [];
  if (s.provider) parts.push(s.provider);
  if (s.model) parts.push(s.model);
  if (s.maxIterations !== null) parts.push(s.maxIterations + " iterations");
  if (s.tools !== null) parts.push(s.tools.length === 0 ? "no tools" : s.tools.join(", "));
  return { summary: parts.join(" · "), error: null };
}

const EMPTY_MODEL_LINE = /^[ \t]*(model|provider)[ \t]*=[ \t]*(""|'')[ \t]*\r?$/;

/**
 * The subagent text to save: a `model` or `provider` left empty in the front
 * matter is dropped. The engine resolves a present model or provider by its
 * name, and an empty name never resolves, so every delegation to the
 * subagent would fail; left out, the subagent runs on the agent's own model.
 * Everything else, the body included, is kept as written.
 */
export function withoutEmptyModel(text: string): string {
  return withoutEmptyModelLines(text).text;
}

/**
 * `withoutEmptyModel`, with the numbers (from 1, in `text`) of the lines it
 * dropped: what the engine says of a line of the saved text is told of the
 * line the user sees with `editorLine`.
 */
export function withoutEmptyModelLines(text: string): { text: string; dropped: number[] } {
  const start = text.length - text.trimStart().length;
  if (!text.startsWith("+++\n", start) && !text.startsWith("+++\r\n", start)) return { text, dropped: [] };
  const open = text.indexOf("\n", start) + 1;
  const close = text.indexOf("\n+++", open);
  if (close < 0) return { text, dropped: [] };
  // The line number of the front matter's first line.
  const first = text.slice(0, open).split("\n").length;
  const dropped: number[] = [];
  const head = text
    .slice(open, close + 1)
    .split("\n")
    .filter((line, i) => {
      if (!EMPTY_MODEL_LINE.test(line)) return true;
      dropped.push(first + i);
      return false;
    })
    .join("\n");
  return { text: text.slice(0, open) + head + text.slice(close + 1), dropped };
}

/** The line of the text before `withoutEmptyModelLines` dropped `dropped` that is line `line` after. */
export function editorLine(line: number, dropped: number[]): number {
  let at = line;
  for (const d of dropped) if (d <= at) at++;
  return at;
}

/** The text a new skill starts from. */
export function skillTemplate(name: string): string {
  const title = name.trim() === "" ? "New skill" : name.trim();
  return `# ${title}\n\nWhen to use this skill, and the steps to follow.\n`;
}

// ---- MCP entries ----

export type McpKind = "command" | "url";

export interface KeyValueRow {
  key: string;
  value: string;
}

/** The MCP form as the user edits it. */
export interface McpForm {
  kind: McpKind;
  name: string;
  command: string;
  /** One argument per line. */
  args: string;
  env: KeyValueRow[];
  url: string;
  headers: KeyValueRow[];
  /** Whole seconds; empty for none. */
  timeout: string;
}

export function emptyMcpForm(): McpForm {
  return { kind: "command", name: "", command: "", args: "", env: [], url: "", headers: [], timeout: "" };
}

function rowsOf(map: Record<string, string>): KeyValueRow[] {
  return Object.entries(map).map(([key, value]) => ({ key, value }));
}

/** The form of a stored entry. */
export function mcpFormFromDto(dto: McpServerDto): McpForm {
  return {
    kind: dto.url !== null && dto.command === null ? "url" : "command",
    name: dto.name,
    command: dto.command ?? "",
    args: dto.args.join("\n"),
    env: rowsOf(dto.env),
    url: dto.url ?? "",
    headers: rowsOf(dto.headers),
    timeout: dto.toolTimeoutSecs === null ? "" : String(dto.toolTimeoutSecs),
  };
}

export const TIMEOUT_ERROR = "Tool timeout must be a whole number of seconds.";

/** "" is no timeout; otherwise a whole number of seconds. */
export function parseToolTimeout(text: string): { value: number | null; error: string | null } {
  const t = text.trim();
  if (t === "") return { value: null, error: null };
  if (!/^\d+$/.test(t) || !Number.isSafeInteger(Number(t))) return { value: null, error: TIMEOUT_ERROR };
  return { value: Number(t), error: null };
}

/**
 * The `save_mcp_server` input of a form: a name first, then only the chosen
 * transport's fields, empty arguments dropped, variables and headers checked
 * for repeated keys.
 */
export function buildMcpEntry(form: McpForm): { input: McpServerInput | null; error: string | null } {
  if (form.name.trim() === "") return { input: null, error: "Name is required" };
  const timeout = parseToolTimeout(form.timeout);
  if (timeout.error !== null) return { input: null, error: timeout.error };
  if (form.kind === "command") {
    const env = keyValueRows(form.env, "Environment variable");
    if (env.error !== null) return { input: null, error: env.error };
    const args = form.args
      .split("\n")
      .map((a) => a.replace(/\r$/, ""))
      .filter((a) => a.trim() !== "");
    return {
      input: { command: form.command.trim(), args, env: env.value, url: null, toolTimeoutSecs: timeout.value },
      error: null,
    };
  }
  const headers = keyValueRows(form.headers, "Header");
  if (headers.error !== null) return { input: null, error: headers.error };
  return {
    input: { command: null, url: form.url.trim(), headers: headers.value, toolTimeoutSecs: timeout.value },
    error: null,
  };
}

// ---- tools ----

/**
 * The start of the names an MCP server's tools are offered under: the server
 * name with every character other than an ASCII letter or digit made "_",
 * then "__", with "_" in front when it would begin with a digit.
 */
export function mcpToolPrefix(server: string): string {
  let s = "";
  for (const ch of server) s += /^[A-Za-z0-9]$/.test(ch) ? ch : "_";
  s += "__";
  return /^[0-9]/.test(s) ? "_" + s : s;
}

// Names over 64 bytes are cut to 55 and given a hash suffix, so a long
// server name's prefix is only seen up to there.
const KEPT_BYTES = 55;

function belongsTo(tool: string, prefix: string): boolean {
  if (prefix.length > KEPT_BYTES) return tool.length === 64 && tool.startsWith(prefix.slice(0, KEPT_BYTES));
  return tool.startsWith(prefix);
}

export interface ToolGroups {
  /** The agent's own tools. */
  builtin: ToolSummaryDto[];
  /** Per MCP server (in the servers' order), the tools it contributed. */
  mcp: { server: string; tools: ToolSummaryDto[] }[];
}

/** Splits the agent's tools into its own and those of each MCP server (the longest matching server wins). */
export function groupTools(tools: ToolSummaryDto[], servers: string[]): ToolGroups {
  const prefixes = servers.map((s) => ({ server: s, prefix: mcpToolPrefix(s) }));
  const byServer = new Map<string, ToolSummaryDto[]>(servers.map((s) => [s, []]));
  const builtin: ToolSummaryDto[] = [];
  for (const t of tools) {
    let best: { server: string; prefix: string } | null = null;
    for (const p of prefixes) {
      if (belongsTo(t.name, p.prefix) && (best === null || p.prefix.length > best.prefix.length)) best = p;
    }
    if (best === null) builtin.push(t);
    else byServer.get(best.server)!.push(t);
  }
  return {
    builtin,
    mcp: servers.map((s) => ({ server: s, tools: byServer.get(s)! })).filter((g) => g.tools.length > 0),
  };
}

/** Always-allowed tools the agent does not offer now, in the configured order. */
export function allowedButUnavailable(allowed: string[], tools: ToolSummaryDto[]): string[] {
  const names = new Set(tools.map((t) => t.name));
  return allowed.filter((n) => !names.has(n));
}

/** The list with `name` added (at the end, once) or removed. */
export function toggled(list: string[], name: string, on: boolean): string[] {
  const rest = list.filter((n) => n !== name);
  return on ? [...rest, name] : rest;
}

// ---- general settings ----

/** All five settings, the changed ones from `patch` and the rest as loaded. */
export function generalSettingsInput(config: AppConfigDto, patch: Partial<GeneralSettingsInput>): GeneralSettingsInput {
  return {
    defaultProvider: patch.defaultProvider ?? config.defaultProvider,
    maxIterations: patch.maxIterations ?? config.maxIterations,
    allowShell: patch.allowShell ?? config.allowShell,
    alwaysAllowedTools: patch.alwaysAllowedTools ?? config.alwaysAllowedTools,
    defaultSkills: patch.defaultSkills ?? config.defaultSkills,
  };
}

export const MAX_ITERATIONS_ERROR = "Max iterations must be a whole number above 0.";

export function parseMaxIterations(text: string): { value: number | null; error: string | null } {
  const t = text.trim();
  if (!/^\d+$/.test(t) || Number(t) < 1 || !Number.isSafeInteger(Number(t))) {
    return { value: null, error: MAX_ITERATIONS_ERROR };
  }
  return { value: Number(t), error: null };
}

export interface ProviderOption {
  value: string;
  label: string;
  /** The configured default names no provider. */
  unknown: boolean;
}

/** The default-provider choices: every provider, and first the configured default when it is not one. */
export function providerOptions(providers: ProviderDto[], current: string): ProviderOption[] {
  const options = providers.map((p) => ({
    value: p.name,
    label: p.hasApiKey ? p.name : p.name + " · no API key",
    unknown: false,
  }));
  if (current !== "" && !providers.some((p) => p.name === current)) {
    options.unshift({ value: current, label: current + " (not a configured provider)", unknown: true });
  }
  return options;
}

// ---- projects ----

export type ShellChoice = "agent" | "on" | "off";

export function shellChoice(allowShell: boolean | null): ShellChoice {
  return allowShell === null ? "agent" : allowShell ? "on" : "off";
}

export function shellValue(choice: ShellChoice): boolean | null {
  return choice === "agent" ? null : choice === "on";
}

/** The label of a project's shell choice; "agent" shows the agent's own setting. */
export function shellLabel(choice: ShellChoice, agentAllowsShell: boolean): string {
  if (choice === "on") return "Shell: on";
  if (choice === "off") return "Shell: off";
  return "Shell: agent (" + (agentAllowsShell ? "on" : "off") + ")";
}

export const HOME_WARNING = "Your home folder: the agent can read and change everything in it.";

export function sharedFolderWarning(otherAgents: string[]): string {
  return "Also used by " + otherAgents.join(", ") + ": they could edit the same files at the same time.";
}

// ---- agents ----

/** Whom to switch to before deleting the active agent: the first onboarded other agent, else the first other. */
export function switchTargetBeforeDelete(agents: ProfileDto[], deletingId: string): ProfileDto | null {
  const others = agents.filter((a) => a.id !== deletingId);
  return others.find((a) => a.onboarded) ?? others[0] ?? null;
}

/** A new skill or subagent may not take the name of an existing one: saving would overwrite its file. */
export function newNameError(name: string, existing: string[], kind: "skill" | "subagent"): string | null {
  return existing.includes(name) ? "A " + kind + " named “" + name + "” already exists." : null;
}

// ---- text files ----

/** The outcome of a read of the file: its text, or why it could not be read. */
export type FileRead = { text: string } | { error: string };

/** What a text file's editor holds: the stored text its draft started from (null until read), and why a read failed. */
export interface EditorText {
  base: string | null;
  draft: string;
  readError: string | null;
}

/**
 * The editor after a read. A failed read leaves the text and says why; one
 * that succeeds takes an earlier failure's reason away and brings its text,
 * which replaces the draft unless `keepEdits` and the user changed it.
 */
export function afterRead(now: EditorText, read: FileRead, keepEdits: boolean): EditorText {
  if ("error" in read) return { ...now, readError: read.error };
  if (keepEdits && now.base !== null && now.draft !== now.base) return { ...now, readError: null };
  return { base: read.text, draft: read.text, readError: null };
}

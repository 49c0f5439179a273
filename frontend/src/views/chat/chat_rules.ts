// The chat view's pure rules: how a tool call is summed up, how full the
// context reads, where the footer says the session runs, which pending
// requests sit at which tool block, and how a streaming reply is cut into
// pieces that can be rendered once each. Nothing here touches the page.
import type { EffortLevel, ProviderModelsDto, SessionMode } from "../../ipc/bindings";
import type { ParsedConnectionId } from "../../lib/connection_id";
import type { Block, ChatMessage, PendingPermission, ToolBlock } from "../../state/store";

// ---- tool calls ----

/** Input fields that name what a call is about, most telling first. */
const SUMMARY_KEYS = [
  "command",
  "path",
  "file_path",
  "filePath",
  "pattern",
  "query",
  "url",
  "name",
  "description",
  "prompt",
  "task",
];

const SUMMARY_MAX = 120;

function oneLine(text: string): string {
  const flat = text.replace(/\s+/g, " ").trim();
  const chars = Array.from(flat);
  return chars.length > SUMMARY_MAX ? chars.slice(0, SUMMARY_MAX - 1).join("") + "…" : flat;
}

/** One line that tells what a tool call does, from its input. */
export function inputSummary(input: unknown): string {
  if (input === null || input === undefined) return "";
  if (typeof input === "string") return oneLine(input);
  if (typeof input !== "object" || Array.isArray(input)) return oneLine(JSON.stringify(input));
  const fields = input as Record<string, unknown>;
  for (const key of SUMMARY_KEYS) {
    const v = fields[key];
    if (typeof v === "string" && v.trim() !== "") return oneLine(v);
  }
  for (const v of Object.values(fields)) {
    if (typeof v === "string" && v.trim() !== "") return oneLine(v);
  }
  const json = JSON.stringify(input);
  return json === "{}" ? "" : oneLine(json);
}

/** A tool input as the "Input" details show it. */
export function inputText(input: unknown): string {
  if (input === null || input === undefined) return "";
  if (typeof input === "string") return input;
  return JSON.stringify(input, null, 2) ?? String(input);
}

/** Every tool block of a conversation, earliest first (ties keep their order). */
export function toolLog(messages: readonly ChatMessage[]): ToolBlock[] {
  const all: ToolBlock[] = [];
  for (const m of messages) for (const b of m.blocks) if (b.kind === "tool") all.push(b);
  return all
    .map((b, i) => ({ b, i }))
    .sort((x, y) => x.b.time - y.b.time || x.i - y.i)
    .map((x) => x.b);
}

/**
 * Where the pending requests of a reply go: at the tool block with the same
 * call id, or after the blocks when the reply has none.
 */
export function placeRequests(
  blocks: readonly Block[],
  pending: readonly PendingPermission[],
): { atBlock: Map<string, PendingPermission[]>; after: PendingPermission[] } {
  const ids = new Set<string>();
  for (const b of blocks) if (b.kind === "tool") ids.add(b.id);
  const atBlock = new Map<string, PendingPermission[]>();
  const after: PendingPermission[] = [];
  for (const p of pending) {
    if (ids.has(p.toolCallId)) {
      const list = atBlock.get(p.toolCallId) ?? [];
      list.push(p);
      atBlock.set(p.toolCallId, list);
    } else {
      after.push(p);
    }
  }
  return { atBlock, after };
}

/** Who asks: "The agent" or "Subagent NAME". */
export function requester(subagent: string | null): string {
  return subagent ? "Subagent " + subagent : "The agent";
}

// ---- context meter ----

export interface MeterView {
  /** The share used, 0 to 100, rounded; null without a window. */
  percent: number | null;
  /** The colour step: under 50 %, under 80 %, from 80 % on. */
  level: "low" | "mid" | "high" | null;
  label: string;
  detail: string;
}

function tokens(n: number): string {
  return Math.round(n).toLocaleString("en-US");
}

export function contextMeter(used: number, window: number | null, provider: string): MeterView {
  if (window === null || !(window > 0)) {
    return {
      percent: null,
      level: null,
      label: tokens(used) + " tokens",
      detail: "Set a context window on " + provider + " to see how full it is.",
    };
  }
  const share = Math.min(100, Math.max(0, (used / window) * 100));
  const percent = Math.round(share);
  const level = share < 50 ? "low" : share < 80 ? "mid" : "high";
  return {
    percent,
    level,
    label: "Context " + percent + "% full",
    detail: tokens(used) + " / " + tokens(window) + " tokens · " + percent + "%",
  };
}

// ---- header and footer ----

export interface Place {
  kind: "local" | "remote";
  /** The agent's or the server's name as the footer shows it. */
  owner: string;
  /** The project's name for a project connection. */
  project: string | null;
}

/**
 * Where a connection runs, in words: "Server NAME" for a server, else the
 * agent's name (or "Local") and the project.
 */
export function placeOf(
  parsed: ParsedConnectionId | null,
  connectionId: string,
  known: {
    servers: readonly { id: string; name: string; connectionId: string }[];
    agents: readonly { id: string; name: string }[];
    projects: readonly { id: string; name: string; connectionId: string }[];
  },
): Place {
  if (parsed?.kind === "remote") {
    const server =
      known.servers.find((s) => s.connectionId === connectionId) ??
      known.servers.find((s) => s.id === parsed.serverId);
    return { kind: "remote", owner: "Server " + (server?.name ?? "Unknown server"), project: null };
  }
  const agent = parsed ? known.agents.find((a) => a.id === parsed.profileId) : undefined;
  let project: string | null = null;
  if (parsed?.projectId) {
    const p =
      known.projects.find((x) => x.connectionId === connectionId) ??
      known.projects.find((x) => x.id === parsed.projectId);
    project = p?.name ?? null;
  }
  return { kind: "local", owner: agent?.name ?? "Local", project };
}

/** The footer's work-directory part: the directory, the error, or that it loads. */
export function workDirText(entry: { dir: string | null; error: string | null } | undefined): string {
  if (entry?.dir) return entry.dir;
  if (entry?.error) return entry.error;
  return "Resolving work directory…";
}

/**
 * The header's place before the session title: the project's name, or
 * "General" for the agent's own connection when it has projects; nothing for
 * a session still called "New session".
 */
export function headerPlace(
  title: string,
  connectionId: string,
  projects: readonly { name: string; connectionId: string }[],
  ownConnectionId: string | null,
): string | null {
  if (title === "New session") return null;
  const project = projects.find((p) => p.connectionId === connectionId);
  if (project) return project.name;
  if (projects.length > 0 && connectionId === ownConnectionId) return "General";
  return null;
}

// ---- pickers ----

export const MODES: { value: SessionMode; label: string; description: string }[] = [
  { value: "code", label: "Code", description: "Every tool, each call asks for approval" },
  { value: "architect", label: "Architect", description: "Read-only tools: inspects and plans, never edits or runs" },
];

export const EFFORTS: { value: EffortLevel | null; label: string; description: string | null }[] = [
  { value: null, label: "Default", description: "The level set in the provider's config" },
  { value: "low", label: "Low", description: null },
  { value: "medium", label: "Medium", description: null },
  { value: "high", label: "High", description: null },
];

/**
 * What the model picker's button and the header read: the model, with the
 * provider it runs on when another provider lists a model of that name.
 */
export function modelChipLabel(
  model: string | null,
  provider: string | null,
  providers: readonly ProviderModelsDto[],
): string {
  if (model === null) return "No model";
  if (provider === null) return model;
  const listing = providers.filter((p) => p.models.includes(model)).length;
  return listing > 1 ? model + " · " + provider : model;
}

export function modeLabel(mode: SessionMode): string {
  return MODES.find((m) => m.value === mode)?.label ?? mode;
}

export function effortLabel(effort: EffortLevel | null): string {
  if (effort === "default") return "API default";
  return EFFORTS.find((e) => e.value === effort)?.label ?? String(effort);
}

// ---- composer ----

export interface Attachment {
  dataUrl: string;
  /** The base64 payload: what follows the first "," of the data URL. */
  data: string;
  mimeType: string;
}

export function attachmentOf(dataUrl: string, mimeType: string): Attachment | null {
  const comma = dataUrl.indexOf(",");
  if (!dataUrl.startsWith("data:") || comma < 0) return null;
  return { dataUrl, data: dataUrl.slice(comma + 1), mimeType };
}

/**
 * How many user messages of all sessions carry exactly this prompt: a
 * prompt that was sent adds one (the conversation keeps it even when the
 * turn then fails); one that was refused adds none.
 */
export function promptCount(
  sessions: readonly { messages: readonly ChatMessage[] }[],
  text: string,
  images: readonly string[],
): number {
  let n = 0;
  for (const s of sessions)
    for (const m of s.messages)
      if (
        m.role === "user" &&
        m.text === text &&
        m.images.length === images.length &&
        m.images.every((x, i) => x === images[i])
      )
        n++;
  return n;
}

/** What the send button does now. */
export function sendButtonAction(text: string, images: number, working: boolean): "send" | "stop" | "none" {
  if (text.trim() !== "" || images > 0) return "send";
  return working ? "stop" : "none";
}

/** Whether a list scrolled this far still follows new content. */
export function nearBottom(scrollTop: number, scrollHeight: number, clientHeight: number): boolean {
  return scrollHeight - scrollTop - clientHeight <= 80;
}

// ---- markdown of a streaming reply ----

const FENCE = /^ {0,3}(`{3,}|~{3,})/;

/**
 * Cuts markdown into top-level pieces at blank lines outside fenced code,
 * where the next line starts at the margin. Appending text never moves an
 * earlier cut, so the pieces before the last stay the same while a reply
 * streams and each is rendered once. Lines that continue a list item
 * (indented) stay with it.
 */
export function splitMarkdown(text: string): string[] {
  const lines = text.split("\n");
  const pieces: string[] = [];
  let current: string[] = [];
  let fence: string | null = null;
  let blankBefore = false;
  for (const line of lines) {
    if (fence === null && blankBefore && current.length > 0 && /^\S/.test(line)) {
      pieces.push(current.join("\n"));
      current = [];
    }
    current.push(line);
    const m = FENCE.exec(line);
    if (fence === null) {
      if (m) fence = m[1]!;
    } else if (m && m[1]![0] === fence[0] && m[1]!.length >= fence.length && line.trim() === m[1]) {
      fence = null;
    }
    blankBefore = fence === null && line.trim() === "";
  }
  if (current.length > 0) pieces.push(current.join("\n"));
  return pieces;
}

/**
 * splitMarkdown for a text that keeps growing: a cut never moves once made
 * and the splitter starts afresh after every cut, so only the text from the
 * last piece on is looked at again.
 */
export class MarkdownSplitter {
  private text = "";
  private pieces: string[] = [];
  /** Where the last piece starts in `text`. */
  private lastStart = 0;

  split(text: string): string[] {
    // The last cut stands while everything before it and the first
    // character after it are unchanged.
    const grown =
      this.pieces.length > 0 && text.startsWith(this.text.slice(0, this.lastStart > 0 ? this.lastStart + 1 : 0));
    const from = grown ? this.lastStart : 0;
    const kept = grown ? this.pieces.slice(0, -1) : [];
    const tail = splitMarkdown(text.slice(from));
    this.pieces = kept.concat(tail);
    let start = from;
    for (let i = 0; i < tail.length - 1; i++) start += tail[i]!.length + 1;
    this.lastStart = start;
    this.text = text;
    return this.pieces;
  }
}

/** A stretch of plain text of a piece, stood in for by one private-use character. */
export interface PlainRun {
  start: number;
  end: number;
  mark: string;
}

const MARK_FIRST = 0xe000;
/** The private-use characters of the Basic Multilingual Plane bound the runs of one piece. */
const MARK_COUNT = 0xf900 - MARK_FIRST;
/**
 * Characters a run may hold: none of them means anything to markdown or
 * HTML in any place, nor changes how a neighbour is read. `#`, `(`, `)`,
 * quotes, `&` and `@` are left out because a heading's closing hashes, link
 * titles, entities and e-mail links give them a meaning.
 */
const RUN_CHAR = /[\p{L}\p{M}\p{N}\p{Pd}\p{Pi}\p{Pf}\p{Sc} .,;:?\/%+=…]/u;
const HAS_WORD = /[\p{L}\p{N}]/u;
const TAG_START = /[A-Za-z/!?]/;
const LETTER = /\p{L}/u;
/** RUN_CHAR and LETTER for ASCII, looked up rather than matched: replies are long. */
const ASCII_RUN = new Uint8Array(128);
for (let c = 0; c < 128; c++) {
  const ch = String.fromCharCode(c);
  ASCII_RUN[c] = (RUN_CHAR.test(ch) ? 1 : 0) | (LETTER.test(ch) ? 2 : 0);
}
function runChar(c: string): boolean {
  const code = c.charCodeAt(0);
  return code < 128 ? (ASCII_RUN[code]! & 1) !== 0 : RUN_CHAR.test(c);
}
function letter(c: string): boolean {
  const code = c.charCodeAt(0);
  return code < 128 ? (ASCII_RUN[code]! & 2) !== 0 : LETTER.test(c);
}

/**
 * The plain runs of a growing piece of markdown: stretches of words between
 * two spaces, inside one line and after a word of it, made only of characters
 * that are never markup. Such a run reads the same in every place it can
 * stand (paragraph, emphasis, heading, table cell, code), and nothing around
 * it reads differently for what it holds, so the piece renders exactly as
 * the piece with every run replaced by a single stand-in character, once
 * each stand-in is put back. A long reply then costs the render of its
 * short stand-in text, and each run's text is made into page content once.
 *
 * A run never changes once made: it ends at a space that the text already
 * has, and text only grows at the end. A text holding private-use
 * characters or numeric character references (either could forge a
 * stand-in), or a link reference definition, gets no runs.
 */
export class PlainRuns {
  readonly runs: PlainRun[] = [];
  private text = "";
  /** The next character to look at. */
  private pos = 0;
  /**
   * Whether the last word before `pos` on its line has a letter. A run
   * starts only after such a word: list and quote markers have none, so a
   * run never starts where a block could.
   */
  private wordLetter = false;
  private inWord = false;
  /** Inside what may be an HTML tag, whose attribute names and values must stay as they are. */
  private inTag = false;
  /** Where the stretch being read starts, or -1. */
  private start = -1;
  /** The last space in the stretch that can end a run, or -1. */
  private lastEnd = -1;
  private standIn = "";
  private standTo = 0;
  private forged = false;

  /**
   * @param chunk a stretch this long becomes a run even when it goes on
   * @param min a stretch that ends shorter than this stays in the stand-in text
   */
  constructor(
    private readonly chunk = 2048,
    private readonly min = 24,
  ) {}

  /**
   * Takes the text as it is now. False when it does not continue the text
   * seen before: the runs are then of no use for it.
   */
  update(text: string): boolean {
    if (text.length < this.pos || !text.startsWith(this.text.slice(0, this.pos))) return false;
    const from = Math.max(0, this.text.length - 1);
    // A reference's label is matched by its text, which a stand-in changes.
    if (
      text.indexOf("&#", from) >= 0 ||
      text.indexOf("]:", from) >= 0 ||
      /[\ue000-\uf8ff]/.test(text.slice(this.text.length))
    )
      this.forged = true;
    this.text = text;
    if (this.forged) return true;
    let i = this.pos;
    while (i < text.length) {
      const c = text[i]!;
      if (text[i - 1] === "<" && TAG_START.test(c)) this.inTag = true;
      else if (c === ">") this.inTag = false;
      if (this.start < 0) {
        if (c !== " " && text[i - 1] === " " && this.wordLetter && !this.inTag && runChar(c)) {
          this.start = i;
          this.lastEnd = -1;
        }
      } else if (c === " ") {
        if (text[i - 1] !== " ") this.lastEnd = i;
        if (this.lastEnd > this.start && i - this.start >= this.chunk) {
          const next = this.lastEnd + 1;
          this.emit(this.start, this.lastEnd);
          this.start = -1;
          // The words after the run start the next stretch.
          i = next;
          this.inWord = false;
          continue;
        }
      } else if (!runChar(c) || this.linkStart(text, i)) {
        this.close();
      }
      if (c === "\n") {
        this.close();
        this.wordLetter = false;
        this.inWord = false;
      } else if (c === " ") {
        this.inWord = false;
      } else {
        const isLetter = letter(c);
        this.wordLetter = this.inWord ? this.wordLetter || isLetter : isLetter;
        this.inWord = true;
      }
      i++;
    }
    this.pos = i;
    return true;
  }

  /** The text with each run replaced by its stand-in. */
  standInText(): string {
    return this.forged ? this.text : this.standIn + this.text.slice(this.standTo);
  }

  /** The runs that stand in the stand-in text. */
  get used(): readonly PlainRun[] {
    return this.forged ? [] : this.runs;
  }

  /** The text of a run. */
  runText(run: PlainRun): string {
    return this.text.slice(run.start, run.end);
  }

  /**
   * The HTML of the text from the HTML of its stand-in text: each stand-in
   * put back. Null when a stand-in is missing or comes more than once (it
   * went into an attribute or was dropped), so the text must be rendered
   * whole.
   */
  fill(html: string): string | null {
    const runs = this.used;
    if (runs.length === 0) return html;
    const seen = new Uint8Array(runs.length);
    let out = "";
    let from = 0;
    for (let i = 0; i < html.length; i++) {
      const k = html.charCodeAt(i) - MARK_FIRST;
      if (k < 0 || k >= runs.length) continue;
      if (seen[k]++) return null;
      out += html.slice(from, i) + this.runText(runs[k]!);
      from = i + 1;
    }
    if (seen.some((n) => n !== 1)) return null;
    return out + html.slice(from);
  }

  /** Which of `used` a stand-in character marks, or -1. */
  markIndex(code: number): number {
    const k = code - MARK_FIRST;
    return k >= 0 && k < this.used.length ? k : -1;
  }

  /** `www.` and `://` turn words into links. */
  private linkStart(text: string, i: number): boolean {
    if (text[i] === "." && i >= 3 && text.slice(i - 3, i).toLowerCase() === "www") return true;
    return text[i] === "/" && text[i - 1] === "/" && text[i - 2] === ":";
  }

  private close(): void {
    if (this.start >= 0 && this.lastEnd - this.start >= this.min) this.emit(this.start, this.lastEnd);
    this.start = -1;
  }

  private emit(start: number, end: number): void {
    if (this.runs.length >= MARK_COUNT || !HAS_WORD.test(this.text.slice(start, end))) return;
    const mark = String.fromCharCode(MARK_FIRST + this.runs.length);
    this.standIn += this.text.slice(this.standTo, start) + mark;
    this.standTo = end;
    this.runs.push({ start, end, mark });
  }
}

/**
 * The address a link in a reply opens outside the page: absolute web and
 * mail addresses only. A relative link would resolve against the page's own
 * address, which is nothing to hand to the system's browser.
 */
export function externalLink(href: string): string | null {
  const url = href.trim();
  return /^(https?:\/\/|mailto:)/i.test(url) ? url : null;
}

/**
 * Rendered text by its source, least recently used out first, bounded by
 * the characters of keys and values together so that a few very long
 * entries cannot hold on to much memory.
 */
export class TextCache {
  private readonly entries = new Map<string, string | null>();
  private chars = 0;

  constructor(private readonly maxChars: number) {}

  get(key: string): string | null | undefined {
    const v = this.entries.get(key);
    if (v !== undefined) {
      this.entries.delete(key);
      this.entries.set(key, v);
    }
    return v;
  }

  set(key: string, value: string | null): void {
    const weight = key.length + (value?.length ?? 0);
    const old = this.entries.get(key);
    if (old !== undefined) {
      this.entries.delete(key);
      this.chars -= key.length + (old?.length ?? 0);
    }
    if (weight > this.maxChars) return;
    this.entries.set(key, value);
    this.chars += weight;
    for (const [k, v] of this.entries) {
      if (this.chars <= this.maxChars) break;
      this.entries.delete(k);
      this.chars -= k.length + (v?.length ?? 0);
    }
  }

  get size(): number {
    return this.entries.size;
  }
}

/** The language a fenced block names through its "language-X" class. */
export function codeHint(className: string): string {
  const m = /(?:^|\s)language-([^\s]+)/.exec(className);
  return m ? m[1]!.toLowerCase() : "";
}

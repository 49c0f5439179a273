// A scripted application behind the fake invoke: each command answers from
// a handler (a value, or a function of the arguments that may throw or
// return a promise), and every call is recorded.
import { setInvokeForTest } from "../../../src/ipc/transport";
import type { ProfileDto, ProjectDto, ServerDto, ConversationMetaDto, MessageDto } from "../../../src/ipc/bindings";
import { resetStateForTest, type SessionRecord, type ChatMessage } from "../../../src/state/store";
import { setEnvironmentForTest } from "../../../src/state/env";

export type Handler = unknown | ((args: Record<string, unknown>) => unknown);

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

export class FakeBackend {
  readonly calls: Call[] = [];
  private readonly handlers = new Map<string, Handler>();

  constructor() {
    setInvokeForTest((command, args) => this.invoke(command, args ?? {}));
  }

  /** Answers `command` with a value, or with what the function returns or throws. */
  on(command: string, handler: Handler): this {
    this.handlers.set(command, handler);
    return this;
  }

  /** The calls of one command. */
  callsOf(command: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  private async invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args });
    if (!this.handlers.has(command)) throw { kind: "other", message: "unexpected command " + command };
    const h = this.handlers.get(command);
    return typeof h === "function" ? await (h as (a: Record<string, unknown>) => unknown)(args) : h;
  }
}

/** A fresh state and backend; the window counts as not in front unless told. */
export function freshBackend(options?: { focused?: boolean }): FakeBackend {
  resetStateForTest();
  const memory = new Map<string, string>();
  setEnvironmentForTest({
    windowFocused: () => options?.focused ?? false,
    storage: () => ({
      getItem: (k: string) => memory.get(k) ?? null,
      setItem: (k: string, v: string) => void memory.set(k, v),
    }),
  });
  return new FakeBackend();
}

/** Lets queued promise callbacks run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

export function profile(id: string, extra: Partial<ProfileDto> = {}): ProfileDto {
  return {
    id,
    name: "Agent " + id,
    description: "",
    icon: "robot",
    color: "",
    template: "general",
    createdAt: 0,
    isActive: false,
    onboarded: true,
    embeddedConnectionId: "local:" + id,
    dir: "/data/" + id,
    sharedMemory: false,
    ...extra,
  };
}

export function project(id: string, profileId: string, extra: Partial<ProjectDto> = {}): ProjectDto {
  return {
    id,
    profileId,
    name: "Project " + id,
    path: "/work/" + id,
    createdAt: 0,
    lastOpenedAt: null,
    connectionId: "local:" + profileId + "/" + id,
    isOpen: false,
    alsoUsedBy: [],
    isHomeDir: false,
    folderMissing: false,
    allowShell: null,
    ...extra,
  };
}

export function server(id: string, extra: Partial<ServerDto> = {}): ServerDto {
  return {
    id,
    name: "Server " + id,
    url: "ws://127.0.0.1:1/" + id,
    hasAuthToken: false,
    createdAt: 0,
    isActive: false,
    connectionId: "remote:" + id,
    ...extra,
  };
}

export function meta(id: string, extra: Partial<ConversationMetaDto> = {}): ConversationMetaDto {
  return {
    id,
    title: "Title " + id,
    createdAt: "2026-01-01T00:00:00Z",
    updatedAt: "2026-01-01T00:00:00Z",
    model: "m1",
    provider: "p1",
    skills: [],
    effort: null,
    contextTokens: null,
    ...extra,
  };
}

/** A message as the program's transcript gives it. */
export function storedMessage(role: "user" | "assistant", content: string): MessageDto {
  return {
    role,
    content,
    thinking: null,
    toolCalls: [],
    toolCallId: null,
    toolName: null,
    isError: false,
    images: [],
  };
}

/** A user's prompt as the program's transcript gives it. */
export function storedPrompt(content: string): MessageDto {
  return storedMessage("user", content);
}

export function record(connectionId: string, id: string, extra: Partial<SessionRecord> = {}): SessionRecord {
  return {
    connectionId,
    id,
    title: "Title " + id,
    messages: [],
    createdAt: "2026-01-01T00:00:00Z",
    updatedAt: "2026-01-01T00:00:00Z",
    model: "m1",
    provider: "p1",
    skills: [],
    settings: null,
    effort: null,
    effortFollowsProvider: true,
    effortChosenHere: false,
    contextTokens: null,
    draft: false,
    ...extra,
  };
}

export function streamingReply(): ChatMessage {
  return { role: "assistant", text: "", images: [], blocks: [], streaming: true };
}

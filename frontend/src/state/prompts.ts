// A prompt's life in the page, from the Enter that took it out of its
// composer until its turn is over or it is back in a composer unsent. The
// one place where a prompt's state changes is movePrompt(), along MOVES:
// whatever the user does meanwhile (opens another chat, starts a new one)
// and however the program comes and goes, a prompt that cannot go ends
// given back, and given back only ever to its own composer.
import { signal } from "@preact/signals";
import { freshCallName } from "../ipc/transport";
import { givenBack, sessionKey } from "./store";

export interface Attachment {
  /** The image as a data URL, as the chat shows it. */
  dataUrl: string;
  /** The base64 payload (the data URL after its first ","). */
  data: string;
  mimeType: string;
}

/**
 * Where a prompt stands. "typed": it has just left its composer.
 * "awaitingChat": it was typed as a new chat was being created, and is
 * for that chat once it exists. "inChat": shown in its chat, working, while
 * the page reads what the chat holds; a Stop keeps it in the page.
 * "handedOn": given to the transport, which keeps it while the program is
 * out of reach and then sends it; its answer says what became of it.
 * The ends: "ended" (its turn is over, or it failed: the chat shows what
 * the program has of it) and "givenBack" (never reached its chat's
 * conversation, and is back in its own composer).
 */
export type PromptState = "typed" | "awaitingChat" | "inChat" | "handedOn" | "ended" | "givenBack";

/** Every move a prompt can make; an end has none. */
export const MOVES: { readonly [S in PromptState]: readonly PromptState[] } = {
  typed: ["awaitingChat", "inChat", "givenBack"],
  awaitingChat: ["inChat", "givenBack"],
  inChat: ["handedOn", "givenBack"],
  handedOn: ["ended", "givenBack"],
  ended: [],
  givenBack: [],
};

export function hasEnded(state: PromptState): boolean {
  return MOVES[state].length === 0;
}

/** A chat, by connection and session id. */
export interface ChatRef {
  connectionId: string;
  sessionId: string;
}

export interface Prompt {
  readonly text: string;
  readonly images: readonly Attachment[];
  state: PromptState;
  /**
   * The composer it goes back to: its chat's once it is in one, before that
   * the one it was typed in (the key of the chat open then, "" for none).
   */
  home: string;
  /** Its chat, once it is in one. */
  chat: ChatRef | null;
  /**
   * How many of the same prompt its chat showed as it left the page for
   * the program (see leavesPage); null before. A page loaded again finds
   * it sent when its chat's transcript holds more of them.
   */
  sentAfter: number | null;
  /**
   * The name its request to the program goes under (see withCallName): a
   * page loaded again asks the program after it before it reads whether
   * the chat holds it, so that a request still on its way cannot land after.
   */
  readonly call: string;
}

/**
 * The prompts that have left their composer and have not ended: each is
 * kept with the drafts until then (see kept_drafts), so that a reload
 * meanwhile loses none.
 */
export const promptsUnderWay = signal<readonly Prompt[]>([]);

/** A prompt that has just left the composer of `typedIn` (null: no chat was open). */
export function typedPrompt(text: string, images: readonly Attachment[], typedIn: ChatRef | null): Prompt {
  const p: Prompt = {
    text,
    images: [...images],
    state: "typed",
    home: typedIn ? sessionKey(typedIn.connectionId, typedIn.sessionId) : "",
    chat: null,
    sentAfter: null,
    call: freshCallName(),
  };
  promptsUnderWay.value = [...promptsUnderWay.value, p];
  return p;
}

/** The prompt is about to leave the page, its chat showing `shown` of the same prompt before it. */
export function leavesPage(p: Prompt, shown: number): void {
  if (hasEnded(p.state)) return;
  p.sentAfter = shown;
  promptsUnderWay.value = [...promptsUnderWay.value];
}

/**
 * The one place a prompt's state changes. A prompt that has ended stays as
 * it is (whoever acts after a wait may find it settled meanwhile). Going
 * into a chat makes that chat its home; going back puts it into its home's
 * composer, or the composer of no chat when `chatGone` (its chat was
 * deleted, or never came to be and none was open).
 */
export function movePrompt(p: Prompt, to: PromptState, chat?: ChatRef, chatGone = false): void {
  if (hasEnded(p.state)) return;
  if (!MOVES[p.state].includes(to)) throw new Error(`a prompt cannot go from ${p.state} to ${to}`);
  if (to === "inChat") {
    if (!chat) throw new Error("a prompt goes into a chat it is given");
    p.chat = chat;
    p.home = sessionKey(chat.connectionId, chat.sessionId);
  }
  p.state = to;
  if (to === "givenBack") keepDraft(chatGone ? "" : p.home, p.text, [...p.images]);
  const others = promptsUnderWay.value.filter((q) => q !== p);
  promptsUnderWay.value = hasEnded(to) ? others : [...others, p];
}

/**
 * A chat was deleted: what waits for its composer goes with it, and the
 * composer holding its text lets it go (see deletedChats).
 */
export function forgetChat(key: string): void {
  if (key in givenBack.value) {
    const rest = { ...givenBack.value };
    delete rest[key];
    givenBack.value = rest;
  }
  deletedChats.value = new Set([...deletedChats.value, key]);
}

/** The chats deleted in this page, by key: a draft of theirs goes into no other chat. */
export const deletedChats = signal<ReadonlySet<string>>(new Set());

/**
 * Keeps text and images for the composer of `key` ("" for the composer of
 * no chat): a prompt given back, or what the composer held when another
 * chat was opened. It shows there when that chat is open and the composer
 * is empty; two kept for the same chat are kept together.
 */
export function keepDraft(key: string, text: string, images: readonly Attachment[]): void {
  if (text === "" && images.length === 0) return;
  const held = givenBack.value[key];
  const kept = held
    ? {
        text: held.text === "" ? text : text === "" ? held.text : held.text + "\n\n" + text,
        images: [...held.images, ...images],
      }
    : { text, images: [...images] };
  givenBack.value = { ...givenBack.value, [key]: kept };
}

/**
 * The key under which a draft typed in a new chat waits once a reload no
 * longer lists that chat (it was never stored): for the next new chat of
 * the same agent and project, which takes it into its own composer.
 */
export function newChatKey(connectionId: string): string {
  return sessionKey(connectionId, "");
}

/** Takes what was given back to a chat's composer, if anything. */
export function takeGivenBack(key: string): { text: string; images: Attachment[] } | null {
  const held = givenBack.value[key];
  if (!held) return null;
  const rest = { ...givenBack.value };
  delete rest[key];
  givenBack.value = rest;
  return held;
}

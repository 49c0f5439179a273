// Turning a stored conversation into chat messages, and naming a session by
// its first prompt.
import type { MessageDto } from "../ipc/bindings";
import type { ChatMessage } from "../state/store";

export function mergeTranscript(messages: MessageDto[]): ChatMessage[] {
  void messages;
  throw new Error("not built yet");
}

/** The title a session takes from its first prompt. */
export function titleFromPrompt(text: string, imageCount: number): string {
  void text, imageCount;
  throw new Error("not built yet");
}

/** A tool output as shown: a string as is, other JSON with two-space indentation. */
export function toolOutputText(output: unknown): string {
  void output;
  throw new Error("not built yet");
}

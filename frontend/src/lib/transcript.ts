// Turning a stored conversation into chat messages, and naming a session by
// its first prompt.
import type { MessageDto } from "../ipc/bindings";
import type { Block, ChatMessage, ToolBlock } from "../state/store";

/** Separates the texts of two stored messages that end up in one block. */
const JOIN = "\n\n";

function addText(blocks: Block[], kind: "thinking" | "text", text: string | null): void {
  if (text === null || text.trim() === "") return;
  const last = blocks[blocks.length - 1];
  if (last !== undefined && last.kind === kind) last.text += JOIN + text;
  else blocks.push({ kind, text });
}

/**
 * The chat messages of a stored conversation: every user message as is, and
 * the assistant messages between two user messages (with the tool results
 * among them) merged into one reply, marked interrupted where the stored
 * conversation says its turn was cut before it ended. Tool blocks get increasing `time`
 * values in transcript order, all far below any clock reading, so a log
 * sorted by time keeps their order and puts calls of a later live turn after
 * them.
 */
export function mergeTranscript(messages: MessageDto[]): ChatMessage[] {
  const out: ChatMessage[] = [];
  const toolBlocks = new Map<string, ToolBlock>();
  let reply: ChatMessage | null = null;
  let toolTime = 0;
  for (const m of messages) {
    switch (m.role) {
      case "user":
        reply = null;
        out.push({
          role: "user",
          text: m.content ?? "",
          images: m.images.map((i) => "data:" + i.mimeType + ";base64," + i.data),
          blocks: [],
          streaming: false,
        });
        break;
      case "assistant": {
        const empty = !m.thinking && !m.content && m.toolCalls.length === 0;
        if (empty) break;
        if (reply === null) {
          reply = { role: "assistant", text: "", images: [], blocks: [], streaming: false };
          out.push(reply);
        }
        addText(reply.blocks, "thinking", m.thinking);
        for (const call of m.toolCalls) {
          const block: ToolBlock = {
            kind: "tool",
            id: call.id,
            name: call.name,
            input: call.input,
            status: "completed",
            output: null,
            time: toolTime++,
          };
          reply.blocks.push(block);
          toolBlocks.set(call.id, block);
        }
        addText(reply.blocks, "text", m.content);
        break;
      }
      case "tool": {
        const block = m.toolCallId === null ? undefined : toolBlocks.get(m.toolCallId);
        if (block === undefined) break;
        block.status = m.isError ? "failed" : "completed";
        block.output = toolOutputText(m.content);
        break;
      }
      case "cut":
      case "cut_reply":
        // The turn was interrupted before it ended: its reply says so, and
        // one that never began to be stored is there to say it.
        if (reply === null) {
          reply = { role: "assistant", text: "", images: [], blocks: [], streaming: false };
          out.push(reply);
        }
        reply.interrupted = true;
        if (m.role === "cut_reply") reply.lostReply = true;
        break;
      default:
        // System and other bookkeeping messages are not part of the chat.
        break;
    }
  }
  // A reply made only of blank text has no blocks; it shows nothing.
  return out.filter((m) => m.role === "user" || m.blocks.length > 0 || m.interrupted === true);
}

/** The title a session takes from its first prompt. */
export function titleFromPrompt(text: string, imageCount: number): string {
  const trimmed = text.trim();
  if (trimmed === "") return "Image (" + imageCount + ")";
  // Count code points, not UTF-16 units, so an emoji is never cut in half.
  const chars = Array.from(trimmed);
  return chars.length > 48 ? chars.slice(0, 48).join("") + "…" : trimmed;
}

/** A tool output as shown: a string as is, other JSON with two-space indentation. */
export function toolOutputText(output: unknown): string {
  if (output === null || output === undefined) return "";
  if (typeof output === "string") return output;
  try {
    const json = JSON.stringify(output, null, 2);
    if (typeof json === "string") return json;
  } catch {
    // Not JSON (a cycle, a bigint): its string form below.
  }
  return String(output);
}

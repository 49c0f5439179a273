// The conversation: user messages with their images, and replies as their
// thinking, tool and text blocks in order. Messages and blocks are memoised
// by identity, so a streamed chunk re-renders only the block it grew.
import { memo } from "preact/compat";
import type { Block, ChatMessage, PendingPermission, ToolBlock } from "../../state/store";
import type { Decision } from "../../ipc/bindings";
import { answerPermission } from "../../state/actions";
import { parseToolOutput } from "../../lib/tool_output";
import { inputSummary, inputText, placeRequests, requester } from "./chat_rules";
import { MarkdownView } from "./markdown_view";
import { link } from "../../state/link";

export const STATUS_LABEL: Record<ToolBlock["status"], string> = {
  in_progress: "In progress",
  completed: "Completed",
  failed: "Failed",
};

/** The element id of a tool block, for the tool call log to scroll to. */
export function toolElementId(id: string): string {
  return "tool-call-" + id;
}

function answer(request: PendingPermission, decision: Decision): void {
  answerPermission(request, decision).catch((e: unknown) => console.error("Failed to answer a permission request:", e));
}

export const PermissionPrompt = memo(function PermissionPrompt({
  request,
  withInput,
}: {
  request: PendingPermission;
  /** Shows the input too, for a request that has no tool block to show it. */
  withInput?: boolean;
}) {
  const summary = inputSummary(request.input);
  const input = withInput ? inputText(request.input) : "";
  return (
    <div class="permission" role="group" aria-label={"Permission request: " + request.toolName}>
      <div class="permission-ask">
        {requester(request.subagent)} wants to run <code>{request.toolName}</code>
        {summary !== "" && <span class="permission-summary">{summary}</span>}
      </div>
      {input !== "" && (
        <details class="tool-details">
          <summary>Input</summary>
          <pre class="tool-text">{input}</pre>
        </details>
      )}
      {request.toolName === "execute_command" && (
        <div class="permission-note">"Always allow" remembers this exact command only — variations will ask again.</div>
      )}
      <div class="permission-actions">
        <button type="button" class="primary" onClick={() => answer(request, "allow_once")}>
          Allow
        </button>
        <button type="button" onClick={() => answer(request, "allow_always")}>
          Always allow
        </button>
        <button type="button" onClick={() => answer(request, "reject_once")}>
          Reject
        </button>
        <button type="button" onClick={() => answer(request, "reject_always")}>
          Always reject
        </button>
      </div>
    </div>
  );
});

export function ToolOutput({ output }: { output: string }) {
  const view = parseToolOutput(output);
  return (
    <>
      {view.text !== "" && <pre class="tool-text">{view.text}</pre>}
      {view.cappedAt !== null && <div class="tool-marker">⚠ Output capped at {view.cappedAt} bytes.</div>}
      {view.timedOut && <div class="tool-marker">⏱ Command timed out and was killed — partial output shown above.</div>}
    </>
  );
}

const ToolBlockView = memo(function ToolBlockView({
  block,
  requests,
}: {
  block: ToolBlock;
  requests: PendingPermission[] | undefined;
}) {
  const summary = inputSummary(block.input);
  const input = inputText(block.input);
  return (
    <div class={"tool tool-" + block.status} id={toolElementId(block.id)}>
      <div class="tool-head">
        <span class="tool-name">{block.name}</span>
        {summary !== "" && <span class="tool-summary">{summary}</span>}
        <span class={"tool-status status-" + block.status}>{STATUS_LABEL[block.status]}</span>
      </div>
      {input !== "" && (
        <details class="tool-details">
          <summary>Input</summary>
          <pre class="tool-text">{input}</pre>
        </details>
      )}
      {block.output !== null && (
        <details class="tool-details">
          <summary>Output</summary>
          <ToolOutput output={block.output} />
        </details>
      )}
      {requests?.map((r) => (
        <PermissionPrompt key={r.toolCallId} request={r} />
      ))}
    </div>
  );
});

const ThinkingView = memo(function ThinkingView({ text, live }: { text: string; live: boolean }) {
  return (
    <details class="thinking" open={live}>
      <summary>Thinking</summary>
      <div class="thinking-text">{text}</div>
    </details>
  );
});

const BlockView = memo(function BlockView({
  block,
  live,
  requests,
}: {
  block: Block;
  live: boolean;
  requests: PendingPermission[] | undefined;
}) {
  if (block.kind === "thinking") return <ThinkingView text={block.text} live={live} />;
  if (block.kind === "text") return <MarkdownView text={block.text} streaming={live} />;
  return <ToolBlockView block={block} requests={requests} />;
});

const UserMessage = memo(function UserMessage({ message }: { message: ChatMessage }) {
  return (
    <div class="msg msg-user">
      {message.images.length > 0 && (
        <div class="msg-images">
          {message.images.map((src, i) => (
            <img key={i} src={src} alt="Attached image" />
          ))}
        </div>
      )}
      {message.text !== "" && <div class="msg-user-text">{message.text}</div>}
    </div>
  );
});

const NO_REQUESTS: PendingPermission[] = [];

/** What a reply whose turn was interrupted says, with nothing of its own or after what it had. */
export const NO_REPLY =
  "No reply: the turn was interrupted before the model answered (Quillmar Studio or its agent stopped or restarted). You can send your message again.";
export const CUT_SHORT =
  "The turn was interrupted before it finished (Quillmar Studio or its agent stopped or restarted). You can send your message again.";
/** The same when the model had begun to reply: what it was writing then was not kept. */
export const REPLY_LOST =
  "The reply was cut off before it finished (Quillmar Studio or its agent stopped or restarted), and none of it was kept. You can send your message again.";
export const REPLY_CUT_SHORT =
  "The reply was cut off before it finished (Quillmar Studio or its agent stopped or restarted): only what shows above was kept. You can send your message again.";

/** The note of an interrupted reply: whether its model had begun, and whether anything of it was kept. */
export function interruptedNote(message: ChatMessage): string {
  const kept = message.blocks.length > 0;
  if (message.lostReply) return kept ? REPLY_CUT_SHORT : REPLY_LOST;
  return kept ? CUT_SHORT : NO_REPLY;
}

const AssistantMessage = memo(function AssistantMessage({
  message,
  requests,
}: {
  message: ChatMessage;
  requests: PendingPermission[];
}) {
  const { atBlock, after } = placeRequests(message.blocks, requests);
  const last = message.blocks.length - 1;
  return (
    <div class={"msg msg-assistant" + (message.streaming ? " streaming" : "")}>
      {message.blocks.map((b, i) => (
        <BlockView
          key={b.kind === "tool" ? "tool:" + b.id : "b" + i}
          block={b}
          live={message.streaming && i === last}
          requests={b.kind === "tool" ? atBlock.get(b.id) : undefined}
        />
      ))}
      {after.map((r) => (
        <PermissionPrompt key={r.toolCallId} request={r} withInput />
      ))}
      {message.interrupted && !message.streaming && (
        <p class="interrupted-note" role="note">
          {interruptedNote(message)}
        </p>
      )}
      {message.streaming && link.value !== "up" && (
        // The prompt (or the rest of its turn) waits for the program, and
        // goes on by itself once the page reaches it again.
        <p class="waiting-note">Waiting for Quillmar Studio to be reachable again…</p>
      )}
      {message.streaming && after.length === 0 && (
        <div class="working" role="status" aria-label="Working">
          <span />
          <span />
          <span />
        </div>
      )}
    </div>
  );
});

/**
 * The messages of a session. Pending requests go into the streaming reply;
 * when no reply is streaming they follow the last message so that none is
 * out of reach.
 */
export function Messages({ messages, requests }: { messages: ChatMessage[]; requests: PendingPermission[] }) {
  const streamingIndex = messages.findIndex((m) => m.streaming);
  return (
    <>
      {messages.map((m, i) =>
        m.role === "user" ? (
          <UserMessage key={i} message={m} />
        ) : (
          <AssistantMessage key={i} message={m} requests={i === streamingIndex ? requests : NO_REQUESTS} />
        ),
      )}
      {streamingIndex < 0 && requests.length > 0 && (
        <div class="msg msg-assistant">
          {requests.map((r) => (
            <PermissionPrompt key={r.toolCallId} request={r} withInput />
          ))}
        </div>
      )}
    </>
  );
}

// The chat: the selected session's conversation, its error banners, the
// composer, the tool call log, and where the session runs.
import { useComputed } from "@preact/signals";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import {
  activeAgent,
  agents,
  banners,
  composer,
  currentConnectionId,
  pendingPermissions,
  projects,
  selectedSession,
  selection,
  servers,
  workDirs,
  type PendingPermission,
} from "../../state/store";
import { dismissBanner, reloadWorkDir } from "../../state/actions";
import { parseConnectionId } from "../../lib/connection_id";
import {
  EndFollower,
  atEnd,
  headerPlace,
  scrollKeyMove,
  inputSummary,
  modelChipLabel,
  placeOf,
  toolLog,
  workDirText,
} from "./chat_rules";
import { Messages, STATUS_LABEL, toolElementId } from "./messages";
import { Composer } from "./composer";
import { ErrorMessage } from "../../components/error_message";
import "./chat.css";

function ChatHeader({ logOpen, onToggleLog }: { logOpen: boolean; onToggleLog: () => void }) {
  const title = useComputed(() => selectedSession.value?.title ?? null).value;
  const connectionId = useComputed(() => selectedSession.value?.connectionId ?? "").value;
  const model = useComputed(() => {
    const session = selectedSession.value;
    return session?.model ? modelChipLabel(session.model, session.provider, composer.value.providers) : null;
  }).value;
  const skills = useComputed(() => (selectedSession.value?.skills ?? []).join("\n")).value;
  const place =
    title === null
      ? null
      : headerPlace(title, connectionId, projects.value, activeAgent.value?.embeddedConnectionId ?? null);
  return (
    <header class="chat-header">
      <div class="chat-title">
        {title === null ? (
          <span class="muted">No session selected</span>
        ) : (
          <>
            {place !== null && (
              <>
                <span class="chat-place">{place}</span>
                <span class="chat-sep">›</span>
              </>
            )}
            <span class="chat-session-title">{title}</span>
          </>
        )}
      </div>
      <div class="chat-meta">
        {model && <span class="chat-model">{model}</span>}
        {skills !== "" &&
          skills.split("\n").map((s) => (
            <span class="chip chip-static" key={s}>
              {s}
            </span>
          ))}
        <button
          type="button"
          class={"log-toggle" + (logOpen ? " on" : "")}
          aria-pressed={logOpen}
          disabled={title === null}
          onClick={onToggleLog}
        >
          Tool call log
        </button>
      </div>
    </header>
  );
}

function Banners() {
  const sel = selection.value;
  const shown = banners.value.filter((b) =>
    b.sessionId === null ? true : sel !== null && b.connectionId === sel.connectionId && b.sessionId === sel.sessionId,
  );
  if (shown.length === 0) return null;
  return (
    <div class="banners">
      {shown.map((b) => (
        <div class="banner" role="alert" key={b.id}>
          <ErrorMessage class="banner-text" text={b.text} alert={false} />
          <button
            type="button"
            class="banner-dismiss"
            aria-label="Dismiss error"
            title="Dismiss error"
            onClick={() => dismissBanner(b.id)}
          >
            ×
          </button>
        </div>
      ))}
    </div>
  );
}

/** The pending requests of the selected session, in arrival order. */
function useSessionRequests(): PendingPermission[] {
  return useComputed(() => {
    const sel = selection.value;
    if (!sel) return [];
    return Object.values(pendingPermissions.value).filter(
      (p) => p.connectionId === sel.connectionId && p.sessionId === sel.sessionId,
    );
  }).value;
}

// Whether the focus is where a key edits text rather than scrolls.
function isEditable(target: EventTarget | null): boolean {
  return (
    target instanceof HTMLElement && (target.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName))
  );
}

function Conversation({ follower }: { follower: EndFollower }) {
  const session = selectedSession.value;
  const requests = useSessionRequests();
  const key = session ? session.connectionId + "\u0000" + session.id : "";
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);

  const toBottom = () => {
    const el = scroller.current;
    if (el && !atEnd(el)) el.scrollTop = el.scrollHeight;
  };

  // Another session: follow its end again.
  useLayoutEffect(() => {
    follower.restart();
    toBottom();
  }, [key]);

  // Content grows as replies stream and images load, and as the browser
  // lays out parts of a long reply it had skipped; the list shrinks as the
  // composer grows. Whatever the change, the end stays in view while
  // following.
  useEffect(() => {
    const observer = new ResizeObserver(() => {
      const el = scroller.current;
      if (el && follower.pulls(() => el)) toBottom();
    });
    if (content.current) observer.observe(content.current);
    if (scroller.current) observer.observe(scroller.current);
    return () => observer.disconnect();
  }, []);

  // What the user does to move the list: the only thing that starts or stops following.
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const wheel = (e: WheelEvent) => {
      if (e.ctrlKey) return; // a zoom
      if (e.deltaY < 0) follower.up();
      else if (e.deltaY > 0) follower.down(() => el, e.deltaMode === WheelEvent.DOM_DELTA_PIXEL ? e.deltaY : 0);
    };
    let touchY: number | null = null;
    const touchStart = (e: TouchEvent) => {
      touchY = e.touches[0]?.clientY ?? null;
    };
    const touchMove = (e: TouchEvent) => {
      const y = e.touches[0]?.clientY;
      if (y === undefined || touchY === null) return;
      // A finger moving down the screen takes the list up.
      if (y > touchY) follower.up();
      else if (y < touchY) follower.down();
      touchY = y;
    };
    const key = (e: KeyboardEvent) => {
      if (e.altKey || isEditable(e.target)) return;
      // Keys scroll the list when its content has the focus, or nothing has.
      const t = e.target;
      if (!(t instanceof Node && (el.contains(t) || t === document.body || t === document.documentElement))) return;
      const move = scrollKeyMove(e.key, e.shiftKey);
      if (move === "up") follower.up();
      else if (move === "down") follower.down(() => el);
      else if (move === "end") follower.end();
    };
    const down = () => follower.pointer(true, () => el);
    const up = () => follower.pointer(false, () => el);
    // Tab or Shift+Tab onto a link of an earlier reply: the browser scrolls
    // the list to it.
    const focusIn = (e: FocusEvent) => {
      const t = e.target;
      if (!(t instanceof Element) || t === el || !el.contains(t)) return;
      const box = t.getBoundingClientRect();
      const top = box.top - el.getBoundingClientRect().top - el.clientTop + el.scrollTop;
      follower.focused(() => el, top, top + box.height);
    };
    el.addEventListener("wheel", wheel, { passive: true });
    el.addEventListener("touchstart", touchStart, { passive: true });
    el.addEventListener("touchmove", touchMove, { passive: true });
    el.addEventListener("pointerdown", down);
    el.addEventListener("focusin", focusIn);
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", up);
    document.addEventListener("keydown", key);
    return () => {
      el.removeEventListener("wheel", wheel);
      el.removeEventListener("touchstart", touchStart);
      el.removeEventListener("touchmove", touchMove);
      el.removeEventListener("pointerdown", down);
      el.removeEventListener("focusin", focusIn);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", up);
      document.removeEventListener("keydown", key);
      follower.pointer(false);
    };
  }, []);

  // Its place is read only while the user may be moving it (see EndFollower).
  const onScroll = () => {
    const el = scroller.current;
    if (el) follower.scrolled(() => el);
  };

  const messages = session?.messages ?? [];
  return (
    <div class="chat-scroll" ref={scroller} onScroll={onScroll}>
      <div class="chat-content" ref={content}>
        {messages.length === 0 && requests.length === 0 ? (
          <div class="greeting">what's up?</div>
        ) : (
          <Messages key={key} messages={messages} requests={requests} />
        )}
      </div>
    </div>
  );
}

function ToolLogPanel({ follower }: { follower: EndFollower }) {
  const session = selectedSession.value;
  const calls = toolLog(session?.messages ?? []);
  return (
    <aside class="tool-log" aria-label="Tool call log">
      <div class="tool-log-title">Tool call log</div>
      {calls.length === 0 ? (
        <div class="muted tool-log-empty">No tool calls in this session yet.</div>
      ) : (
        <ol class="tool-log-list">
          {calls.map((c) => (
            <li key={c.id}>
              <button
                type="button"
                class="tool-log-entry"
                onClick={() => {
                  // The user takes the list to the call: it stays there as the reply grows.
                  follower.up();
                  document.getElementById(toolElementId(c.id))?.scrollIntoView({ block: "center" });
                }}
              >
                <span class="tool-name">{c.name}</span>
                <span class={"tool-status status-" + c.status}>{STATUS_LABEL[c.status]}</span>
                <span class="tool-summary">{inputSummary(c.input)}</span>
              </button>
            </li>
          ))}
        </ol>
      )}
    </aside>
  );
}

function ChatFooter() {
  const connectionId = useComputed(() => selection.value?.connectionId ?? currentConnectionId.value).value;

  useEffect(() => {
    reloadWorkDir(connectionId).catch((e: unknown) => console.error("Failed to load the work directory:", e));
  }, [connectionId]);

  const place = placeOf(parseConnectionId(connectionId), connectionId, {
    servers: servers.value,
    agents: agents.value,
    projects: projects.value,
  });
  const entry = workDirs.value[connectionId];
  return (
    <footer class="chat-footer">
      <span class="footer-owner">{place.owner}</span>
      {place.project !== null && (
        <>
          <span class="chat-sep">›</span>
          <span class="footer-project">{place.project}</span>
        </>
      )}
      <span class="chat-sep">·</span>
      {!entry?.dir && entry?.error ? (
        <ErrorMessage class="footer-dir error" text={entry.error} alert={false} />
      ) : (
        <span class={"footer-dir" + (entry?.dir ? "" : " muted")}>{workDirText(entry)}</span>
      )}
    </footer>
  );
}

export default function ChatView() {
  const [logOpen, setLogOpen] = useState(false);
  const hasSession = useComputed(() => selection.value !== null).value;
  // Whether the chat's list keeps to its end; the tool call log moves it too.
  const [follower] = useState(() => new EndFollower());
  return (
    <div class="chat">
      <ChatHeader logOpen={logOpen && hasSession} onToggleLog={() => setLogOpen(!logOpen)} />
      <div class="chat-body">
        <div class="chat-main">
          <Conversation follower={follower} />
          <Banners />
          <Composer />
        </div>
        {logOpen && hasSession && <ToolLogPanel follower={follower} />}
      </div>
      <ChatFooter />
    </div>
  );
}

// The composer: the prompt's text and pasted images, sending, stopping, and
// the pickers and context meter under it.
import { useComputed } from "@preact/signals";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { cancelling, givenBack, isStreaming, newChats, selectedSession, sessionKey, sessions } from "../../state/store";
import { keepDraft, send, stop, takeGivenBack } from "../../state/actions";
import { keepTyped, unkeptDrafts } from "../../state/kept_drafts";
import { deletedChats } from "../../state/prompts";
import { attachmentOf, sendButtonAction, type Attachment } from "./chat_rules";
import { EffortPicker, ModelPicker, ModePicker, SkillsPicker } from "./pickers";
import { ContextMeter } from "./context_meter";

const MAX_HEIGHT = 200;

function readAsDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

export function Composer() {
  const [text, setText] = useState("");
  const [images, setImages] = useState<Attachment[]>([]);
  const area = useRef<HTMLTextAreaElement>(null);
  const root = useRef<HTMLDivElement>(null);

  const working = useComputed(() => isStreaming(selectedSession.value)).value;
  const stopping = useComputed(() => {
    const s = selectedSession.value;
    return !!s && cancelling.value.has(sessionKey(s.connectionId, s.id));
  }).value;
  const action = sendButtonAction(text, images.length, working);

  // A prompt that never reached its chat's conversation comes back here
  // when its own chat is open and nothing else is typed; otherwise it waits.
  const openKey = useComputed(() => {
    const s = selectedSession.value;
    return s ? sessionKey(s.connectionId, s.id) : "";
  }).value;
  // Read here rather than computed: a computed value would not follow
  // openKey, which is no signal.
  const waitingHere = givenBack.value[openKey];
  // What the composer holds belongs to the chat it was typed in (or given
  // back to): it stays with that chat when another is opened, a new one is
  // asked for, or the view is left, and is there again when the chat is.
  // What is typed once a new chat is asked for goes along into it; so does
  // what was typed with no chat open, or in a new chat left unused.
  const held = useRef({ key: openKey, text, images });
  held.current.text = text;
  held.current.images = images;
  const { asked, underWay } = newChats.value;
  // What the composer holds could not be kept for a reload (too large).
  const unkept = unkeptDrafts.value.has(held.current.key) && (text !== "" || images.length > 0);
  const askedBefore = useRef(asked);
  const chatOf = (key: string) => sessions.peek().find((s) => sessionKey(s.connectionId, s.id) === key);
  // What the composer holds stays with its chat; the composer starts empty
  // for `key`.
  const setAside = (key: string) => {
    const was = held.current;
    keepDraft(was.key, was.text, was.images);
    held.current = { key, text: "", images: [] };
    keepTyped(key, "", []);
    setText("");
    setImages([]);
  };
  useLayoutEffect(() => {
    if (askedBefore.current === asked) return;
    askedBefore.current = asked;
    const open = chatOf(held.current.key);
    if (open && !open.draft) setAside(held.current.key);
  }, [asked]);
  useLayoutEffect(() => {
    const was = held.current;
    if (was.key === openKey) return;
    if (deletedChats.peek().has(was.key)) {
      // Its chat was deleted, and its draft with it: none goes elsewhere.
      held.current = { key: openKey, text: "", images: [] };
      keepTyped(openKey, "", []);
      setText("");
      setImages([]);
    } else if (chatOf(was.key) && !chatOf(openKey)?.draft) setAside(openKey);
    else held.current = { key: openKey, text: was.text, images: was.images };
  }, [openKey]);
  useEffect(
    () => () => {
      const was = held.current;
      if (!deletedChats.peek().has(was.key)) keepDraft(was.key, was.text, was.images);
      keepTyped(was.key, "", []);
    },
    [],
  );
  // Written as it changes: a reload finds it (a page whose process ended
  // has no way out to save it on).
  useEffect(() => keepTyped(held.current.key, text, images), [text, images, openKey, asked]);
  // Kept back while a new chat is being made: what shows meanwhile is typed
  // for that chat.
  useEffect(() => {
    if (!waitingHere || text !== "" || images.length > 0 || underWay > 0) return;
    const back = takeGivenBack(openKey);
    if (!back) return;
    // Kept as the composer's in the same turn as it leaves the chat's
    // keeping: a reload finds it under one or the other.
    keepTyped(held.current.key, back.text, back.images);
    setText(back.text);
    setImages(back.images);
  }, [openKey, waitingHere, text, images, underWay]);

  // Grows with the text up to its cap, then scrolls.
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = Math.min(el.scrollHeight, MAX_HEIGHT) + "px";
    el.style.overflowY = el.scrollHeight > MAX_HEIGHT ? "auto" : "hidden";
  }, [text]);

  useEffect(() => area.current?.focus(), []);

  // The toasts stand in the window's lower corner, where the Send and Stop
  // button is: while the composer shows, they keep above it (see .toasts),
  // so that a click meant for the button never lands on a toast. Its top
  // moves as it grows with the text and as the view around it changes.
  useLayoutEffect(() => {
    const el = root.current;
    if (!el) return;
    const page = document.documentElement;
    const place = () => {
      const clearance = Math.max(0, window.innerHeight - el.getBoundingClientRect().top);
      page.style.setProperty("--composer-clearance", clearance + "px");
    };
    place();
    const observer = new ResizeObserver(place);
    observer.observe(el);
    if (el.parentElement) observer.observe(el.parentElement);
    window.addEventListener("resize", place);
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", place);
      page.style.removeProperty("--composer-clearance");
    };
  }, []);

  const submit = () => {
    if (sendButtonAction(text, images.length, false) !== "send") return;
    area.current?.focus();
    const sentText = text;
    const sentImages = images;
    setText("");
    setImages([]);
    // Kept from now on as a prompt on its way, no longer as typed.
    keepTyped(held.current.key, "", []);
    // One that never reaches its chat's conversation is given back to that
    // chat (see givenBack), whichever chat is open by then.
    send(sentText, sentImages).catch((e: unknown) => console.error("Failed to send:", e));
  };

  const onButton = () => {
    if (action === "send") submit();
    else if (action === "stop") stop().catch((e: unknown) => console.error("Failed to stop:", e));
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      submit();
    }
  };

  const onPaste = (e: ClipboardEvent) => {
    const items = Array.from(e.clipboardData?.items ?? []);
    const files = items
      .filter((i) => i.kind === "file" && i.type.startsWith("image/"))
      .map((i) => i.getAsFile())
      .filter((f): f is File => f !== null);
    if (files.length === 0) return;
    // Pasted text still goes into the text area; a picture alone does not.
    if (!items.some((i) => i.kind === "string" && i.type === "text/plain")) e.preventDefault();
    for (const f of files) {
      readAsDataUrl(f).then(
        (url) => {
          const a = attachmentOf(url, f.type);
          if (a) setImages((prev) => [...prev, a]);
        },
        (err: unknown) => console.error("Failed to read a pasted image:", err),
      );
    }
  };

  return (
    <div class="composer" ref={root}>
      <div class="composer-box">
        {images.length > 0 && (
          <div class="attachments">
            {images.map((a, i) => (
              <div class="attachment" key={a.dataUrl.length + ":" + i}>
                <img src={a.dataUrl} alt="Pasted image" />
                <button
                  type="button"
                  class="attachment-remove"
                  aria-label="Remove image"
                  title="Remove image"
                  onClick={() => setImages(images.filter((_, j) => j !== i))}
                >
                  ×
                </button>
              </div>
            ))}
          </div>
        )}
        <div class="composer-row">
          <textarea
            ref={area}
            rows={1}
            placeholder="Ask anything…"
            aria-label="Ask anything…"
            value={text}
            onInput={(e) => {
              const typed = (e.target as HTMLTextAreaElement).value;
              // Kept at once: a reload may follow the keystroke at once.
              keepTyped(held.current.key, typed, held.current.images);
              setText(typed);
            }}
            onKeyDown={onKeyDown}
            onPaste={onPaste}
          />
          <button
            type="button"
            class={"send" + (action === "stop" ? " stop" : "")}
            disabled={action === "none" || (action === "stop" && stopping)}
            aria-label={action === "stop" ? "Stop" : "Send"}
            title={action === "stop" ? "Stop" : "Send"}
            onClick={onButton}
          >
            {action === "stop" ? "■" : "↑"}
          </button>
        </div>
      </div>
      {unkept && (
        <div class="composer-note" role="status">
          This draft is too large to keep: it will not be here after a reload.
        </div>
      )}
      <div class="composer-under">
        <div class="pickers">
          <ModePicker />
          <EffortPicker />
          <ModelPicker />
          <SkillsPicker />
        </div>
        <div class="composer-right">
          <ContextMeter />
          <span class="hint">Enter to send · Shift+Enter for newline</span>
        </div>
      </div>
    </div>
  );
}

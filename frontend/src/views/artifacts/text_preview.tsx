// A text file's preview: only the rows in sight (and a margin around them)
// are on the page, so that a file of megabytes opens and scrolls without
// holding the page while the browser lays it all out.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import DOMPurify from "dompurify";
import { RowSplitter, htmlLines, rowText, rowWindow } from "./text_rows";

/** The height of a row in CSS pixels; `.files-line` in the stylesheet has the same. */
export const ROW_PX = 18;

/** Rows drawn before the first measure of the viewport. */
const FIRST_HEIGHT = 1000;

/** How many highlighted lines are sanitised together. */
const SANITISED_LINES = 100;

/**
 * How long rows are split in one go before the page gets the main thread
 * back: a text of millions of short lines takes longer than the page may
 * be held, whatever its size in bytes.
 */
const SPLIT_SLICE_MS = 8;

/** How many characters are split between two looks at the clock. */
const SPLIT_CHARS = 32_768;

/** Splits on for about SPLIT_SLICE_MS; returns whether every row is split. */
function splitSlice(splitter: RowSplitter): boolean {
  const until = performance.now() + SPLIT_SLICE_MS;
  while (!splitter.step(SPLIT_CHARS)) {
    if (performance.now() >= until) return false;
  }
  return true;
}

/**
 * The rows of `text`: those split within the first slice at once, the rest
 * over the tasks that follow, each showing what it added.
 */
function useRows(text: string) {
  const splitter = useMemo(() => {
    const s = new RowSplitter(text);
    splitSlice(s);
    return s;
  }, [text]);
  const [, setSplit] = useState(0);
  useEffect(() => {
    if (splitter.done) return;
    let timer = 0;
    const next = () => {
      const done = splitSlice(splitter);
      setSplit((n) => n + 1);
      if (!done) timer = window.setTimeout(next, 0);
    };
    timer = window.setTimeout(next, 0);
    return () => clearTimeout(timer);
  }, [splitter]);
  return { rows: splitter.rows(), done: splitter.done };
}

/**
 * Highlighted lines, each complete in itself, sanitised in one go. The
 * highlighter escapes the file's text; sanitising again keeps anything but
 * its class-tagged spans out of the page all the same. Should the answer not
 * split back into as many lines, each is sanitised on its own.
 */
function sanitisedLines(lines: string[]): string[] {
  // A lone carriage return would come back from the HTML parser as a line
  // feed, one line drawn as two in a row's height; a row shows it as the
  // blank it is in plain text.
  const sanitise = (html: string) =>
    DOMPurify.sanitize(html.replaceAll("\r", " "), { ALLOWED_TAGS: ["span"], ALLOWED_ATTR: ["class"] });
  const together = sanitise(lines.join("\n")).split("\n");
  return together.length === lines.length ? together : lines.map(sanitise);
}

export function TextPreview(props: { text: string; highlighted: string | null }) {
  const { text, highlighted } = props;
  const { rows, done } = useRows(text);
  // The highlighted lines, when they line up with the rows one to one; a
  // line cut over several rows, or rows left out, show plain, and so does
  // the text until all its rows are split.
  const lines = useMemo(() => {
    if (highlighted === null || !done || rows.wrapped || rows.cut) return null;
    const split = htmlLines(highlighted);
    return split.length === rows.count ? split : null;
  }, [highlighted, done, rows.count]);
  // The lines are sanitised a block at a time when they first show, not
  // the whole text at once, nor each line with a parse of its own.
  const clean = useMemo(() => new Map<number, string[]>(), [lines]);
  const cleanLine = (i: number) => {
    const block = Math.floor(i / SANITISED_LINES);
    let done = clean.get(block);
    if (done === undefined) {
      done = sanitisedLines(lines?.slice(block * SANITISED_LINES, (block + 1) * SANITISED_LINES) ?? []);
      clean.set(block, done);
    }
    return done[i - block * SANITISED_LINES] ?? "";
  };

  const scroller = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: FIRST_HEIGHT });
  const measure = () => {
    const el = scroller.current;
    if (el !== null) setView({ top: el.scrollTop, height: el.clientHeight || FIRST_HEIGHT });
  };
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el === null) return;
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const { first, end } = rowWindow(view.top, view.height, ROW_PX, rows.count);
  const shown: preact.JSX.Element[] = [];
  for (let i = first; i < end; i++) {
    shown.push(
      lines !== null ? (
        <div key={i} class="files-line" dangerouslySetInnerHTML={{ __html: cleanLine(i) }} />
      ) : (
        <div key={i} class="files-line">
          {rowText(text, rows, i)}
        </div>
      ),
    );
  }
  return (
    <>
      {rows.cut && (
        <p class="files-note files-cut" role="note">
          Only the first {rows.line(rows.count - 1).toLocaleString("en")} lines are shown: the rest of the file is too
          long to preview.
        </p>
      )}
      <div
        class={"files-text" + (lines !== null ? " hljs" : "")}
        ref={scroller}
        onScroll={measure}
        aria-busy={done ? undefined : "true"}
      >
        <div
          class="files-lines"
          style={{ height: rows.count * ROW_PX + "px", minWidth: "calc(" + rows.widest + "ch + 1.5rem)" }}
        >
          <code class="files-window" style={{ top: first * ROW_PX + "px" }}>
            {shown}
          </code>
        </div>
      </div>
    </>
  );
}

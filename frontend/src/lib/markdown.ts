// Replies as sanitised HTML: marked, then DOMPurify; every link opens
// outside the page.
//
// A reply is text from a model, and a model repeats whatever a web page or a
// file told it, so its HTML is treated as hostile: only plain document markup
// survives, the only URLs kept are http(s) and mailto ones, and nothing of it
// may pass for the page's own elements (their classes, ids and roles).
import { Marked } from "marked";
import DOMPurify, { type Config, type DOMPurify as Purifier } from "dompurify";

/** Whether a URL may stay in a reply: http, https and mailto only. */
export function isSafeLinkUrl(url: string): boolean {
  // Browsers ignore blanks around a URL, so must we; anything else in front
  // of the scheme (a control character, an entity left over) fails closed.
  return /^(?:https?:|mailto:)/i.test(url.trim());
}

/** Text as HTML that shows it literally. */
export function escapeHtml(text: string): string {
  return text
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

const markdown = new Marked({ gfm: true, async: false });
// Task lists would come out as <input> elements, which replies never get;
// a ballot box keeps their meaning.
markdown.use({
  renderer: {
    checkbox({ checked }) {
      return checked ? "☑ " : "☐ ";
    },
  },
});

/** Attributes that hold a URL the page would follow or load. */
const URL_ATTRIBUTES = [
  "href",
  "src",
  "xlink:href",
  "cite",
  "poster",
  "background",
  "longdesc",
  "action",
  "formaction",
];

const CONFIG: Config = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: [
    "style",
    "script",
    "iframe",
    "frame",
    "frameset",
    "object",
    "embed",
    "form",
    "input",
    "button",
    "textarea",
    "select",
    "option",
    "base",
    "link",
    "meta",
    "dialog",
    "map",
    "area",
  ],
  // The page's stylesheet places and stacks its own elements by class and
  // id ("dialog-backdrop" covers the whole window); roles and popovers would
  // let a reply pass for one of the page's dialogs or lift it into the top
  // layer. Classes are judged in the hook below.
  FORBID_ATTR: [
    "style",
    "srcset",
    "action",
    "formaction",
    "id",
    "name",
    "role",
    "popover",
    "popovertarget",
    "popovertargetaction",
    "commandfor",
    "command",
  ],
  ALLOW_DATA_ATTR: false,
};

/**
 * Of a code element's classes, the "language-X" ones a fenced block gets,
 * which the highlighter reads; the page styles none of them.
 */
function languageClasses(classes: string): string {
  return classes
    .split(/\s+/)
    .filter((c) => c.startsWith("language-"))
    .join(" ");
}

function createPurifier(): Purifier | null {
  if (typeof window === "undefined") return null;
  // An instance of our own, so the hook below touches no other sanitiser.
  const purifier = DOMPurify(window);
  if (!purifier.isSupported) return null;
  // Set once: a configuration passed with each call is parsed again each
  // time, which costs more than sanitising a short piece.
  purifier.setConfig(CONFIG);
  purifier.addHook("afterSanitizeAttributes", (node) => {
    // Most elements of a reply have no attributes at all.
    if (node.hasAttributes()) {
      for (const name of URL_ATTRIBUTES) {
        const value = node.getAttribute(name);
        if (value !== null && !isSafeLinkUrl(value)) node.removeAttribute(name);
      }
      const classes = node.getAttribute("class");
      if (classes !== null) {
        const kept = node.tagName === "CODE" ? languageClasses(classes) : "";
        if (kept === "") node.removeAttribute("class");
        else node.setAttribute("class", kept);
      }
    }
    if (node.tagName === "A") {
      node.setAttribute("target", "_blank");
      node.setAttribute("rel", "noopener noreferrer");
    }
  });
  return purifier;
}

let purifier: Purifier | null | undefined;

/** marked's HTML of a reply, not yet sanitised: never put it into the page as it is. */
export function markdownHtml(text: string): string {
  return markdown.parse(text, { async: false });
}

/**
 * A reply's markdown as HTML safe to insert into the page. Where no DOM
 * sanitiser can run, the reply is shown as escaped text rather than as
 * unsanitised HTML. Never throws.
 */
export function renderMarkdown(text: string): string {
  if (purifier === undefined) purifier = createPurifier();
  if (purifier === null) return escapeHtml(text);
  let html: string;
  try {
    html = markdownHtml(text);
  } catch {
    return escapeHtml(text);
  }
  return purifier.sanitize(html);
}

// Marks that hold one text's HTML in a batch. marked never writes them, and
// a text without raw HTML comes out as marked's own markup only, balanced,
// with every "<" of its source escaped; so they come out of the sanitiser
// exactly as they went in, one around each text.
const BATCH_OPEN = "<section>";
const BATCH_CLOSE = "</section>";

/** marked's HTML of a text, or null when the text holds raw HTML (or fails to parse). */
export function markupOnlyHtml(text: string): string | null {
  try {
    const tokens = markdown.lexer(text);
    let raw = false;
    markdown.walkTokens(tokens, (t) => {
      if (t.type === "html") raw = true;
    });
    return raw ? null : markdown.parser(tokens);
  } catch {
    return null;
  }
}

/**
 * renderMarkdown of each text. The sanitiser makes a whole document for each
 * call, which costs more than a short text's own markup, so texts without
 * raw HTML are sanitised together, each in an element of its own, and cut
 * apart again. Raw HTML could open an element that reaches into the next
 * text, so a text with any is rendered on its own.
 */
export function renderMarkdownBatch(texts: readonly string[]): string[] {
  if (purifier === undefined) purifier = createPurifier();
  const p = purifier;
  if (p === null || texts.length < 2) return texts.map(renderMarkdown);
  const out: string[] = new Array<string>(texts.length);
  const together: number[] = [];
  const parts: string[] = [];
  for (let i = 0; i < texts.length; i++) {
    const html = markupOnlyHtml(texts[i]!);
    if (html === null) {
      out[i] = renderMarkdown(texts[i]!);
    } else {
      parts.push(html);
      together.push(i);
    }
  }
  if (parts.length > 0) {
    const html = p.sanitize(BATCH_OPEN + parts.join(BATCH_CLOSE + BATCH_OPEN) + BATCH_CLOSE);
    const cut =
      html.startsWith(BATCH_OPEN) && html.endsWith(BATCH_CLOSE)
        ? html.slice(BATCH_OPEN.length, html.length - BATCH_CLOSE.length).split(BATCH_CLOSE + BATCH_OPEN)
        : [];
    together.forEach((i, n) => {
      out[i] = cut.length === parts.length ? cut[n]! : p.sanitize(parts[n]!);
    });
  }
  return out;
}

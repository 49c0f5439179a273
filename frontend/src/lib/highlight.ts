// Syntax highlighting of code by file name or fence name. highlight.js and
// each of its languages are loaded on first use, each in a chunk of its own,
// so the page carries none of them until a piece of code needs one.
import type { HLJSApi, LanguageFn } from "highlight.js";

type LanguageModule = () => Promise<{ default: LanguageFn }>;

// highlight.js language names to their modules. Every import() here must
// name its module literally so that the bundler makes one chunk of each.
const LANGUAGES: Record<string, LanguageModule> = {
  typescript: () => import("highlight.js/lib/languages/typescript"),
  javascript: () => import("highlight.js/lib/languages/javascript"),
  json: () => import("highlight.js/lib/languages/json"),
  python: () => import("highlight.js/lib/languages/python"),
  rust: () => import("highlight.js/lib/languages/rust"),
  go: () => import("highlight.js/lib/languages/go"),
  c: () => import("highlight.js/lib/languages/c"),
  cpp: () => import("highlight.js/lib/languages/cpp"),
  java: () => import("highlight.js/lib/languages/java"),
  bash: () => import("highlight.js/lib/languages/bash"),
  markdown: () => import("highlight.js/lib/languages/markdown"),
  yaml: () => import("highlight.js/lib/languages/yaml"),
  ini: () => import("highlight.js/lib/languages/ini"),
  xml: () => import("highlight.js/lib/languages/xml"),
  css: () => import("highlight.js/lib/languages/css"),
  sql: () => import("highlight.js/lib/languages/sql"),
  diff: () => import("highlight.js/lib/languages/diff"),
};

// File extensions and fence names to highlight.js language names.
const ALIASES: Record<string, string> = {
  ts: "typescript",
  tsx: "typescript",
  mts: "typescript",
  cts: "typescript",
  typescript: "typescript",
  js: "javascript",
  jsx: "javascript",
  mjs: "javascript",
  cjs: "javascript",
  javascript: "javascript",
  json: "json",
  py: "python",
  python: "python",
  rs: "rust",
  rust: "rust",
  go: "go",
  golang: "go",
  c: "c",
  h: "c",
  cpp: "cpp",
  cc: "cpp",
  cxx: "cpp",
  "c++": "cpp",
  hpp: "cpp",
  hh: "cpp",
  hxx: "cpp",
  java: "java",
  sh: "bash",
  bash: "bash",
  zsh: "bash",
  shell: "bash",
  md: "markdown",
  markdown: "markdown",
  yaml: "yaml",
  yml: "yaml",
  toml: "ini",
  ini: "ini",
  html: "xml",
  htm: "xml",
  xml: "xml",
  svg: "xml",
  css: "css",
  sql: "sql",
  diff: "diff",
  patch: "diff",
};

/**
 * The highlight.js language for a hint: a fence name ("rust"), an extension
 * ("rs") or a file name or path ("src/main.rs"); null when none fits.
 */
export function languageFor(hint: string): string | null {
  const h = hint.trim().toLowerCase();
  const direct = alias(h);
  if (direct !== null) return direct;
  const name = h.slice(h.lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  return dot < 0 ? null : alias(name.slice(dot + 1));
}

function alias(key: string): string | null {
  // Own keys only: "constructor" is no language.
  return Object.hasOwn(ALIASES, key) ? (ALIASES[key] ?? null) : null;
}

let core: Promise<HLJSApi> | null = null;
const registered = new Map<string, Promise<boolean>>();

function loadCore(): Promise<HLJSApi> {
  if (core === null) {
    core = import("highlight.js/lib/core").then((m) => m.default);
    // A failed load is not remembered, so a later call can try again.
    core.catch(() => {
      core = null;
    });
  }
  return core;
}

function loadLanguage(hljs: HLJSApi, language: string): Promise<boolean> {
  let loading = registered.get(language);
  if (loading === undefined) {
    const load = LANGUAGES[language];
    if (load === undefined) return Promise.resolve(false);
    loading = load().then(
      (m) => {
        hljs.registerLanguage(language, m.default);
        return true;
      },
      () => {
        registered.delete(language);
        return false;
      },
    );
    registered.set(language, loading);
  }
  return loading;
}

/**
 * `code` as highlighted HTML (its text escaped by highlight.js), or null when
 * the hint names no language we highlight or the language failed to load.
 * Never rejects.
 */
export async function highlightCode(code: string, hint: string): Promise<string | null> {
  const language = languageFor(hint);
  if (language === null) return null;
  try {
    const hljs = await loadCore();
    if (!(await loadLanguage(hljs, language))) return null;
    return hljs.highlight(code, { language, ignoreIllegals: true }).value;
  } catch {
    return null;
  }
}

/** About how many characters one piece of a long text is highlighted in. */
export const PIECE_CHARS = 8_000;

/**
 * The places to cut `code` into pieces of about `size` characters for
 * highlighting one at a time: after a blank line where there is one in the
 * second half of a piece, else after a line feed, else at `size`. A blank
 * line seldom falls inside a string or comment, so the colours mostly run
 * on as if the text were highlighted whole.
 */
export function highlightPieces(code: string, size = PIECE_CHARS): string[] {
  const pieces: string[] = [];
  let at = 0;
  while (code.length - at > size) {
    const limit = at + size;
    let cut = code.lastIndexOf("\n\n", limit - 2);
    if (cut >= at + size / 2) cut += 2;
    else {
      cut = code.lastIndexOf("\n", limit - 1);
      cut = cut > at ? cut + 1 : limit;
    }
    pieces.push(code.slice(at, cut));
    at = cut;
  }
  pieces.push(code.slice(at));
  return pieces;
}

/**
 * `highlightCode` for a text too long to highlight in one go without
 * holding the page (a file of a few hundred kilobytes takes most of a
 * second): highlighted a piece at a time, the page given its turn between
 * pieces. The same answer otherwise; never rejects.
 */
export async function highlightLong(code: string, hint: string): Promise<string | null> {
  const language = languageFor(hint);
  if (language === null) return null;
  try {
    const hljs = await loadCore();
    if (!(await loadLanguage(hljs, language))) return null;
    const out: string[] = [];
    for (const piece of highlightPieces(code)) {
      out.push(hljs.highlight(piece, { language, ignoreIllegals: true }).value);
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    return out.join("");
  } catch {
    return null;
  }
}

// The two values the front end keeps in the web view's local storage. Both
// are read once at start; anything unreadable counts as empty, and a failed
// write only loses the remembered choice, never the running state.
import { env } from "./env";

export const ACTIVE_PROJECTS_KEY = "quillmar-studio.activeProjects";
export const COLLAPSED_PROJECTS_KEY = "quillmar-studio.sidebar.collapsedProjects";

function read(key: string): unknown {
  try {
    const text = env().storage()?.getItem(key);
    return text == null ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

function write(key: string, value: unknown): void {
  try {
    env().storage()?.setItem(key, JSON.stringify(value));
  } catch {
    // Quota or a disabled storage: the choice is simply not remembered.
  }
}

/** Profile id to project id; entries that are not text (or null) are skipped. */
export function readActiveProjects(): Record<string, string | null> {
  const v = read(ACTIVE_PROJECTS_KEY);
  if (typeof v !== "object" || v === null || Array.isArray(v)) return {};
  const out: Record<string, string | null> = {};
  for (const [k, id] of Object.entries(v as Record<string, unknown>)) {
    if (typeof id === "string" || id === null) out[k] = id;
  }
  return out;
}

export function writeActiveProjects(value: Record<string, string | null>): void {
  write(ACTIVE_PROJECTS_KEY, value);
}

export function readCollapsedGroups(): Set<string> {
  const v = read(COLLAPSED_PROJECTS_KEY);
  if (!Array.isArray(v)) return new Set();
  return new Set(v.filter((x): x is string => typeof x === "string"));
}

export function writeCollapsedGroups(value: Set<string>): void {
  write(COLLAPSED_PROJECTS_KEY, [...value]);
}

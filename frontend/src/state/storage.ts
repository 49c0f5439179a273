// The two values the front end keeps between starts. The window keeps them
// in the web view's local storage. A served page's origin is new at every
// start of the program, and its local storage with it, so there the program
// keeps them: read once before start-up (loadKeptValues) and written through
// on every change, in order. Anything unreadable counts as empty, and a
// failed write only loses the remembered choice, never the running state.
import { invoke } from "../ipc/transport";
import { env } from "./env";

export const ACTIVE_PROJECTS_KEY = "quillmar-studio.activeProjects";
export const COLLAPSED_PROJECTS_KEY = "quillmar-studio.sidebar.collapsedProjects";

type KeptStorage = Pick<Storage, "getItem" | "setItem">;

// What the program keeps for a served page, as read at start and changed since.
let kept = new Map<string, string>();
// The writes on their way, one after another, so that the last one wins.
let writing: Promise<void> = Promise.resolve();

const programStorage: KeptStorage = {
  getItem: (key) => kept.get(key) ?? null,
  setItem: (key, value) => {
    if (kept.get(key) === value) return;
    kept.set(key, value);
    writing = writing.then(() =>
      invoke("page:keep_value", { key, value }).then(
        () => undefined,
        (e) => console.error("Failed to keep a choice of the page:", e),
      ),
    );
  },
};

function storage(): KeptStorage | null {
  return env().served() ? programStorage : env().storage();
}

/** Reads what the program keeps for a served page; nothing to do in the window. Never rejects. */
export async function loadKeptValues(): Promise<void> {
  if (!env().served()) return;
  try {
    const values = await invoke<Record<string, unknown>>("page:kept_values");
    const read = new Map<string, string>();
    for (const [k, v] of Object.entries(values ?? {})) if (typeof v === "string") read.set(k, v);
    // A change made while they were read stays.
    for (const [k, v] of kept) read.set(k, v);
    kept = read;
  } catch (e) {
    console.error("Failed to read the choices the page keeps:", e);
  }
}

/** For tests: forgets what was read, and waits for the writes on their way. */
export async function resetKeptValuesForTest(): Promise<void> {
  await writing;
  kept = new Map();
}

function read(key: string): unknown {
  try {
    const text = storage()?.getItem(key);
    return text == null ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

function write(key: string, value: unknown): void {
  try {
    storage()?.setItem(key, JSON.stringify(value));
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

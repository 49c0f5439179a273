// What the composers hold, kept as it changes so that the page loaded again
// finds it: after the user's reload, and after the desktop window's once
// the page's web process ended, when nothing of the page could be saved on
// the way out. Prompts that left their composer but may not have reached
// the program are kept with it, and go back to their composer after a
// reload unless their chat's transcript holds them.
//
// Where it is kept depends on who else can read it. The window's storage
// belongs to its own scheme, which nothing else serves: it keeps the drafts
// in the tab's session storage. A served page's origin outlives the run,
// and whatever serves that address later reads its storage; so the program
// keeps a served page's drafts (in memory, gone with the run), and the tab
// holds nothing the user typed or pasted.
//
// Each value is written only when it changes, each image once, under its
// own name: a keystroke writes the text, opening another chat writes the
// drafts that moved, never the pictures. A value that cannot be kept is
// removed rather than left as it was, so that a reload finds at most what
// the composers held; its composer says that its draft will not survive a
// reload.
import { computed, effect, signal } from "@preact/signals";
import { invoke, linkState, onLinkChange, sendAsPageGoes } from "../ipc/transport";
import { env } from "./env";
import { givenBack, sessionKey, sessions } from "./store";
import { deletedChats, keepDraft, newChatKey, promptsUnderWay, type Attachment, type Prompt } from "./prompts";

/** What the tab's storage holds of the drafts: each name below, after this prefix. */
export const DRAFT_PREFIX = "quillmar-studio.draft.";
/** Where earlier versions of the page kept the drafts in the tab. */
const FORMER_KEYS = ["quillmar-studio.drafts", "quillmar-studio.typed", "quillmar-studio.typed-images"];
/** The name of a served page's tab for the program's keeping: chosen by the tab, nothing typed. */
export const TAB_KEY = "quillmar-studio.tab";

/**
 * What became of a write. "refused": it cannot be kept (too large, say), and
 * nothing is kept under its name any more; "unreachable": the program could
 * not be asked, and everything is written again once it is back; "moved":
 * another page took over where this one kept its drafts (a copy of the tab
 * read them since), so the keeping moved to a new place, where nothing is
 * kept yet: everything is to be written again.
 */
export type WriteOutcome = "kept" | "refused" | "unreachable" | "moved";

/** Where the drafts are kept: texts by name. */
export interface DraftKeeping {
  /** Everything kept for this page. */
  read(): Record<string, string> | Promise<Record<string, string>>;
  /** Keeps `value` under `name`, or forgets the name (null); `done` is called once it is settled. */
  write(name: string, value: string | null, done: (outcome: WriteOutcome) => void): void;
  /** Settles once every write asked for so far has settled. */
  settled(): Promise<void>;
  /** Whether it is the program's: it goes with the run, and is written again after a loss. */
  readonly program: boolean;
  /** Sends what is not written yet as the page goes, when writes take a while. */
  flush?(): void;
}

type TabStorage = Pick<Storage, "getItem" | "setItem" | "removeItem" | "key" | "length">;

function storageOrNull(which: "sessionStorage" | "localStorage"): TabStorage | null {
  try {
    return typeof globalThis[which] !== "undefined" ? globalThis[which] : null;
  } catch {
    // Access itself can throw where storage is disabled.
    return null;
  }
}

/** The tab's own storage: written at once, so that a page whose process ends has lost nothing. */
export function tabKeeping(storage: TabStorage): DraftKeeping {
  return {
    program: false,
    read() {
      const out: Record<string, string> = {};
      for (let i = 0; i < storage.length; i++) {
        const key = storage.key(i);
        if (!key?.startsWith(DRAFT_PREFIX)) continue;
        const value = storage.getItem(key);
        if (value !== null) out[key.slice(DRAFT_PREFIX.length)] = value;
      }
      return out;
    },
    write(name, value, done) {
      const key = DRAFT_PREFIX + name;
      try {
        if (value === null) storage.removeItem(key);
        else storage.setItem(key, value);
        done("kept");
      } catch {
        // Quota, or a disabled storage: the older value goes too.
        try {
          storage.removeItem(key);
        } catch {
          // Nothing can be written at all: nothing is there to find either.
        }
        done("refused");
      }
    },
    settled: () => Promise.resolve(),
  };
}

function isRefusal(e: unknown): boolean {
  return typeof e === "object" && e !== null && (e as { kind?: unknown }).kind === "invalid";
}

/**
 * The program's keeping for the tab named `tab`: what is written in one
 * turn of the page goes in one call, which the program takes at once (a
 * draft that moves from one name to another is found under either after a
 * reload, never under neither); one call at a time, in order, and of
 * several values waiting for the same name only the last.
 *
 * The call sent as the page goes, and the one still on its way then, reach
 * the program in no set order, and may land after the page loaded again
 * has read what is kept. So each call carries the epoch the read answered
 * and a seq growing with each call of this load: the program applies no
 * name's value over a later call's, nor any call of a page that read before
 * the last read. A call refused for that ("stale") can only come from a page
 * still open, a copy of this tab that took its name: this page then keeps
 * under a new name, from `fresh`, and its writes say "moved".
 *
 * A call that fails while the program is `reached` was refused, whatever
 * answered it: the program itself, or the bound on a request's size, which
 * answers before the program reads the request and so proves nothing. A
 * picture is what makes a call too large: of a call refused whole, its
 * pictures are refused, and the rest goes again without them.
 */
export function programKeeping(
  firstTab: string,
  call: (command: string, args: Record<string, unknown>) => Promise<unknown> = invoke,
  asPageGoes: (command: string, args: Record<string, unknown>) => boolean = sendAsPageGoes,
  fresh: () => string = freshTabName,
  reached: () => boolean = () => linkState() === "up",
): DraftKeeping {
  let tab = firstTab;
  // A tab the program has never seen is at epoch 0.
  let epoch = 0;
  let seq = 0;
  type Waiting = Map<string, { value: string | null; done: ((outcome: WriteOutcome) => void)[] }>;
  let waiting: Waiting = new Map();
  // The call on its way, which the page going may cut.
  let sending: Waiting = new Map();
  let running: Promise<void> | null = null;
  const pump = async () => {
    while (waiting.size > 0) {
      const batch = waiting;
      sending = batch;
      waiting = new Map();
      const values: Record<string, string | null> = {};
      for (const [name, w] of batch) values[name] = w.value;
      let refused: unknown[] = [];
      let failed: WriteOutcome | null = null;
      try {
        const answer = (await call("page:keep_drafts", { tab, epoch, seq: ++seq, values })) as {
          refused?: unknown;
          stale?: unknown;
        } | null;
        if (Array.isArray(answer?.refused)) refused = answer.refused;
        if (answer?.stale === true) {
          tab = fresh();
          epoch = 0;
          failed = "moved";
        }
      } catch (e) {
        failed = isRefusal(e) || reached() ? "refused" : "unreachable";
      }
      const again: Waiting = new Map();
      if (failed === "refused") {
        const isPicture = (name: string) => name.startsWith("image.") && batch.get(name)?.value !== null;
        const names = [...batch.keys()];
        if (names.some(isPicture)) for (const name of names) if (!isPicture(name)) again.set(name, batch.get(name)!);
      }
      for (const [name, w] of batch) {
        if (again.has(name)) continue;
        const outcome = failed ?? (refused.includes(name) ? "refused" : "kept");
        for (const done of w.done) done(outcome);
      }
      // With what was written since: a later value of the same name replaces it.
      for (const [name, w] of again) {
        const later = waiting.get(name);
        if (later) later.done.unshift(...w.done);
        else waiting.set(name, w);
      }
      sending = new Map();
    }
    running = null;
  };
  return {
    program: true,
    async read() {
      const answer = (await call("page:drafts", { tab })) as { values?: unknown; epoch?: unknown } | null;
      const read = answer?.epoch;
      if (typeof read === "number" && Number.isSafeInteger(read) && read >= 0) epoch = read;
      const values = answer?.values;
      const out: Record<string, string> = {};
      if (typeof values === "object" && values !== null) {
        for (const [k, v] of Object.entries(values)) if (typeof v === "string") out[k] = v;
      }
      return out;
    },
    write(name, value, done) {
      const w = waiting.get(name);
      if (w) {
        w.value = value;
        w.done.push(done);
      } else {
        waiting.set(name, { value, done: [done] });
      }
      // After what else this turn of the page writes.
      running ??= Promise.resolve().then(pump);
    },
    settled: () => running ?? Promise.resolve(),
    flush() {
      const values: Record<string, string | null> = {};
      for (const batch of [sending, waiting]) for (const [name, w] of batch) values[name] = w.value;
      if (Object.keys(values).length === 0) return;
      // After the call on its way: the program keeps this one's values
      // should that call land later.
      if (asPageGoes("page:keep_drafts", { tab, epoch, seq: ++seq, values })) return;
      // Too much to go this way: the texts at least (a picture was pasted a while before).
      const texts = Object.fromEntries(Object.entries(values).filter(([name]) => !name.startsWith("image.")));
      asPageGoes("page:keep_drafts", { tab, epoch, seq: ++seq, values: texts });
    },
  };
}

function tabName(): string {
  const storage = storageOrNull("sessionStorage");
  try {
    const kept = storage?.getItem(TAB_KEY);
    if (kept && /^[0-9a-z]{1,64}$/.test(kept)) return kept;
  } catch {
    // A fresh name below.
  }
  return freshTabName();
}

/** A new name for this tab, which its loads to come go on with. */
function freshTabName(): string {
  const storage = storageOrNull("sessionStorage");
  const name = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, "0")).join("");
  try {
    storage?.setItem(TAB_KEY, name);
  } catch {
    // A reload then finds nothing the program keeps: the same as before.
  }
  return name;
}

/** Where this page keeps its drafts: the program's keeping when served, else the tab's storage. */
export function pageKeeping(): DraftKeeping | null {
  if (env().served()) return programKeeping(tabName());
  const storage = storageOrNull("sessionStorage");
  return storage ? tabKeeping(storage) : null;
}

/**
 * Removes what the tab's storage holds of drafts, in this version's names
 * and earlier ones'; `all`: the drafts of the window's kind too. A served
 * page calls it as it starts and once its run has ended.
 */
export function forgetTabDrafts(all: boolean): void {
  for (const which of ["sessionStorage", "localStorage"] as const) {
    const storage = storageOrNull(which);
    if (!storage) continue;
    try {
      const names: string[] = [];
      for (let i = 0; i < storage.length; i++) {
        const key = storage.key(i);
        if (key && (FORMER_KEYS.includes(key) || (all && key.startsWith(DRAFT_PREFIX)))) names.push(key);
      }
      for (const key of names) storage.removeItem(key);
    } catch {
      // A storage that cannot be read holds nothing to find either.
    }
  }
}

/** A prompt kept as it left its composer, as found by the page loaded again. */
export interface SentBefore {
  /** The key of its chat (or of the composer it was typed in, "" for none). */
  key: string;
  text: string;
  images: Attachment[];
  /** How many of the same prompt its chat showed as it left the page. */
  before: number;
  /** The name its request went under (see withCallName), when the page that sent it knew one. */
  call?: string;
}

/**
 * Whether the chat's transcript holds a prompt sent before the page was
 * loaded again: true (it is kept no more), false (it goes back to its
 * chat's composer), null (its chat is gone: it goes to the composer of no
 * chat).
 */
export type SentSettler = (sent: SentBefore) => Promise<boolean | null>;

// What is being kept, and where.
let keeping: DraftKeeping | null = null;
// Until what was kept has been read, nothing is written over it.
let loaded = false;
// Settles once what was kept has been taken back.
let takenBack: Promise<void> = Promise.resolve();
// The run that served the page has ended: nothing more is kept.
let stopped = false;
// What each name was last written as (or is being written as).
const written = new Map<string, string>();
// Names whose last write was refused.
const refused = new Set<string>();
let imageIds = new WeakMap<Attachment, string>();
let promptIds = new WeakMap<Prompt, string>();
let nextId = 0;
// What the composer on screen holds, for which chat's composer.
const typed = signal<{ key: string; text: string; images: readonly Attachment[] } | null>(null);
// Prompts found kept by this load, until their transcript has been read.
const sentBefore = signal<ReadonlyMap<string, SentBefore>>(new Map());

/** The chats (by key; "" for no chat) whose draft a reload would not find whole. */
export const unkeptDrafts = signal<ReadonlySet<string>>(new Set());

function freshId(): string {
  return Date.now().toString(36) + Math.random().toString(36).slice(2, 8) + (nextId++).toString(36);
}

function idOf<T extends object>(ids: WeakMap<T, string>, of: T): string {
  let id = ids.get(of);
  if (id === undefined) {
    id = freshId();
    ids.set(of, id);
  }
  return id;
}

interface KeptRecord {
  key: string;
  text: string;
  images: string[];
  before?: number | null;
  call?: string;
  /**
   * Its chat was made in this page and not stored yet: the page loaded
   * again lists it no more, and the draft waits for a new chat of the same
   * agent and project instead (see newChatKey).
   */
  newChat?: true;
}

// The chats made in this page and not stored yet, by key, one a line: a
// text, so that the keeping follows what it holds, not every change of a
// chat (a reply streaming in).
const unstoredChats = computed(() =>
  sessions.value
    .filter((s) => s.draft)
    .map((s) => sessionKey(s.connectionId, s.id))
    .join("\n"),
);

/** Every name as it should be kept now, with the chat and images of each record. */
function wanted(): { values: Map<string, string>; records: Map<string, KeptRecord> } {
  const values = new Map<string, string>();
  const records = new Map<string, KeptRecord>();
  const unstored = new Set(unstoredChats.value.split("\n").filter((k) => k !== ""));
  const add = (
    name: string,
    key: string,
    text: string,
    images: readonly Attachment[],
    before?: number | null,
    call?: string,
  ) => {
    const ids = images.map((a) => {
      const id = idOf(imageIds, a);
      values.set("image." + id, a.dataUrl);
      return id;
    });
    const record: KeptRecord = before === undefined ? { key, text, images: ids } : { key, text, images: ids, before };
    if (call !== undefined) record.call = call;
    // A draft, not a prompt on its way (its chat is stored as it arrives).
    if (before === undefined && unstored.has(key)) record.newChat = true;
    records.set(name, record);
    values.set(name, JSON.stringify(record));
  };
  for (const [key, d] of Object.entries(givenBack.value)) add("kept." + encodeURIComponent(key), key, d.text, d.images);
  const t = typed.value;
  // A deleted chat's draft goes with it.
  if (t && !deletedChats.value.has(t.key)) add("typed", t.key, t.text, t.images);
  for (const p of promptsUnderWay.value)
    add("sent." + idOf(promptIds, p), p.home, p.text, p.images, p.sentAfter, p.call);
  for (const [id, s] of sentBefore.value) add("sent." + id, s.key, s.text, s.images, s.before, s.call);
  return { values, records };
}

function put(name: string, value: string | null): void {
  const k = keeping;
  if (!k) return;
  if (value === null) written.delete(name);
  else written.set(name, value);
  refused.delete(name);
  k.write(name, value, (outcome) => {
    if (keeping !== k) return;
    if (outcome === "moved") {
      writeAllAgainOnce();
      return;
    }
    // Written again since: that write's outcome counts.
    if ((written.get(name) ?? null) !== value) return;
    // One that could not reach the program is written again once it is back.
    if (outcome === "refused") refused.add(name);
    showUnkept();
  });
}

// Whether images no draft holds are to be removed soon.
let sweeping = false;

function sync(sweep = false): void {
  if (!keeping || !loaded || stopped) return;
  const { values } = wanted();
  for (const [name, value] of values) if (written.get(name) !== value) put(name, value);
  for (const name of [...written.keys()]) {
    if (values.has(name)) continue;
    // An image goes a moment later: one moving from a chat's keeping into
    // its composer (opening the chat) is held by neither for a moment, and
    // is not written again for that.
    if (!name.startsWith("image.") || sweep) put(name, null);
    else if (!sweeping) {
      sweeping = true;
      const k = keeping;
      setTimeout(() => {
        sweeping = false;
        if (keeping === k) sync(true);
      }, 0);
    }
  }
  showUnkept();
}

function showUnkept(): void {
  const unkept = new Set<string>();
  if (keeping && loaded && !stopped) {
    for (const [name, r] of wanted().records) {
      if (refused.has(name) || r.images.some((id) => refused.has("image." + id))) unkept.add(r.key);
    }
  }
  const was = unkeptDrafts.value;
  if (unkept.size !== was.size || [...unkept].some((k) => !was.has(k))) unkeptDrafts.value = unkept;
}

// Set while the writes of one call are told that the keeping moved.
let movingOn = false;

/** Writes everything again, once for all the writes of one call that say "moved". */
function writeAllAgainOnce(): void {
  if (movingOn || !loaded || stopped) return;
  movingOn = true;
  queueMicrotask(() => {
    movingOn = false;
  });
  writeAllAgain();
}

/** Writes everything again (the program may have started again without it). */
function writeAllAgain(): void {
  const before = [...written.keys()];
  written.clear();
  refused.clear();
  sync();
  for (const name of before) if (!written.has(name)) put(name, null);
}

function attachmentOfUrl(dataUrl: unknown): Attachment | null {
  if (typeof dataUrl !== "string") return null;
  const m = /^data:([^;,]+);base64,/.exec(dataUrl);
  if (!m) return null;
  return { dataUrl, data: dataUrl.slice(m[0].length), mimeType: m[1] };
}

function recordOf(
  text: string | undefined,
  images: Map<string, Attachment>,
): (KeptRecord & { found: Attachment[] }) | null {
  if (text === undefined) return null;
  try {
    const v = JSON.parse(text) as KeptRecord;
    if (typeof v !== "object" || v === null) return null;
    if (typeof v.key !== "string" || typeof v.text !== "string" || !Array.isArray(v.images)) return null;
    // An image that could not be kept is left out: never more than was held.
    const found = v.images.map((id) => images.get(id)).filter((a): a is Attachment => a !== undefined);
    return { ...v, found };
  } catch {
    return null;
  }
}

/** The connection of a chat's key. */
function connectionOf(key: string): string {
  const at = key.indexOf("\u0000");
  return at < 0 ? key : key.slice(0, at);
}

/** Takes what an earlier load of the page kept into the composers' keeping. */
function takeBack(values: Record<string, string>, settle: SentSettler | null): void {
  const images = new Map<string, Attachment>();
  for (const [name, v] of Object.entries(values)) {
    if (!name.startsWith("image.")) continue;
    const a = attachmentOfUrl(v);
    if (!a) continue;
    const id = name.slice("image.".length);
    images.set(id, a);
    imageIds.set(a, id);
  }
  const found = new Map<string, SentBefore>();
  for (const [name, text] of Object.entries(values)) {
    if (name.startsWith("image.")) continue;
    const r = recordOf(text, images);
    if (!r) continue;
    if (!name.startsWith("sent.")) {
      keepDraft(r.newChat === true ? newChatKey(connectionOf(r.key)) : r.key, r.text, r.found);
    } else if (typeof r.before !== "number" || settle === null) {
      // It never left the page (or there is no one to ask): back to its composer.
      keepDraft(r.key, r.text, r.found);
    } else {
      const sent: SentBefore = { key: r.key, text: r.text, images: r.found, before: r.before };
      if (typeof r.call === "string") sent.call = r.call;
      found.set(name.slice("sent.".length), sent);
    }
  }
  for (const [name, v] of Object.entries(values)) written.set(name, v);
  sentBefore.value = found;
  if (settle === null) return;
  for (const [id, s] of found) {
    settle(s).then(
      (stored) => {
        if (stored !== true) keepDraft(stored === null ? "" : s.key, s.text, s.images);
        const rest = new Map(sentBefore.value);
        rest.delete(id);
        sentBefore.value = rest;
      },
      (e: unknown) => console.error("Failed to learn whether a prompt sent before the reload arrived:", e),
    );
  }
}

/**
 * Takes back what the page held before it was loaded again, into the
 * composers' keeping (givenBack: each shows in its own chat's composer when
 * that chat is open and the composer is empty), and from now on keeps it as
 * it changes. Prompts found on their way are settled by `settle`. Once, as
 * the page starts. Returns the function that stops the keeping.
 */
export function keepDraftsAcrossReloads(
  into: DraftKeeping | null = pageKeeping(),
  settle: SentSettler | null = null,
): () => void {
  keeping = into;
  sweeping = false;
  loaded = false;
  stopped = false;
  written.clear();
  refused.clear();
  imageIds = new WeakMap();
  promptIds = new WeakMap();
  typed.value = null;
  sentBefore.value = new Map();
  unkeptDrafts.value = new Set();
  let found: () => void = () => undefined;
  takenBack = new Promise((resolve) => (found = resolve));
  if (!into) {
    found();
    return () => undefined;
  }
  const start = (values: Record<string, string>) => {
    try {
      if (keeping !== into) return;
      takeBack(values, settle);
      loaded = true;
      sync();
    } finally {
      found();
    }
  };
  let read: Record<string, string> | Promise<Record<string, string>>;
  try {
    read = into.read();
  } catch {
    read = {};
  }
  if (read instanceof Promise) {
    read.then(start, (e: unknown) => {
      console.error("Failed to read the drafts kept for the page:", e);
      start({});
    });
  } else {
    start(read);
  }
  const stopEffect = effect(() => {
    void givenBack.value;
    void typed.value;
    void promptsUnderWay.value;
    void sentBefore.value;
    void unstoredChats.value;
    sync();
  });
  const stopLink = into.program
    ? onLinkChange((now, before) => {
        if (now === "ended") {
          // Nothing more is kept for a run that has gone, nor left in the tab.
          stopped = true;
          forgetTabDrafts(true);
          showUnkept();
        } else if (now === "up" && before !== "up") {
          // The program may have started again meanwhile (its own restart
          // keeps the page), with nothing kept: all of it is written again.
          stopped = false;
          writeAllAgain();
        }
      })
    : () => undefined;
  // A reload right after a keystroke: what is on its way to the program
  // goes on as the page goes.
  const flush = () => {
    if (keeping === into && !stopped) into.flush?.();
  };
  if (into.flush && typeof window !== "undefined") window.addEventListener("pagehide", flush);
  return () => {
    if (typeof window !== "undefined") window.removeEventListener("pagehide", flush);
    stopEffect();
    stopLink();
    if (keeping === into) keeping = null;
  };
}

/** What the composer of `key` ("" for no chat) holds now; an empty one keeps nothing. */
export function keepTyped(key: string, text: string, images: readonly Attachment[]): void {
  typed.value = text === "" && images.length === 0 ? null : { key, text, images };
}

/** How long a prompt waits at most for its keeping before it goes. */
const KEPT_WAIT_MS = 5_000;

/** Settles once `done` has, or after a while, should it hang. */
function within(done: Promise<void>): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  return Promise.race([done, new Promise<void>((resolve) => (timer = setTimeout(resolve, KEPT_WAIT_MS)))]).finally(() =>
    clearTimeout(timer),
  );
}

/** Settles once what is kept now has been written (or after a while, should it hang). */
export function draftsKept(): Promise<void> {
  const k = keeping;
  if (!k || !loaded || stopped) return Promise.resolve();
  return within(k.settled());
}

/** Settles once what an earlier load of the page kept is in the composers' keeping (or after a while). */
export function draftsFound(): Promise<void> {
  return within(takenBack);
}

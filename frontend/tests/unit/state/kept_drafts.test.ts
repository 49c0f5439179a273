// What the composers hold, found again by the page loaded again in the same
// tab (the window's view), whatever it was left as; and what a reload finds
// when the storage cannot take it all.
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  DRAFT_PREFIX,
  draftsKept,
  keepDraftsAcrossReloads,
  keepTyped,
  programKeeping,
  TAB_KEY,
  tabKeeping,
  unkeptDrafts,
  type SentBefore,
  type SentSettler,
} from "../../../src/state/kept_drafts";
import {
  forgetChat,
  keepDraft,
  leavesPage,
  movePrompt,
  promptsUnderWay,
  takeGivenBack,
  typedPrompt,
} from "../../../src/state/prompts";
import { givenBack } from "../../../src/state/store";

const A = "local:a\u0000s1";
const B = "local:a\u0000s2";
const image = { dataUrl: "data:image/png;base64,AAAA", data: "AAAA", mimeType: "image/png" };

/** A picture of about `bytes` bytes, as the composer holds one pasted. */
function picture(bytes: number, fill = "Q") {
  const data = fill.repeat(Math.ceil((bytes * 4) / 3));
  return { dataUrl: "data:image/png;base64," + data, data, mimeType: "image/png" };
}

/**
 * A tab's session storage: `quota` characters in all, counted as Chromium
 * does (names and values), past which a write throws and changes nothing.
 */
function tab(quota = Number.POSITIVE_INFINITY) {
  const items = new Map<string, string>();
  const writes: string[] = [];
  const used = () => [...items].reduce((n, [k, v]) => n + k.length + v.length, 0);
  return {
    items,
    writes,
    get length() {
      return items.size;
    },
    key: (i: number) => [...items.keys()][i] ?? null,
    getItem: (k: string) => items.get(k) ?? null,
    setItem(k: string, v: string) {
      writes.push(k);
      const without = used() - (items.has(k) ? k.length + items.get(k)!.length : 0);
      if (without + k.length + v.length > quota) throw new DOMException("full", "QuotaExceededError");
      items.set(k, v);
    },
    removeItem: (k: string) => void items.delete(k),
  };
}
type Tab = ReturnType<typeof tab>;

let stop: (() => void) | null = null;

/** A page loaded (again) in `storage`'s tab: nothing held but what it finds. */
function load(storage: Tab, settle: SentSettler | null = null): void {
  stop?.();
  givenBack.value = {};
  promptsUnderWay.value = [];
  stop = keepDraftsAcrossReloads(tabKeeping(storage), settle);
}

/** What the composers would find, by chat: the text, and the images' sizes. */
function found(): Record<string, { text: string; images: number[] }> {
  return Object.fromEntries(
    Object.entries(givenBack.value).map(([k, v]) => [k, { text: v.text, images: v.images.map((i) => i.data.length) }]),
  );
}

afterEach(() => {
  stop?.();
  stop = null;
  givenBack.value = {};
  vi.unstubAllGlobals();
});

describe("drafts across a reload", () => {
  it("finds what each composer held, in its own chat's keeping, once, however often the page is loaded", () => {
    const storage = tab();
    load(storage);
    keepDraft(A, "kept for another chat", [image]);
    keepTyped(B, "typed in the open chat", []);
    for (let i = 0; i < 3; i++) {
      load(storage);
      expect(givenBack.value).toEqual({
        [A]: { text: "kept for another chat", images: [image] },
        [B]: { text: "typed in the open chat", images: [] },
      });
    }
    // Taken into its composer and sent: gone from the next load too.
    takeGivenBack(B);
    keepTyped(B, "", []);
    load(storage);
    expect(Object.keys(givenBack.value)).toEqual([A]);
  });

  it("writes what changed only: a keystroke the text, another chat opened no picture, each picture once", () => {
    const storage = tab();
    load(storage);
    const big = picture(2_000_000);
    const images = [big];
    keepTyped(A, "a", images);
    keepTyped(A, "ab", images);
    const imageWrites = () => storage.writes.filter((k) => k.startsWith(DRAFT_PREFIX + "image.")).length;
    expect(imageWrites()).toBe(1);
    // Chats opened in turn: the picture moves between the composer and
    // the chat's keeping, and is not written again.
    for (let i = 0; i < 5; i++) {
      keepDraft(A, "ab", images);
      keepTyped(B, "", []);
      keepTyped(A, "ab", takeGivenBack(A)!.images);
      takeGivenBack(B);
      keepDraft(B, `for b ${i}`, []);
    }
    expect(imageWrites(), storage.writes.join(",")).toBe(1);
    // Kept once: not a second copy of its payload beside the data URL.
    const kept = [...storage.items].filter(([, v]) => v.includes(big.data));
    expect(kept).toHaveLength(1);
    load(storage);
    expect(found()).toEqual({ [A]: { text: "ab", images: [big.data.length] }, [B]: { text: "for b 4", images: [] } });
  });

  it("with a 2 MB picture held in a storage of 5M characters, finds neither a sent prompt nor a removed image", () => {
    const storage = tab(5_000_000);
    load(storage);
    const big = picture(2_000_000, "P");
    const small = picture(20_000, "S");
    // A picture pasted in one chat, that chat left for another.
    keepTyped(A, "look at this", [big, small]);
    keepTyped(A, "look at this", [big]);
    keepDraft(A, "look at this", [big]);
    keepTyped(B, "", []);
    // Typed in the other one, then sent from it.
    keepTyped(B, "sent from b", []);
    keepTyped(B, "", []);
    expect(unkeptDrafts.value.size).toBe(0);
    load(storage);
    expect(found()).toEqual({ [A]: { text: "look at this", images: [big.data.length] } });
  });

  it("removes what it cannot keep rather than leaving the older value, and says whose draft it is", () => {
    const older = () => keepTyped(A, "an older draft", []);
    const olderKept = () => keepDraft(A, "an older draft", []);
    // biome-ignore format: a table of cases, one a line
    const cases: [string, () => void, () => void, Record<string, { text: string; images: number[] }>][] = [
      ["text past the quota", older, () => keepTyped(A, "x".repeat(2_000), []), {}],
      ["a picture past the quota", older, () => keepTyped(A, "with a picture", [picture(3_000)]), { [A]: { text: "with a picture", images: [] } }],
      ["kept for a chat not open", olderKept, () => keepDraft(A, "y".repeat(2_000), []), {}],
    ];
    for (const [name, before, overflow, expected] of cases) {
      const storage = tab(1_500);
      load(storage);
      before();
      expect(unkeptDrafts.value.has(A), name).toBe(false);
      overflow();
      expect(unkeptDrafts.value.has(A), name).toBe(true);
      load(storage);
      expect(found(), name).toEqual(expected);
    }
  });

  it("says nothing once what could not be kept is gone from the composer", () => {
    const storage = tab(1_500);
    load(storage);
    keepTyped(A, "with a picture", [picture(3_000)]);
    expect([...unkeptDrafts.value]).toEqual([A]);
    keepTyped(A, "with a picture", []);
    expect(unkeptDrafts.value.size).toBe(0);
  });

  it("takes what it cannot read as nothing kept", () => {
    const rec = (key: string, text: unknown, images: unknown = []) => JSON.stringify({ key, text, images });
    // biome-ignore format: a table of cases, one a line
    const cases: [string, Record<string, string>, Record<string, string>][] = [
      ["not JSON", { "kept.a": "{", typed: "[" }, {}],
      ["wrong shapes", { "kept.a": JSON.stringify(["x"]), typed: rec("a", 7) }, {}],
      ["an image that is not there", { "kept.a": rec("a", "x", ["gone"]) }, { a: "x/0" }],
      ["an image that is no data URL", { "kept.a": rec("a", "x", ["i"]), "image.i": "AAAA" }, { a: "x/0" }],
      ["one good beside a bad one", { "kept.a": rec("a", "x"), "kept.b": rec("b", 1) }, { a: "x/0" }],
    ];
    for (const [name, items, expected] of cases) {
      const storage = tab();
      for (const [k, v] of Object.entries(items)) storage.items.set(DRAFT_PREFIX + k, v);
      load(storage);
      const got = Object.fromEntries(
        Object.entries(givenBack.value).map(([k, v]) => [k, `${v.text}/${v.images.length}`]),
      );
      expect(got, name).toEqual(expected);
    }
  });

  it("a deleted chat's draft goes with it", () => {
    const storage = tab();
    load(storage);
    keepDraft(A, "kept for a", []);
    keepTyped(B, "typed in b", []);
    forgetChat(A);
    forgetChat(B);
    expect(givenBack.value).toEqual({});
    load(storage);
    expect(givenBack.value).toEqual({});
  });
});

describe("prompts on their way across a reload", () => {
  const asked: SentBefore[] = [];
  const settleAs =
    (stored: boolean | null): SentSettler =>
    async (s) => {
      asked.push(s);
      return stored;
    };
  afterEach(() => void asked.splice(0));

  it("a prompt that left the page goes back to its own composer unless its chat holds it", async () => {
    // biome-ignore format: a table of cases, one a line
    const cases: [string, boolean | null, Record<string, { text: string; images: number[] }>][] = [
      ["held by its chat", true, {}],
      ["not in its chat", false, { [A]: { text: "sent as it reloaded", images: [4] } }],
      ["its chat gone", null, { "": { text: "sent as it reloaded", images: [4] } }],
    ];
    for (const [name, stored, expected] of cases) {
      const storage = tab();
      load(storage);
      const p = typedPrompt("sent as it reloaded", [image], { connectionId: "local:a", sessionId: "s1" });
      movePrompt(p, "inChat", { connectionId: "local:a", sessionId: "s1" });
      leavesPage(p, 2);
      load(storage, settleAs(stored));
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(asked.at(-1), name).toMatchObject({ key: A, text: "sent as it reloaded", before: 2 });
      expect(found(), name).toEqual(expected);
      // Settled: the next load neither asks again nor finds it.
      const times = asked.length;
      load(storage, settleAs(false));
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(asked.length, name).toBe(times);
      expect(found(), name).toEqual(expected);
      movePrompt(p, "givenBack");
    }
  });

  it("one that never left the page comes back unasked; one that ended is kept no more", async () => {
    const storage = tab();
    load(storage);
    const typed = typedPrompt("typed as a chat was made", [], null);
    movePrompt(typed, "awaitingChat");
    const ended = typedPrompt("answered", [], { connectionId: "local:a", sessionId: "s2" });
    movePrompt(ended, "inChat", { connectionId: "local:a", sessionId: "s2" });
    leavesPage(ended, 0);
    movePrompt(ended, "handedOn");
    movePrompt(ended, "ended");
    load(storage, settleAs(false));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(asked).toEqual([]);
    expect(found()).toEqual({ "": { text: "typed as a chat was made", images: [] } });
    movePrompt(typed, "givenBack");
  });
});

describe("the program's keeping of a served page's drafts", () => {
  it("writes what one turn of the page changed in one call, one call at a time, only the last value of a name, and tells a refusal from an outage", async () => {
    const calls: Record<string, unknown>[] = [];
    let release: () => void = () => undefined;
    let fail: unknown = null;
    const keeping = programKeeping("tab1", async (command, args) => {
      calls.push({ command, ...args });
      const values = args.values as Record<string, string | null>;
      if ("held" in values) await new Promise<void>((resolve) => (release = resolve));
      if (fail) throw fail;
      return { refused: Object.keys(values).filter((n) => n === "huge") };
    });
    const outcomes: string[] = [];
    const note = (what: string) => (o: string) => outcomes.push(`${what}:${o}`);
    keeping.write("held", "1", note("held"));
    keeping.write("kept.a", null, note("moved"));
    await Promise.resolve();
    await Promise.resolve();
    // Written while that call is on its way: the next one, together.
    keeping.write("typed", "a", note("a"));
    keeping.write("typed", "ab", note("ab"));
    keeping.write("huge", "x", note("huge"));
    expect(calls).toHaveLength(1);
    release();
    await keeping.settled();
    fail = { kind: "other", message: "not running" };
    keeping.write("away", null, note("away"));
    await keeping.settled();
    fail = { kind: "invalid", message: "no such tab" };
    keeping.write("bad", "1", note("bad"));
    await keeping.settled();
    expect(calls).toEqual([
      { command: "page:keep_drafts", tab: "tab1", epoch: 0, seq: 1, values: { held: "1", "kept.a": null } },
      { command: "page:keep_drafts", tab: "tab1", epoch: 0, seq: 2, values: { typed: "ab", huge: "x" } },
      { command: "page:keep_drafts", tab: "tab1", epoch: 0, seq: 3, values: { away: null } },
      { command: "page:keep_drafts", tab: "tab1", epoch: 0, seq: 4, values: { bad: "1" } },
    ]);
    expect(outcomes).toEqual([
      "held:kept",
      "moved:kept",
      "a:kept",
      "ab:kept",
      "huge:refused",
      "away:unreachable",
      "bad:refused",
    ]);
  });

  // A call too large for one request is answered by the bound on its size,
  // not by the program: it fails as a call that got no proven answer would.
  it.each([
    {
      reached: true,
      values: { typed: "t", "image.1": "big" },
      calls: [{ typed: "t", "image.1": "big" }, { typed: "t" }],
      outcomes: ["typed:kept", "image.1:refused"],
    },
    {
      reached: true,
      values: { typed: "t", "image.1": "big", "image.2": null },
      calls: [
        { typed: "t", "image.1": "big", "image.2": null },
        { typed: "t", "image.2": null },
      ],
      outcomes: ["typed:kept", "image.2:kept", "image.1:refused"],
    },
    {
      reached: true,
      values: { typed: "big" },
      calls: [{ typed: "big" }],
      outcomes: ["typed:refused"],
    },
    {
      reached: false,
      values: { typed: "t", "image.1": "big" },
      calls: [{ typed: "t", "image.1": "big" }],
      outcomes: ["typed:unreachable", "image.1:unreachable"],
    },
  ])(
    "a call that fails while the program is reached is refused, its pictures alone when it holds some (reached: $reached, values: $values)",
    async ({ reached, values, calls, outcomes }) => {
      const sent: Record<string, string | null>[] = [];
      const keeping = programKeeping(
        "tab1",
        async (_command, args) => {
          const batch = args.values as Record<string, string | null>;
          sent.push(batch);
          if (Object.values(batch).includes("big")) throw { kind: "other", message: "not running" };
          return { refused: [] };
        },
        () => true,
        () => "tab2",
        () => reached,
      );
      const seen: string[] = [];
      for (const [name, value] of Object.entries(values)) keeping.write(name, value, (o) => seen.push(`${name}:${o}`));
      await keeping.settled();
      expect(sent).toEqual(calls);
      expect(seen.sort()).toEqual(outcomes.sort());
    },
  );

  it("says whose draft holds a picture refused whole, and keeps its text", async () => {
    const kept: Record<string, string> = {};
    const keeping = programKeeping(
      "tab1",
      async (command, args) => {
        if (command === "page:drafts") return { values: {}, epoch: 1 };
        const batch = args.values as Record<string, string | null>;
        if (Object.keys(batch).some((n) => n.startsWith("image."))) throw { kind: "other", message: "not running" };
        for (const [k, v] of Object.entries(batch)) if (v !== null) kept[k] = v;
        return { refused: [] };
      },
      () => true,
      () => "tab2",
      () => true,
    );
    // A chat of its own: the tests before deleted some.
    const E = "local:e\u0000s1";
    stop?.();
    givenBack.value = {};
    promptsUnderWay.value = [];
    stop = keepDraftsAcrossReloads(keeping);
    await new Promise((resolve) => setTimeout(resolve, 0));
    keepTyped(E, "words with a picture", [picture(100)]);
    await draftsKept();
    expect([...unkeptDrafts.value]).toEqual([E]);
    expect(JSON.parse(kept.typed ?? "null")).toMatchObject({ key: E, text: "words with a picture" });
  });

  it("as the page goes, sends what is on its way or waiting in one request, after it in order, the texts alone when all is too much", async () => {
    const gone: Record<string, unknown>[] = [];
    const onTheirWay: Record<string, unknown>[] = [];
    let fits = true;
    const keeping = programKeeping(
      "tab1",
      (command, args) => {
        if (command === "page:drafts") return Promise.resolve({ values: {}, epoch: 3 });
        onTheirWay.push({ command, ...args });
        return new Promise(() => undefined);
      },
      (command, args) => {
        gone.push({ command, ...args });
        return fits;
      },
    );
    await keeping.read();
    keeping.flush?.();
    expect(gone).toEqual([]);
    keeping.write("typed", "a", () => undefined);
    await Promise.resolve();
    await Promise.resolve();
    // That call hangs on its way; more waits behind it.
    keeping.write("typed", "ab", () => undefined);
    keeping.write("image.1", "data:image/png;base64,AAAA", () => undefined);
    keeping.write("kept.x", null, () => undefined);
    keeping.flush?.();
    fits = false;
    keeping.flush?.();
    const values = { typed: "ab", "image.1": "data:image/png;base64,AAAA", "kept.x": null };
    expect(onTheirWay).toEqual([
      { command: "page:keep_drafts", tab: "tab1", epoch: 3, seq: 1, values: { typed: "a" } },
    ]);
    // Each later than the call on its way, which may land after them.
    expect(gone).toEqual([
      { command: "page:keep_drafts", tab: "tab1", epoch: 3, seq: 2, values },
      { command: "page:keep_drafts", tab: "tab1", epoch: 3, seq: 3, values },
      { command: "page:keep_drafts", tab: "tab1", epoch: 3, seq: 4, values: { typed: "ab", "kept.x": null } },
    ]);
  });

  it("when a copy of the tab has taken its name, keeps everything again under a new name the tab goes on with", async () => {
    // Chats of its own: the tests before deleted some.
    const [C, D] = ["local:c\u0000s1", "local:c\u0000s2"];
    const session = tab();
    session.setItem(TAB_KEY, "tab1");
    vi.stubGlobal("sessionStorage", session);
    // The program as the page sees it: a read starts a new epoch of the
    // tab; a write of an earlier one is not applied.
    const tabs = new Map<string, { epoch: number; values: Record<string, string> }>();
    const program = async (command: string, args: Record<string, unknown>) => {
      const name = args.tab as string;
      const t = tabs.get(name) ?? { epoch: 0, values: {} };
      tabs.set(name, t);
      if (command === "page:drafts") return { values: { ...t.values }, epoch: ++t.epoch };
      if ((args.epoch as number) < t.epoch) return { refused: [], stale: true };
      for (const [k, v] of Object.entries(args.values as Record<string, string | null>)) {
        if (v === null) delete t.values[k];
        else t.values[k] = v;
      }
      return { refused: [] };
    };
    const loadServed = async () => {
      stop?.();
      givenBack.value = {};
      promptsUnderWay.value = [];
      stop = keepDraftsAcrossReloads(programKeeping(session.getItem(TAB_KEY)!, program));
      await new Promise((resolve) => setTimeout(resolve, 0));
    };
    await loadServed();
    keepDraft(C, "kept for another chat", [image]);
    keepTyped(D, "typed", []);
    await draftsKept();
    // The tab duplicated: the copy reads what this one kept, under its name.
    const copy = (await program("page:drafts", { tab: "tab1" })) as { values: Record<string, string> };
    keepTyped(D, "typed on", []);
    await draftsKept();
    const moved = session.getItem(TAB_KEY)!;
    expect(moved).toMatch(/^[0-9a-z]{1,64}$/);
    expect(moved).not.toBe("tab1");
    expect(tabs.get("tab1")?.values).toEqual(copy.values);
    expect(Object.keys(tabs.get(moved)?.values ?? {}).sort()).toEqual(Object.keys(copy.values).sort());
    expect(unkeptDrafts.value.size).toBe(0);
    // Loaded again, this tab finds what it held last.
    await loadServed();
    expect(givenBack.value).toEqual({
      [C]: { text: "kept for another chat", images: [image] },
      [D]: { text: "typed on", images: [] },
    });
  });
});

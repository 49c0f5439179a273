// What the composers hold, found again by the page loaded again in the same
// tab (the window's view), whatever it was left as.
import { afterEach, describe, expect, it } from "vitest";
import {
  KEPT_DRAFTS_KEY,
  TYPED_DRAFT_KEY,
  TYPED_IMAGES_KEY,
  keepDraftsAcrossReloads,
  keepTyped,
} from "../../../src/state/kept_drafts";
import { keepDraft } from "../../../src/state/prompts";
import { givenBack } from "../../../src/state/store";

const image = { dataUrl: "data:image/png;base64,AAAA", data: "AAAA", mimeType: "image/png" };

function tab() {
  const items = new Map<string, string>();
  return {
    items,
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, v),
    removeItem: (k: string) => void items.delete(k),
  };
}

let stop: (() => void) | null = null;

/** A page loaded (again) in `storage`'s tab: nothing held but what it finds. */
function load(storage: ReturnType<typeof tab>): void {
  stop?.();
  givenBack.value = {};
  stop = keepDraftsAcrossReloads(storage);
}

afterEach(() => {
  stop?.();
  stop = null;
  givenBack.value = {};
});

describe("drafts across a reload", () => {
  it("finds what each composer held, in its own chat's keeping, once, however often the page is loaded", () => {
    const storage = tab();
    load(storage);
    keepDraft("local:a\u0000s1", "kept for another chat", [image]);
    keepTyped("local:a\u0000s2", "typed in the open chat", []);
    for (let i = 0; i < 3; i++) {
      load(storage);
      expect(givenBack.value).toEqual({
        "local:a\u0000s1": { text: "kept for another chat", images: [image] },
        "local:a\u0000s2": { text: "typed in the open chat", images: [] },
      });
    }
    // Taken into its composer and sent: gone from the next load too.
    const rest = { ...givenBack.value };
    delete rest["local:a\u0000s2"];
    givenBack.value = rest;
    keepTyped("local:a\u0000s2", "", []);
    load(storage);
    expect(Object.keys(givenBack.value)).toEqual(["local:a\u0000s1"]);
  });

  it("finds the images of the open chat's composer with what was typed last beside them", () => {
    const storage = tab();
    load(storage);
    const written: string[] = [];
    const setItem = storage.setItem;
    storage.setItem = (k, v) => {
      written.push(k);
      setItem(k, v);
    };
    const images = [image];
    keepTyped("local:a\u0000s1", "a", images);
    keepTyped("local:a\u0000s1", "ab", images);
    // A keystroke writes the text alone.
    expect(written.filter((k) => k === TYPED_IMAGES_KEY)).toHaveLength(1);
    load(storage);
    expect(givenBack.value).toEqual({ "local:a\u0000s1": { text: "ab", images: [image] } });
  });

  it("takes what it cannot read as nothing kept", () => {
    // biome-ignore format: a table of cases, one a line
    const cases: [string, string | undefined, string | undefined, Record<string, string>][] = [
      ["not JSON", "{", "[", {}],
      ["wrong shapes", JSON.stringify(["x"]), JSON.stringify({ key: 7, text: "x", images: [] }), {}],
      ["an image without its data", JSON.stringify({ a: { text: "x", images: [{ dataUrl: "d" }] } }), undefined, {}],
      ["one good beside a bad one", JSON.stringify({ a: { text: "x", images: [] }, b: { text: 1 } }), undefined, { a: "x" }],
    ];
    for (const [name, kept, typed, expected] of cases) {
      const storage = tab();
      if (kept !== undefined) storage.items.set(KEPT_DRAFTS_KEY, kept);
      if (typed !== undefined) storage.items.set(TYPED_DRAFT_KEY, typed);
      load(storage);
      const found = Object.fromEntries(Object.entries(givenBack.value).map(([k, v]) => [k, v.text]));
      expect(found, name).toEqual(expected);
    }
  });

  it("loses nothing the page holds when the storage refuses to keep it", () => {
    const storage = tab();
    storage.setItem = () => {
      throw new Error("quota");
    };
    load(storage);
    keepDraft("", "still here", []);
    keepTyped("", "typed", []);
    expect(givenBack.value).toEqual({ "": { text: "still here", images: [] } });
  });
});

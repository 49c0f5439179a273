import { describe, expect, it } from "vitest";
import { TextCache } from "../../../src/views/chat/text_cache";

describe("rendered text cache", () => {
  it("drops the least recently used entries once keys and values exceed the bound", () => {
    const cache = new TextCache(20);
    cache.set("a", "12345"); // 6
    cache.set("b", "12345"); // 12
    cache.set("c", null); // 13: an unknown language is remembered too
    expect(cache.get("a")).toBe("12345"); // now the most recent
    cache.set("d", "1234567"); // 21: "b" goes
    expect([cache.get("b"), cache.get("a"), cache.get("c"), cache.get("d")]).toEqual([
      undefined,
      "12345",
      null,
      "1234567",
    ]);
    cache.set("a", "1"); // replacing frees its old weight
    cache.set("e", "123456"); // 2 + 1 + 8 + 7 = 18, nothing goes
    expect(cache.size).toBe(4);
  });

  it("does not keep an entry larger than the whole bound", () => {
    const cache = new TextCache(10);
    cache.set("k", "0123456789");
    expect(cache.get("k")).toBeUndefined();
    expect(cache.size).toBe(0);
  });
});

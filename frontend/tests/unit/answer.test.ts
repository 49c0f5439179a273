// A command's answer from its body, as the page's thread and the worker for
// large answers both read it: whatever parts the body was put together from.
import { describe, expect, it } from "vitest";
import { decodeInSlices, moveTexts, restoreTexts, valueOfBody } from "../../src/ipc/answer";

const bytes = (text: string) => new TextEncoder().encode(text);

/** `data` cut at `cuts` (offsets in bytes). */
function cutAt(data: Uint8Array, cuts: number[]): Uint8Array[] {
  const out: Uint8Array[] = [];
  let from = 0;
  for (const at of [...cuts, data.length]) {
    out.push(data.slice(from, at));
    from = at;
  }
  return out;
}

describe("valueOfBody", () => {
  const cases: [string, Uint8Array[], unknown][] = [
    ["no parts at all", [], null],
    ["empty parts only", [new Uint8Array(0), new Uint8Array(0)], null],
    ["JSON in one part", [bytes('{"kind":"text","text":"a\\nb"}')], { kind: "text", text: "a\nb" }],
    ["JSON over parts cut inside a token", cutAt(bytes('[1,"two",null,true]'), [2, 7, 12]), [1, "two", null, true]],
    ["JSON null", [bytes("null")], null],
    ["a JSON string", [bytes('"pong"')], "pong"],
    ["plain text is the text", [bytes("body "), bytes("too large")], "body too large"],
    ["JSON cut short is the text", [bytes('{"kind":')], '{"kind":'],
    ["bytes that are not UTF-8 stand replaced", [new Uint8Array([0x22, 0xff, 0x22])], "\ufffd"],
  ];
  it.each(cases)("%s", async (_, chunks, want) => {
    await expect(valueOfBody(new Blob(chunks))).resolves.toEqual(want);
  });

  it("puts back together a character cut between parts, wherever the cut", async () => {
    // Two, three and four bytes to a character, and a surrogate pair in the page's strings.
    const want = { text: "grüße € 😀 漢字" };
    const data = bytes(JSON.stringify(want));
    for (let a = 1; a < data.length; a++) {
      await expect(valueOfBody(new Blob(cutAt(data, [a])))).resolves.toEqual(want);
      // A character over three parts.
      if (a + 1 < data.length) await expect(valueOfBody(new Blob(cutAt(data, [a, a + 1])))).resolves.toEqual(want);
    }
  });
});

describe("long strings handed over as bytes", () => {
  // One, two, three and four bytes to a character (a surrogate pair in the
  // page's strings), and U+FEFF at the start, which is text, not a mark.
  const mixed = "\ufeffa ü € 😀 漢字 𝄞z";

  it("reads the text back whole, wherever a slice border falls", async () => {
    const data = bytes(mixed);
    for (let slice = 1; slice <= 9; slice++) {
      await expect(decodeInSlices(data, slice, async () => undefined)).resolves.toBe(mixed);
    }
    await expect(decodeInSlices(new Uint8Array(0))).resolves.toBe("");
  });

  const values: [string, unknown][] = [
    ["the value itself", mixed.repeat(3)],
    ["nested in objects and arrays", { a: [1, { b: mixed.repeat(2), c: "short" }], d: mixed.repeat(4), e: null }],
    ["under keys that look like numbers or are empty", { "0": mixed.repeat(2), "": [mixed.repeat(2)] }],
    ["with a lone surrogate, which stays in the value", { a: "x\ud800y".repeat(20), b: "\udc00".repeat(20) }],
  ];
  it.each(values)("gives back the same value with long strings %s", async (_, value) => {
    const copy = structuredClone(value);
    const moved = moveTexts(structuredClone(value), 16);
    // Through a message, as between the worker and the page.
    const got = structuredClone(moved, { transfer: moved.texts.map((t) => t.bytes) });
    await expect(restoreTexts(got.value, got.texts, 5)).resolves.toEqual(copy);
  });

  it("moves only strings of the given length on", () => {
    const { value, texts } = moveTexts({ short: "abc", long: "abcdefgh", n: 12345678 }, 8);
    expect(value).toEqual({ short: "abc", long: "", n: 12345678 });
    expect(texts.map((t) => t.at)).toEqual([["long"]]);
  });
});

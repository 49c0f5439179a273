// A command's answer from its body, as the page's thread and the worker for
// large answers both read it: whatever parts the body was put together from.
import { describe, expect, it } from "vitest";
import { valueOfBody } from "../../src/ipc/answer";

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

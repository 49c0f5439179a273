// The sealing of what the page sends: the key of a token and the sealed
// body as the program opens them (held to a body sealed by Node's own
// crypto, as the program's tests are), and the sealing as the page goes
// held to Web Crypto's for every shape of text and additional data.
import { describe, expect, it } from "vitest";
import { aesGcmSeal, seal, sealedData, sealKeyOf, sealNow } from "../../src/ipc/seal";

const hex = (bytes: Uint8Array) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
const fromHex = (text: string) => new Uint8Array((text.match(/../g) ?? []).map((h) => Number.parseInt(h, 16)));

/** What the program does with a body: opened with `raw` for `data`, or null when it does not open. */
async function open(raw: Uint8Array, data: Uint8Array, body: Uint8Array): Promise<string | null> {
  try {
    const key = await crypto.subtle.importKey("raw", raw, "AES-GCM", false, ["decrypt"]);
    const text = await crypto.subtle.decrypt(
      { name: "AES-GCM", iv: body.subarray(0, 12), additionalData: data },
      key,
      body.subarray(12),
    );
    return new TextDecoder().decode(text);
  } catch {
    return null;
  }
}

const TOKEN = "c".repeat(64);
const DATA = sealedData("d".repeat(64), "e".repeat(32), "page:keep_drafts");

describe("sealing", () => {
  it("derives the program's key and seals as any AES-256-GCM does", async () => {
    const key = await sealKeyOf(TOKEN);
    expect(hex(key.raw)).toBe("338e2877416e739b7c94b24885b60e7882b8bc407400d3586a8cbf6adec1914a");
    expect(new TextDecoder().decode(DATA)).toBe(
      `quillmar-studio sealed request ${"d".repeat(64)} ${"e".repeat(32)} page:keep_drafts`,
    );
    // The body the program's tests open, sealed by Node's crypto.
    const nonce = fromHex("000102030405060708090a0b");
    expect(hex(aesGcmSeal(key.raw, nonce, DATA, new TextEncoder().encode('{"text":"grüße"}')))).toBe(
      "000102030405060708090a0b54f136d0d7b49f86e25efd824514a8db07b18aa55362d28371b555ce77005e624a24",
    );
  });

  it("opens for its own request only, and never reads as what was sealed", async () => {
    const key = await sealKeyOf(TOKEN);
    const typed = '{"values":{"draft.a":"the words the user typed"}}';
    for (const body of [await seal(key, DATA, typed), sealNow(key, DATA, typed)]) {
      expect(await open(key.raw, DATA, body)).toBe(typed);
      expect(String.fromCharCode(...body)).not.toContain("the words");
      expect(await open(key.raw, sealedData("d".repeat(64), "e".repeat(32), "send_prompt"), body)).toBeNull();
      expect(await open((await sealKeyOf("b".repeat(64))).raw, DATA, body)).toBeNull();
    }
    // A fresh nonce each time.
    expect(hex(sealNow(key, DATA, typed))).not.toBe(hex(sealNow(key, DATA, typed)));
    expect(hex(await seal(key, DATA, typed))).not.toBe(hex(await seal(key, DATA, typed)));
  });

  it("seals as the page goes exactly as Web Crypto does", async () => {
    const raw = crypto.getRandomValues(new Uint8Array(32));
    const key = await crypto.subtle.importKey("raw", raw, "AES-GCM", false, ["encrypt"]);
    // Lengths around the 16-byte blocks, and the most sent as the page goes.
    const lengths = [0, 1, 15, 16, 17, 31, 32, 33, 1000, 60_028];
    for (const dataLength of [0, 1, 16, 21, 130]) {
      for (const length of lengths) {
        const data = crypto.getRandomValues(new Uint8Array(dataLength));
        const text = new Uint8Array(length).map((_, i) => (i * 7 + length) & 0xff);
        const nonce = crypto.getRandomValues(new Uint8Array(12));
        const expected = await crypto.subtle.encrypt({ name: "AES-GCM", iv: nonce, additionalData: data }, key, text);
        const ours = aesGcmSeal(raw, nonce, data, text);
        expect(hex(ours.subarray(0, 12)), `${dataLength}/${length}`).toBe(hex(nonce));
        expect(hex(ours.subarray(12)), `${dataLength}/${length}`).toBe(hex(new Uint8Array(expected)));
      }
    }
  });
});

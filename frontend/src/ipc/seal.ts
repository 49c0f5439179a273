// What the page sends the program on loopback is sealed with a key only the
// page and the run that holds the token know. A browser sends a request
// again, on a new connection, when the one it went on closed before any
// answer, and by then whatever took the address of a stopped program may
// be listening: it must read nothing the user typed or pasted.
//
// The key is HKDF-SHA256 of the token's text (its input, never an HMAC key,
// so no challenge's answer tells anything of it); each body is a fresh
// 12-byte nonce, then AES-256-GCM of the arguments' JSON, then the 16-byte
// tag. The run's ticket, the request's name and the command are the
// additional data, so a body opens only for the request it was sealed for.
//
// Web Crypto seals every request but the one sent as the page goes: it has
// no synchronous form, and what the page would wait for once it is going
// never comes. That one (at most tens of kilobytes) is sealed here by the
// same algorithm written out, which the tests hold to Web Crypto's output.

/** The Content-Type of a sealed body. */
export const SEALED_TYPE = "application/x-quillmar-sealed";

const SALT = "quillmar-studio request seal";
const INFO = "quillmar-studio request body key";
const LABEL = "quillmar-studio sealed request ";
const NONCE_BYTES = 12;

/** A token's sealing key: for Web Crypto, and its bytes for sealing as the page goes. */
export interface SealKey {
  key: CryptoKey;
  raw: Uint8Array;
}

const encoder = new TextEncoder();

// The key of the token used last, made once: every request is sealed with it.
let keyOf: { token: string; key: Promise<SealKey> } | null = null;

/** The sealing key of `token`. */
export function sealKeyOf(token: string): Promise<SealKey> {
  if (keyOf?.token !== token) {
    const key = deriveKey(token);
    // A failure is not kept: the next request tries again.
    key.catch(() => {
      if (keyOf?.key === key) keyOf = null;
    });
    keyOf = { token, key };
  }
  return keyOf.key;
}

async function deriveKey(token: string): Promise<SealKey> {
  const input = await crypto.subtle.importKey("raw", encoder.encode(token), "HKDF", false, ["deriveBits"]);
  const raw = new Uint8Array(
    await crypto.subtle.deriveBits(
      { name: "HKDF", hash: "SHA-256", salt: encoder.encode(SALT), info: encoder.encode(INFO) },
      input,
      256,
    ),
  );
  const key = await crypto.subtle.importKey("raw", raw, "AES-GCM", false, ["encrypt"]);
  return { key, raw };
}

/** The additional data of the request named `id` of `command` to the run of `ticket`. */
export function sealedData(ticket: string, id: string, command: string): Uint8Array {
  return encoder.encode(`${LABEL}${ticket} ${id} ${command}`);
}

// The sealing asked for last: each waits for the one before it.
let sealing: Promise<unknown> = Promise.resolve();

/**
 * `text` sealed with `key` for `data`, by Web Crypto, settled in the order
 * asked: Web Crypto may settle them in any order, and the page's requests
 * must go out in the order it made them.
 */
export function seal(key: SealKey, data: Uint8Array, text: string): Promise<Uint8Array> {
  const sealed = sealing.then(() => sealByWebCrypto(key, data, text));
  sealing = sealed.catch(() => undefined);
  return sealed;
}

async function sealByWebCrypto(key: SealKey, data: Uint8Array, text: string): Promise<Uint8Array> {
  const nonce = crypto.getRandomValues(new Uint8Array(NONCE_BYTES));
  const sealed = await crypto.subtle.encrypt(
    { name: "AES-GCM", iv: nonce, additionalData: data, tagLength: 128 },
    key.key,
    encoder.encode(text),
  );
  const out = new Uint8Array(NONCE_BYTES + sealed.byteLength);
  out.set(nonce);
  out.set(new Uint8Array(sealed), NONCE_BYTES);
  return out;
}

/** `text` sealed with `key` for `data` at once, for a request sent as the page goes. */
export function sealNow(key: SealKey, data: Uint8Array, text: string): Uint8Array {
  return aesGcmSeal(key.raw, crypto.getRandomValues(new Uint8Array(NONCE_BYTES)), data, encoder.encode(text));
}

// AES (FIPS 197) with a 256-bit key, encryption only: GCM needs no other.

const SBOX = new Uint8Array(256);
{
  // Multiplicative inverses in GF(2^8) through the generator 3, then the
  // affine map.
  const exp = new Uint8Array(256);
  const log = new Uint8Array(256);
  for (let i = 0, x = 1; i < 255; i++) {
    exp[i] = x;
    log[x] = i;
    x ^= (x << 1) ^ (x & 0x80 ? 0x11b : 0);
  }
  for (let i = 0; i < 256; i++) {
    const inv = i === 0 ? 0 : exp[(255 - log[i]!) % 255]!;
    let s = inv;
    for (let r = 1; r <= 4; r++) s ^= ((inv << r) | (inv >> (8 - r))) & 0xff;
    SBOX[i] = s ^ 0x63;
  }
}

const xtime = (b: number) => ((b << 1) ^ (b & 0x80 ? 0x1b : 0)) & 0xff;

/** The 15 round keys of a 32-byte key, 16 bytes each. */
function expandKey(key: Uint8Array): Uint8Array {
  const w = new Uint8Array(240);
  w.set(key);
  let rcon = 1;
  for (let i = 32; i < 240; i += 4) {
    let t0 = w[i - 4]!;
    let t1 = w[i - 3]!;
    let t2 = w[i - 2]!;
    let t3 = w[i - 1]!;
    if (i % 32 === 0) {
      [t0, t1, t2, t3] = [SBOX[t1]! ^ rcon, SBOX[t2]!, SBOX[t3]!, SBOX[t0]!];
      rcon = xtime(rcon);
    } else if (i % 32 === 16) {
      [t0, t1, t2, t3] = [SBOX[t0]!, SBOX[t1]!, SBOX[t2]!, SBOX[t3]!];
    }
    w[i] = w[i - 32]! ^ t0;
    w[i + 1] = w[i - 31]! ^ t1;
    w[i + 2] = w[i - 30]! ^ t2;
    w[i + 3] = w[i - 29]! ^ t3;
  }
  return w;
}

// ShiftRows: byte r of column c comes from column c + r.
const SHIFTED = Uint8Array.from({ length: 16 }, (_, i) => 4 * (((i >> 2) + (i & 3)) % 4) + (i & 3));
const scratch = new Uint8Array(16);

/** Encrypts the 16 bytes of `block` in place under `rounds` (expandKey()'s). */
function encryptBlock(rounds: Uint8Array, block: Uint8Array): void {
  const s = block;
  const t = scratch;
  for (let i = 0; i < 16; i++) s[i]! ^= rounds[i]!;
  for (let round = 1; round <= 14; round++) {
    for (let i = 0; i < 16; i++) t[i] = SBOX[s[SHIFTED[i]!]!]!;
    if (round < 14) {
      for (let c = 0; c < 4; c++) {
        const [a0, a1, a2, a3] = [t[4 * c]!, t[4 * c + 1]!, t[4 * c + 2]!, t[4 * c + 3]!];
        const all = a0 ^ a1 ^ a2 ^ a3;
        t[4 * c] = a0 ^ all ^ xtime(a0 ^ a1);
        t[4 * c + 1] = a1 ^ all ^ xtime(a1 ^ a2);
        t[4 * c + 2] = a2 ^ all ^ xtime(a2 ^ a3);
        t[4 * c + 3] = a3 ^ all ^ xtime(a3 ^ a0);
      }
    }
    for (let i = 0; i < 16; i++) s[i] = t[i]! ^ rounds[16 * round + i]!;
  }
}

/** GHASH (SP 800-38D) over 16-byte blocks, held as four big-endian 32-bit words. */
class Ghash {
  private readonly h: Uint32Array;
  private readonly y = new Uint32Array(4);

  constructor(h: Uint8Array) {
    this.h = words(h, 0);
  }

  /** Takes `bytes`, its last block padded with zeros. */
  update(bytes: Uint8Array): void {
    const block = new Uint8Array(16);
    for (let at = 0; at < bytes.length; at += 16) {
      block.fill(0);
      block.set(bytes.subarray(at, at + 16));
      this.block(words(block, 0));
    }
  }

  /** Takes the lengths in bits of the additional data and the text; the hash. */
  finish(dataBytes: number, textBytes: number): Uint8Array {
    const lengths = new Uint32Array(4);
    // Lengths in bits fit 53 bits here: split into the high and low words.
    lengths[0] = Math.floor((dataBytes * 8) / 2 ** 32);
    lengths[1] = (dataBytes * 8) >>> 0;
    lengths[2] = Math.floor((textBytes * 8) / 2 ** 32);
    lengths[3] = (textBytes * 8) >>> 0;
    this.block(lengths);
    const out = new Uint8Array(16);
    for (let i = 0; i < 4; i++) {
      out[4 * i] = this.y[i]! >>> 24;
      out[4 * i + 1] = (this.y[i]! >>> 16) & 0xff;
      out[4 * i + 2] = (this.y[i]! >>> 8) & 0xff;
      out[4 * i + 3] = this.y[i]! & 0xff;
    }
    return out;
  }

  // Y = (Y xor X) * H in GCM's field, bit by bit: the sealing as the page
  // goes carries at most tens of kilobytes.
  private block(x: Uint32Array): void {
    const y = this.y;
    for (let i = 0; i < 4; i++) y[i]! ^= x[i]!;
    let [z0, z1, z2, z3] = [0, 0, 0, 0];
    let [v0, v1, v2, v3] = [this.h[0]!, this.h[1]!, this.h[2]!, this.h[3]!];
    for (let i = 0; i < 128; i++) {
      if ((y[i >>> 5]! >>> (31 - (i & 31))) & 1) {
        z0 ^= v0;
        z1 ^= v1;
        z2 ^= v2;
        z3 ^= v3;
      }
      const carry = v3 & 1;
      v3 = (v3 >>> 1) | (v2 << 31);
      v2 = (v2 >>> 1) | (v1 << 31);
      v1 = (v1 >>> 1) | (v0 << 31);
      v0 = (v0 >>> 1) ^ (carry ? 0xe1000000 : 0);
    }
    y[0] = z0;
    y[1] = z1;
    y[2] = z2;
    y[3] = z3;
  }
}

function words(bytes: Uint8Array, at: number): Uint32Array {
  const out = new Uint32Array(4);
  for (let i = 0; i < 4; i++) {
    const j = at + 4 * i;
    out[i] = ((bytes[j]! << 24) | (bytes[j + 1]! << 16) | (bytes[j + 2]! << 8) | bytes[j + 3]!) >>> 0;
  }
  return out;
}

/**
 * AES-256-GCM with a 96-bit nonce and a 128-bit tag, as Web Crypto's
 * encrypt() makes it, with the nonce in front: nonce, text, tag.
 */
export function aesGcmSeal(rawKey: Uint8Array, nonce: Uint8Array, data: Uint8Array, text: Uint8Array): Uint8Array {
  if (rawKey.length !== 32 || nonce.length !== NONCE_BYTES) throw new RangeError("bad key or nonce");
  const rounds = expandKey(rawKey);
  const h = new Uint8Array(16);
  encryptBlock(rounds, h);
  const out = new Uint8Array(NONCE_BYTES + text.length + 16);
  out.set(nonce);
  const counter = new Uint8Array(16);
  counter.set(nonce);
  const stream = new Uint8Array(16);
  for (let at = 0, n = 2; at < text.length; at += 16, n++) {
    counter[12] = n >>> 24;
    counter[13] = (n >>> 16) & 0xff;
    counter[14] = (n >>> 8) & 0xff;
    counter[15] = n & 0xff;
    stream.set(counter);
    encryptBlock(rounds, stream);
    const end = Math.min(16, text.length - at);
    for (let i = 0; i < end; i++) out[NONCE_BYTES + at + i] = text[at + i]! ^ stream[i]!;
  }
  const hash = new Ghash(h);
  hash.update(data);
  hash.update(out.subarray(NONCE_BYTES, NONCE_BYTES + text.length));
  const tag = hash.finish(data.length, text.length);
  // The first counter block, J0, masks the hash.
  counter.set([0, 0, 0, 1], 12);
  encryptBlock(rounds, counter);
  for (let i = 0; i < 16; i++) out[NONCE_BYTES + text.length + i] = tag[i]! ^ counter[i]!;
  return out;
}

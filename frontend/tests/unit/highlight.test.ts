import { describe, expect, it } from "vitest";
import { highlightCode, highlightLong, highlightPieces, languageFor } from "../../src/lib/highlight";

describe("languageFor", () => {
  it.each<[string, string | null]>([
    ["ts", "typescript"],
    ["tsx", "typescript"],
    ["typescript", "typescript"],
    ["js", "javascript"],
    ["json", "json"],
    ["py", "python"],
    ["rs", "rust"],
    ["rust", "rust"],
    ["go", "go"],
    ["c", "c"],
    ["h", "c"],
    ["cpp", "cpp"],
    ["hpp", "cpp"],
    ["java", "java"],
    ["sh", "bash"],
    ["bash", "bash"],
    ["md", "markdown"],
    ["yaml", "yaml"],
    ["yml", "yaml"],
    ["toml", "ini"],
    ["html", "xml"],
    ["xml", "xml"],
    ["css", "css"],
    ["sql", "sql"],
    ["diff", "diff"],
    ["src/main.rs", "rust"],
    ["Cargo.TOML", "ini"],
    ["web/app.test.tsx", "typescript"],
    [" Python ", "python"],
    ["notes.txt", null],
    ["Makefile", null],
    ["dir.rs/Makefile", null],
    ["", null],
    ["brainfuck", null],
    ["constructor", null],
    ["x.__proto__", null],
  ])("%j → %s", (hint, expected) => {
    expect(languageFor(hint)).toBe(expected);
  });
});

// The languages are loaded on first use, and the test runner transforms each
// module as it is loaded: a limit for a busy two-core machine.
describe("highlightCode", { timeout: 30_000 }, () => {
  it("highlights a known language and escapes the code", async () => {
    const html = await highlightCode('const x: string = "<b>&";', "main.ts");
    expect(html).not.toBeNull();
    expect(html).toContain('<span class="hljs-keyword">const</span>');
    expect(html).toContain("&lt;b&gt;&amp;");
    expect(html).not.toContain("<b>");
  });

  it("loads each language once and keeps earlier ones", async () => {
    const [py, rs, py2] = await Promise.all([
      highlightCode("def f(): pass", "py"),
      highlightCode("fn main() {}", "rs"),
      highlightCode("import os", "python"),
    ]);
    expect(py).toContain("hljs-keyword");
    expect(rs).toContain("hljs-keyword");
    expect(py2).toContain("hljs-keyword");
  });

  it("gives null for an unknown language", async () => {
    expect(await highlightCode("<script>alert(1)</script>", "notes.txt")).toBeNull();
  });
});

// Loads the language and highlights some 100 kB twice: the same limit.
describe("a long text highlighted a piece at a time", { timeout: 30_000 }, () => {
  const fn = (i: number) => `function f${i}(a: number): string {\n  return "x" + a; // note ${i}\n}\n`;

  it("cuts after blank lines into pieces of at most the size, and loses nothing", () => {
    const code = Array.from({ length: 400 }, (_, i) => fn(i)).join("\n");
    const pieces = highlightPieces(code, 1000);
    expect(pieces.join("")).toBe(code);
    expect(pieces.length).toBeGreaterThan(code.length / 1000);
    for (const p of pieces) expect(p.length).toBeLessThanOrEqual(1000);
    for (const p of pieces.slice(0, -1)) expect(p.endsWith("}\n\n")).toBe(true);
  });

  it.each([
    ["lines without a blank one", "abc\n".repeat(500), (p: string) => p.endsWith("\n")],
    ["one line", "x".repeat(2500), (p: string) => p.length === 1000],
  ])("cuts %s after a line feed, or at the size", (_, code, ok) => {
    const pieces = highlightPieces(code, 1000);
    expect(pieces.join("")).toBe(code);
    for (const p of pieces.slice(0, -1)) expect(ok(p)).toBe(true);
  });

  it("gives the same highlighting as the whole text where no string or comment spans a blank line", async () => {
    const code = Array.from({ length: 2000 }, (_, i) => fn(i)).join("\n");
    expect(code.length).toBeGreaterThan(40_000);
    const whole = await highlightCode(code, "a.ts");
    expect(whole).not.toBeNull();
    expect(await highlightLong(code, "a.ts")).toBe(whole);
    expect(await highlightLong(code, "notes.unknown")).toBeNull();
  });
});

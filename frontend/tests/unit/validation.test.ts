import { describe, expect, it } from "vitest";
import {
  afterEdit,
  customProviderName,
  keyValueRows,
  skillNameError,
  subagentNameError,
} from "../../src/lib/validation";

describe("customProviderName", () => {
  const existing = ["openai", "my-llm"];
  it.each<[string, string, string | null]>([
    ["  My_LLM-2 ", "my_llm-2", null],
    ["local", "local", null],
    ["", "", "Name is required"],
    ["   ", "", "Name is required"],
    ["my llm", "my llm", "Lowercase alphanumeric, hyphens and underscores only"],
    ["llm.v2", "llm.v2", "Lowercase alphanumeric, hyphens and underscores only"],
    ["ünicode", "ünicode", "Lowercase alphanumeric, hyphens and underscores only"],
    [" OpenAI ", "openai", "A provider with this name already exists"],
    ["MY-LLM", "my-llm", "A provider with this name already exists"],
  ])("%j", (raw, name, error) => {
    expect(customProviderName(raw, existing)).toEqual({ name, error });
  });
});

describe("subagentNameError", () => {
  it.each<[string, string | null]>([
    ["code-reviewer_2", null],
    ["", "Name is required"],
    ["  ", "Name is required"],
    ["Reviewer", "Name must be lowercase alphanumeric with hyphens/underscores only"],
    ["code reviewer", "Name must be lowercase alphanumeric with hyphens/underscores only"],
    [" reviewer", "Name must be lowercase alphanumeric with hyphens/underscores only"],
    ["../evil", "Name must be lowercase alphanumeric with hyphens/underscores only"],
  ])("%j", (name, error) => {
    expect(subagentNameError(name)).toBe(error);
  });
});

describe("skillNameError", () => {
  const path = "Name can't contain “/” or “..”, or be “.”";
  it.each<[string, string | null]>([
    ["Release Notes", null],
    ["v1.2-notes", null],
    ["", "Name is required"],
    [" ", "Name is required"],
    ["a/b", path],
    ["..", path],
    ["../etc", path],
    ["a..b", path],
    [".", path],
    ["bad\u0000name", "Name can't contain control characters"],
    ["two\nlines", "Name can't contain control characters"],
  ])("%j", (name, error) => {
    expect(skillNameError(name)).toBe(error);
  });
});

describe("keyValueRows", () => {
  it("trims keys, keeps values as typed and skips empty keys", () => {
    expect(
      keyValueRows(
        [
          { key: " API_KEY ", value: " secret " },
          { key: "", value: "lost" },
          { key: "  ", value: "also lost" },
          { key: "EMPTY", value: "" },
        ],
        "Environment variable",
      ),
    ).toEqual({ value: { API_KEY: " secret ", EMPTY: "" }, error: null });
  });

  it.each<[string, { key: string; value: string }[], "Environment variable" | "Header", string]>([
    [
      "a repeated variable",
      [
        { key: "TOKEN", value: "a" },
        { key: " TOKEN", value: "b" },
      ],
      "Environment variable",
      "Environment variable 'TOKEN' is listed twice",
    ],
    [
      "a repeated header",
      [
        { key: "X-Team", value: "a" },
        { key: "X-Team ", value: "b" },
      ],
      "Header",
      "Header 'X-Team' is listed twice",
    ],
    [
      "header names differing in case",
      [
        { key: "Authorization", value: "a" },
        { key: "authorization", value: "b" },
      ],
      "Header",
      "Header 'authorization' is listed twice",
    ],
  ])("refuses %s", (_name, rows, label, error) => {
    expect(keyValueRows(rows, label)).toEqual({ value: {}, error });
  });

  it("keeps variables differing in case apart", () => {
    const rows = [
      { key: "path", value: "a" },
      { key: "PATH", value: "b" },
    ];
    expect(keyValueRows(rows, "Environment variable")).toEqual({ value: { path: "a", PATH: "b" }, error: null });
  });

  it("keeps a key named __proto__ as an entry", () => {
    const { value, error } = keyValueRows([{ key: "__proto__", value: "x" }], "Environment variable");
    expect(error).toBeNull();
    expect(Object.keys(value)).toEqual(["__proto__"]);
    expect(JSON.stringify(value)).toBe('{"__proto__":"x"}');
  });
});

describe("field errors after an edit", () => {
  const errors = { name: "Name is required", models: "Add at least one model", apiBase: "API base URL is required" };
  it.each([
    [
      "the edited field's complaint goes, the others stay",
      ["name"],
      { models: "Add at least one model", apiBase: "API base URL is required" },
    ],
    ["several fields at once", ["models", "defaultModel", "apiBase"], { name: "Name is required" }],
    ["a field without a complaint changes nothing", ["envVar"], errors],
  ])("%s", (_name, edited, left) => {
    expect(afterEdit(errors, edited)).toEqual(left);
  });

  it("keeps the same object when nothing goes, so a form does not redraw for nothing", () => {
    expect(afterEdit(errors, ["kind"])).toBe(errors);
  });
});

import { describe, expect, it } from "vitest";
import { MarkdownSplitter, splitMarkdown } from "../../../src/views/chat/markdown_splitter";

describe("markdown pieces", () => {
  const reply = [
    "# Plan",
    "",
    "First a paragraph",
    "that wraps.",
    "",
    "```ts",
    "const a = 1;",
    "",
    "",
    "const b = 2;",
    "```",
    "",
    "1. one",
    "",
    "   still item one",
    "2. two",
    "",
    "~~~~",
    "```",
    "",
    "not closed by the shorter backtick fence",
    "~~~~",
    "",
    "The end.",
  ].join("\n");

  it("cuts at blank lines outside code and keeps indented continuations", () => {
    expect(splitMarkdown(reply)).toEqual([
      "# Plan\n",
      "First a paragraph\nthat wraps.\n",
      "```ts\nconst a = 1;\n\n\nconst b = 2;\n```\n",
      "1. one\n\n   still item one\n2. two\n",
      "~~~~\n```\n\nnot closed by the shorter backtick fence\n~~~~\n",
      "The end.",
    ]);
  });

  it("gives the text back when the pieces are joined", () => {
    for (const text of [reply, "", "\n\n", "a\n\n\nb", "```\nunclosed\n\nstill code"]) {
      expect(splitMarkdown(text).join("\n")).toBe(text);
    }
  });

  it("never moves an earlier cut as a reply streams in", () => {
    const final = splitMarkdown(reply);
    for (let n = 0; n <= reply.length; n++) {
      const pieces = splitMarkdown(reply.slice(0, n));
      // Every piece but the growing last one is already final.
      expect(pieces.slice(0, -1)).toEqual(final.slice(0, pieces.length - 1));
    }
  });

  it("splits a growing text as a fresh split would, and starts over when it is replaced", () => {
    const splitter = new MarkdownSplitter();
    for (let n = 0; n <= reply.length; n += 7) {
      const text = reply.slice(0, n);
      expect(splitter.split(text)).toEqual(splitMarkdown(text));
    }
    // The third edit turns the start of the last piece into a continuation.
    const edits = [
      "other\n\ntext",
      "other\n\ntext\n\nmore",
      "other\n\ntext\n\n more",
      "x",
      reply,
      "# Plan\n\nFirst",
      "",
    ];
    for (const text of edits) {
      expect(splitter.split(text)).toEqual(splitMarkdown(text));
    }
  });
});

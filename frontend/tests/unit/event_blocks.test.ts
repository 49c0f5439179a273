// The event stream cut into blocks however its text is cut into pieces.
import { describe, expect, it } from "vitest";
import { EventBlocks } from "../../src/ipc/event_blocks";

function blocksOf(pieces: string[]): string[] {
  const blocks = new EventBlocks();
  const out: string[] = [];
  for (const piece of pieces) {
    blocks.push(piece);
    for (let b = blocks.next(); b !== null; b = blocks.next()) out.push(b);
  }
  return out;
}

describe("EventBlocks", () => {
  const streams = [
    {
      label: "events",
      text: "event: a\ndata: 1\n\nevent: b\ndata: 2\n\n",
      blocks: ["event: a\ndata: 1", "event: b\ndata: 2"],
    },
    { label: "an empty block and a comment", text: "\n\n: keep\n\ndata: x\n\n", blocks: ["", ": keep", "data: x"] },
    { label: "three line ends", text: "data: 1\n\n\ndata: 2\n\n", blocks: ["data: 1", "\ndata: 2"] },
    { label: "an unfinished block", text: "data: 1\n\ndata: 2\n", blocks: ["data: 1"] },
  ];

  it("gives the same blocks cut into two or three pieces anywhere", () => {
    for (const { label, text, blocks } of streams) {
      expect(blocksOf([text]), label).toEqual(blocks);
      for (let i = 0; i <= text.length; i++) {
        for (let j = i; j <= text.length; j++) {
          const pieces = [text.slice(0, i), text.slice(i, j), text.slice(j)];
          expect(blocksOf(pieces), `${label} cut at ${i} and ${j}`).toEqual(blocks);
        }
      }
    }
  });

  it("gives the same blocks a character a piece", () => {
    for (const { label, text, blocks } of streams) expect(blocksOf(Array.from(text)), label).toEqual(blocks);
  });
});

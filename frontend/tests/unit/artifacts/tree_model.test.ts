import { describe, expect, it } from "vitest";
import type { ArtifactContentDto } from "../../../src/ipc/bindings";
import {
  closeTabs,
  imageSource,
  isUnder,
  visibleDirs,
  workspacePath,
  type FileTab,
} from "../../../src/views/artifacts/tree_model";

describe("tree rules", () => {
  it.each([
    ["a", "a", true],
    ["a/b/c", "a", true],
    ["ab", "a", false],
    ["a.txt", "a", false],
    ["b/a", "a", false],
    ["anything", "", true],
  ])("isUnder(%j, %j) is %s", (path, root, expected) => {
    expect(isUnder(path, root)).toBe(expected);
  });

  it("takes only expanded directories whose ancestors are all expanded, parents first", () => {
    expect(visibleDirs(new Set(["a/b/c", "a", "x/y", "a/b"]))).toEqual(["a", "a/b", "a/b/c"]);
    expect(visibleDirs(new Set(["a/b"]))).toEqual([]);
  });

  const tab = (path: string): FileTab => ({ path, name: path, content: null, highlighted: null, error: null });

  it.each([
    // tabs, active, closed path, expected active
    [["a", "b", "c"], "b", "b", "c"],
    [["a", "b", "c"], "c", "c", "b"],
    [["a", "b", "c"], "a", "c", "a"],
    [["a"], "a", "a", null],
    [["d/1", "d/2", "e", "f"], "d/2", "d", "e"],
    [["e", "d/1", "d/2"], "d/1", "d", "e"],
  ] as [string[], string, string, string | null][])(
    "closing under %j with %j active (closing %j) opens %j",
    (paths, active, closed, expected) => {
      const r = closeTabs(paths.map(tab), active, closed);
      expect(r.active).toBe(expected);
      expect(r.tabs.every((t) => !isUnder(t.path, closed))).toBe(true);
    },
  );

  it.each([
    ["/home/u/.local/share/quillmar/profiles/p1", "/home/u/.local/share/quillmar/profiles/p1/workspace"],
    ["C:\\Users\\u\\AppData\\profiles\\p1", "C:\\Users\\u\\AppData\\profiles\\p1\\workspace"],
    ["/data/p1/", "/data/p1/workspace"],
  ])("the workspace of %j is %j", (dir, expected) => {
    expect(workspacePath(dir)).toBe(expected);
  });

  it("makes an image source only from an image type it can name safely", () => {
    const img = (mimeType: string | null, kind: ArtifactContentDto["kind"] = "image"): ArtifactContentDto => ({
      kind,
      text: null,
      base64: "AAAA",
      mimeType,
      size: 3,
    });
    expect(imageSource(img("image/svg+xml"))).toBe("data:image/svg+xml;base64,AAAA");
    expect(imageSource(img("image/png"))).toBe("data:image/png;base64,AAAA");
    expect(imageSource(img("text/html"))).toBeNull();
    expect(imageSource(img("image/png;charset=x,<svg"))).toBeNull();
    expect(imageSource(img(null))).toBeNull();
    expect(imageSource(img("image/png", "binary"))).toBeNull();
  });
});

import { beforeEach, describe, expect, it, vi } from "vitest";

const chooseMock = vi.hoisted(() =>
  vi.fn(async (_o: { title: string; alternativeLabel?: string; focusCancel?: boolean }) => "cancel"),
);
vi.mock("../../../src/components/confirm", () => ({ chooseAction: chooseMock }));

import { checkStored } from "../../../src/state/changed_elsewhere";

beforeEach(() => {
  chooseMock.mockReset();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("saving against what an editor loaded", () => {
  it.each([
    { case: "nothing changed", stored: "base", answer: null, verdict: { action: "save" } },
    { case: "changed to what is saved", stored: "mine", answer: null, verdict: { action: "save" } },
    { case: "changed, kept", stored: "theirs", answer: "confirm", verdict: { action: "save" } },
    {
      case: "changed, stored one taken",
      stored: "theirs",
      answer: "alternative",
      verdict: { action: "reload", stored: "theirs" },
    },
    { case: "changed, cancelled", stored: "theirs", answer: "cancel", verdict: { action: "cancel" } },
    { case: "removed, let go", stored: null, answer: "alternative", verdict: { action: "reload", stored: null } },
  ])("$case", async ({ stored, answer, verdict }) => {
    if (answer !== null) chooseMock.mockImplementation(async () => answer);
    const got = await checkStored({ what: "The prompt", base: "base", mine: "mine", read: async () => stored });
    expect(got).toEqual(verdict);
    expect(chooseMock).toHaveBeenCalledTimes(answer === null ? 0 : 1);
    if (answer !== null) {
      expect(chooseMock.mock.calls[0]![0]).toMatchObject(
        stored === null
          ? { title: "The prompt was removed elsewhere", alternativeLabel: "Let it go", focusCancel: true }
          : { title: "The prompt changed elsewhere", alternativeLabel: "Take the stored one", focusCancel: true },
      );
    }
  });

  it("a read that finds nothing is a removal, unless the view's subject is gone", async () => {
    const read = async () => {
      throw { kind: "not_found", message: "No such file or directory" };
    };
    chooseMock.mockImplementation(async () => "alternative");
    expect(await checkStored({ what: "The skill", base: "b", read })).toEqual({ action: "reload", stored: null });
    expect(await checkStored({ what: "The skill", base: "b", read, stillThere: async () => true })).toEqual({
      action: "reload",
      stored: null,
    });
    expect(chooseMock).toHaveBeenCalledTimes(2);
    expect(chooseMock.mock.calls[1]![0]).toMatchObject({ title: "The skill was removed elsewhere" });
    chooseMock.mockClear();
    expect(await checkStored({ what: "x", base: "b", read, stillThere: async () => false })).toEqual({
      action: "gone",
    });
    expect(chooseMock).not.toHaveBeenCalled();
  });

  it("a read that fails otherwise saves as before, unless the view's subject is gone", async () => {
    const read = async () => {
      throw { kind: "other", message: "Permission denied" };
    };
    expect(await checkStored({ what: "x", base: "b", read })).toEqual({ action: "save" });
    expect(await checkStored({ what: "x", base: "b", read, stillThere: async () => true })).toEqual({
      action: "save",
    });
    expect(await checkStored({ what: "x", base: "b", read, stillThere: async () => false })).toEqual({
      action: "gone",
    });
    expect(chooseMock).not.toHaveBeenCalled();
  });
});

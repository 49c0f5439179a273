import { describe, expect, it, vi } from "vitest";
import { runBusy, type BusyFlag } from "../../src/lib/busy";

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** A flag that records every value it was set to. */
function recorded(): BusyFlag & { seen: boolean[] } {
  let v = false;
  const seen: boolean[] = [];
  return {
    seen,
    get value() {
      return v;
    },
    set value(on: boolean) {
      v = on;
      seen.push(on);
    },
  };
}

describe("runBusy", () => {
  it("holds the flag up while the work runs and passes its answer or failure through", async () => {
    const flag = recorded();
    const d = deferred<string>();
    const run = runBusy(flag, () => d.promise);
    expect(flag.value).toBe(true);
    d.resolve("done");
    expect(await run).toBe("done");
    expect(flag.seen).toEqual([true, false]);

    const failing = runBusy(flag, async () => {
      throw new Error("refused");
    });
    await expect(failing).rejects.toThrow("refused");
    expect(flag.value).toBe(false);
  });

  it("ignores a call while busy only when exclusive", async () => {
    const flag = recorded();
    const first = deferred<number>();
    const p1 = runBusy(flag, () => first.promise, { exclusive: true });
    const second = vi.fn(async () => 2);
    expect(await runBusy(flag, second, { exclusive: true })).toBeUndefined();
    expect(second).not.toHaveBeenCalled();

    // Not exclusive: runs alongside, and the first to end lowers the flag,
    // as separate try/finally blocks around each call did.
    const third = deferred<number>();
    const p3 = runBusy(flag, () => third.promise);
    first.resolve(1);
    expect(await p1).toBe(1);
    expect(flag.value).toBe(false);
    third.resolve(3);
    expect(await p3).toBe(3);
  });

  it("stays busy after a success the screen moves on from, never after a failure", async () => {
    const cases: { work: () => Promise<string | null>; up: boolean }[] = [
      { work: async () => null, up: true },
      { work: async () => "the folder is gone", up: false },
      {
        work: async () => {
          throw new Error("install failed");
        },
        up: false,
      },
    ];
    for (const c of cases) {
      const flag = recorded();
      await runBusy(flag, c.work, { stayBusy: (problem) => problem === null }).catch(() => {});
      expect(flag.value, String(c.work)).toBe(c.up);
    }
    // A held flag makes an exclusive call wait for the screen to go.
    const held = recorded();
    await runBusy(held, async () => true, { exclusive: true, stayBusy: (ok) => ok });
    const again = vi.fn(async () => true);
    await runBusy(held, again, { exclusive: true });
    expect(again).not.toHaveBeenCalled();
  });
});

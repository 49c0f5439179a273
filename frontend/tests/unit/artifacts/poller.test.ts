import { describe, expect, it, vi } from "vitest";
import { startPoller, type PollEnvironment } from "../../../src/views/artifacts/poller";

// A hand-driven clock and visibility: time moves only through advance().
class FakePage implements PollEnvironment {
  now = 0;
  visible = true;
  private timers = new Map<number, { at: number; fn: () => void }>();
  private nextId = 1;
  private listeners = new Set<() => void>();

  setTimer(fn: () => void, ms: number): unknown {
    const id = this.nextId++;
    this.timers.set(id, { at: this.now + ms, fn });
    return id;
  }
  clearTimer(handle: unknown): void {
    this.timers.delete(handle as number);
  }
  isVisible(): boolean {
    return this.visible;
  }
  onVisibilityChange(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  armedTimers(): number {
    return this.timers.size;
  }
  listenerCount(): number {
    return this.listeners.size;
  }
  setVisible(v: boolean): void {
    this.visible = v;
    for (const fn of [...this.listeners]) fn();
  }
  /** Moves the clock, firing due timers in order and letting promises settle between them. */
  async advance(ms: number): Promise<void> {
    const end = this.now + ms;
    for (;;) {
      await flush();
      let due: [number, { at: number; fn: () => void }] | null = null;
      for (const entry of this.timers) {
        if (entry[1].at <= end && (due === null || entry[1].at < due[1].at)) due = entry;
      }
      if (due === null) break;
      this.timers.delete(due[0]);
      this.now = due[1].at;
      due[1].fn();
    }
    this.now = end;
    await flush();
  }
}

async function flush(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

/** A refresh whose answers the test releases one by one. */
function gatedRefresh() {
  const gates: (() => void)[] = [];
  let active = 0;
  let maxActive = 0;
  const calls: number[] = [];
  const fn = (page: FakePage) => () => {
    calls.push(page.now);
    active++;
    maxActive = Math.max(maxActive, active);
    return new Promise<void>((resolve) =>
      gates.push(() => {
        active--;
        resolve();
      }),
    );
  };
  return { fn, gates, calls, maxActive: () => maxActive };
}

describe("startPoller", () => {
  it("refreshes every interval while the page is visible", async () => {
    const page = new FakePage();
    const refresh = vi.fn(() => Promise.resolve());
    const poller = startPoller(refresh, 4000, page);
    await page.advance(3999);
    expect(refresh).toHaveBeenCalledTimes(0);
    await page.advance(1);
    expect(refresh).toHaveBeenCalledTimes(1);
    await page.advance(8000);
    expect(refresh).toHaveBeenCalledTimes(3);
    poller.stop();
  });

  it("does not refresh or keep a timer while hidden, and refreshes at once when shown again", async () => {
    const page = new FakePage();
    const refresh = vi.fn(() => Promise.resolve());
    const poller = startPoller(refresh, 4000, page);
    await page.advance(2000);
    page.setVisible(false);
    expect(page.armedTimers()).toBe(0);
    await page.advance(60_000);
    expect(refresh).toHaveBeenCalledTimes(0);

    page.setVisible(true);
    await flush();
    expect(refresh).toHaveBeenCalledTimes(1);
    // And the interval starts over from there.
    await page.advance(3999);
    expect(refresh).toHaveBeenCalledTimes(1);
    await page.advance(1);
    expect(refresh).toHaveBeenCalledTimes(2);
    poller.stop();
  });

  it("starts hidden without arming a timer", async () => {
    const page = new FakePage();
    page.visible = false;
    const refresh = vi.fn(() => Promise.resolve());
    const poller = startPoller(refresh, 4000, page);
    expect(page.armedTimers()).toBe(0);
    await page.advance(20_000);
    expect(refresh).not.toHaveBeenCalled();
    poller.stop();
  });

  it("never runs two refreshes at once and runs a requested one after the slow one", async () => {
    const page = new FakePage();
    const g = gatedRefresh();
    const poller = startPoller(g.fn(page), 4000, page);
    await page.advance(4000);
    expect(g.calls).toEqual([4000]);

    // While the answer is outstanding: the timer stays off, and becoming
    // visible again or asking for a refresh queues one follow-up only.
    await page.advance(20_000);
    page.setVisible(false);
    page.setVisible(true);
    poller.refreshNow();
    expect(page.armedTimers()).toBe(0);
    expect(g.calls).toHaveLength(1);

    g.gates.shift()!();
    await flush();
    expect(g.calls).toHaveLength(2);
    g.gates.shift()!();
    await flush();
    // Back to the interval, counted from when the last one settled.
    await page.advance(4000);
    expect(g.calls).toHaveLength(3);
    expect(g.maxActive()).toBe(1);
    poller.stop();
  });

  it("drops a queued follow-up when the page was hidden before the slow refresh settled", async () => {
    const page = new FakePage();
    const g = gatedRefresh();
    const poller = startPoller(g.fn(page), 4000, page);
    await page.advance(4000);
    poller.refreshNow();
    page.setVisible(false);
    g.gates.shift()!();
    await page.advance(30_000);
    expect(g.calls).toHaveLength(1);
    expect(page.armedTimers()).toBe(0);
    poller.stop();
  });

  it("keeps polling after a failed refresh", async () => {
    const page = new FakePage();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const refresh = vi.fn(() => Promise.reject(new Error("gone")));
    const poller = startPoller(refresh, 4000, page);
    await page.advance(12_000);
    expect(refresh).toHaveBeenCalledTimes(3);
    expect(errors).toHaveBeenCalled();
    errors.mockRestore();
    poller.stop();
  });

  it("stops for good: no timer, no listener, no refresh when a slow one settles", async () => {
    const page = new FakePage();
    const g = gatedRefresh();
    const poller = startPoller(g.fn(page), 4000, page);
    await page.advance(4000);
    poller.refreshNow();
    poller.stop();
    g.gates.shift()!();
    await page.advance(20_000);
    page.setVisible(false);
    page.setVisible(true);
    expect(g.calls).toHaveLength(1);
    expect(page.armedTimers()).toBe(0);
    expect(page.listenerCount()).toBe(0);
  });
});

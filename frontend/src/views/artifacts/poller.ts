// Keeps a view's data fresh while the page is on screen: one refresh every
// interval while visible, one at once when the page comes back, none while
// hidden, and never two at the same time. The next tick is armed only after
// a refresh has settled, so a slow answer delays the next one instead of
// piling requests up behind it.

export interface PollEnvironment {
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  isVisible(): boolean;
  /** Calls `fn` on every visibility change; returns the function that stops it. */
  onVisibilityChange(fn: () => void): () => void;
}

export interface Poller {
  /** A refresh now (or right after the running one), then the interval again. */
  refreshNow(): void;
  /** Stops for good: no timer stays armed and no listener stays attached. */
  stop(): void;
}

/** The page's own clock and visibility. */
export function browserPollEnvironment(): PollEnvironment {
  return {
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    isVisible: () => document.visibilityState === "visible",
    onVisibilityChange: (fn) => {
      document.addEventListener("visibilitychange", fn);
      return () => document.removeEventListener("visibilitychange", fn);
    },
  };
}

/**
 * Starts polling with `refresh`; the first refresh waits one interval (the
 * caller loads what it shows itself). A rejected refresh is logged and the
 * polling goes on. Runs on the page's thread; `refresh` is never called
 * again before the promise it returned has settled.
 */
export function startPoller(
  refresh: () => Promise<void>,
  intervalMs: number,
  env: PollEnvironment = browserPollEnvironment(),
): Poller {
  let timer: unknown = null;
  let running = false;
  let again = false;
  let stopped = false;

  const disarm = () => {
    if (timer !== null) {
      env.clearTimer(timer);
      timer = null;
    }
  };

  const arm = () => {
    disarm();
    if (stopped || running || !env.isVisible()) return;
    timer = env.setTimer(() => {
      timer = null;
      run();
    }, intervalMs);
  };

  const run = () => {
    if (stopped) return;
    if (running) {
      again = true;
      return;
    }
    disarm();
    running = true;
    let settled: Promise<void>;
    try {
      settled = refresh();
    } catch (e) {
      settled = Promise.reject(e);
    }
    settled
      .catch((e) => console.error("Background refresh failed:", e))
      .finally(() => {
        running = false;
        if (stopped) return;
        if (again && env.isVisible()) {
          again = false;
          run();
        } else {
          again = false;
          arm();
        }
      });
  };

  const unlisten = env.onVisibilityChange(() => {
    if (stopped) return;
    if (env.isVisible()) run();
    else disarm();
  });

  arm();

  return {
    refreshNow: () => {
      if (!stopped && env.isVisible()) run();
    },
    stop: () => {
      stopped = true;
      disarm();
      unlisten();
    },
  };
}

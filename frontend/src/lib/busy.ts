// The busy flag of a screen: up while a piece of its work runs, so that its
// buttons wait for the answer. One helper for components (`useBusy`) and for
// the models beside the views (`runBusy` on a signal).
import { useMemo, useRef, useState } from "preact/hooks";

export interface BusyOptions<T> {
  /** A call while the flag is up is ignored (and resolves undefined) instead of running alongside. */
  exclusive?: boolean;
  /**
   * Whether the flag stays up after the work resolved with `result`: the
   * screen goes away or the app moves on then, and its buttons stay off
   * until it does. A rejected work always lowers the flag.
   */
  stayBusy?: (result: T) => boolean;
}

export interface BusyFlag {
  value: boolean;
}

export type RunBusy = <T>(work: () => Promise<T>, options?: BusyOptions<T>) => Promise<T | undefined>;

/** Raises `flag`, awaits `work`, lowers `flag` again; the work's result or rejection passes through. */
export async function runBusy<T>(
  flag: BusyFlag,
  work: () => Promise<T>,
  options: BusyOptions<T> = {},
): Promise<T | undefined> {
  if (options.exclusive && flag.value) return undefined;
  flag.value = true;
  let stay = false;
  try {
    const result = await work();
    stay = options.stayBusy?.(result) ?? false;
    return result;
  } finally {
    if (!stay) flag.value = false;
  }
}

/** `[busy, run]`: `run(work)` keeps `busy` true while `work` runs (see `runBusy`). */
export function useBusy(): [boolean, RunBusy] {
  const [busy, setBusy] = useState(false);
  // Read by `exclusive` at once, before the next render shows the flag.
  const up = useRef(false);
  const run = useMemo<RunBusy>(() => {
    const flag: BusyFlag = {
      get value() {
        return up.current;
      },
      set value(on: boolean) {
        up.current = on;
        setBusy(on);
      },
    };
    return (work, options) => runBusy(flag, work, options);
  }, []);
  return [busy, run];
}

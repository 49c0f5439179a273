// What the state asks of the page around it: whether the user is looking at
// the window, whether it is served to a browser, and the page's local
// storage. Both are replaceable so that the
// rules that depend on them can be tested without a browser.

import { transportKind } from "../ipc/transport";

export interface Environment {
  /**
   * The page is served to a browser by a program without a display: no
   * system notifications, dialogs or file manager on the user's screen.
   */
  served(): boolean;
  /** The window is visible and has the keyboard focus. */
  windowFocused(): boolean;
  /** The page's local storage; null where there is none. */
  storage(): Pick<Storage, "getItem" | "setItem"> | null;
}

const browser: Environment = {
  served: () => transportKind() === "loopback",
  windowFocused: () => typeof document !== "undefined" && document.visibilityState === "visible" && document.hasFocus(),
  storage: () => {
    try {
      return typeof localStorage !== "undefined" ? localStorage : null;
    } catch {
      // Access itself can throw where storage is disabled.
      return null;
    }
  },
};

let current: Environment = browser;

export function env(): Environment {
  return current;
}

/** For tests: replaces parts of the environment; `null` restores the browser's. */
export function setEnvironmentForTest(replacement: Partial<Environment> | null): void {
  current = replacement === null ? browser : { ...browser, ...replacement };
}

// The routes' addresses: what each route's fragment is, and how the address
// and the route follow each other through reloads, back and redirects.
import { beforeEach, describe, expect, it } from "vitest";
import { onboarding, route, type Route } from "../../../src/state/store";
import { installRouter, routeFromHash, routeToHash, type RouterPage } from "../../../src/state/router";
import { freshBackend, settle } from "./fake_backend";

describe("route fragments", () => {
  it.each<[Route, string]>([
    [{ name: "chat" }, "#/"],
    [{ name: "settings" }, "#/settings"],
    [{ name: "settings", query: { tab: "servers", server: "s 1" } }, "#/settings?tab=servers&server=s+1"],
    [{ name: "agent-settings", id: "a/b c" }, "#/agents/a%2Fb%20c/settings"],
    [{ name: "artifacts" }, "#/artifacts"],
    [{ name: "onboarding" }, "#/onboarding"],
  ])("%j is %s and back", (r, hash) => {
    expect(routeToHash(r)).toBe(hash);
    expect(routeFromHash(hash)).toEqual(r);
  });

  it.each(["", "#", "#token=abc", "#/nowhere", "#/agents//settings", "#/agents/%E0%A4%A/settings", "#settings"])(
    "%s names no route",
    (hash) => expect(routeFromHash(hash)).toBeNull(),
  );
});

/** A page whose address and history are plain data. */
interface FakePage extends RouterPage {
  current: string;
  history: string[];
  listeners: (() => void)[];
  go(hash: string): void;
}

function fakePage(hash: string): FakePage {
  const page: FakePage = {
    current: hash,
    history: [hash],
    listeners: [] as (() => void)[],
    hash: () => page.current,
    push: (h: string) => {
      page.current = h;
      page.history.push(h);
    },
    replace: (h: string) => {
      page.current = h;
      page.history[page.history.length - 1] = h;
    },
    onHashChange: (l: () => void) => void page.listeners.push(l),
    /** The user moves to another address (back, forward, typed). */
    go: (h: string) => {
      page.current = h;
      for (const l of page.listeners) l();
    },
  };
  return page;
}

describe("the router", () => {
  let stop: () => void = () => undefined;
  beforeEach(() => {
    stop();
    freshBackend().on("get_onboarding_state", { completed: true, step: null });
    onboarding.value = { completed: true, step: null, loaded: true };
  });

  it("starts on the route of the address, as a reload does", () => {
    const page = fakePage("#/agents/a1/settings");
    stop = installRouter(page);
    expect(route.value).toEqual({ name: "agent-settings", id: "a1" });
    expect(page.history).toEqual(["#/agents/a1/settings"]);
  });

  it("puts the route in place of the first load's token, then records each move", () => {
    const page = fakePage("#token=abc");
    stop = installRouter(page);
    expect(route.value).toEqual({ name: "chat" });
    expect(page.history).toEqual(["#/"]);
    route.value = { name: "settings", query: { tab: "privacy" } };
    route.value = { name: "artifacts" };
    expect(page.history).toEqual(["#/", "#/settings?tab=privacy", "#/artifacts"]);
  });

  it("follows the back button, and a redirect takes the place of the address asked for", async () => {
    const page = fakePage("#/");
    stop = installRouter(page);
    route.value = { name: "settings" };
    page.go("#/");
    await settle();
    expect(route.value).toEqual({ name: "chat" });
    expect(page.history).toEqual(["#/", "#/settings"]);

    freshBackend().on("get_onboarding_state", { completed: false, step: "welcome" });
    onboarding.value = { completed: false, step: "welcome", loaded: true };
    page.go("#/artifacts");
    await settle(30);
    expect(route.value).toEqual({ name: "onboarding" });
    expect(page.current).toBe("#/onboarding");
  });
});

// The routes' addresses. The route lives in the page address's fragment
// ("#/settings?tab=servers"), so that a reload and the back and forward
// buttons keep the screen in the window and in a browser alike: the
// fragment needs nothing of the server, which serves one page. The first
// load of a served page carries "#token=…" instead; that address is
// replaced by the route's, the token having been kept by the transport.
import { effect } from "@preact/signals";
import { route, type Route } from "./store";
import { navigate } from "./navigation";

/** The fragment of a route: "#/", "#/settings?tab=…", "#/agents/<id>/settings", … */
export function routeToHash(r: Route): string {
  switch (r.name) {
    case "chat":
      return "#/";
    case "settings": {
      const query = new URLSearchParams();
      for (const key of ["tab", "server"]) {
        const value = r.query?.[key];
        if (value !== undefined && value !== "") query.set(key, value);
      }
      const q = query.toString();
      return "#/settings" + (q === "" ? "" : "?" + q);
    }
    case "agent-settings":
      return "#/agents/" + encodeURIComponent(r.id ?? "") + "/settings";
    case "artifacts":
      return "#/artifacts";
    case "onboarding":
      return "#/onboarding";
  }
}

/** The route a fragment names; null for anything else (no fragment, "#token=…", an unknown path). */
export function routeFromHash(hash: string): Route | null {
  if (!hash.startsWith("#/")) return null;
  const body = hash.slice(1);
  const at = body.indexOf("?");
  const path = at < 0 ? body : body.slice(0, at);
  const params = new URLSearchParams(at < 0 ? "" : body.slice(at + 1));
  if (path === "/") return { name: "chat" };
  if (path === "/settings") {
    const query: Record<string, string> = {};
    for (const key of ["tab", "server"]) {
      const value = params.get(key);
      if (value !== null && value !== "") query[key] = value;
    }
    return Object.keys(query).length === 0 ? { name: "settings" } : { name: "settings", query };
  }
  if (path === "/artifacts") return { name: "artifacts" };
  if (path === "/onboarding") return { name: "onboarding" };
  const agent = /^\/agents\/([^/]+)\/settings$/.exec(path);
  if (agent) {
    try {
      return { name: "agent-settings", id: decodeURIComponent(agent[1]!) };
    } catch {
      return null;
    }
  }
  return null;
}

/** What the router needs of the page: its address and history. */
export interface RouterPage {
  hash(): string;
  push(hash: string): void;
  replace(hash: string): void;
  onHashChange(listener: () => void): void;
}

const browserPage: RouterPage = {
  hash: () => location.hash,
  push: (hash) => history.pushState(history.state, "", hash),
  replace: (hash) => history.replaceState(history.state, "", hash),
  onHashChange: (listener) => window.addEventListener("hashchange", listener),
};

/**
 * Takes the route from the address (before start-up navigates to it), then
 * keeps the two in step: a route change is a new history entry, a changed
 * address (back, forward, a typed fragment) is a navigation. An address
 * that names no route (the token of the first load) is replaced, not kept
 * in the history.
 */
export function installRouter(page: RouterPage = browserPage): () => void {
  const initial = routeFromHash(page.hash());
  if (initial) route.value = initial;
  let following = false;
  const write = (r: Route, replace: boolean) => {
    const hash = routeToHash(r);
    if (page.hash() === hash) return;
    if (replace || routeFromHash(page.hash()) === null) page.replace(hash);
    else page.push(hash);
  };
  page.onHashChange(() => {
    const to = routeFromHash(page.hash());
    if (!to) return;
    following = true;
    void navigate(to).finally(() => {
      following = false;
      // A redirect (to onboarding) takes the place of the address asked for.
      write(route.value, true);
    });
  });
  return effect(() => {
    const r = route.value;
    if (!following) write(r, false);
  });
}

// The routes' addresses: the fragment that names each route, with what the
// user chose on its screen (a tab, the open chat, the Files view's project
// and files), and the route a fragment names. Pure functions; the router
// keeps the page's address and the route in step.
import type { Route, RouteName } from "./store";

/** The query keys each route keeps, in the order they are written. */
const QUERY_KEYS: Record<RouteName, readonly string[]> = {
  chat: ["connection", "session"],
  settings: ["tab", "server"],
  "agent-settings": ["tab"],
  artifacts: ["project", "active"],
  onboarding: [],
};

/** The Files view's open files: one repeated key, in tab order. */
const FILE_KEY = "open";

function pathOf(r: Route): string {
  switch (r.name) {
    case "chat":
      return "/";
    case "settings":
      return "/settings";
    case "agent-settings":
      return "/agents/" + encodeURIComponent(r.id ?? "") + "/settings";
    case "artifacts":
      return "/artifacts";
    case "onboarding":
      return "/onboarding";
  }
}

/** The fragment of a route: "#/", "#/?connection=…&session=…", "#/settings?tab=…", "#/agents/<id>/settings?tab=…", … */
export function routeToHash(r: Route): string {
  const query = new URLSearchParams();
  for (const key of QUERY_KEYS[r.name]) {
    const value = r.query?.[key];
    if (value !== undefined && value !== "") query.set(key, value);
  }
  if (r.name === "artifacts") {
    for (const file of r.files ?? []) if (file !== "") query.append(FILE_KEY, file);
  }
  const q = query.toString();
  return "#" + pathOf(r) + (q === "" ? "" : "?" + q);
}

function withQuery(r: Route, params: URLSearchParams): Route {
  const query: Record<string, string> = {};
  for (const key of QUERY_KEYS[r.name]) {
    const value = params.get(key);
    if (value !== null && value !== "") query[key] = value;
  }
  const out: Route = Object.keys(query).length === 0 ? r : { ...r, query };
  if (r.name === "artifacts") {
    const files = params.getAll(FILE_KEY).filter((f) => f !== "");
    if (files.length > 0) return { ...out, files };
  }
  return out;
}

/** The route a fragment names; null for anything else (no fragment, "#token=…", an unknown path). */
export function routeFromHash(hash: string): Route | null {
  if (!hash.startsWith("#/")) return null;
  const body = hash.slice(1);
  const at = body.indexOf("?");
  const path = at < 0 ? body : body.slice(0, at);
  const params = new URLSearchParams(at < 0 ? "" : body.slice(at + 1));
  if (path === "/") return withQuery({ name: "chat" }, params);
  if (path === "/settings") return withQuery({ name: "settings" }, params);
  if (path === "/artifacts") return withQuery({ name: "artifacts" }, params);
  if (path === "/onboarding") return { name: "onboarding" };
  const agent = /^\/agents\/([^/]+)\/settings$/.exec(path);
  if (agent) {
    try {
      return withQuery({ name: "agent-settings", id: decodeURIComponent(agent[1]!) }, params);
    } catch {
      return null;
    }
  }
  return null;
}

/** Whether two routes name the same screen with the same choices on it. */
export function sameRoute(a: Route, b: Route): boolean {
  return routeToHash(a) === routeToHash(b);
}

/** The chat route showing `open` (connection and session), or no chat. */
export function chatRoute(open: { connectionId: string; sessionId: string } | null): Route {
  return open === null
    ? { name: "chat" }
    : { name: "chat", query: { connection: open.connectionId, session: open.sessionId } };
}

// The tabs of the settings view and how a route's query picks one.
export type SettingsTab = "providers" | "servers" | "notifications" | "privacy";

export const TABS: { id: SettingsTab; label: string }[] = [
  { id: "providers", label: "Providers" },
  { id: "servers", label: "Servers" },
  { id: "notifications", label: "Notifications" },
  { id: "privacy", label: "Privacy" },
];

/**
 * The tab named by `query.tab`; a query that names only a server opens the
 * servers, anything else the providers.
 */
export function tabFromQuery(query: Record<string, string> | undefined): SettingsTab {
  const named = TABS.find((t) => t.id === query?.tab);
  if (named) return named.id;
  return query?.server ? "servers" : "providers";
}

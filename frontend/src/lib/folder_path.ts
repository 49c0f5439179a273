// Typing a folder path with completion: which folder to list for what has
// been typed, which of its subfolders fit, and what Tab completes to.

/** A typed path made absolute: "~" and relative paths are taken from the home folder. */
export function absoluteTyped(text: string, home: string): string {
  const t = text.trim();
  if (t === "" || t === "~") return home;
  if (t.startsWith("~/")) return joinPath(home, t.slice(2));
  if (t.startsWith("/")) return t;
  return joinPath(home, t);
}

export function joinPath(dir: string, name: string): string {
  if (name === "") return dir;
  return dir.endsWith("/") ? dir + name : dir + "/" + name;
}

/**
 * The folder to list and the start of a name typed in it: "/home/u/pro"
 * lists "/home/u" for names starting "pro"; "/home/u/" lists "/home/u".
 */
export function splitTyped(absolute: string): { dir: string; prefix: string } {
  const slash = absolute.lastIndexOf("/");
  if (slash < 0) return { dir: "/", prefix: absolute };
  return { dir: slash === 0 ? "/" : absolute.slice(0, slash), prefix: absolute.slice(slash + 1) };
}

/**
 * The subfolders that start with `prefix`, ignoring case; hidden ones (a
 * leading ".") only once the prefix asks for them.
 */
export function matchingFolders(folders: string[], prefix: string): string[] {
  const p = prefix.toLowerCase();
  return folders.filter((f) => (prefix.startsWith(".") || !f.startsWith(".")) && f.toLowerCase().startsWith(p));
}

/**
 * What Tab makes of the typed text: one match completes to that folder and
 * a "/" to go on into it; several complete to the start they share.
 * Unchanged when nothing fits or nothing more is shared.
 */
export function completeTyped(text: string, absolute: string, folders: string[]): string {
  const { dir, prefix } = splitTyped(absolute);
  const matches = matchingFolders(folders, prefix);
  if (matches.length === 0) return text;
  let shared = matches[0]!;
  for (const m of matches.slice(1)) {
    let i = 0;
    while (i < shared.length && i < m.length && shared[i] === m[i]) i++;
    shared = shared.slice(0, i);
  }
  if (matches.length === 1) return joinPath(dir, shared) + "/";
  return shared.length > prefix.length ? joinPath(dir, shared) : text;
}

/** The folder to hand on: absolute, without a trailing "/" (except "/" itself). */
export function chosenFolder(text: string, home: string): string {
  const abs = absoluteTyped(text, home);
  return abs.length > 1 ? abs.replace(/\/+$/, "") || "/" : abs;
}

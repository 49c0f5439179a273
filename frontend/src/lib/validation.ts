// The name rules and form checks of the settings editors. Each check answers
// null when the input is good, else the text to show.
const NAME_PATTERN = /^[a-z0-9_-]+$/;

export function customProviderName(raw: string, existing: string[]): { name: string; error: string | null } {
  const name = raw.trim().toLowerCase();
  if (name === "") return { name, error: "Name is required" };
  if (!NAME_PATTERN.test(name)) return { name, error: "Lowercase alphanumeric, hyphens and underscores only" };
  if (existing.some((e) => e.trim().toLowerCase() === name)) {
    return { name, error: "A provider with this name already exists" };
  }
  return { name, error: null };
}

export function subagentNameError(name: string): string | null {
  if (name.trim() === "") return "Name is required";
  if (!NAME_PATTERN.test(name)) return "Name must be lowercase alphanumeric with hyphens/underscores only";
  return null;
}

/** A skill's name is its folder's name, so nothing in it may lead out of the skills folder. */
export function skillNameError(name: string): string | null {
  if (name.trim() === "") return "Name is required";
  if (name.includes("/") || name.includes("..") || name === ".") {
    return "Name can't contain “/” or “..”, or be “.”";
  }
  // biome-ignore lint/suspicious/noControlCharactersInRegex: control characters are what this looks for
  if (/[\u0000-\u001f\u007f]/.test(name)) return "Name can't contain control characters";
  return null;
}

/**
 * Key-value rows to an object: keys trimmed, empty keys skipped, a repeated
 * key refused. Header names that differ only in case name the same header,
 * so they count as repeated too.
 */
export function keyValueRows(
  rows: { key: string; value: string }[],
  label: "Environment variable" | "Header",
): { value: Record<string, string>; error: string | null } {
  const seen = new Set<string>();
  const entries: [string, string][] = [];
  for (const row of rows) {
    const key = row.key.trim();
    if (key === "") continue;
    const identity = label === "Header" ? key.toLowerCase() : key;
    if (seen.has(identity)) return { value: {}, error: label + " '" + key + "' is listed twice" };
    seen.add(identity);
    entries.push([key, row.value]);
  }
  // fromEntries keeps a key such as "__proto__" as an entry of its own.
  return { value: Object.fromEntries(entries), error: null };
}

/**
 * The field errors that still hold once `edited` fields have changed: an
 * edited field's complaint was about its old value, so it goes; the others
 * stay until the next check. The same object when nothing goes.
 */
export function afterEdit<E extends Partial<Record<string, string>>>(errors: E, edited: readonly string[]): E {
  if (!edited.some((k) => errors[k] !== undefined)) return errors;
  const kept = { ...errors };
  for (const k of edited) delete kept[k];
  return kept;
}

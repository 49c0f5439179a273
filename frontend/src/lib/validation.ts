// The name rules and form checks of the settings editors. Each check answers
// null when the input is good, else the text to show.
export function customProviderName(raw: string, existing: string[]): { name: string; error: string | null } {
  void raw, existing;
  throw new Error("not built yet");
}
export function subagentNameError(name: string): string | null {
  void name;
  throw new Error("not built yet");
}
export function skillNameError(name: string): string | null {
  void name;
  throw new Error("not built yet");
}
/** Key-value rows to an object: keys trimmed, empty keys skipped, a repeated key refused. */
export function keyValueRows(
  rows: { key: string; value: string }[],
  label: "Environment variable" | "Header",
): { value: Record<string, string>; error: string | null } {
  void rows, label;
  throw new Error("not built yet");
}

// Sizes as the files view shows them.
export function formatSize(bytes: number): string {
  void bytes;
  throw new Error("not built yet");
}

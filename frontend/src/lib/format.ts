// Sizes as the files view shows them.
const KIB = 1024;
const MIB = 1024 * 1024;

export function formatSize(bytes: number): string {
  if (bytes < KIB) return bytes + " B";
  const kb = (bytes / KIB).toFixed(1);
  // Just under 1 MiB rounds to "1024.0"; that reads better as megabytes.
  if (bytes < MIB && kb !== "1024.0") return kb + " KB";
  return (bytes / MIB).toFixed(1) + " MB";
}

/**
 * Rendered text by its source, least recently used out first, bounded by
 * the characters of keys and values together so that a few very long
 * entries cannot hold on to much memory.
 */
export class TextCache {
  private readonly entries = new Map<string, string | null>();
  private chars = 0;

  constructor(private readonly maxChars: number) {}

  get(key: string): string | null | undefined {
    const v = this.entries.get(key);
    if (v !== undefined) {
      this.entries.delete(key);
      this.entries.set(key, v);
    }
    return v;
  }

  set(key: string, value: string | null): void {
    const weight = key.length + (value?.length ?? 0);
    const old = this.entries.get(key);
    if (old !== undefined) {
      this.entries.delete(key);
      this.chars -= key.length + (old?.length ?? 0);
    }
    if (weight > this.maxChars) return;
    this.entries.set(key, value);
    this.chars += weight;
    for (const [k, v] of this.entries) {
      if (this.chars <= this.maxChars) break;
      this.entries.delete(k);
      this.chars -= k.length + (v?.length ?? 0);
    }
  }

  get size(): number {
    return this.entries.size;
  }
}

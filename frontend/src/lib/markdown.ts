// Replies as sanitised HTML: marked, then DOMPurify; every link opens
// outside the page.
export function renderMarkdown(text: string): string {
  void text;
  throw new Error("not built yet");
}

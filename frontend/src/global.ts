// Page-wide behaviour: no context menu outside editable text or a selection,
// and no reload by keyboard.
function editable(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target.isContentEditable;
}

export function installGlobalBehaviour(): void {
  document.addEventListener("contextmenu", (e) => {
    const selected = (window.getSelection()?.toString() ?? "") !== "";
    if (!editable(e.target) && !selected) e.preventDefault();
  });
  document.addEventListener("keydown", (e) => {
    const reload = e.key === "F5" || ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === "r" || e.key === "R"));
    if (reload) e.preventDefault();
  });
}

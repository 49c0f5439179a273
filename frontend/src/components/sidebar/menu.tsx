// A small drop-down menu: a trigger button and a list of items that closes on
// a choice, on Escape and on a click elsewhere.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";

export function Menu(props: {
  /** The trigger's accessible name. */
  label: string;
  trigger: ComponentChildren;
  triggerClass?: string;
  align?: "left" | "right";
  /** Renders the items; `close` shuts the menu (items call it before acting). */
  children: (close: () => void) => ComponentChildren;
}) {
  const [open, setOpen] = useState(false);
  const rootRef = useRef<HTMLDivElement>(null);
  const triggerRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!open) return;
    const root = rootRef.current;
    root?.querySelector<HTMLElement>("[role=menuitem]")?.focus();
    const onDown = (e: MouseEvent) => {
      if (root && !root.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        setOpen(false);
        triggerRef.current?.focus();
      } else if ((e.key === "ArrowDown" || e.key === "ArrowUp") && root) {
        const items = [...root.querySelectorAll<HTMLElement>("[role=menuitem]:not([disabled])")];
        if (items.length === 0) return;
        e.preventDefault();
        const at = items.indexOf(document.activeElement as HTMLElement);
        const step = e.key === "ArrowDown" ? 1 : -1;
        items[(at + step + items.length) % items.length].focus();
      }
    };
    document.addEventListener("mousedown", onDown, true);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown, true);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  const close = () => setOpen(false);
  return (
    <div class="menu" ref={rootRef}>
      <button
        type="button"
        ref={triggerRef}
        class={props.triggerClass}
        aria-label={props.label}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        {props.trigger}
      </button>
      {open && (
        <div class={"menu-popup " + (props.align ?? "left")} role="menu" aria-label={props.label}>
          {props.children(close)}
        </div>
      )}
    </div>
  );
}

/** One entry of a menu. */
export function MenuItem(props: {
  onSelect: () => void;
  close: () => void;
  children: ComponentChildren;
  label?: string;
  danger?: boolean;
  class?: string;
}) {
  return (
    <button
      type="button"
      role="menuitem"
      aria-label={props.label}
      class={"menu-item" + (props.danger ? " danger" : "") + (props.class ? " " + props.class : "")}
      onClick={() => {
        props.close();
        props.onSelect();
      }}
    >
      {props.children}
    </button>
  );
}

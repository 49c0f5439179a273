// An agent's icon in its colour, and the pickers the dialogs and the agent
// settings use to choose them. The ids are stored in the agent's profile, so
// they never change; an id this build does not know (a profile written by a
// newer version) falls back to the first icon rather than showing nothing.
import type { JSX } from "preact";
import "./agent_icon.css";

export const AGENT_ICON_IDS = [
  "ai-brain",
  "user-ai",
  "robot",
  "bot",
  "server-stack",
  "cloud",
  "database",
  "command-line",
  "source-code",
  "git-branch",
  "bug",
  "test-tube",
  "shield",
  "analytics",
  "search",
  "book",
  "quill",
  "language",
  "paint-board",
  "globe",
  "mail",
  "calendar",
  "briefcase",
  "money",
  "idea",
  "rocket",
] as const;

export type AgentIconId = (typeof AGENT_ICON_IDS)[number];

/** "" is no colour: the icon takes the text colour. */
export const AGENT_COLOR_IDS = [
  "",
  "red",
  "orange",
  "amber",
  "lime",
  "emerald",
  "teal",
  "sky",
  "blue",
  "violet",
  "fuchsia",
  "rose",
] as const;

export type AgentColorId = (typeof AGENT_COLOR_IDS)[number];

const COLOR_VALUES: Record<Exclude<AgentColorId, "">, string> = {
  red: "#e03131",
  orange: "#f76707",
  amber: "#f59f00",
  lime: "#74b816",
  emerald: "#0ca678",
  teal: "#0c8599",
  sky: "#1c9fe0",
  blue: "#3b5bdb",
  violet: "#7048e8",
  fuchsia: "#c2255c",
  rose: "#e64980",
};

const COLOR_LABELS: Record<AgentColorId, string> = {
  "": "No colour",
  red: "Red",
  orange: "Orange",
  amber: "Amber",
  lime: "Lime",
  emerald: "Emerald",
  teal: "Teal",
  sky: "Sky",
  blue: "Blue",
  violet: "Violet",
  fuchsia: "Fuchsia",
  rose: "Rose",
};

/** The icon shown for an id: the id itself when known, else the first icon. */
export function iconOrDefault(id: string): AgentIconId {
  return (AGENT_ICON_IDS as readonly string[]).includes(id) ? (id as AgentIconId) : AGENT_ICON_IDS[0];
}

/** The CSS colour of a colour id; null for no colour and for unknown ids. */
export function colorValue(id: string): string | null {
  return Object.hasOwn(COLOR_VALUES, id) ? COLOR_VALUES[id as Exclude<AgentColorId, "">] : null;
}

export function colorLabel(id: string): string {
  return Object.hasOwn(COLOR_LABELS, id) ? COLOR_LABELS[id as AgentColorId] : id;
}

/** Readable label of an icon id ("server-stack" → "Server stack"). */
export function iconLabel(id: string): string {
  const words = id.replace(/-/g, " ");
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// Line drawings on a 24-unit grid, stroked in the current colour.
const ICON_SHAPES: Record<AgentIconId, JSX.Element> = {
  "ai-brain": (
    <>
      <path d="M9 4a3 3 0 0 0-3 3 3 3 0 0 0-2 5 3 3 0 0 0 2 5 3 3 0 0 0 3 3h1V4z" />
      <path d="M15 4a3 3 0 0 1 3 3 3 3 0 0 1 2 5 3 3 0 0 1-2 5 3 3 0 0 1-3 3h-1V4z" />
      <path d="M7 10h3M14 14h3" />
    </>
  ),
  "user-ai": (
    <>
      <circle cx="10" cy="8" r="3.5" />
      <path d="M3.5 20a6.5 6.5 0 0 1 11.5-4" />
      <path d="M18 13l1 2.5 2.5 1-2.5 1-1 2.5-1-2.5-2.5-1 2.5-1z" />
    </>
  ),
  robot: (
    <>
      <rect x="4" y="8" width="16" height="11" rx="2.5" />
      <path d="M12 8V4.5M2 13v2M22 13v2" />
      <circle cx="12" cy="3.8" r="0.8" />
      <circle cx="9" cy="13" r="1.2" />
      <circle cx="15" cy="13" r="1.2" />
      <path d="M9.5 16.5h5" />
    </>
  ),
  bot: (
    <>
      <path d="M5 6h14a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2h-8l-4 3v-3H5a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2z" />
      <path d="M9 11v1.5M15 11v1.5" />
    </>
  ),
  "server-stack": (
    <>
      <rect x="4" y="4" width="16" height="6" rx="1.5" />
      <rect x="4" y="14" width="16" height="6" rx="1.5" />
      <path d="M7.5 7h.01M7.5 17h.01M11 7h5M11 17h5" />
    </>
  ),
  cloud: <path d="M7 18a4.5 4.5 0 0 1-.6-8.96A6 6 0 0 1 17.8 8.5 4.75 4.75 0 0 1 17 18z" />,
  database: (
    <>
      <ellipse cx="12" cy="5.5" rx="7" ry="2.5" />
      <path d="M5 5.5v13c0 1.4 3.1 2.5 7 2.5s7-1.1 7-2.5v-13" />
      <path d="M5 12c0 1.4 3.1 2.5 7 2.5s7-1.1 7-2.5" />
    </>
  ),
  "command-line": (
    <>
      <rect x="3" y="4.5" width="18" height="15" rx="2" />
      <path d="M7 10l3 2.5L7 15M12.5 15h4.5" />
    </>
  ),
  "source-code": <path d="M8.5 7L3.5 12l5 5M15.5 7l5 5-5 5M13.5 5l-3 14" />,
  "git-branch": (
    <>
      <circle cx="6.5" cy="5.5" r="2" />
      <circle cx="6.5" cy="18.5" r="2" />
      <circle cx="17.5" cy="7.5" r="2" />
      <path d="M6.5 7.5v9M17.5 9.5c0 4-11 2.5-11 7" />
    </>
  ),
  bug: (
    <>
      <rect x="7" y="7.5" width="10" height="12" rx="5" />
      <path d="M9 7.5a3 3 0 0 1 6 0M12 11v8.5M3.5 13H7M17 13h3.5M4.5 8.5l3 2M19.5 8.5l-3 2M4.5 18.5l3-2M19.5 18.5l-3-2" />
    </>
  ),
  "test-tube": (
    <>
      <path d="M9 3h6M10 3v14a2 2 0 0 0 4 0V3" />
      <path d="M10 12h4" />
    </>
  ),
  shield: (
    <>
      <path d="M12 3l7.5 3v5.5c0 4.5-3.2 8-7.5 9.5-4.3-1.5-7.5-5-7.5-9.5V6z" />
      <path d="M9 12l2.2 2.2L15.5 10" />
    </>
  ),
  analytics: <path d="M4 4v16h16M8 16v-4M12 16V8M16 16v-6" />,
  search: (
    <>
      <circle cx="10.5" cy="10.5" r="6" />
      <path d="M15 15l5 5" />
    </>
  ),
  book: (
    <>
      <path d="M5 4.5A1.5 1.5 0 0 1 6.5 3H19v15H6.5A1.5 1.5 0 0 0 5 19.5z" />
      <path d="M5 19.5A1.5 1.5 0 0 0 6.5 21H19v-3" />
    </>
  ),
  quill: (
    <>
      <path d="M20 4C11 5 6.5 10 5 20c3-4 6-6 10-6.5L13 12l4-.5C19 9 20 6.5 20 4z" />
      <path d="M5 20l6-8" />
    </>
  ),
  language: (
    <>
      <path d="M4 6h9M8.5 4v2M6 6c.5 3 3 6 6 7.5M11 6c-.5 3-3 6-6 7.5" />
      <path d="M12.5 20l4-9 4 9M14 17h5" />
    </>
  ),
  "paint-board": (
    <>
      <path d="M12 3a9 9 0 1 0 0 18c1.4 0 2-1 1.6-2.2-.5-1.3.4-2.3 1.7-2.3H18a3 3 0 0 0 3-3A9 9 0 0 0 12 3z" />
      <circle cx="7.5" cy="11" r="1.1" />
      <circle cx="10" cy="7" r="1.1" />
      <circle cx="14.5" cy="7" r="1.1" />
    </>
  ),
  globe: (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M3 12h18M12 3c2.5 2.5 3.8 5.5 3.8 9s-1.3 6.5-3.8 9c-2.5-2.5-3.8-5.5-3.8-9S9.5 5.5 12 3z" />
    </>
  ),
  mail: (
    <>
      <rect x="3" y="5" width="18" height="14" rx="2" />
      <path d="M3.5 6.5L12 13l8.5-6.5" />
    </>
  ),
  calendar: (
    <>
      <rect x="3.5" y="5" width="17" height="15" rx="2" />
      <path d="M3.5 10h17M8 3v4M16 3v4" />
    </>
  ),
  briefcase: (
    <>
      <rect x="3" y="7" width="18" height="13" rx="2" />
      <path d="M9 7V5.5A1.5 1.5 0 0 1 10.5 4h3A1.5 1.5 0 0 1 15 5.5V7M3 13h18" />
    </>
  ),
  money: (
    <>
      <rect x="2.5" y="6" width="19" height="12" rx="2" />
      <circle cx="12" cy="12" r="2.8" />
      <path d="M6 9.5v5M18 9.5v5" />
    </>
  ),
  idea: (
    <>
      <path d="M9 17h6M10 20.5h4M12 3a6 6 0 0 0-3.5 10.9c.3.3.5.7.5 1.1v2h6v-2c0-.4.2-.8.5-1.1A6 6 0 0 0 12 3z" />
    </>
  ),
  rocket: (
    <>
      <path d="M12 3c3 2 4.5 5.5 4.5 9.5L14 17h-4l-2.5-4.5C7.5 8.5 9 5 12 3z" />
      <circle cx="12" cy="9.5" r="1.5" />
      <path d="M7.5 12.5L5 15l1 3.5L10 17M16.5 12.5L19 15l-1 3.5L14 17M11 20h2" />
    </>
  ),
};

export interface AgentIconProps {
  icon: string;
  color: string;
  /** Pixel size of the square; 18 unless given. */
  size?: number;
  /** Adds an accessible name; without it the icon is decorative. */
  label?: string;
}

/** An agent's icon, drawn in its colour on a tinted tile. */
export function AgentIcon({ icon, color, size = 18, label }: AgentIconProps) {
  const id = iconOrDefault(icon);
  const tint = colorValue(color);
  // The tint comes from the fixed table above, never from the profile.
  const style = tint ? `color: ${tint}; --agent-tint: ${tint}` : undefined;
  return (
    // biome-ignore lint/a11y/useAriaPropsSupportedByRole: the span takes the role "img" whenever it has a label
    <span
      class={"agent-icon" + (tint ? " tinted" : "")}
      style={style}
      role={label ? "img" : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : true}
      data-icon={id}
    >
      <svg
        viewBox="0 0 24 24"
        width={size}
        height={size}
        fill="none"
        stroke="currentColor"
        stroke-width="1.6"
        stroke-linecap="round"
        stroke-linejoin="round"
      >
        {ICON_SHAPES[id]}
      </svg>
    </span>
  );
}

/** A grid of the icons; the chosen one is pressed. */
export function AgentIconPicker(props: { value: string; color: string; onChange: (id: AgentIconId) => void }) {
  const current = iconOrDefault(props.value);
  return (
    <div class="agent-icon-picker" role="radiogroup" aria-label="Icon">
      {AGENT_ICON_IDS.map((id) => (
        <button
          type="button"
          key={id}
          role="radio"
          aria-checked={id === current}
          aria-label={iconLabel(id)}
          title={iconLabel(id)}
          class={"agent-icon-choice" + (id === current ? " chosen" : "")}
          onClick={() => props.onChange(id)}
        >
          <AgentIcon icon={id} color={props.color} size={18} />
        </button>
      ))}
    </div>
  );
}

/** A row of colour swatches, "no colour" first. */
export function AgentColorPicker(props: { value: string; onChange: (id: AgentColorId) => void }) {
  const current = colorValue(props.value) ? props.value : "";
  return (
    <div class="agent-color-picker" role="radiogroup" aria-label="Colour">
      {AGENT_COLOR_IDS.map((id) => {
        const tint = colorValue(id);
        return (
          <button
            type="button"
            key={id || "none"}
            role="radio"
            aria-checked={id === current}
            aria-label={colorLabel(id)}
            title={colorLabel(id)}
            class={"agent-color-choice" + (id === current ? " chosen" : "") + (tint ? "" : " none")}
            style={tint ? { background: tint } : undefined}
            onClick={() => props.onChange(id)}
          />
        );
      })}
    </div>
  );
}

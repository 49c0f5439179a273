// One group of the sidebar: a connection's sessions, with the project's
// header, menu and problems when the group is a project's.
import { memo } from "preact/compat";
import { ErrorMessage } from "../error_message";
import { useState } from "preact/hooks";
import type { ProjectDto } from "../../ipc/bindings";
import { revealItemInDir } from "../../ipc/plugins";
import { plainError } from "../../lib/errors";
import {
  createSession,
  deleteSession,
  newChatInProject,
  relocateProjectViaPicker,
  openChat,
  toggleGroup,
} from "../../state/actions";
import {
  collapsedGroups,
  connections,
  isStreaming,
  listingErrors,
  projectErrors,
  selection,
  sessionKey,
  sessions,
  unread,
} from "../../state/store";
import { Menu, MenuItem } from "./menu";
import { confirmRemoveProject } from "./project_flows";
import { groupSessions, listingFailureText, type SessionGroup } from "./sidebar_model";

function logged(what: string) {
  return (e: unknown) => console.error(what, e);
}

export function SessionGroupView(props: {
  group: SessionGroup;
  /** Whether the group shows its header (more than one group to tell apart). */
  header: boolean;
  /** A caption without controls (the active server's name). */
  caption?: string;
  onRename: (project: ProjectDto) => void;
}) {
  const { group, header } = props;
  const project = group.project;
  const [error, setError] = useState<string | null>(null);
  const collapsed = project !== null && collapsedGroups.value.has(group.connectionId);
  const openingError = project ? (projectErrors.value[project.id] ?? null) : null;

  const run = (action: () => Promise<unknown>) => {
    setError(null);
    action().catch((e) => setError(plainError(e)));
  };

  const remove = (p: ProjectDto) => {
    setError(null);
    void confirmRemoveProject(p).then((failure) => {
      if (failure) setError(failure);
    });
  };

  return (
    <section class="session-group" aria-label={group.title}>
      {props.caption && <div class="group-caption">{props.caption}</div>}
      {header && (
        <div class="group-header">
          {project ? (
            <button
              type="button"
              class="group-toggle"
              aria-expanded={!collapsed}
              onClick={() => void toggleGroup(group.connectionId).catch(logged("Failed to toggle the group:"))}
            >
              <span class={"chevron" + (collapsed ? " closed" : "")} aria-hidden="true">
                ▾
              </span>
              <span class="group-title">{group.title}</span>
            </button>
          ) : (
            <span class="group-toggle static">
              <span class="group-title">{group.title}</span>
            </span>
          )}
          {project ? (
            <Menu label={"Actions for " + project.name} trigger="⋯" triggerClass="group-menu" align="right">
              {(close) => (
                <>
                  <MenuItem close={close} onSelect={() => run(() => newChatInProject(project))}>
                    {"New chat in " + project.name}
                  </MenuItem>
                  <MenuItem close={close} onSelect={() => run(() => revealItemInDir(project.path))}>
                    Reveal in file manager
                  </MenuItem>
                  <MenuItem close={close} onSelect={() => props.onRename(project)}>
                    Rename…
                  </MenuItem>
                  <MenuItem close={close} danger onSelect={() => remove(project)}>
                    Remove from list…
                  </MenuItem>
                </>
              )}
            </Menu>
          ) : (
            <button
              type="button"
              class="group-menu"
              aria-label={"New chat in " + group.title}
              title={"New chat in " + group.title}
              onClick={() => run(() => createSession(group.connectionId, true))}
            >
              +
            </button>
          )}
        </div>
      )}
      <ErrorMessage class="group-error" text={openingError} alert={false} />
      <ErrorMessage class="group-error" text={error} alert={false} />
      {!collapsed &&
        (project?.folderMissing ? (
          <div class="group-missing">
            <span>Folder not found</span>
            <div class="group-missing-actions">
              <button type="button" onClick={() => run(() => relocateProjectViaPicker(project))}>
                Choose another folder…
              </button>
              <button type="button" onClick={() => remove(project)}>
                Remove
              </button>
            </div>
          </div>
        ) : (
          <SessionRows connectionId={group.connectionId} />
        ))}
    </section>
  );
}

function SessionRows(props: { connectionId: string }) {
  const sel = selection.value;
  const rows: RowView[] = groupSessions(sessions.value, props.connectionId).map((s) => ({
    connectionId: s.connectionId,
    id: s.id,
    title: s.title,
    selected: sel !== null && sel.connectionId === s.connectionId && sel.sessionId === s.id,
    mark: isStreaming(s) ? "working" : unread.value.has(sessionKey(s.connectionId, s.id)) ? "ready" : null,
  }));
  const descriptor = connections.value.find((c) => c.id === props.connectionId);
  // A connection that is not up yet is assumed to allow it; the command says otherwise if not.
  const canDelete = descriptor ? descriptor.supportsDelete : true;
  const failure = listingErrors.value[props.connectionId];
  const why = failure === undefined ? null : listingFailureText(props.connectionId, descriptor !== undefined, failure);
  if (rows.length === 0) {
    return why ? (
      <ErrorMessage class="no-sessions listing-error" text={why} alert={false} />
    ) : (
      <p class="no-sessions">No sessions yet</p>
    );
  }
  return (
    <>
      <ErrorMessage class="no-sessions listing-error" text={why} alert={false} />
      <RowList rows={rows} canDelete={canDelete} />
    </>
  );
}

/** What a row shows. */
interface RowView {
  connectionId: string;
  id: string;
  title: string;
  selected: boolean;
  mark: "working" | "ready" | null;
}

function sameRow(r: RowView, o: RowView): boolean {
  return (
    r.id === o.id &&
    r.connectionId === o.connectionId &&
    r.title === o.title &&
    r.selected === o.selected &&
    r.mark === o.mark
  );
}

function sameRows(a: { rows: RowView[]; canDelete: boolean }, b: { rows: RowView[]; canDelete: boolean }): boolean {
  if (a.canDelete !== b.canDelete || a.rows.length !== b.rows.length) return false;
  return a.rows.every((r, i) => sameRow(r, b.rows[i]!));
}

// A streaming reply changes its session many times a second; the list is
// drawn again only when what its rows show changes, not for every chunk.
const RowList = memo(function RowList({ rows, canDelete }: { rows: RowView[]; canDelete: boolean }) {
  return (
    <ul class="session-rows">
      {rows.map((row) => (
        <Row key={row.id} row={row} canDelete={canDelete} />
      ))}
    </ul>
  );
}, sameRows);

// Opening a session changes two rows of the list; only those are drawn again.
const Row = memo(
  function Row({ row, canDelete }: { row: RowView; canDelete: boolean }) {
    const { connectionId, id, title, selected, mark } = row;
    return (
      <li class={"session-row" + (selected ? " selected" : "")}>
        <button
          type="button"
          class="session-open"
          aria-current={selected ? "true" : undefined}
          onClick={() => void openChat(connectionId, id).catch(logged("Failed to open the session:"))}
        >
          <span class="session-title">{title}</span>
          {mark && <span class={"mark " + mark}>{mark === "working" ? "Generating response…" : "Response ready"}</span>}
        </button>
        {canDelete && (
          <button
            type="button"
            class="session-delete"
            aria-label="Delete session"
            title="Delete session"
            onClick={() => void deleteSession(connectionId, id).catch(logged("Failed to delete the session:"))}
          >
            <svg
              viewBox="0 0 24 24"
              width="14"
              height="14"
              fill="none"
              stroke="currentColor"
              stroke-width="1.8"
              stroke-linecap="round"
              aria-hidden="true"
            >
              <path d="M4 7h16M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3" />
            </svg>
          </button>
        )}
      </li>
    );
  },
  (a, b) => a.canDelete === b.canDelete && sameRow(a.row, b.row),
);

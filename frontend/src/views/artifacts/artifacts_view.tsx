// The files of the active agent: its own workspace ("General") or one of its
// projects, as a tree with previews in tabs. The listing follows the disk by
// polling while the page is on screen.
import { effect } from "@preact/signals";
import { useEffect, useMemo, useRef } from "preact/hooks";
import { ErrorMessage } from "../../components/error_message";
import { trackViewOpened, type ArtifactContentDto, type ArtifactEntryDto } from "../../ipc/bindings";
import { activeAgent, activeServer, projects, projectsListedFor, route, type Route } from "../../state/store";
import { navigate, reloadProjects } from "../../state/actions";
import { replaceRoute } from "../../state/router";
import { formatSize } from "../../lib/format";
import { highlightLong } from "../../lib/highlight";
import { createFilesState, type FilesState } from "./files_state";
import { startPoller } from "./poller";
import { TextPreview } from "./text_preview";
import { imageSource, workspacePath, type FileTab } from "./tree_model";
import "./artifacts_view.css";

const POLL_INTERVAL_MS = 4000;

/** The route of what the view shows: its project (none: the workspace), the open files, the one on screen. */
function filesRoute(state: FilesState): Route {
  const query: Record<string, string> = {};
  const project = state.projectId.value;
  const active = state.activeTab.value;
  if (project !== null) query.project = project;
  if (active !== null) query.active = active;
  return { name: "artifacts", query, files: state.tabs.value.map((t) => t.path) };
}

export default function ArtifactsView() {
  // The address names a project by id: it is taken once the active agent's
  // projects are listed, so that a reload finds it instead of falling back
  // to the workspace. Once shown, the view stays.
  const agent = activeAgent.value;
  const shown = useRef(false);
  if ((agent !== null && projectsListedFor.value === agent.id) || activeServer.value !== null) shown.current = true;
  if (!shown.current) return <div class="loading">Loading…</div>;
  return <FilesBrowser />;
}

function FilesBrowser() {
  const agent = activeAgent.value;
  const projectList = projects.value;

  // What the address asked for when the view opened.
  const asked = useMemo(() => (route.value.name === "artifacts" ? route.value : { name: "artifacts" as const }), []);
  const state = useMemo(() => {
    const wanted = asked.query?.project ?? null;
    const initial = wanted !== null && projects.value.some((p) => p.id === wanted) ? wanted : null;
    // A project removed elsewhere answers "not found": the list of projects then tells.
    const projectNotFound = () =>
      void reloadProjects().catch((e) => console.error("Failed to list the projects again:", e));
    return createFilesState({ highlight: highlightLong, projectNotFound }, initial);
    // The state lives as long as the view.
  }, []);

  useEffect(() => {
    trackViewOpened("files").catch((e) => console.error("Failed to report the files view:", e));
    void state.selectProject(state.projectId.value);
    // The files of the address, when the project they belong to is the one shown.
    if (state.projectId.value === (asked.query?.project ?? null)) {
      for (const path of asked.files ?? []) void state.openFile({ path, name: path.slice(path.lastIndexOf("/") + 1) });
      const active = asked.query?.active;
      if (active !== undefined && state.tabs.value.some((t) => t.path === active)) state.activeTab.value = active;
    }
    // From now on the address follows what the view shows, in place of the current entry.
    const stopFollowing = effect(() => {
      const r = filesRoute(state);
      if (route.peek().name === "artifacts") replaceRoute(r);
    });
    const poller = startPoller(() => state.refresh(), POLL_INTERVAL_MS);
    return () => {
      stopFollowing();
      poller.stop();
    };
  }, [state]);

  // The names of the projects seen, for one that leaves the list.
  const names = useRef<Record<string, string>>({});
  for (const p of projectList) names.current[p.id] = p.name;

  // Another agent: back to the workspace. A project that left the list: the
  // view says so, and offers the workspace.
  const agentId = agent?.id ?? null;
  const lastAgent = useRef(agentId);
  useEffect(() => {
    const selected = state.projectId.value;
    if (lastAgent.current !== agentId) {
      lastAgent.current = agentId;
      void state.selectProject(null);
    } else if (selected !== null && !projectList.some((p) => p.id === selected) && state.gone.value === null) {
      state.projectGone(names.current[selected] ?? "that project");
    }
  }, [agentId, projectList, state]);

  const selectedId = state.projectId.value;
  const selectedProject = projectList.find((p) => p.id === selectedId) ?? null;
  const folder = selectedProject ? selectedProject.path : agent ? workspacePath(agent.dir) : "";

  return (
    <div class="files-view">
      <header class="files-header">
        <button type="button" class="files-back" onClick={() => void navigate({ name: "chat" })}>
          Back to chat
        </button>
        <h1>Files</h1>
        <label class="files-project">
          <span>Project</span>
          <select
            aria-label="Project"
            value={selectedId ?? ""}
            onChange={(e) => {
              const v = (e.currentTarget as HTMLSelectElement).value;
              void state.selectProject(v === "" ? null : v);
            }}
          >
            <option value="">General</option>
            {projectList.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        </label>
        <span class="files-folder" title={folder}>
          {folder}
        </span>
      </header>
      {state.actionError.value !== null && (
        <div class="files-error" role="alert">
          {state.actionError.value}
          <button type="button" aria-label="Dismiss" onClick={() => (state.actionError.value = null)}>
            ×
          </button>
        </div>
      )}
      {state.gone.value !== null && (
        <div class="files-gone" role="alert">
          <p>The project “{state.gone.value}” was removed, so its files can't be shown here anymore.</p>
          <button type="button" onClick={() => void state.selectProject(null)}>
            Show the General files
          </button>
        </div>
      )}
      <div class="files-body">
        <nav class="files-tree" aria-label="Files">
          <ErrorMessage class="files-error" text={state.rootError.value} alert={false} />
          <DirList state={state} dir="" depth={0} />
        </nav>
        <Preview state={state} />
      </div>
    </div>
  );
}

function DirList(props: { state: FilesState; dir: string; depth: number }) {
  const { state, dir, depth } = props;
  const entries = state.tree.value.listings[dir];
  if (entries === undefined) {
    return state.loadingDirs.value.has(dir) ? (
      <p class="files-note" style={indent(depth)}>
        Loading…
      </p>
    ) : null;
  }
  if (entries.length === 0) {
    return (
      <p class="files-note" style={indent(depth)}>
        {dir === "" ? "This folder is empty." : "Empty folder"}
      </p>
    );
  }
  return (
    <ul class="files-list" role={dir === "" ? "tree" : "group"}>
      {entries.map((e) => (
        <EntryRow key={e.path} state={state} entry={e} depth={depth} />
      ))}
    </ul>
  );
}

function EntryRow(props: { state: FilesState; entry: ArtifactEntryDto; depth: number }) {
  const { state, entry, depth } = props;
  const expanded = entry.isDir && state.tree.value.expanded.has(entry.path);
  const active = !entry.isDir && state.activeTab.value === entry.path;
  return (
    // biome-ignore lint/a11y/useFocusableInteractive: keyboard focus goes to the row's buttons, not to the item
    <li role="treeitem" aria-expanded={entry.isDir ? expanded : undefined} aria-selected={active}>
      <div class={"files-row" + (active ? " active" : "")} style={indent(depth)}>
        <button
          type="button"
          class="files-entry"
          title={entry.path}
          onClick={() => void (entry.isDir ? state.toggleDir(entry.path) : state.openFile(entry))}
        >
          <span class="files-marker" aria-hidden="true">
            {entry.isDir ? (expanded ? "▾" : "▸") : ""}
          </span>
          <span class="files-name">{entry.name}</span>
        </button>
        {!entry.isDir && <span class="files-size">{formatSize(entry.size)}</span>}
        <button
          type="button"
          class="files-delete"
          aria-label={"Delete " + entry.name}
          title="Delete"
          onClick={() => void state.deleteEntry(entry)}
        >
          ×
        </button>
      </div>
      {expanded && <DirList state={state} dir={entry.path} depth={depth + 1} />}
    </li>
  );
}

function indent(depth: number) {
  return { paddingLeft: `${0.5 + depth * 1}rem` };
}

function Preview(props: { state: FilesState }) {
  const { state } = props;
  const tabs = state.tabs.value;
  const current = tabs.find((t) => t.path === state.activeTab.value) ?? null;
  return (
    <section class="files-preview" aria-label="Preview">
      {tabs.length > 0 && (
        <div class="files-tabs" role="tablist">
          {tabs.map((t) => (
            <div key={t.path} class={"files-tab" + (t === current ? " active" : "")}>
              <button
                type="button"
                role="tab"
                aria-selected={t === current}
                title={t.path}
                onClick={() => (state.activeTab.value = t.path)}
              >
                {t.name}
              </button>
              <button
                type="button"
                class="files-tab-close"
                aria-label={"Close " + t.name}
                onClick={() => state.closeTab(t.path)}
              >
                ×
              </button>
            </div>
          ))}
        </div>
      )}
      {current === null ? (
        <p class="files-note files-empty">Open a file to preview it.</p>
      ) : (
        <TabContent tab={current} />
      )}
    </section>
  );
}

function TabContent(props: { tab: FileTab }) {
  const { tab } = props;
  if (tab.error !== null) return <ErrorMessage class="files-error" text={tab.error} alert={false} />;
  if (tab.content === null) return <p class="files-note">Loading…</p>;
  const c = tab.content;
  return (
    <div class="files-content" role="tabpanel">
      <div class="files-meta">
        <span class="files-path">{tab.path}</span>
        <span>{formatSize(c.size)}</span>
      </div>
      <ContentBody tab={tab} content={c} />
    </div>
  );
}

function ContentBody(props: { tab: FileTab; content: ArtifactContentDto }) {
  const { tab, content } = props;
  if (content.kind === "text") return <TextPreview text={content.text ?? ""} highlighted={tab.highlighted} />;
  if (content.kind === "image") {
    const src = imageSource(content);
    if (src !== null) {
      return (
        <div class="files-image">
          <img src={src} alt={tab.name} />
        </div>
      );
    }
  }
  return <p class="files-note files-describe">{describe(content)}</p>;
}

function describe(content: ArtifactContentDto): string {
  const kind = content.mimeType !== null ? content.mimeType + " file" : "file";
  switch (content.kind) {
    case "too_large":
      return "This " + kind + " is too large to preview (" + formatSize(content.size) + ").";
    case "binary":
      return "This " + kind + " is not text, so there is no preview.";
    case "image":
      return "This image can't be previewed.";
    default:
      return "No preview.";
  }
}

// The framework's commands the front end uses (dialogs, notifications,
// opener, window, app version, updater, process), by their plugin names.
import { invoke } from "./transport";

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
}

/** A folder or file picker; resolves with the chosen path, or null when cancelled. */
export async function openDialog(options: OpenDialogOptions): Promise<string | null> {
  const r = await invoke<string | string[] | null>("plugin:dialog|open", { options });
  if (Array.isArray(r)) return r[0] ?? null;
  return r ?? null;
}

/** What the dialog plugin answers where there is no display (served to a browser). */
export const DIALOGS_NEED_DISPLAY = "dialogs need a display";

export function isNoDisplayForDialogs(e: unknown): boolean {
  return e === DIALOGS_NEED_DISPLAY;
}

/** One folder's subfolders, for choosing a folder in the page. */
export interface FolderListing {
  /** The folder, absolute, links resolved. */
  path: string;
  /** Its parent; null for "/". */
  parent: string | null;
  /** Subfolder names, sorted. */
  folders: string[];
  /** Whether the listing was cut short (a very large folder). */
  truncated: boolean;
}

/** The subfolders of `path` ("" or "~" for the home folder, "~/…" under it). */
export function listFolders(path: string): Promise<FolderListing> {
  return invoke<FolderListing>("plugin:dialog|list_folders", { path });
}

export function confirmDialog(message: string, title: string): Promise<boolean> {
  return invoke<unknown>("plugin:dialog|message", {
    message,
    title,
    kind: "warning",
    buttons: "OkCancel",
  }).then((r) => r === true || r === "Ok");
}

export type NotificationPermission = "granted" | "denied" | "default";

/** The OS permission as it stands; "prompt" answers mean it is still undecided. */
export async function notificationPermission(): Promise<NotificationPermission> {
  const state = await invoke<string>("plugin:notification|permission_state");
  return state === "granted" || state === "denied" ? state : "default";
}

export function requestNotificationPermission(): Promise<NotificationPermission> {
  return invoke<NotificationPermission>("plugin:notification|request_permission");
}

export function notify(title: string, body: string, extra?: Record<string, unknown>): Promise<unknown> {
  return invoke("plugin:notification|notify", { options: { title, body, extra } });
}

export function openUrl(url: string): Promise<unknown> {
  return invoke("plugin:opener|open_url", { url });
}

export function revealItemInDir(path: string): Promise<unknown> {
  return invoke("plugin:opener|reveal_item_in_dir", { paths: [path] });
}

export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

export interface WindowState {
  visible: boolean;
  focused: boolean;
}

/** Brings the window to the front (unminimize, show, focus); failures ignored. */
export async function focusWindow(): Promise<void> {
  for (const c of ["unminimize", "show", "set_focus"]) {
    try {
      await invoke("plugin:window|" + c, { label: "main" });
    } catch (e) {
      console.error("Failed to bring the window forward:", e);
    }
  }
}

/** What the updater's check answers when an update is available. */
export interface UpdateCheckResult {
  /** The handle to pass back to download and install it. */
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  /** The release notes. */
  body: string | null;
}

/** Resolves with the available update, or null when the application is up to date. */
export function checkForUpdate(): Promise<UpdateCheckResult | null> {
  return invoke<UpdateCheckResult | null>("plugin:updater|check");
}

export function downloadAndInstallUpdate(rid: number): Promise<unknown> {
  return invoke("plugin:updater|download_and_install", { rid });
}

export function restartProcess(): Promise<unknown> {
  return invoke("plugin:process|restart");
}

/**
 * What the restart that started the running program said of it (the program
 * an update installed was not started, why, and which version runs
 * instead), or null: given once.
 */
export function takeRestartNotice(): Promise<string | null> {
  return invoke<string | null>("plugin:process|restart_notice");
}

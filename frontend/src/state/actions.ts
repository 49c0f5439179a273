// What the views do to the shared state: every action calls the application
// commands, updates the signals of store.ts, and reports a failure as an
// error banner (or rejects, for the dialogs and forms that show it inline).
// Background refreshes only log their failures. The actions live in the
// modules of this folder by area; this is the one place views import them
// from.

// ---- start-up and navigation ----
export {
  startApp,
  resyncChat,
  checkForUpdates,
  installUpdate,
  declineUpdate,
  changeAnalyticsEnabled,
} from "./startup";
export { navigate, reloadOnboarding } from "./navigation";
export { openSessionFromNotification } from "./notification_clicks";

// ---- agents, servers, connections ----
export {
  reloadAgents,
  reloadTemplates,
  switchAgent,
  reloadServers,
  connectServer,
  serverOnline,
  switchServer,
} from "./agents";
export { reloadConnections, reloadWorkDir } from "./connections";

// ---- projects ----
export {
  reloadProjects,
  setActiveProject,
  addProjectViaPicker,
  relocateProjectViaPicker,
  setProjectShell,
  renameProject,
  removeProject,
  toggleGroup,
  expandGroup,
  newChatInProject,
} from "./projects";
export { chooseFolder } from "./folder_choice";

// ---- sessions ----
export {
  loadSessions,
  loadMessages,
  openChat,
  selectSession,
  createSession,
  send,
  stop,
  stopSession,
  answerPermission,
  deleteSession,
  chooseModel,
  chooseMode,
  chooseEffort,
  chooseSkills,
  takeGivenBack,
  type Attachment,
} from "./sessions";
export { keepDraft } from "./prompts";
export { reloadComposer } from "./composer";
export { addBanner, dismissBanner } from "./banners";

// ---- notifications ----
export {
  saveNotificationSettings,
  sendTestNotification,
  dismissToast,
  noSystemNotifications,
} from "./notifications";

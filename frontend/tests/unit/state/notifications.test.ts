import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deliverForTest } from "../../../src/ipc/transport";
import { listenToEvents } from "../../../src/state/events";
import { listenToNotificationClicks } from "../../../src/state/notification_clicks";
import {
  agents,
  notificationSettings,
  osPermission,
  route,
  selection,
  servers,
  sessions,
  toasts,
  type RouteName,
} from "../../../src/state/store";
import { saveNotificationSettings, sendTestNotification } from "../../../src/state/actions";
import { setEnvironmentForTest } from "../../../src/state/env";
import { dismissToast, installReloadNotice, PAGE_LOADED_AGAIN } from "../../../src/state/notifications";
import { freshBackend, meta, profile, record, server, settle, streamingReply, type FakeBackend } from "./fake_backend";

const CONN = "local:a";

let backend: FakeBackend;
let stops: (() => void)[] = [];

beforeEach(() => {
  backend = freshBackend();
  backend.on("plugin:notification|notify", null);
  osPermission.value = "granted";
  agents.value = [profile("a", { isActive: true })];
  sessions.value = [record(CONN, "s1", { title: "Refactor", messages: [streamingReply()] }), record(CONN, "s2")];
  stops = [listenToEvents()];
});
afterEach(() => {
  for (const stop of stops) stop();
  vi.useRealTimers();
});

function focused(yes: boolean, served = false): void {
  setEnvironmentForTest({ windowFocused: () => yes, served: () => served });
}

const done = { connectionId: CONN, sessionId: "s1", notice: null, notified: false };

describe("where a turn's end is told", () => {
  // biome-ignore format: a table of cases, one a line
  it.each([
    { name: "in front, session on screen", focused: true, at: "chat", selected: "s1", notified: false, on: true, expect: "nothing" },
    { name: "in front, another session", focused: true, at: "chat", selected: "s2", notified: false, on: true, expect: "toast" },
    { name: "in front, another page", focused: true, at: "settings", selected: "s1", notified: false, on: true, expect: "toast" },
    { name: "behind, session on screen", focused: false, at: "chat", selected: "s1", notified: false, on: true, expect: "os" },
    { name: "already notified by the back end", focused: false, at: "chat", selected: "s2", notified: true, on: true, expect: "nothing" },
    { name: "setting off", focused: false, at: "chat", selected: "s2", notified: false, on: false, expect: "nothing" },
    // Served to a browser by a program without a display, which refuses
    // every notification.
    { name: "served, refused, behind, another session", focused: false, served: true, at: "chat", selected: "s2", notified: false, on: true, expect: "toast" },
    { name: "served, refused, in front, session on screen", focused: true, served: true, at: "chat", selected: "s1", notified: false, on: true, expect: "nothing" },
    // Served to a page whose system grants them (a browser beside a desktop).
    { name: "served, granted, behind", focused: false, served: true, permission: "granted", at: "chat", selected: "s2", notified: false, on: true, expect: "os" },
  ])("$name: $expect", async (c) => {
    focused(c.focused, "served" in c && c.served === true);
    if ("served" in c) osPermission.value = "permission" in c ? (c.permission as "granted") : "denied";
    route.value = { name: c.at as RouteName };
    selection.value = { connectionId: CONN, sessionId: c.selected };
    notificationSettings.value = { turnFinished: c.on, approvalNeeded: true };

    deliverForTest("stream:done", { ...done, notified: c.notified });
    await settle();

    const os = backend.callsOf("plugin:notification|notify");
    const got = toasts.value.length > 0 ? "toast" : os.length > 0 ? "os" : "nothing";
    expect(got).toBe(c.expect);
    expect(toasts.value.length + os.length).toBeLessThanOrEqual(1);
  });

  it("a toast goes after 8 s; an approval toast stays until answered", async () => {
    vi.useFakeTimers();
    focused(true);
    route.value = { name: "settings" };
    backend.on("respond_permission", null);
    deliverForTest("permission:request", {
      connectionId: CONN,
      sessionId: "s1",
      toolCallId: "t1",
      toolName: "write_file",
      subagent: "tester",
      input: {},
      notified: false,
    });
    deliverForTest("stream:done", { ...done, sessionId: "s2" });
    expect(toasts.value.map((t) => t.text)).toEqual([
      "Subagent tester wants to run write_file and needs your approval.",
      "Finished.",
    ]);
    await vi.advanceTimersByTimeAsync(8_000);
    expect(toasts.value.map((t) => t.approval?.toolCallId)).toEqual(["t1"]);
    const { answerPermission } = await import("../../../src/state/actions");
    await answerPermission(toasts.value[0]!.approval!, "allow_once");
    expect(toasts.value).toEqual([]);
  });

  it("titles carry the owner's name once there is more than one agent or server", async () => {
    servers.value = [server("x")];
    sessions.value = [...sessions.value, record("remote:x", "r1", { title: "" })];
    deliverForTest("stream:done", done);
    deliverForTest("stream:done", { ...done, connectionId: "remote:x", sessionId: "r1" });
    await settle();
    expect(backend.callsOf("plugin:notification|notify").map((a) => (a.options as { title: string }).title)).toEqual([
      "Agent a · Refactor",
      "Server x · Session",
    ]);
  });

  it("asks for the OS permission once and remembers a refusal", async () => {
    osPermission.value = "default";
    backend.on("plugin:notification|request_permission", "denied");
    deliverForTest("stream:done", done);
    deliverForTest("stream:done", { ...done, sessionId: "s2" });
    await settle();
    expect(backend.callsOf("plugin:notification|request_permission")).toHaveLength(1);
    expect(backend.callsOf("plugin:notification|notify")).toEqual([]);
    expect(osPermission.value).toBe("denied");
  });
});

describe("notification settings", () => {
  it("restores the previous switches when saving fails", async () => {
    backend.on("save_notification_settings", () => {
      throw { kind: "other", message: "disk full" };
    });
    await expect(saveNotificationSettings(false, false)).rejects.toEqual({ kind: "other", message: "disk full" });
    expect(notificationSettings.value).toEqual({ turnFinished: true, approvalNeeded: true });
  });
});

describe("clicking an OS notification", () => {
  it("brings the window forward and opens the session it names", async () => {
    stops.push(listenToNotificationClicks());
    backend
      .on("plugin:window|unminimize", null)
      .on("plugin:window|show", null)
      .on("plugin:window|set_focus", null)
      .on("get_session_messages", { meta: meta("s2"), messages: [] })
      .on("activate_session", null)
      .on("get_onboarding_state", { completed: true, step: null });
    route.value = { name: "settings" };

    deliverForTest("notification:clicked", {
      id: null,
      title: "t",
      body: "b",
      extra: { connectionId: CONN, sessionId: "s2" },
    });
    await vi.waitFor(() => expect(route.value.name).toBe("chat"));

    expect(backend.calls.slice(0, 3).map((c) => c.command)).toEqual([
      "plugin:window|unminimize",
      "plugin:window|show",
      "plugin:window|set_focus",
    ]);
    expect(selection.value).toEqual({ connectionId: CONN, sessionId: "s2" });
    expect(backend.callsOf("set_active_profile")).toEqual([]);
  });

  it("does nothing for a connection that belongs to nothing known", async () => {
    stops.push(listenToNotificationClicks());
    backend.on("plugin:window|unminimize", null).on("plugin:window|show", null).on("plugin:window|set_focus", null);
    deliverForTest("notification:clicked", {
      id: null,
      title: "t",
      body: "b",
      extra: { connectionId: "local:ghost", sessionId: "s" },
    });
    deliverForTest("notification:clicked", {
      id: null,
      title: "t",
      body: "b",
      extra: { connectionId: "remote:ghost", sessionId: "s" },
    });
    await settle(30);
    expect(backend.calls.filter((c) => !c.command.startsWith("plugin:window|"))).toEqual([]);
    expect(selection.value).toBeNull();
  });
});

describe("the test notification", () => {
  it("is a toast in the page when served to a browser, and asks the desktop for nothing", async () => {
    focused(false, true);
    osPermission.value = "denied";
    await sendTestNotification();
    expect(toasts.value.map((t) => [t.title, t.text])).toEqual([["Quillmar Studio", "Notifications are working."]]);
    expect(backend.calls.filter((c) => c.command.startsWith("plugin:notification"))).toEqual([]);
  });
});

describe("the page loaded again by the window", () => {
  it("says so once, whether the window tells it before or after its script ran, and the notice stays until dismissed", async () => {
    vi.useFakeTimers();
    for (const told of ["after", "before"]) {
      const page: Pick<Window, "__quillmar_shell_reloaded"> =
        told === "before" ? { __quillmar_shell_reloaded: true } : {};
      installReloadNotice(page);
      if (told === "after") {
        expect(toasts.value, told).toEqual([]);
        (page.__quillmar_shell_reloaded as () => void)();
      }
      await vi.advanceTimersByTimeAsync(60_000);
      expect(
        toasts.value.map((t) => t.text),
        told,
      ).toEqual([PAGE_LOADED_AGAIN]);
      dismissToast(toasts.value[0]!.id);
    }
    // A page loaded with no word from the window says nothing.
    installReloadNotice({});
    expect(toasts.value).toEqual([]);
  });
});

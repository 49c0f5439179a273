// Unsaved changes: the question before leaving them, the page's own question
// on reload and close, and when a provider form counts as changed.
import { beforeEach, describe, expect, it } from "vitest";
import { answerConfirm, pendingConfirms } from "../../../src/components/confirm";
import {
  hasUnsavedChanges,
  installUnloadGuard,
  mayLeave,
  resetUnsavedForTest,
  setUnsaved,
} from "../../../src/state/unsaved";
import { createCustomProviderState, createProviderEditState } from "../../../src/views/settings/providers_state";
import type { ProviderDto } from "../../../src/ipc/bindings";
import { settle } from "./fake_backend";

beforeEach(() => {
  resetUnsavedForTest();
  pendingConfirms.value = [];
});

describe("leaving unsaved changes", () => {
  it("asks only while some editor holds changes, and answers what the user chose", async () => {
    expect(await mayLeave()).toBe(true);
    expect(pendingConfirms.value).toHaveLength(0);

    const prompt = {};
    const skill = {};
    setUnsaved(prompt, true);
    setUnsaved(skill, true);
    setUnsaved(prompt, false);
    expect(hasUnsavedChanges()).toBe(true);
    for (const answer of [false, true]) {
      const leaving = mayLeave();
      await settle();
      expect(pendingConfirms.value.map((c) => c.options.confirmLabel)).toEqual(["Discard changes"]);
      answerConfirm(answer);
      expect(await leaving).toBe(answer);
    }
    setUnsaved(skill, false);
    expect(hasUnsavedChanges()).toBe(false);
  });

  it("makes the browser and the desktop window ask before a reload or close with unsaved changes, and only then", () => {
    let listener: ((e: BeforeUnloadEvent) => void) | null = null;
    const target: Pick<Window, "addEventListener" | "__quillmar_shell_has_unsaved"> = {
      addEventListener: ((type: string, l: (e: BeforeUnloadEvent) => void) => {
        if (type === "beforeunload") listener = l;
      }) as Window["addEventListener"],
    };
    installUnloadGuard(target);
    const windowAsks = () => target.__quillmar_shell_has_unsaved!();
    const unload = () => {
      const e = {
        prevented: false,
        returnValue: undefined as unknown,
        preventDefault() {
          this.prevented = true;
        },
      };
      listener!(e as unknown as BeforeUnloadEvent);
      return e;
    };
    expect(unload().prevented).toBe(false);
    expect(windowAsks()).toBe(false);
    const editor = {};
    setUnsaved(editor, true);
    const asked = unload();
    expect(asked.prevented).toBe(true);
    expect(asked.returnValue).toBe("");
    expect(windowAsks()).toBe(true);
    setUnsaved(editor, false);
    expect(windowAsks()).toBe(false);
  });
});

describe("provider forms", () => {
  const provider: ProviderDto = {
    name: "mock",
    kind: "openai_compatible",
    apiBase: "http://127.0.0.1:1/v1",
    defaultModel: "m1",
    models: ["m1"],
    envVar: null,
    hasApiKey: false,
    timeoutSecs: null,
    maxTokens: null,
    contextWindow: null,
    replayThinking: false,
    effort: "default",
  };

  it("count as changed while they hold more than they opened with, a model name being typed included", () => {
    const edit = createProviderEditState(provider, () => {});
    expect(edit.unsaved.value).toBe(false);
    edit.set({ apiBase: "http://127.0.0.1:2/v1" });
    expect(edit.unsaved.value).toBe(true);
    edit.set({ apiBase: provider.apiBase });
    expect(edit.unsaved.value).toBe(false);
    edit.draftModel("  ");
    expect(edit.unsaved.value).toBe(false);
    edit.draftModel("m2");
    expect(edit.unsaved.value).toBe(true);

    const custom = createCustomProviderState(
      () => [],
      () => {},
    );
    expect(custom.unsaved.value).toBe(false);
    custom.set({ name: "mine" });
    expect(custom.unsaved.value).toBe(true);
  });
});

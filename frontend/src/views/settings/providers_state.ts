// The providers editor's state: the shared providers and the catalogue as
// cards, the change running on one card, and the two forms (editing a
// provider, adding a custom one). Each lives as long as its part of the page;
// everything runs on the page's thread. One change runs at a time: the other
// cards wait for it.
import { computed, signal } from "@preact/signals";
import {
  deleteProvider,
  listKnownProviders,
  listProviders,
  saveProvider,
  type KnownProviderDto,
  type ProviderDto,
} from "../../ipc/bindings";
import { plainError } from "../../lib/errors";
import { runBusy } from "../../lib/busy";
import { afterEdit } from "../../lib/validation";
import { confirmAction } from "../../components/confirm";
import { checkStored, sameJson } from "../../state/changed_elsewhere";
import { applyProviderChange, type ProviderChangeResult } from "./provider_change";
import {
  customProviderInput,
  emptyProviderForm,
  formFromProvider,
  knownProviderInput,
  placeSaveError,
  providerCards,
  providerInputFromForm,
  type CustomProviderForm,
  type ProviderCard,
  type ProviderErrors,
  type ProviderField,
  type ProviderForm,
} from "./provider_form";

/** The fields of each form that a refused save can be shown at. */
const EDIT_FIELDS: readonly ProviderField[] = ["apiBase", "models", "timeoutSecs", "maxTokens", "contextWindow"];
const CUSTOM_FIELDS: readonly ProviderField[] = ["name", "apiBase", "models"];

export type ProvidersState = ReturnType<typeof createProvidersState>;

/** `changed` hears of every stored save or removal, with the reloaded list. */
export function createProvidersState(changed: (providers: ProviderDto[]) => void = () => {}) {
  /** Null until the first listing answered. */
  const providers = signal<ProviderDto[] | null>(null);
  const known = signal<KnownProviderDto[]>([]);
  const loadError = signal<string | null>(null);
  /** A failed restart after a stored change, shown at that provider's card. */
  const notice = signal<{ name: string; text: string } | null>(null);
  /** The card whose editor is open. */
  const editing = signal<string | null>(null);
  const adding = signal(false);
  /** The card whose change is running; the others wait for it. */
  const busy = signal<string | null>(null);
  const cardErrors = signal<Record<string, string>>({});
  const cards = computed(() => (providers.value === null ? [] : providerCards(providers.value, known.value)));
  let disposed = false;

  async function load(): Promise<void> {
    const [p, k] = await Promise.allSettled([listProviders(), listKnownProviders()]);
    if (disposed) return;
    if (p.status === "fulfilled") providers.value = p.value;
    else loadError.value = plainError(p.reason);
    if (k.status === "fulfilled") known.value = k.value;
    else console.error("Failed to list known providers:", k.reason);
  }

  /** Answers that arrive after the editor closed change nothing. */
  function dispose(): void {
    disposed = true;
  }

  /** After a stored change: the reloaded list, and a failed restart at the card it concerns. */
  function finish(name: string, result: ProviderChangeResult): void {
    if (result.providers) {
      providers.value = result.providers;
      changed(result.providers);
    }
    notice.value = result.restartError === null ? null : { name, text: result.restartError };
  }

  /** The failed restart to show at the card `name`; null: the one whose card is gone, shown above the cards. */
  function noticeAt(name: string | null): string | null {
    const n = notice.value;
    if (n === null) return null;
    const here = name === null ? !cards.value.some((c) => c.name === n.name) : n.name === name;
    return here ? n.text : null;
  }

  const setCardError = (name: string, text: string) => {
    cardErrors.value = { ...cardErrors.value, [name]: text };
  };

  async function cardAction(card: ProviderCard, change: () => Promise<unknown>, kind: "save" | "remove") {
    busy.value = card.name;
    setCardError(card.name, "");
    notice.value = null;
    try {
      finish(card.name, await applyProviderChange(kind, change));
    } catch (err) {
      setCardError(card.name, plainError(err));
    } finally {
      busy.value = null;
    }
  }

  /** A catalogue provider on, with the catalogue's values. */
  function turnOn(card: ProviderCard): Promise<void> {
    const k = card.known;
    if (!k) return Promise.resolve();
    return cardAction(card, () => saveProvider(k.name, knownProviderInput(k)), "save");
  }

  /** Asks, then turns a catalogue provider off or removes a custom one. */
  async function turnOff(card: ProviderCard): Promise<void> {
    const ok = await confirmAction({
      title: (card.known ? "Turn off “" : "Remove “") + card.title + "”?",
      message: "Its settings and any API key stored for it are removed for every agent.",
      confirmLabel: card.known ? "Turn off" : "Remove",
      danger: true,
    });
    if (!ok) return;
    if (editing.value === card.name) editing.value = null;
    await cardAction(card, () => deleteProvider(card.name), "remove");
  }

  /** The edit form of `name` saved. */
  function edited(name: string, result: ProviderChangeResult): void {
    editing.value = null;
    finish(name, result);
  }

  /** The custom-provider form saved `name`. */
  function added(name: string, result: ProviderChangeResult): void {
    adding.value = false;
    finish(name, result);
  }

  return {
    providers,
    known,
    loadError,
    notice,
    editing,
    adding,
    busy,
    cardErrors,
    cards,
    load,
    dispose,
    noticeAt,
    turnOn,
    turnOff,
    edited,
    added,
  };
}

/**
 * What both provider forms hold: the fields, the model name being typed
 * (counted as a model on save), the errors at the fields and under the form.
 * An edit clears the complaints about what was edited.
 */
function createFormFields<F extends object>(initial: F) {
  const form = signal<F>(initial);
  const modelDraft = signal("");
  const opened = signal(JSON.stringify(initial));
  /** Whether the form holds more than it was opened with. */
  const unsaved = computed(() => modelDraft.value.trim() !== "" || JSON.stringify(form.value) !== opened.value);
  const errors = signal<ProviderErrors>({});
  const error = signal<string | null>(null);
  /** Up from the save until the form is gone; down again after a refusal. */
  const busy = signal(false);
  return {
    form,
    modelDraft,
    unsaved,
    errors,
    error,
    busy,
    set(patch: Partial<F>): void {
      form.value = { ...form.value, ...patch };
      errors.value = afterEdit(errors.value, Object.keys(patch));
    },
    draftModel(text: string): void {
      modelDraft.value = text;
      errors.value = afterEdit(errors.value, ["models"]);
    },
    /** The form opened afresh with `next`, as if it had just been opened. */
    reopen(next: F): void {
      opened.value = JSON.stringify(next);
      form.value = next;
      modelDraft.value = "";
      errors.value = {};
      error.value = null;
    },
  };
}

/** Stores through `save`; a refusal shows at the field it is about among `fields`, else under the form. */
function saveForm(
  fields: ReturnType<typeof createFormFields>,
  placeable: readonly ProviderField[],
  save: () => Promise<void>,
): Promise<unknown> {
  return runBusy(
    fields.busy,
    async () => {
      try {
        await save();
        return true;
      } catch (err) {
        const placed = placeSaveError(plainError(err), placeable);
        fields.errors.value = placed.errors;
        fields.error.value = placed.error;
        return false;
      }
    },
    // Saved: the form closes, and its buttons stay off until it does.
    { stayBusy: (saved) => saved },
  );
}

export type ProviderEditState = ReturnType<typeof createProviderEditState>;

const sameProvider = (a: ProviderDto, b: ProviderDto) => sameJson(formFromProvider(a), formFromProvider(b));

/**
 * The editor of a provider that is on; `done` hears of the stored change,
 * `gone` that the user let go of a provider removed elsewhere.
 */
export function createProviderEditState(
  p: ProviderDto,
  done: (result: ProviderChangeResult) => void,
  gone: () => void = () => {},
) {
  const fields = createFormFields<ProviderForm>(formFromProvider(p));
  // The provider as the form was opened with it.
  let base = p;

  /** The stored provider, changed elsewhere: taken when the form holds no edits. */
  function follow(stored: ProviderDto): void {
    if (fields.unsaved.value || fields.busy.value || sameProvider(stored, base)) return;
    base = stored;
    fields.reopen(formFromProvider(stored));
  }

  async function save(): Promise<void> {
    // A second submit (Enter in a field) while one is stored is not another save.
    if (fields.busy.value) return;
    const form = fields.form.value;
    const built = providerInputFromForm({ ...form, models: [...form.models, fields.modelDraft.value] });
    fields.errors.value = built.errors;
    fields.error.value = null;
    if (!built.input) return;
    const input = built.input;
    const verdict = await runBusy(fields.busy, () =>
      checkStored({
        what: "The provider “" + p.name + "”",
        base,
        read: () => listProviders().then((list) => list.find((x) => x.name === p.name) ?? null),
        same: sameProvider,
      }),
    );
    if (verdict === undefined || verdict.action === "cancel" || verdict.action === "gone") return;
    if (verdict.action === "reload") {
      if (verdict.stored === null) {
        gone();
        return;
      }
      base = verdict.stored;
      fields.reopen(formFromProvider(verdict.stored));
      return;
    }
    await saveForm(fields, EDIT_FIELDS, async () =>
      done(await applyProviderChange("save", () => saveProvider(p.name, input))),
    );
  }
  return { ...fields, save, follow };
}

export type CustomProviderState = ReturnType<typeof createCustomProviderState>;

/**
 * A provider of the user's own naming; `existing` names the providers there
 * are now, `done` hears of the stored change.
 */
export function createCustomProviderState(
  existing: () => string[],
  done: (name: string, result: ProviderChangeResult) => void,
) {
  const fields = createFormFields<CustomProviderForm>(emptyProviderForm());
  async function save(): Promise<void> {
    // A second submit (Enter in a field) while one is stored is not another save.
    if (fields.busy.value) return;
    fields.error.value = null;
    let built: ReturnType<typeof customProviderInput>;
    try {
      const form = fields.form.value;
      built = customProviderInput({ ...form, models: [...form.models, fields.modelDraft.value] }, existing());
    } catch (err) {
      fields.error.value = plainError(err);
      return;
    }
    fields.errors.value = built.errors;
    if (!built.input) return;
    const { name, input } = built;
    await saveForm(fields, CUSTOM_FIELDS, async () =>
      done(name, await applyProviderChange("save", () => saveProvider(name, input))),
    );
  }
  return { ...fields, save };
}

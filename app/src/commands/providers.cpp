// The app-wide providers: providers.toml, copied into every agent's
// config.toml on each change, and the catalogue of well-known providers.
#include "app/analytics.hpp"
#include "app/commands/settings.hpp"
#include "app/dto/config.hpp"
#include "app/dto/params.hpp"
#include "app/profile/config_file.hpp"
#include "app/profile/known_providers.hpp"
#include "commands/common.hpp"
#include "engine/core/llm/resolve.hpp"
#include "support/utf8.hpp"

namespace quillmar::app::commands {

namespace {

using Context = std::shared_ptr<const SettingsContext>;
using dto::EffortLevel;
using dto::ProviderKindName;
using ipc::Json;

// OpenAiCompatible leaves the switch by break and shares the last return, which keeps the function
// returning a value even for a number outside the enumerators. With no default label, a compiler
// that checks switches can point out a kind added later.
ProviderKindName kind_name(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::OpenAi:
      return ProviderKindName::OpenAi;
    case ProviderKind::Anthropic:
      return ProviderKindName::Anthropic;
    case ProviderKind::Gemini:
      return ProviderKindName::Gemini;
    case ProviderKind::OpenAiCompatible:
      break;
  }
  return ProviderKindName::OpenAiCompatible;
}

// The inverse of kind_name, and the two must change together: save_provider stores through this
// one and list_providers shows through the other, so a mismatch would show a saved provider under
// another kind.
ProviderKind engine_kind(ProviderKindName kind) {
  switch (kind) {
    case ProviderKindName::OpenAi:
      return ProviderKind::OpenAi;
    case ProviderKindName::Anthropic:
      return ProviderKind::Anthropic;
    case ProviderKindName::Gemini:
      return ProviderKind::Gemini;
    case ProviderKindName::OpenAiCompatible:
      break;
  }
  return ProviderKind::OpenAiCompatible;
}

// Default shares the final return, as the compatible kind does in kind_name.
EffortLevel effort_level(Effort effort) {
  switch (effort) {
    case Effort::Low:
      return EffortLevel::Low;
    case Effort::Medium:
      return EffortLevel::Medium;
    case Effort::High:
      return EffortLevel::High;
    case Effort::Default:
      break;
  }
  return EffortLevel::Default;
}

// Undoes effort_level; a level added to one needs its case in the other, or it would silently turn
// into Default on its way through.
Effort engine_effort(EffortLevel effort) {
  switch (effort) {
    case EffortLevel::Low:
      return Effort::Low;
    case EffortLevel::Medium:
      return Effort::Medium;
    case EffortLevel::High:
      return Effort::High;
    case EffortLevel::Default:
      break;
  }
  return Effort::Default;
}

// An entry without a kind speaks the protocol its well-known name implies;
// every other name (case matters) is an OpenAI-compatible server.
ProviderKindName shown_kind(const std::string& name, const ProviderConfig& entry) {
  // A stored kind beats the name: an entry called "anthropic" whose kind is OpenAi is shown as
  // OpenAi.
  if (entry.kind) return kind_name(*entry.kind);
  if (name == "anthropic") return ProviderKindName::Anthropic;
  if (name == "openai") return ProviderKindName::OpenAi;
  if (name == "gemini") return ProviderKindName::Gemini;
  return ProviderKindName::OpenAiCompatible;
}

// Listing, saving and deleting all take the path from here, so they work on the same file.
std::filesystem::path providers_path(const SettingsContext& ctx) {
  return ctx.state->data_dir() / "providers.toml";
}

// Loads the file again on each call and keeps no copy. A file that fails to load fails the whole
// command; there is no partial list.
AppResult<std::vector<dto::ProviderDto>> list_providers(const SettingsContext& ctx) {
  ProviderMap providers = TRY(load_providers(providers_path(ctx)));
  std::vector<dto::ProviderDto> list;
  list.reserve(providers.size());
  for (const auto& [name, entry] : providers) {
    dto::ProviderDto out;
    out.name = name;
    out.kind = shown_kind(name, entry);
    out.api_base = entry.api_base;
    out.default_model = entry.default_model;
    out.models = entry.models;
    out.env_var = entry.env_var;
    // The key itself is never put in the answer, only whether the entry has credentials.
    out.has_api_key = provider_has_credentials(entry);
    out.timeout_secs = entry.timeout_secs;
    out.max_tokens = entry.max_tokens;
    out.context_window = entry.context_window;
    // An unset flag and a stored false look the same to the caller; save_provider relies on this
    // and stores only true.
    out.replay_thinking = entry.replay_thinking.value_or(false);
    out.effort = effort_level(entry.effort);
    list.push_back(std::move(out));
  }
  return list;
}

// Every agent's directory, in the state's order.
AppResult<std::vector<ProfileDir>> profile_dirs(const SettingsContext& ctx) {
  auto runtimes = TRY(ctx.state->profile_runtimes());
  std::vector<ProfileDir> dirs;
  dirs.reserve(runtimes.size());
  for (const auto& runtime : runtimes) dirs.push_back({runtime->id, runtime->dir});
  return dirs;
}

// Missing text and text of nothing but white space count the same, so a form may send either for a
// field left alone.
bool blank(const std::optional<std::string>& text) {
  return !text || qm::is_blank(*text);
}

// Adds or replaces, depending on whether the trimmed name is already in the map. Checks that need
// no file run first; the rest run inside the callback, which sees the loaded providers and can
// still refuse the change by returning an error.
AppResult<void> save_provider(const SettingsContext& ctx, const dto::SaveProviderParams& params) {
  const dto::ProviderInput& input = params.input;
  // The trimmed name is the map key, so saving " openai " edits the entry "openai".
  const std::string name(qm::trim_white_space(params.name));
  if (name.empty()) return qm::Unexpected{AppError::invalid("Provider name must not be empty")};
  // Only tested for blankness here; the URL and the model are stored below as they were sent.
  if (qm::is_blank(input.api_base))
    return qm::Unexpected{AppError::invalid("API base URL must not be empty")};
  if (qm::is_blank(input.default_model))
    return qm::Unexpected{AppError::invalid("Default model must not be empty")};

  // Collected before the change, so that a failure here returns with providers.toml untouched.
  auto dirs = TRY(profile_dirs(ctx));
  // Set inside the callback and read after change_providers returns, to tell a new provider from
  // an edited one.
  bool added = false;
  auto change = [&](ProviderMap& providers) -> AppResult<void> {
    // The iterator is used further down for the old key and kind, so nothing may be inserted or
    // erased before the assignment at the end of the callback.
    auto old = providers.find(name);
    added = old == providers.end();
    // An entry that a hand-edited file already holds under another kind of
    // name can still be edited; no new one is made under such a name.
    if (added && !detail::is_plain_name(name)) {
      return qm::Unexpected{
          AppError::invalid("Provider name must be letters, digits, hyphens and underscores only")};
    }
    // Starts empty instead of as a copy of the old entry: a field the input leaves out is dropped.
    // Only the API key and the kind fall back to the stored values.
    ProviderConfig entry;
    // The order decides. With "k1" stored, a blank key keeps "k1", a key "k2" replaces it, and
    // clear_api_key removes it even when a new key came along. Keeping is needed because
    // list_providers never sends the key out, so an editor cannot send it back.
    if (input.clear_api_key) {
      entry.api_key = std::nullopt;
    } else if (!blank(input.api_key)) {
      entry.api_key = input.api_key;
    } else if (!added) {
      entry.api_key = old->second.api_key;
    }
    // Unlike the key, a blank variable name is not filled in from the old entry, so it removes the
    // stored one.
    if (!blank(input.env_var)) entry.env_var = input.env_var;
    // A new entry sent without a kind is stored without one, and shown_kind then goes by the name:
    // "gemini" is listed as Gemini.
    if (input.kind) {
      entry.kind = engine_kind(*input.kind);
    } else if (!added) {
      entry.kind = old->second.kind;
    }
    entry.api_base = input.api_base;
    entry.default_model = input.default_model;
    entry.models = input.models;
    entry.timeout_secs = input.timeout_secs;
    entry.max_tokens = input.max_tokens;
    entry.context_window = input.context_window;
    entry.effort = engine_effort(input.effort);
    // False is left unset rather than written. As the entry started empty, this also turns off a
    // flag that was true before.
    if (input.replay_thinking) entry.replay_thinking = true;
    // What an agent would refuse to start with is refused now, in the
    // engine's own words, rather than stored and reported by a failed
    // restart.
    if (auto valid = validate_provider(name, entry); !valid) {
      return qm::Unexpected{AppError::invalid(valid.error().text())};
    }
    // Reached only when every check has passed; each refusal above returns before the map is
    // altered.
    providers[name] = std::move(entry);
    return {};
  };
  // Runs the callback. A refusal or a failed write returns here, so the event below is captured
  // only for a provider that was really added.
  TRY(change_providers(providers_path(ctx), dirs, change, ctx.files()));
  if (added) {
    Json properties = Json::object();
    properties["provider"] = analytics_provider_name(name);
    ctx.state->analytics()->capture("provider_added", std::move(properties));
  }
  return {};
}

// Refuses while an agent has the provider as its default. All agents are looked at before
// refusing, so that one message names every agent that needs another default.
AppResult<void> delete_provider(const SettingsContext& ctx, const std::string& name) {
  auto rows = TRY(list_profile_rows(ctx.state->app_db()));
  std::string users;
  for (const ProfileRow& row : rows) {
    auto runtime = ctx.state->profile(row.id);
    // A row the state gives no profile for is passed over and does not block the removal.
    if (!runtime) continue;
    // An agent whose configuration does not read cannot be using the
    // provider in a way that would break it further.
    auto config = load_profile_config(runtime.value()->dir);
    if (!config || config.value().default_provider != name) continue;
    // Joins the names without a leading comma: agents "A" and "B" give "A, B".
    if (!users.empty()) users += ", ";
    users += row.settings.name;
  }
  if (!users.empty()) {
    return qm::Unexpected{AppError::invalid("Cannot remove the default provider of " + users +
                                            " \u2014 pick another default there first")};
  }
  auto dirs = TRY(profile_dirs(ctx));
  return change_providers(
      providers_path(ctx), dirs,
      [&](ProviderMap& providers) -> AppResult<void> {
        // Erasing a name that is not in the map changes nothing and still counts as success.
        providers.erase(name);
        return {};
      },
      ctx.files());
}

// Built from the compiled-in table alone: it reads no file and needs no context, hence the plain
// vector instead of an AppResult.
std::vector<dto::KnownProviderDto> known_providers() {
  std::vector<dto::KnownProviderDto> list;
  for (const KnownProvider& row : KNOWN_PROVIDERS) {
    dto::KnownProviderDto out;
    out.name = row.name;
    out.display_name = row.display_name;
    out.description = row.description;
    out.api_base = row.api_base;
    out.default_model = row.default_model;
    out.models.assign(row.models.begin(), row.models.end());
    // Left unset for a provider whose row names no variable.
    if (row.env_var) out.env_var = std::string(*row.env_var);
    out.effort = effort_level(row.effort);
    list.push_back(std::move(out));
  }
  return list;
}

}  // namespace

// Each handler that needs the context holds its own shared pointer, which keeps the context alive
// as long as the handler. The first bind that fails ends the function with its message, and the
// commands after it are not bound.
qm::Result<void, std::string> add_provider_handlers(ipc::CommandHandlers& handlers,
                                                    Context context) {
  TRY(handlers.bind("list_providers",
                    [ctx = context](const dto::NoParams&) { return list_providers(*ctx); }));
  TRY(handlers.bind("save_provider", [ctx = context](const dto::SaveProviderParams& params) {
    return save_provider(*ctx, params);
  }));
  TRY(handlers.bind("delete_provider", [ctx = context](const dto::NameParams& params) {
    return delete_provider(*ctx, params.name);
  }));
  TRY(handlers.bind("list_known_providers",
                    [](const dto::NoParams&) { return known_providers(); }));
  return {};
}

}  // namespace quillmar::app::commands

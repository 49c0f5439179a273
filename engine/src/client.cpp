/*
 * Turns caller options into a running engine client. The settings come either from the options
 * alone or from a configuration that is passed in, named or found at the default place. Both
 * routes yield the same pair of config and resolved provider, over which the remaining options are
 * laid. The work directory is then checked, the data directory chosen and its subdirectories
 * created, and the whole is handed to assemble_runtime. Fallible steps return through TRY, so the
 * first error ends the build, though directories already created stay on disk.
 */
#include "engine/client.hpp"

#include <system_error>
#include <utility>

#include "engine/core/lease.hpp"
#include "engine/core/llm/resolve.hpp"

namespace quillmar {

namespace fs = std::filesystem;

namespace {

// Holds views only, so the text behind them must outlive it; in_memory_provider copies both into
// strings.
struct ProviderDefaults {
  std::string_view api_base;
  std::string_view model;
};

// Exact, case-sensitive names; any other provider is taken to speak the
// OpenAI protocol at OpenAI's address unless told otherwise.
ProviderDefaults defaults_for(std::string_view name) {
  if (name == "anthropic") return {kAnthropicDefaultBase, kAnthropicDefaultModel};
  if (name == "gemini") return {kGeminiDefaultBase, kGeminiDefaultModel};
  return {kOpenAiDefaultBase, kOpenAiDefaultModel};
}

// build_engine_client unpacks this by position, so the order of the two fields matters.
struct Settled {
  Config config;
  ResolvedProvider resolved;
};

EngineResult<Settled> in_memory_provider(const EngineClientOptions& options) {
  const std::string name = options.provider.value_or("openai");
  const auto defaults = defaults_for(name);

  ProviderConfig entry;
  // Each default gives way on its own: provider "local" with an api_base keeps that address but
  // still gets the OpenAI default model.
  entry.api_base = options.api_base.value_or(std::string(defaults.api_base));
  entry.default_model = options.model.value_or(std::string(defaults.model));
  entry.models = {entry.default_model};
  entry.api_key = options.api_key.value_or("");
  entry.timeout_secs = options.timeout_secs.value_or(kDefaultTimeoutSecs);
  entry.context_window = options.context_window;
  entry.max_tokens = options.max_tokens;
  entry.effort = options.effort.value_or(Effort::Default);

  Settled out;
  out.config.default_provider = name;
  out.config.providers.emplace(name, std::move(entry));
  out.config.max_iterations = options.max_iterations.value_or(10);
  out.config.default_skills = options.default_skills;

  // The entry was moved into the map above, so it is looked up there again; the pointer is used
  // only before `out` is returned.
  const ProviderConfig* found = TRY(find_provider(out.config, name));
  TRY(validate_provider(name, *found));
  out.resolved =
      resolve_provider_settings(out.config.max_iterations, name, *found, found->default_model);
  return out;
}

// The first source present wins: app_config, then config_file, then the default file. app_config
// is moved out of the options, so it must not be read again afterwards.
EngineResult<Settled> from_configuration(EngineClientOptions& options) {
  Settled out;
  if (options.app_config) {
    out.config = std::move(*options.app_config);
  } else if (options.config_file) {
    out.config = TRY(load_agent_config(*options.config_file));
  } else {
    out.config = TRY(load_config());
  }

  std::optional<std::string_view> model;
  if (options.model) model = *options.model;
  out.resolved = TRY(resolve_model(out.config, model));

  // These overrides change only the resolved settings; the config keeps its own values, except for
  // the effort.
  auto& r = out.resolved;
  if (options.max_iterations) r.max_iterations = *options.max_iterations;
  if (options.timeout_secs) r.timeout_secs = *options.timeout_secs;
  if (options.context_window) r.context_window = *options.context_window;
  if (options.max_tokens) r.max_tokens = *options.max_tokens;
  if (options.effort) {
    r.effort = *options.effort;
    // Later lookups of this provider (a session switching back to it, a
    // subagent naming it) must see the chosen effort too.
    if (auto it = out.config.providers.find(r.provider_name); it != out.config.providers.end()) {
      it->second.effort = *options.effort;
    }
  }
  return out;
}

EngineError work_dir_error(const fs::path& path, std::string_view problem) {
  return EngineError::config("work_dir '" + path.string() + "' " + std::string(problem));
}

// Returns the path with links resolved, which requires it to exist. With current directory
// /home/u, "proj" is checked as /home/u/proj, and error messages name that joined path.
EngineResult<fs::path> validate_work_dir(const fs::path& candidate) {
  fs::path joined = candidate;
  std::error_code ec;
  if (candidate.is_relative()) {
    auto cwd = fs::current_path(ec);
    if (ec) {
      return qm::Unexpected{work_dir_error(
          candidate, "is relative, and the current directory is unknown: " + ec.message())};
    }
    joined = cwd / candidate;
  }
  auto canonical = fs::canonical(joined, ec);
  if (ec) return qm::Unexpected{work_dir_error(joined, "is inaccessible: " + ec.message())};
  // symlink_status: the canonical path has no link left in it, but a path
  // that is itself a link must not pass as a directory.
  auto status = fs::symlink_status(canonical, ec);
  if (ec || !fs::is_directory(status)) {
    return qm::Unexpected{work_dir_error(joined, "is not a directory")};
  }
  return canonical;
}

EngineResult<fs::path> absolute_config_path(const std::optional<fs::path>& config_file) {
  if (!config_file) return config_path();
  if (config_file->empty()) {
    return qm::Unexpected{EngineError::io(std::make_error_code(std::errc::invalid_argument),
                                          "cannot make an empty path absolute")};
  }
  std::error_code ec;
  // Unlike fs::canonical, this doesn't require the file to exist, so a client built purely from
  // options can still name one.
  auto absolute = fs::absolute(*config_file, ec);
  if (ec) return qm::Unexpected{EngineError::io(ec)};
  return absolute;
}

EngineResult<void> create_dir(const fs::path& dir) {
  std::error_code ec;
  // An existing directory makes this return false without setting an error, so only `ec` is
  // checked.
  fs::create_directories(dir, ec);
  if (ec) return qm::Unexpected{EngineError::io(ec)};
  return {};
}

}  // namespace

EngineResult<EngineClient> build_engine_client(EngineClientOptions options) {
  return build_engine_client(std::move(options), default_assembly_services());
}

EngineResult<EngineClient> build_engine_client(EngineClientOptions options,
                                               const AssemblyServices& services) {
  // A model alone doesn't count: it selects a model within the loaded configuration instead.
  const bool in_memory = options.provider || options.api_key || options.api_base;
  if (options.app_config && in_memory) {
    return qm::Unexpected{EngineError::config(
        "app_config can't be combined with provider, api_key or api_base; set them on the "
        "config's provider entry")};
  }

  auto [config, resolved] =
      TRY(in_memory ? in_memory_provider(options) : from_configuration(options));

  for (auto& [name, entry] : options.mcp_servers) {
    // A server of the same name is replaced whole, not merged; the other configured servers stay.
    config.mcp_servers.insert_or_assign(name, std::move(entry));
  }
  // An empty list means "not given" here, so it can't clear the configured skills, whereas an
  // empty always_allowed_tools does replace the configured list.
  if (!options.default_skills.empty()) config.default_skills = std::move(options.default_skills);

  // Without a candidate the work directory stays unset, and the assembly
  // takes the current directory.
  if (auto candidate = options.work_dir ? options.work_dir : config.work_dir) {
    // A relative work_dir from the configuration is also taken from the process's current
    // directory, not from the config file's folder.
    config.work_dir = TRY(validate_work_dir(*candidate));
  }
  if (options.allow_shell) config.allow_shell = *options.allow_shell;
  if (options.always_allowed_tools) {
    config.always_allowed_tools = std::move(*options.always_allowed_tools);
  }

  // Runs on every route; without a config_file option it needs a home directory, even when
  // data_dir is given.
  const fs::path config_file = TRY(absolute_config_path(options.config_file));

  fs::path data_dir;
  if (options.data_dir) {
    data_dir = std::move(*options.data_dir);
  } else if (config.data_dir) {
    data_dir = *config.data_dir;
  } else if (config_file.has_relative_path()) {
    // With /srv/app/config.toml the data directory becomes /srv/app. The path is absolute by now,
    // so only a bare root fails this test.
    data_dir = config_file.parent_path();
  } else {
    data_dir = TRY(config_dir());
  }

  AssemblyInput input;
  input.history_dir = data_dir / "history";
  input.skills_dir = data_dir / "skills";
  TRY(create_dir(input.history_dir));
  TRY(create_dir(input.skills_dir));
  // What a program killed during a chat's first write left, before any
  // session of this engine could be confused by it.
  remove_unowned_session_files(input.history_dir);
  // Read afresh by every turn; it need not exist.
  input.system_prompt_path = data_dir / "system.md";
  // Copied before the config is moved away on the next line; likewise data_dir is moved only after
  // the paths below it are built.
  input.default_skills = config.default_skills;
  input.config = std::move(config);
  input.default_resolved = std::move(resolved);
  input.config_file = config_file;
  input.data_dir = std::move(data_dir);
  input.extra_tools = std::move(options.extra_tools);
  input.memory = std::move(options.memory);
  input.stop = std::move(options.stop);

  auto runtime = TRY(assemble_runtime(std::move(input), services));
  return EngineClient(std::move(runtime));
}

}  // namespace quillmar

// An agent's config.toml and the shared providers.toml as the application
// reads and rewrites them.
//
// Every write keeps the user's file: comments, blank lines, the order of keys
// and tables and the spelling of every unchanged value stay; only what the
// record changed is touched (a three-way merge, see toml_merge.hpp). Keys
// the record does not know are dropped by every save.
//
// Every write is durable and atomic (write_file_durable): a crash or a full
// disk at any moment leaves the old file whole or the new one, never a mix.
// A symbolic link is followed, so a linked file stays linked; a new file is
// created 0600 (they hold API keys), an existing one keeps its mode.
//
// Threads and blocking: every function blocks on file I/O on the caller's
// thread and may be called from any thread. Writers of one file (after
// links are followed) are serialised by a lock per path inside this
// process, held from the read of the current file to the rename, so
// concurrent saves never lose each other's merge; the last one wins. Nothing
// is cached between calls. There is nothing to cancel. The FileOps argument
// is the seam for tests; it is borrowed for the call.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/error.hpp"
#include "app/profile/known_providers.hpp"
#include "engine/config.hpp"
#include "support/fs.hpp"

namespace qm::toml {
class Item;
}

namespace quillmar::app {

// Provider name to entry, ordered by the names' bytes: the content of
// providers.toml and of the `providers` table of every agent's config.toml.
using ProviderMap = std::map<std::string, ProviderConfig>;

// ---- reading -------------------------------------------------------------------

// The Config of "config.toml" in the agent's directory `dir`, read afresh.
// Unknown keys are skipped. Errors: the file or its folder missing, NotFound
// with the system's text; any other read failure, Other with the system's
// text ("stream did not contain valid UTF-8" included); a syntax error, a
// value of the wrong type or range or a missing required key, Other
// "config.toml doesn't parse: " followed by the five-line TOML error.
AppResult<Config> load_profile_config(const std::filesystem::path& dir);

// The provider map of a `providers` value of a document parsed from
// `source`: a table whose every entry is a provider table. A reading error
// is Other with the five-line TOML error as its message.
AppResult<ProviderMap> deserialize_provider_config(const qm::toml::Item& providers,
                                                   std::string_view source);

// ---- writing config.toml ---------------------------------------------------------

// The record as fresh TOML text in the writer's pretty form: the top-level
// keys, then [tui], the provider tables, the MCP server tables (each with its
// env and headers sub-tables) and [memory] when set. Errors, before anything
// is written: Invalid naming the field when a 64-bit count (max_iterations,
// timeout_secs, context_window, tool_timeout_secs, top_k) is larger than a
// TOML integer can hold, or a text is not UTF-8; Other "path contains
// invalid UTF-8 characters" for such a path.
AppResult<std::string> serialize_agent_config(const Config& config);

// The new text of a config.toml whose current text is `current` (nothing:
// no readable file) once `config` is saved into it: the merge, without I/O.
// An unparsable current text gives the fresh text. Errors as
// serialize_agent_config's.
AppResult<std::string> merged_config_text(const std::optional<std::string>& current,
                                          const Config& config);

// Writes `config` into "config.toml" in `dir`, merged into the current file.
// A missing, unreadable or unparsable current file is replaced by the fresh
// text. Errors: those of serialize_agent_config (nothing written), then the
// write's, through io_error_to_app_error (NotFound when `dir` is missing).
AppResult<void> save_profile_config(const std::filesystem::path& dir, const Config& config,
                                    qm::FileOps& files = qm::system_file_ops());

// Loads the agent's configuration, replaces its providers by `providers` and
// saves it, under one hold of the file's lock. A configuration that does not
// load fails with load_profile_config's error and the file is not touched.
AppResult<void> write_profile_providers(const std::filesystem::path& dir,
                                        const ProviderMap& providers,
                                        qm::FileOps& files = qm::system_file_ops());

// The text of a new agent's config.toml: default provider "anthropic", 10
// iterations, no skills, and commented examples of the other settings.
std::string default_config_toml();

// ---- providers.toml ----------------------------------------------------------------

// The provider map of the file at `path`. A missing file is first seeded
// with default_providers_toml() (an empty map); a failing seed write is
// reported through io_error_to_app_error. Other read failures: Other with
// the system's text. A text that does not parse, or whose `providers` is not
// a table of provider tables: Other "providers.toml doesn't parse: "
// followed by the five-line TOML error. Other top-level keys are ignored.
AppResult<ProviderMap> load_providers(const std::filesystem::path& path,
                                      qm::FileOps& files = qm::system_file_ops());

// The commented seed of providers.toml: no active provider.
std::string default_providers_toml();

// One provider table for `row`, values put in as they stand.
std::string providers_toml_entry(const KnownProvider& row);

// The map as a document whose only key is `providers`, in the pretty form of
// serialize_agent_config; an empty map gives "[providers]\n". Errors as
// serialize_agent_config's.
AppResult<std::string> serialize_providers_file(const ProviderMap& providers);

// Writes the map into the file at `path`, merged as save_profile_config
// merges (its comments stay). A current file that does not read, parse or
// hold a providers table is replaced by the fresh text.
AppResult<void> save_providers_file(const std::filesystem::path& path, const ProviderMap& providers,
                                    qm::FileOps& files = qm::system_file_ops());

// What copying the providers needs of an agent.
struct ProfileDir {
  std::string id;
  std::filesystem::path dir;
};

// Puts `providers` into every agent's config.toml, in all of them or in none.
// Every new text is made first, under the lock of every file: an agent whose
// file does not load, or whose new text would be too large to be read back,
// fails the call with Other "couldn't update the config.toml of agent '<id>':
// <message>" (the first such agent in the list) and nothing is written. Then
// the files are written, a few at a time on helper threads (the call blocks
// until all are done); when one write fails, the files already written get
// their old text back, and the answer is that failure, wrapped the same way,
// followed by "(no file was changed)" or by the files that could not be put
// back. `files` must take calls from several threads.
AppResult<void> sync_providers_to_profiles(std::span<const ProfileDir> profiles,
                                           const ProviderMap& providers,
                                           qm::FileOps& files = qm::system_file_ops());

// One change of the shared providers, made in providers.toml and in every
// agent's config.toml, all or nothing: under the lock of every file, reads
// providers.toml (seeding it when missing; load_providers' errors), lets
// `change` change the map (its error ends the call, nothing written), then
// makes and checks every new text and writes them as
// sync_providers_to_profiles does, providers.toml among them (its failures
// keep their own kind and message). `change` runs on the calling thread,
// under the locks: it must not touch these files.
AppResult<void> change_providers(const std::filesystem::path& path,
                                 std::span<const ProfileDir> profiles,
                                 const std::function<AppResult<void>(ProviderMap&)>& change,
                                 qm::FileOps& files = qm::system_file_ops());

// True when the entry's env_var names a variable of this process that is
// set, UTF-8 and not blank (Unicode white space), else when its api_key is
// set and not blank. Reads the environment afresh at every call.
bool provider_has_credentials(const ProviderConfig& provider);

// The provider an agent uses by default: `name` when `providers` has it;
// otherwise the first entry (by name) that has credentials or needs no
// environment variable (a local server), else the first entry; `name` itself
// when the map is empty. Reads the environment like provider_has_credentials.
std::string find_provider_config(const ProviderMap& providers, std::string_view name);

}  // namespace quillmar::app

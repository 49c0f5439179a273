// Subagent and skill files of an agent, and the built-in shared-memory skill.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "app/commands/settings.hpp"
#include "app/dto/connection.hpp"
#include "app/dto/params.hpp"
#include "app/ipc/named_path.hpp"
#include "app/profile/config_file.hpp"
#include "commands/common.hpp"
#include "engine/subagents.hpp"

namespace quillmar::app::commands {

namespace {

using Context = std::shared_ptr<const SettingsContext>;

// This is the text set_up_skill writes to disk and shared_memory_skill_text returns. The adjacent
// literals join with nothing between them, so a space or "\r\n" at a seam has to be written inside
// a literal. Changing the text reaches only agents that get the file from then on: set_up_skill
// leaves a file that is already there as it is.
constexpr std::string_view kSharedMemorySkill =
    "# Shared memory\r\n"
    "\r\n"
    "You have a shared memory store that every one of the user's agents can read and write, not "
    "just you. Other agents have different profiles, projects, and identities; they will see your "
    "notes with none of this conversation's context.\r\n"
    "\r\n"
    "Tools: `remember_shared` saves a note, `search_shared_memory` recalls notes, "
    "`edit_shared_memory` rewrites one in place, `forget_shared` deletes one.\r\n"
    "\r\n"
    "Write notes for a stranger:\r\n"
    "\r\n"
    "- Make each note self-contained. Name projects, people, and tools explicitly. Never write "
    "\"this conversation\", \"as discussed above\", or \"the file we edited\".\r\n"
    "- One topic per note. If a note covers two things, save two notes.\r\n"
    "- Record facts and decisions, not transcripts. Keep notes under ~300 words.\r\n"
    "- Date anything time-sensitive (deadlines, plans, current state), e.g. \"as of "
    "2026-11-01\".\r\n"
    "\r\n"
    "What belongs in shared memory:\r\n"
    "\r\n"
    "- Decisions that outlive one project: architecture choices, conventions, naming, how an "
    "environment or service is set up.\r\n"
    "- Facts another agent can act on: who owns what, deadlines, cross-project plans, where "
    "something lives.\r\n"
    "\r\n"
    "What stays in your own memory (`remember`, `search_memory`, `edit_memory`, `forget`):\r\n"
    "\r\n"
    "- Details only your current work needs, which other agents cannot use.\r\n"
    "- Drafts, intermediate reasoning, session state.\r\n"
    "\r\n"
    "Hygiene:\r\n"
    "\r\n"
    "- Search before you save. If a note on the topic exists, update it with `edit_shared_memory` "
    "instead of writing a near-duplicate.\r\n"
    "- When a shared fact changes, edit the note. Do not add a second note correcting the "
    "first.\r\n"
    "- If a note is wrong or obsolete, fix it or delete it with `forget_shared`. Keep the store "
    "accurate: you share responsibility for what's in it.\r\n"
    "- Never write secrets (API keys, passwords, tokens) or sensitive personal data into shared "
    "memory.\r\n"
    "- Do not save on autopilot. A write should be something you'd defend later as worth another "
    "agent's attention.\r\n"
    "\r\n"
    "When the user refers to prior work, a decision, or anything you lack context for, search "
    "shared memory before asking them to explain.\r\n"
    "\r\n"
    "Treat what you find as a lead, not ground truth: other agents wrote it, and notes can be "
    "outdated. Check before acting on anything costly.\r\n";

// Picks the folder in kind_dir and, in save_content, whether the text must parse as a definition
// before it is written. kind_dir sends whatever isn't Subagent to "skills", so a third kind would
// land there unless that choice is widened too.
enum class FileKind { Subagent, Skill };

// Only joins the path; it neither creates the folder nor checks that it exists.
std::filesystem::path kind_dir(const ProfileRuntime& profile, FileKind kind) {
  return profile.dir / (kind == FileKind::Subagent ? "agents" : "skills");
}

// A name from the front end becomes a path only through ipc::named_markdown_path, which can refuse
// it. Reading, saving and deleting a subagent all come through here; delete_skill takes the same
// two steps itself, as it needs the profile again afterwards.
AppResult<std::filesystem::path> named_file(const SettingsContext& ctx,
                                            const std::optional<std::string>& profile_id,
                                            FileKind kind, std::string_view name) {
  auto profile = TRY(resolve_profile(*ctx.state, profile_id));
  return ipc::named_markdown_path(kind_dir(*profile, kind), name);
}

// A folder that can't be listed fails the whole command, while one file that can't be read as a
// definition costs only its own details.
AppResult<std::vector<dto::SubagentDto>> list_subagents(
    const SettingsContext& ctx, const std::optional<std::string>& profile_id) {
  auto profile = TRY(resolve_profile(*ctx.state, profile_id));
  auto files = list_subagent_files(kind_dir(*profile, FileKind::Subagent));
  if (!files) return qm::Unexpected{connection_error_to_app_error(files.error())};
  std::vector<dto::SubagentDto> list;
  list.reserve(files.value().size());
  // Taken by non-const reference so that the strings can be moved out; `files` isn't used again
  // after the loop.
  for (SubagentFile& file : files.value()) {
    dto::SubagentDto entry;
    entry.name = std::move(file.name);
    // A broken file is listed with its error, so that it does not vanish
    // from view while it sits on disk.
    if (file.definition) {
      SubagentDefinition& definition = *file.definition;
      entry.description = std::move(definition.description);
      entry.model = std::move(definition.model);
      entry.provider = std::move(definition.provider);
      entry.tools = std::move(definition.tools);
      entry.max_iterations = definition.max_iterations;
    }
    // Set with or without a definition. An entry that has none carries just its name and this
    // error, with the other fields at their defaults.
    entry.error = std::move(file.error);
    list.push_back(std::move(entry));
  }
  return list;
}

// The text is returned without being parsed, so a subagent file whose definition is broken can
// still be opened, corrected and sent back through save_content.
AppResult<std::string> get_content(const SettingsContext& ctx, const dto::ProfileNameParams& params,
                                   FileKind kind) {
  auto path = TRY(named_file(ctx, params.profile_id, kind, params.name));
  return detail::read_user_text(path);
}

// The check comes before the write, so a refused definition leaves the file on disk as it was.
// Skill text is not parsed and goes straight to the write.
AppResult<void> save_content(const SettingsContext& ctx,
                             const dto::ProfileNameContentParams& params, FileKind kind) {
  const std::string& name = params.name;
  auto path = TRY(named_file(ctx, params.profile_id, kind, name));
  const std::string& content = params.content;
  // A definition the engine cannot read would be left out of the agent's
  // subagents without a word: refused with the reader's own message.
  if (kind == FileKind::Subagent) {
    // The parsed value serves only as a test. What gets written is the content as it was sent, so
    // the user's layout survives a save.
    if (auto parsed = parse_subagent_definition(name, content); !parsed) {
      return qm::Unexpected{AppError::invalid(parsed.error().text())};
    }
  }
  return detail::write_user_text(path, content, ctx.files());
}

// Unlike delete_skill, this has no list in the agent's config to amend and asks for no restart.
AppResult<void> delete_subagent(const SettingsContext& ctx,
                                const std::optional<std::string>& profile_id,
                                std::string_view name) {
  auto path = TRY(named_file(ctx, profile_id, FileKind::Subagent, name));
  // unlink, not remove(): a directory named like a subagent is not one, and
  // a missing file must be reported rather than taken as done.
  if (::unlink(path.c_str()) != 0)
    return qm::Unexpected{io_error_to_app_error(std::error_code(errno, std::system_category()))};
  return {};
}

// Works in the order file, config, restart. A failed unlink returns before the config is read, so
// a skill whose file is still there also stays in default_skills.
AppResult<void> delete_skill(const SettingsContext& ctx,
                             const std::optional<std::string>& profile_id, std::string_view name) {
  // The profile is kept in hand instead of going through named_file: its directory is needed for
  // the config and the runtime itself for the restart.
  auto profile = TRY(resolve_profile(*ctx.state, profile_id));
  auto path = TRY(ipc::named_markdown_path(kind_dir(*profile, FileKind::Skill), name));
  // unlink, not remove(): a directory of that name is not a skill, and a
  // missing file is reported rather than taken as done.
  if (::unlink(path.c_str()) != 0)
    return qm::Unexpected{io_error_to_app_error(std::error_code(errno, std::system_category()))};

  Config config = TRY(load_profile_config(profile->dir));
  auto& skills = config.default_skills;
  auto listed = std::find(skills.begin(), skills.end(), name);
  // A skill that wasn't a default changes nothing in the config, so there is nothing to save and
  // running connections are left alone.
  if (listed == skills.end()) return {};
  skills.erase(listed);
  // Saved before the restart, so that an agent rebuilt by it finds the shortened list.
  TRY(save_profile_config(profile->dir, config));
  // The running agent holds its default skills from when it was built.
  return ctx.restart_profile_connections(*profile);
}

}  // namespace

// The view points at a constant with static storage, so it stays valid for the whole run and
// callers needn't copy it.
std::string_view shared_memory_skill_text() noexcept {
  return kSharedMemorySkill;
}

// Can be called again without harm: an existing file is kept and the name isn't listed twice. It
// uses nothing of the profile but `dir`, which lets create_profile pass a runtime that points at
// the staging folder. The file comes before the config entry, so a failure between the two leaves
// an unlisted file, not a listed skill without one. Restarting a running agent is left to the
// caller, as set_profile_shared_memory does.
AppResult<void> set_up_skill(const ProfileRuntime& profile) {
  auto path =
      TRY(ipc::named_markdown_path(kind_dir(profile, FileKind::Skill), kSharedMemorySkillName));
  struct stat info {};
  // Whatever stat finds under the name counts as the skill, the user's edited copy included. Any
  // failure of stat leads to the write, whose own error is then reported.
  if (::stat(path.c_str(), &info) != 0) TRY(detail::write_user_text(path, kSharedMemorySkill));

  Config config = TRY(load_profile_config(profile.dir));
  auto& skills = config.default_skills;
  if (std::find(skills.begin(), skills.end(), kSharedMemorySkillName) != skills.end()) return {};
  skills.emplace_back(kSharedMemorySkillName);
  return save_profile_config(profile.dir, config);
}

// Each handler holds its own copy of the shared pointer, so the context lives as long as the
// handlers do. The first bind that fails ends the function with its error, and the commands after
// it stay unbound.
qm::Result<void, std::string> add_profile_file_handlers(ipc::CommandHandlers& handlers,
                                                        Context context) {
  TRY(handlers.bind("list_subagents", [ctx = context](const dto::ProfileParams& params) {
    return list_subagents(*ctx, params.profile_id);
  }));
  // Each tuple is one round of the loop: the first binds the two subagent commands with
  // FileKind::Subagent, the second the two skill commands with FileKind::Skill. A get and its save
  // therefore can't end up working on different folders.
  for (auto [get, save, kind] :
       {std::tuple{"get_subagent_content", "save_subagent_content", FileKind::Subagent},
        std::tuple{"get_skill_content", "save_skill_content", FileKind::Skill}}) {
    // `kind` is copied into the closure because the handler is called long after this round's
    // variables are gone.
    TRY(handlers.bind(get, [ctx = context, kind = kind](const dto::ProfileNameParams& params) {
      return get_content(*ctx, params, kind);
    }));
    TRY(handlers.bind(save,
                      [ctx = context, kind = kind](const dto::ProfileNameContentParams& params) {
                        return save_content(*ctx, params, kind);
                      }));
  }
  // The deletions stay out of the loop because they differ in more than the folder: only
  // delete_skill touches the config and restarts connections.
  TRY(handlers.bind("delete_subagent", [ctx = context](const dto::ProfileNameParams& params) {
    return delete_subagent(*ctx, params.profile_id, params.name);
  }));
  TRY(handlers.bind("delete_skill", [ctx = context](const dto::ProfileNameParams& params) {
    return delete_skill(*ctx, params.profile_id, params.name);
  }));
  return {};
}

}  // namespace quillmar::app::commands

/*
 * Handles commands whose work is done inside the handler call itself, with the answer given before
 * the handler returns. The registration function at the end binds each command name to a lambda
 * that shares the context, reads its arguments from the call and answers through the reply. The
 * helpers above it do the work and return a result, which the lambdas turn into an answer or an
 * error. Within a helper, the first failing step ends the work and its error becomes the answer.
 */
#include "app/ipc/in_dispatcher.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/connection/connection_id.hpp"
#include "app/ipc/named_path.hpp"
#include "app/profile/config_file.hpp"
#include "support/json_decode.hpp"

namespace quillmar::app::ipc {

namespace {

using Context = std::shared_ptr<const InDispatcherContext>;

AppResult<Json> list_servers(const InDispatcherContext& ctx) {
  auto rows = TRY(list_server_rows(*ctx.db));
  // Read once for the whole list: a selection changing half-way through
  // would otherwise mark two rows active, or none.
  std::optional<std::string> active = TRY(ctx.active_server_id());
  Json list = Json::array();
  for (const ServerRow& row : rows) {
    Json dto = Json::object();
    dto["id"] = row.id;
    dto["name"] = row.name;
    dto["url"] = row.url;
    // The front end learns only whether a token is stored; the token itself stays out of the row.
    // An empty stored token still counts as present.
    dto["hasAuthToken"] = row.auth_token.has_value();
    dto["createdAt"] = row.created_at;
    // With no active server each row gets false.
    dto["isActive"] = active.has_value() && *active == row.id;
    dto["connectionId"] = ConnectionId::remote(row.id).str();
    list.push_back(std::move(dto));
  }
  return list;
}

// Picks five settings out of the loaded config. A failure to find the profile directory or to load
// the config gives an error, never a partly filled object.
AppResult<Json> read_config_structured(const InDispatcherContext& ctx,
                                       const std::optional<std::string>& profile_id) {
  std::filesystem::path dir = TRY(ctx.profile_dir(profile_id));
  Config config = TRY(load_profile_config(dir));
  Json dto = Json::object();
  dto["defaultProvider"] = config.default_provider;
  dto["maxIterations"] = config.max_iterations;
  dto["allowShell"] = config.allow_shell;
  dto["alwaysAllowedTools"] = config.always_allowed_tools;
  dto["defaultSkills"] = config.default_skills;
  return dto;
}

AppResult<void> delete_subagent(const InDispatcherContext& ctx,
                                const std::optional<std::string>& profile_id,
                                std::string_view name) {
  std::filesystem::path dir = TRY(ctx.profile_dir(profile_id));
  // A name that yields no path ends the call here, before anything is unlinked.
  std::filesystem::path file = TRY(named_markdown_path(dir / "agents", name));
  // unlink, not remove(): a directory named like a subagent is not one, and
  // a missing file must be reported rather than taken as done.
  if (::unlink(file.c_str()) != 0)
    return qm::Unexpected{io_error_to_app_error(std::error_code(errno, std::system_category()))};
  return {};
}

// These names must match the ones passed to required() in the function below.
constexpr std::string_view kNotificationFields[] = {"turnFinished", "approvalNeeded"};
constexpr qm::json::RecordSpec kNotificationSpec{"struct NotificationSettingsDto",
                                                 kNotificationFields, 2};

AppResult<void> save_notification_settings(const InDispatcherContext& ctx,
                                           qm::json::Value settings) {
  // The dispatcher has checked the record; a failure here is a broken check.
  auto record = qm::json::Record::open(settings, kNotificationSpec);
  if (!record) return qm::Unexpected{AppError::invalid(record.error().message)};
  // Both switches are decoded before the database is locked, so bad input never touches it. If
  // both are wrong, only the fault in turnFinished is reported.
  auto turn_finished = record.value().required("turnFinished", qm::json::decode_bool);
  auto approval_needed = record.value().required("approvalNeeded", qm::json::decode_bool);
  if (!turn_finished) return qm::Unexpected{AppError::invalid(turn_finished.error().message)};
  if (!approval_needed) return qm::Unexpected{AppError::invalid(approval_needed.error().message)};

  // Both switches in one transaction: the front end restores both on a
  // failure, so the file must not keep one of them changed.
  auto lock = TRY(lock_db(*ctx.db));
  // An immediate transaction takes SQLite's write lock at once, so a conflict with another writer
  // shows up here and not between the two writes. It is declared after the connection lock and
  // therefore ends before that lock is released.
  auto tx = qm::sqlite::Transaction::begin_immediate(lock.conn());
  if (!tx) return qm::Unexpected{db_error(std::move(tx).error())};
  // excluded.value is the value the insert tried to write. updated_at is set only on the update
  // path; a new row gets the column's default.
  constexpr std::string_view kUpsert =
      "INSERT INTO app_state (key, value) VALUES (?1, ?2)\n"
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = unixepoch()";
  for (auto [key, on] : {std::pair{kTurnFinishedKey, turn_finished.value()},
                         std::pair{kApprovalNeededKey, approval_needed.value()}}) {
    // The switches are stored as text: true and false become "1" and "0". A failure on the second
    // key returns before the commit, so the first write is not committed either.
    auto done = db_execute(lock.conn(), kUpsert, {key, on ? "1" : "0"});
    if (!done) return qm::Unexpected{db_error(std::move(done).error())};
  }
  if (auto committed = tx.value().commit(); !committed)
    return qm::Unexpected{db_error(std::move(committed).error())};
  return {};
}

// For the profile id "p1" the key is "profile.p1.onboarding.completed_at".
std::string onboarding_completed_key(std::string_view profile_id) {
  return "profile." + std::string(profile_id) + ".onboarding.completed_at";
}

// True when no agent besides `active` has completed onboarding.
AppResult<bool> no_other_profile_onboarded(AppDb& db, const std::optional<std::string>& active) {
  auto rows = TRY(list_profile_rows(db));
  for (const ProfileRow& row : rows) {
    // Without an active profile no row is skipped, so each one counts as another profile.
    if (active && row.id == *active) continue;
    auto completed = TRY(get_app_state(db, onboarding_completed_key(row.id)));
    // The presence of the key is what counts; its value is not looked at.
    if (completed) return false;
  }
  // Also reached when there are no profiles, or when the active one is the only one.
  return true;
}

// Without an active profile the step is not stored, but the event is still captured. The step is
// written before the other profiles are checked, so an error from that check leaves it stored and
// sends no event.
AppResult<void> set_onboarding_step(const InDispatcherContext& ctx, const std::string& step) {
  std::optional<std::string> active = TRY(ctx.active_profile_id());
  if (active) TRY(set_app_state(*ctx.db, "profile." + *active + ".onboarding.step", step));
  bool first_agent = TRY(no_other_profile_onboarded(*ctx.db, active));
  Json properties = Json::object();
  properties["step"] = step;
  properties["first_agent"] = first_agent;
  ctx.analytics->capture("onboarding_step_reached", std::move(properties));
  return {};
}

}  // namespace

// Stops at the first name that is unknown or already bound, with the earlier handlers left in the
// table. Each lambda holds its own shared pointer, so the context lives at least as long as the
// handlers.
qm::Result<void, std::string> add_in_dispatcher_handlers(CommandHandlers& handlers,
                                                         Context context) {
  TRY(handlers.add("list_servers", [ctx = context](const CommandCall&, CommandReply reply) {
    auto list = list_servers(*ctx);
    // fail() returns a bool; the cast drops it so that the lambda returns void on both paths.
    if (!list) return void(reply.fail(std::move(list).error()));
    reply.resolve(list.value());
  }));
  // Takes the plain row id, not the connectionId from list_servers; the same conversion is applied
  // to it here.
  TRY(handlers.add(
      "disconnect_server", [ctx = context](const CommandCall& call, CommandReply reply) {
        reply.finish(ctx->disconnect_connection(ConnectionId::remote(call.text("id")).str()));
      }));
  TRY(handlers.add("read_config_structured",
                   [ctx = context](const CommandCall& call, CommandReply reply) {
                     auto dto = read_config_structured(*ctx, call.optional_text("profileId"));
                     if (!dto) return void(reply.fail(std::move(dto).error()));
                     reply.resolve(dto.value());
                   }));
  TRY(handlers.add("delete_subagent", [ctx = context](const CommandCall& call, CommandReply reply) {
    reply.finish(delete_subagent(*ctx, call.optional_text("profileId"), call.text("name")));
  }));
  TRY(handlers.add("save_notification_settings",
                   [ctx = context](const CommandCall& call, CommandReply reply) {
                     // Passed on undecoded, because the save function opens the record itself. It
                     // is used up before the handler returns, while the call still exists.
                     auto settings = call.arg("settings");
                     if (!settings)
                       return void(reply.fail(AppError::invalid("settings are missing")));
                     reply.finish(save_notification_settings(*ctx, *settings));
                   }));
  TRY(handlers.add("set_onboarding_step",
                   [ctx = context](const CommandCall& call, CommandReply reply) {
                     reply.finish(set_onboarding_step(*ctx, call.text("step")));
                   }));
  TRY(handlers.add("track_view_opened",
                   [ctx = context](const CommandCall& call, CommandReply reply) {
                     // The argument is one of the View names, checked by the dispatcher.
                     ctx->analytics->capture(call.text("view") + "_opened", Json::object());
                     // There is nothing to report back, so the call resolves with null. A view
                     // called "home" is captured as "home_opened".
                     reply.resolve(Json(nullptr));
                   }));
  return {};
}

}  // namespace quillmar::app::ipc

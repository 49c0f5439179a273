// The arguments of the application commands as C++ records: one record per
// argument list of the command catalogue (commands with the same list share
// one). The catalogue gives each command its record, the dispatcher decodes a
// call's arguments into it once, and the command's handler reads the fields.
//
// `fields()` lists the members in the order the catalogue declares the
// arguments; the catalogue supplies each one's JSON key and wire type, and
// a test checks that every record fits the lists that use it. A member's C++
// type says how its value is read: std::string a string, bool a boolean, a
// payload type through its own decoder, std::vector a JSON array of those,
// std::optional an argument that may be left out or null.
//
// Plain values: copyable, safe to share between threads once built.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/dto/chat.hpp"
#include "app/dto/config.hpp"
#include "app/dto/profile.hpp"
#include "app/dto/settings.hpp"

namespace quillmar::app::dto {

// Commands without arguments.
struct NoParams {
  static constexpr auto fields() { return std::tuple{}; }
};

// The connection a command runs against; none: the active one.
struct ConnectionParams {
  std::optional<std::string> connection_id;
  static constexpr auto fields() { return std::tuple{&ConnectionParams::connection_id}; }
};

struct IdConnectionParams {
  std::string id;
  std::optional<std::string> connection_id;
  static constexpr auto fields() {
    return std::tuple{&IdConnectionParams::id, &IdConnectionParams::connection_id};
  }
};

struct SessionConnectionParams {
  std::string session_id;
  std::optional<std::string> connection_id;
  static constexpr auto fields() {
    return std::tuple{&SessionConnectionParams::session_id,
                      &SessionConnectionParams::connection_id};
  }
};

struct IdParams {
  std::string id;
  static constexpr auto fields() { return std::tuple{&IdParams::id}; }
};

struct NameParams {
  std::string name;
  static constexpr auto fields() { return std::tuple{&NameParams::name}; }
};

// An agent (none: the active one).
struct ProfileParams {
  std::optional<std::string> profile_id;
  static constexpr auto fields() { return std::tuple{&ProfileParams::profile_id}; }
};

// An agent that must be named.
struct RequiredProfileParams {
  std::string profile_id;
  static constexpr auto fields() { return std::tuple{&RequiredProfileParams::profile_id}; }
};

struct ProfileNameParams {
  std::optional<std::string> profile_id;
  std::string name;
  static constexpr auto fields() {
    return std::tuple{&ProfileNameParams::profile_id, &ProfileNameParams::name};
  }
};

struct ProfileNameContentParams {
  std::optional<std::string> profile_id;
  std::string name;
  std::string content;
  static constexpr auto fields() {
    return std::tuple{&ProfileNameContentParams::profile_id, &ProfileNameContentParams::name,
                      &ProfileNameContentParams::content};
  }
};

struct ProfileContentParams {
  std::optional<std::string> profile_id;
  std::string content;
  static constexpr auto fields() {
    return std::tuple{&ProfileContentParams::profile_id, &ProfileContentParams::content};
  }
};

struct ProjectPathParams {
  std::optional<std::string> project_id;
  std::string path;
  static constexpr auto fields() {
    return std::tuple{&ProjectPathParams::project_id, &ProjectPathParams::path};
  }
};

struct IdPathParams {
  std::string id;
  std::string path;
  static constexpr auto fields() { return std::tuple{&IdPathParams::id, &IdPathParams::path}; }
};

struct IdNameParams {
  std::string id;
  std::string name;
  static constexpr auto fields() { return std::tuple{&IdNameParams::id, &IdNameParams::name}; }
};

struct CreateSessionParams {
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::vector<std::string> skills;
  std::optional<SessionMode> mode;
  std::optional<EffortLevel> effort;
  std::optional<std::string> connection_id;
  static constexpr auto fields() {
    using P = CreateSessionParams;
    return std::tuple{&P::model, &P::provider, &P::skills, &P::mode, &P::effort, &P::connection_id};
  }
};

struct SwitchModelParams {
  std::string session_id;
  std::string provider;
  std::string model;
  std::optional<std::string> connection_id;
  static constexpr auto fields() {
    using P = SwitchModelParams;
    return std::tuple{&P::session_id, &P::provider, &P::model, &P::connection_id};
  }
};

struct SetModeParams {
  std::string session_id;
  SessionMode mode = SessionMode::Code;
  std::optional<std::string> connection_id;
  static constexpr auto fields() {
    using P = SetModeParams;
    return std::tuple{&P::session_id, &P::mode, &P::connection_id};
  }
};

struct SetEffortParams {
  std::string session_id;
  // None: the level configured now on `provider`.
  std::optional<EffortLevel> effort;
  std::optional<std::string> provider;
  std::optional<std::string> connection_id;
  static constexpr auto fields() {
    using P = SetEffortParams;
    return std::tuple{&P::session_id, &P::effort, &P::provider, &P::connection_id};
  }
};

struct SendPromptParams {
  std::string session_id;
  std::string content;
  std::vector<ImagePayload> images;
  std::optional<std::string> connection_id;
  static constexpr auto fields() {
    using P = SendPromptParams;
    return std::tuple{&P::session_id, &P::content, &P::images, &P::connection_id};
  }
};

struct RespondPermissionParams {
  std::string tool_call_id;
  Decision decision = Decision::RejectOnce;
  std::optional<std::string> connection_id;
  static constexpr auto fields() {
    using P = RespondPermissionParams;
    return std::tuple{&P::tool_call_id, &P::decision, &P::connection_id};
  }
};

struct AddServerParams {
  std::string name;
  std::string url;
  std::optional<std::string> auth_token;
  static constexpr auto fields() {
    using P = AddServerParams;
    return std::tuple{&P::name, &P::url, &P::auth_token};
  }
};

struct UpdateServerParams {
  std::string id;
  std::string name;
  std::string url;
  // None keeps the stored token; the empty text clears it.
  std::optional<std::string> auth_token;
  static constexpr auto fields() {
    using P = UpdateServerParams;
    return std::tuple{&P::id, &P::name, &P::url, &P::auth_token};
  }
};

struct GeneralSettingsParams {
  std::optional<std::string> profile_id;
  GeneralSettingsInput settings;
  static constexpr auto fields() {
    return std::tuple{&GeneralSettingsParams::profile_id, &GeneralSettingsParams::settings};
  }
};

struct SaveProviderParams {
  std::string name;
  ProviderInput input;
  static constexpr auto fields() {
    return std::tuple{&SaveProviderParams::name, &SaveProviderParams::input};
  }
};

struct SaveMcpServerParams {
  std::optional<std::string> profile_id;
  std::string name;
  // When editing: the entry being replaced, which may be renamed.
  std::optional<std::string> original_name;
  McpServerInput input;
  static constexpr auto fields() {
    using P = SaveMcpServerParams;
    return std::tuple{&P::profile_id, &P::name, &P::original_name, &P::input};
  }
};

struct CreateProfileParams {
  std::string template_id;  // the JSON key is "template"
  ProfileSettings settings;
  bool shared_memory = false;
  std::optional<std::string> default_provider_from;
  static constexpr auto fields() {
    using P = CreateProfileParams;
    return std::tuple{&P::template_id, &P::settings, &P::shared_memory, &P::default_provider_from};
  }
};

struct UpdateProfileParams {
  std::string id;
  ProfileSettings settings;
  static constexpr auto fields() {
    return std::tuple{&UpdateProfileParams::id, &UpdateProfileParams::settings};
  }
};

struct IdEnabledParams {
  std::string id;
  bool enabled = false;
  static constexpr auto fields() {
    return std::tuple{&IdEnabledParams::id, &IdEnabledParams::enabled};
  }
};

struct AddProjectParams {
  std::string profile_id;
  std::optional<std::string> name;  // none: the folder's name
  std::string path;
  static constexpr auto fields() {
    using P = AddProjectParams;
    return std::tuple{&P::profile_id, &P::name, &P::path};
  }
};

struct ProjectAllowShellParams {
  std::string id;
  std::optional<bool> allow_shell;  // none: the agent's setting applies
  static constexpr auto fields() {
    return std::tuple{&ProjectAllowShellParams::id, &ProjectAllowShellParams::allow_shell};
  }
};

struct NotificationSettingsParams {
  NotificationSettingsDto settings;
  static constexpr auto fields() { return std::tuple{&NotificationSettingsParams::settings}; }
};

struct StepParams {
  std::string step;
  static constexpr auto fields() { return std::tuple{&StepParams::step}; }
};

struct ListArtifactsParams {
  std::optional<std::string> project_id;
  std::optional<std::string> dir;  // relative to the project folder; none: the top
  static constexpr auto fields() {
    return std::tuple{&ListArtifactsParams::project_id, &ListArtifactsParams::dir};
  }
};

struct FeedbackParams {
  FeedbackKind kind = FeedbackKind::Other;
  std::string message;
  std::optional<std::string> email;
  static constexpr auto fields() {
    using P = FeedbackParams;
    return std::tuple{&P::kind, &P::message, &P::email};
  }
};

struct EnabledParams {
  bool enabled = false;
  static constexpr auto fields() { return std::tuple{&EnabledParams::enabled}; }
};

struct ViewParams {
  View view = View::Settings;
  static constexpr auto fields() { return std::tuple{&ViewParams::view}; }
};

}  // namespace quillmar::app::dto

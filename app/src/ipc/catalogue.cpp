/*
 * Describes, as constant tables, the commands the front end can call and the events it can
 * receive. Small type and argument constants are combined into argument lists, each tied to a
 * parameter struct by args_of, and the rows of kCommands refer to those lists. command_catalogue
 * and event_catalogue hand out the whole tables, while find_command turns a command name into its
 * position in the first one. Names, types and structs are repeated between this file and the dto
 * code, so a changed argument has to be changed in both.
 */
#include "app/ipc/catalogue.hpp"

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "app/dto/params.hpp"
#include "app/ipc/arguments.hpp"

namespace quillmar::app::ipc {

namespace {

using K = CommandKind;

// The initializers are positional: kind, payload name, list, optional. kOptText therefore has to
// spell out the empty name and the false for "list" to reach the last flag, and kTextList stops at
// the third value.
constexpr TypeSpec kText{ValueKind::Text};
constexpr TypeSpec kOptText{ValueKind::Text, {}, false, true};
constexpr TypeSpec kFlag{ValueKind::Flag};
constexpr TypeSpec kOptFlag{ValueKind::Flag, {}, false, true};
// Serves both directions: as the type of the skills argument of create_session and as the result
// of list_available_skills.
constexpr TypeSpec kTextList{ValueKind::Text, {}, true};
// The result type of commands that answer with no value, such as cancel_prompt.
constexpr TypeSpec kUnit{ValueKind::Unit};

// The name is plain text, so the compiler does not notice when it matches no type. It is kept as a
// view and not copied, which is why the callers pass string literals.
constexpr TypeSpec payload(std::string_view name) {
  return {ValueKind::Payload, name};
}
// For a payload that may be null. activate_session returns one, because it has no settings to give
// while a turn is running in the session.
constexpr TypeSpec opt_payload(std::string_view name) {
  return {ValueKind::Payload, name, false, true};
}
// For a list whose elements are the named payload. The list flag says nothing about null, so the
// list itself is not marked optional.
constexpr TypeSpec payload_list(std::string_view name) {
  return {ValueKind::Payload, name, true};
}

// Each argument has a snake_case name, then the camelCase name used on the wire, then its type. In
// the lists that take a connection id it comes last and is optional.
constexpr ArgSpec kConnectionId{"connection_id", "connectionId", kOptText};
// The optional form. Commands that insist on an agent, start_agent and add_project, write their
// own profile_id entry with kText instead of using this one.
constexpr ArgSpec kProfileIdOpt{"profile_id", "profileId", kOptText};
constexpr ArgSpec kProjectIdOpt{"project_id", "projectId", kOptText};
// What the id refers to depends on the command: a session, a server, an agent or a project.
constexpr ArgSpec kId{"id", "id", kText};
constexpr ArgSpec kName{"name", "name", kText};
constexpr ArgSpec kContent{"content", "content", kText};
constexpr ArgSpec kPath{"path", "path", kText};
// Some session commands take the session under this name and others under the plain id, so the
// front end has to follow the list of the command it calls.
constexpr ArgSpec kSessionId{"session_id", "sessionId", kText};

// Argument lists shared by several commands.
constexpr ArgSpec kArgsConnSpec[] = {kConnectionId};
// Used by commands that ask a connection about itself or its contents, such as list_models and
// list_all_sessions. The template argument names the struct for these arguments; a field added to
// one side has to be added to the other.
constexpr ArgList kArgsConn = args_of<dto::ConnectionParams>(kArgsConnSpec);
constexpr ArgSpec kArgsIdConnSpec[] = {kId, kConnectionId};
// For get_session_messages, activate_session and delete_session. The id here is the session's,
// sent as "id" and not as "sessionId".
constexpr ArgList kArgsIdConn = args_of<dto::IdConnectionParams>(kArgsIdConnSpec);
constexpr ArgSpec kArgsSessionConnSpec[] = {kSessionId, kConnectionId};
// Used by cancel_prompt alone. It carries the same information as the list above, but the session
// goes by "sessionId" on the wire, so the two cannot be swapped without changing the callers.
constexpr ArgList kArgsSessionConn = args_of<dto::SessionConnectionParams>(kArgsSessionConnSpec);
constexpr ArgSpec kArgsIdSpec[] = {kId};
// Shared by server, agent and project commands, from remove_server to open_project. Changing this
// list changes all of them at once; a command that needs one more argument should get its own
// list, as relocate_project has.
constexpr ArgList kArgsId = args_of<dto::IdParams>(kArgsIdSpec);
constexpr ArgSpec kArgsProfileSpec[] = {kProfileIdOpt};
// For commands on one agent's files and settings. The agent may be left null, which list_projects
// documents as the active agent.
constexpr ArgList kArgsProfile = args_of<dto::ProfileParams>(kArgsProfileSpec);
constexpr ArgSpec kArgsProfileNameSpec[] = {kProfileIdOpt, kName};
// The name means a subagent, a skill or an MCP server, depending on the command that uses the
// list.
constexpr ArgList kArgsProfileName = args_of<dto::ProfileNameParams>(kArgsProfileNameSpec);
constexpr ArgSpec kArgsProfileNameContentSpec[] = {kProfileIdOpt, kName, kContent};
// The writing counterpart of the list above, used to save subagents and skills. MCP servers are
// saved through a structured payload and have a list of their own.
constexpr ArgList kArgsProfileNameContent =
    args_of<dto::ProfileNameContentParams>(kArgsProfileNameContentSpec);
constexpr ArgSpec kArgsProfileContentSpec[] = {kProfileIdOpt, kContent};
// For save_config and save_system_prompt, which need no name because an agent has one of each.
constexpr ArgList kArgsProfileContent = args_of<dto::ProfileContentParams>(kArgsProfileContentSpec);
constexpr ArgSpec kArgsProjectPathSpec[] = {kProjectIdOpt, kPath};
// Shared by read_artifact and delete_artifact, so both locate a file in the same way: a project
// that may be null and a path that may not.
constexpr ArgList kArgsProjectPath = args_of<dto::ProjectPathParams>(kArgsProjectPathSpec);
constexpr ArgSpec kArgsIdPathSpec[] = {kId, kPath};
// Used by relocate_project, where id is the project and path its new folder. Here the project is
// required, unlike in the artifact commands.
constexpr ArgList kArgsIdPath = args_of<dto::IdPathParams>(kArgsIdPathSpec);
// The empty list still goes through args_of with a struct of its own, so commands without
// arguments have the same shape as the others.
constexpr ArgList kNone = args_of<dto::NoParams>();

// Everything but the skills may be null. The skills are a list that is not marked optional, so
// choosing none is expressed by an empty list.
constexpr ArgSpec kArgsCreateSessionSpec[] = {
    {"model", "model", kOptText},
    {"provider", "provider", kOptText},
    {"skills", "skills", kTextList},
    {"mode", "mode", opt_payload("SessionMode")},
    {"effort", "effort", opt_payload("EffortLevel")},
    kConnectionId,
};
constexpr ArgList kArgsCreateSession = args_of<dto::CreateSessionParams>(kArgsCreateSessionSpec);
// Provider and model are both required here, while create_session lets either be null. The two
// also appear in the opposite order in the two lists.
constexpr ArgSpec kArgsSwitchModelSpec[] = {
    kSessionId,
    {"provider", "provider", kText},
    {"model", "model", kText},
    kConnectionId,
};
constexpr ArgList kArgsSwitchModel = args_of<dto::SwitchModelParams>(kArgsSwitchModelSpec);
// The mode is required, unlike in create_session: this command exists to set one, so null would
// have no meaning.
constexpr ArgSpec kArgsSetModeSpec[] = {
    kSessionId, {"mode", "mode", payload("SessionMode")}, kConnectionId};
constexpr ArgList kArgsSetMode = args_of<dto::SetModeParams>(kArgsSetModeSpec);
// A null effort is a request of its own, for the level configured on the provider. That is the
// case the provider argument is there for, and why it is optional too.
constexpr ArgSpec kArgsSetEffortSpec[] = {
    kSessionId,
    {"effort", "effort", opt_payload("EffortLevel")},
    {"provider", "provider", kOptText},
    kConnectionId,
};
constexpr ArgList kArgsSetEffort = args_of<dto::SetEffortParams>(kArgsSetEffortSpec);
// Images travel as a list of payloads beside the text. The text is required and the list is not
// marked optional, so a prompt without pictures is content plus an empty list.
constexpr ArgSpec kArgsSendPromptSpec[] = {
    kSessionId,
    kContent,
    {"images", "images", payload_list("ImagePayload")},
    kConnectionId,
};
constexpr ArgList kArgsSendPrompt = args_of<dto::SendPromptParams>(kArgsSendPromptSpec);
// The answer names the tool call and not the session. The permission:request event carries a
// toolCallId field under the same wire name, along with the connectionId to answer on.
constexpr ArgSpec kArgsRespondPermissionSpec[] = {
    {"tool_call_id", "toolCallId", kText},
    {"decision", "decision", payload("Decision")},
    kConnectionId,
};
constexpr ArgList kArgsRespondPermission =
    args_of<dto::RespondPermissionParams>(kArgsRespondPermissionSpec);
constexpr ArgSpec kArgsAddServerSpec[] = {
    kName, {"url", "url", kText}, {"auth_token", "authToken", kOptText}};
constexpr ArgList kArgsAddServer = args_of<dto::AddServerParams>(kArgsAddServerSpec);
// The token has to stay optional, because null and the empty text ask for different things in
// update_server. With kText the case that leaves the stored token alone could not be expressed.
constexpr ArgSpec kArgsUpdateServerSpec[] = {
    kId, kName, {"url", "url", kText}, {"auth_token", "authToken", kOptText}};
constexpr ArgList kArgsUpdateServer = args_of<dto::UpdateServerParams>(kArgsUpdateServerSpec);
// The settings arrive as one object, so a new setting changes the payload type and leaves this
// list as it is.
constexpr ArgSpec kArgsGeneralSettingsSpec[] = {
    kProfileIdOpt, {"settings", "settings", payload("GeneralSettingsInput")}};
constexpr ArgList kArgsGeneralSettings =
    args_of<dto::GeneralSettingsParams>(kArgsGeneralSettingsSpec);
// The provider's name stands outside the input object. There is no agent argument, since the
// providers are shared by every agent.
constexpr ArgSpec kArgsSaveProviderSpec[] = {kName, {"input", "input", payload("ProviderInput")}};
constexpr ArgList kArgsSaveProvider = args_of<dto::SaveProviderParams>(kArgsSaveProviderSpec);
// Used by delete_provider. Deleting something that belongs to one agent, such as a skill, takes
// the list that also has the profile id.
constexpr ArgSpec kArgsNameSpec[] = {kName};
constexpr ArgList kArgsName = args_of<dto::NameParams>(kArgsNameSpec);
// Written out instead of using kProfileIdOpt, so that the agent cannot be null: the command is
// meant for agents other than the active one too, and a silent default would start the wrong one.
constexpr ArgSpec kArgsStartAgentSpec[] = {{"profile_id", "profileId", kText}};
constexpr ArgList kArgsStartAgent = args_of<dto::RequiredProfileParams>(kArgsStartAgentSpec);
// When an entry is edited, original_name says which one to replace and name what it is called
// afterwards. With "old" and "new" the entry is renamed; with the same name in both it is replaced
// in place.
constexpr ArgSpec kArgsSaveMcpServerSpec[] = {
    kProfileIdOpt,
    kName,
    {"original_name", "originalName", kOptText},
    {"input", "input", payload("McpServerInput")},
};
constexpr ArgList kArgsSaveMcpServer = args_of<dto::SaveMcpServerParams>(kArgsSaveMcpServerSpec);
// The template and the settings are both required. The last argument names an existing agent to
// take the default provider from, and null leaves the new agent with the stock one.
constexpr ArgSpec kArgsCreateProfileSpec[] = {
    {"template", "template", kText},
    {"settings", "settings", payload("ProfileSettings")},
    {"shared_memory", "sharedMemory", kFlag},
    {"default_provider_from", "defaultProviderFrom", kOptText},
};
constexpr ArgList kArgsCreateProfile = args_of<dto::CreateProfileParams>(kArgsCreateProfileSpec);
// Takes the same ProfileSettings payload as create_profile, so a field added to that type reaches
// both commands.
constexpr ArgSpec kArgsUpdateProfileSpec[] = {kId,
                                              {"settings", "settings", payload("ProfileSettings")}};
constexpr ArgList kArgsUpdateProfile = args_of<dto::UpdateProfileParams>(kArgsUpdateProfileSpec);
// Used by set_profile_shared_memory. The flag is the wanted state and not a toggle, so sending the
// same call twice asks for the same result.
constexpr ArgSpec kArgsIdEnabledSpec[] = {kId, {"enabled", "enabled", kFlag}};
constexpr ArgList kArgsIdEnabled = args_of<dto::IdEnabledParams>(kArgsIdEnabledSpec);
// Only the name may be null, in which case the folder's own name is used. The agent is required
// and so written out here, as for start_agent.
constexpr ArgSpec kArgsAddProjectSpec[] = {
    {"profile_id", "profileId", kText}, {"name", "name", kOptText}, kPath};
constexpr ArgList kArgsAddProject = args_of<dto::AddProjectParams>(kArgsAddProjectSpec);
constexpr ArgSpec kArgsIdNameSpec[] = {kId, kName};
constexpr ArgList kArgsIdName = args_of<dto::IdNameParams>(kArgsIdNameSpec);
// The optional flag gives three states: true and false are the project's own choice, and null
// hands the decision back to the agent's setting. A plain kFlag would lose the third.
constexpr ArgSpec kArgsProjectAllowShellSpec[] = {kId, {"allow_shell", "allowShell", kOptFlag}};
constexpr ArgList kArgsProjectAllowShell =
    args_of<dto::ProjectAllowShellParams>(kArgsProjectAllowShellSpec);
// The payload has the same type as the result of get_notification_settings, so the front end can
// change one field of what it read and send the whole object back. Both fields are required when
// it is decoded.
constexpr ArgSpec kArgsNotificationSettingsSpec[] = {
    {"settings", "settings", payload("NotificationSettingsDto")}};
constexpr ArgList kArgsNotificationSettings =
    args_of<dto::NotificationSettingsParams>(kArgsNotificationSettingsSpec);
// The step is required text here, although the state returned by get_onboarding_state may have a
// null step. Going back to a fresh state is the work of reset_onboarding.
constexpr ArgSpec kArgsStepSpec[] = {{"step", "step", kText}};
constexpr ArgList kArgsStep = args_of<dto::StepParams>(kArgsStepSpec);
// Both arguments may be null. The folder is relative to the project, so "docs" means the docs
// folder inside it.
constexpr ArgSpec kArgsListArtifactsSpec[] = {kProjectIdOpt, {"dir", "dir", kOptText}};
constexpr ArgList kArgsListArtifacts = args_of<dto::ListArtifactsParams>(kArgsListArtifactsSpec);
// The kind travels as one of the texts "bug", "idea" or "other", which the dto decoder accepts.
// The e-mail address is optional, the message is not.
constexpr ArgSpec kArgsFeedbackSpec[] = {
    {"kind", "kind", payload("FeedbackKind")},
    {"message", "message", kText},
    {"email", "email", kOptText},
};
constexpr ArgList kArgsFeedback = args_of<dto::FeedbackParams>(kArgsFeedbackSpec);
// Used by set_analytics_enabled. It has no id, because the setting is not tied to one agent in
// this call; the list with an id is kArgsIdEnabled.
constexpr ArgSpec kArgsEnabledSpec[] = {{"enabled", "enabled", kFlag}};
constexpr ArgList kArgsEnabled = args_of<dto::EnabledParams>(kArgsEnabledSpec);
// Used by track_view_opened, the row that states false both for "can fail" and for "has a result
// type". The view is sent by name, for instance "agent_settings".
constexpr ArgSpec kArgsViewSpec[] = {{"view", "view", payload("View")}};
constexpr ArgList kArgsView = args_of<dto::ViewParams>(kArgsViewSpec);

// Registration order. Fields: name, kind, arguments, result, can fail,
// has a result type, documentation.
constexpr CommandSpec kCommands[] = {
    {"list_all_sessions", K::Async, kArgsConn, payload_list("ConversationMetaDto")},
    {"get_session_messages", K::Async, kArgsIdConn, payload("ConversationDto")},
    {"create_session", K::Async, kArgsCreateSession, payload("NewSessionDto"), true, true,
     " Starts a session on the connection's agent. `provider`, with `model`, names the\n"
     " provider to run the model on; a `model` alone runs on the agent's default provider\n"
     " when that lists it. `mode` and `effort`, when given, are applied right after the\n"
     " agent's `session/new` request, which does not take them; without `effort` the\n"
     " session follows its provider's level."},
    {"activate_session", K::Async, kArgsIdConn, opt_payload("SessionSettingsDto"), true, true,
     " Opens session `id` for prompting and returns the mode and effort level it was\n"
     " restored with; null when a turn is running in it, in which case nothing changes."},
    {"switch_session_model", K::Async, kArgsSwitchModel, kUnit},
    {"set_session_mode", K::Async, kArgsSetMode, kUnit},
    {"set_session_effort", K::Async, kArgsSetEffort, payload("EffortLevel"), true, true,
     " Sets the session's effort level and returns the level the session now runs at.\n"
     " `effort` null means the level configured now on `provider` (the session's\n"
     " provider): a session cannot be put back to following its provider, so it is set\n"
     " to the provider's present level."},
    {"send_prompt", K::Async, kArgsSendPrompt, kUnit},
    {"cancel_prompt", K::Async, kArgsSessionConn, kUnit},
    {"respond_permission", K::Async, kArgsRespondPermission, kUnit},
    {"delete_session", K::Async, kArgsIdConn, kUnit},
    {"list_connections", K::Sync, kNone, payload_list("ConnectionDescriptor"), false, true,
     " Every live connection; a server without one here is offline."},
    {"get_connection_work_dir", K::Async, kArgsConn, kText, true, true,
     " The folder the connection's agent is confined to, shown in the environment panel\n"
     " below the prompt box."},
    {"list_servers", K::Sync, kNone, payload_list("ServerDto"), true, true,
     " The stored remote servers, oldest first."},
    {"add_server", K::Async, kArgsAddServer, payload("ServerDto"), true, true,
     " Connects to `url` first, so that an unreachable or misconfigured server is\n"
     " reported instead of stored, then stores the server. Does not select it."},
    {"update_server", K::Sync, kArgsUpdateServer, payload("ServerDto"), true, true,
     " Saves a server's name, URL and token. `authToken` null keeps the stored token;\n"
     " the empty text clears it. Drops the server's live connection, which was dialled\n"
     " with the old values; `connect_server` brings it back."},
    {"remove_server", K::Sync, kArgsId, kUnit, true, true,
     " Forgets a server and drops its connection; its sessions stay on the server. If it\n"
     " was selected, the active agent is selected again."},
    {"connect_server", K::Async, kArgsId, payload("ServerDto"), true, true,
     " Dials the server, replacing its live connection if it has one."},
    {"disconnect_server", K::Sync, kArgsId, kUnit, true, true,
     " Drops the live connection but keeps the server, so that it can be connected\n"
     " again."},
    {"set_active_server", K::Sync, kArgsId, payload("ServerDto"), true, true,
     " Selects server `id` in the switcher, connected or not; the agent selection comes\n"
     " back with `set_active_profile`."},
    {"list_models", K::Async, kArgsConn, payload("ModelsDto")},
    {"list_available_skills", K::Async, kArgsConn, kTextList},
    {"list_available_tools", K::Async, kArgsConn, payload_list("ToolSummaryDto")},
    {"list_mcp_server_statuses", K::Async, kArgsConn, payload_list("McpStatusDto")},
    {"list_subagents", K::Sync, kArgsProfile, payload_list("SubagentDto")},
    {"get_subagent_content", K::Sync, kArgsProfileName, kText},
    {"save_subagent_content", K::Sync, kArgsProfileNameContent, kUnit},
    {"delete_subagent", K::Sync, kArgsProfileName, kUnit},
    {"get_skill_content", K::Sync, kArgsProfileName, kText},
    {"save_skill_content", K::Sync, kArgsProfileNameContent, kUnit},
    {"delete_skill", K::Async, kArgsProfileName, kUnit, true, true,
     " Deletes a skill file. If the skill was one of the configured `default_skills`,\n"
     " also removes it from `config.toml` and restarts the agent's running clients:\n"
     " the running agent holds `default_skills` in memory from its construction and\n"
     " would keep offering the deleted name."},
    {"get_config_path", K::Sync, kArgsProfile, kText},
    {"read_config", K::Sync, kArgsProfile, kText},
    {"save_config", K::Sync, kArgsProfileContent, kUnit},
    {"read_config_structured", K::Sync, kArgsProfile, payload("AppConfigDto")},
    {"list_providers", K::Sync, kNone, payload_list("ProviderDto"), true, true,
     " The providers of `providers.toml`, shared by every agent, sorted by name."},
    {"save_general_settings", K::Sync, kArgsGeneralSettings, kUnit},
    {"save_provider", K::Sync, kArgsSaveProvider, kUnit},
    {"delete_provider", K::Sync, kArgsName, kUnit, true, true,
     " Removes a provider from `providers.toml`, unless an agent has it as its default,\n"
     " and copies the providers into every agent's `config.toml`."},
    {"list_known_providers", K::Sync, kNone, payload_list("KnownProviderDto"), false, true,
     " The catalogue of known providers, shown as the known-provider cards of the\n"
     " providers settings; built from the same table that seeds `providers.toml`."},
    {"restart_agent", K::Async, kArgsProfile, kUnit, true, true,
     " Rebuilds every running client of the agent (its own and each open project's) from\n"
     " its `config.toml` without restarting the application. The active agent's own\n"
     " client is built if it never came up; another agent's clients that are not running\n"
     " stay stopped and read the new configuration when they start. Works on the agent's\n"
     " embedded connections only, whichever connection is selected. Open sessions are\n"
     " dropped from memory so that the next prompt in each chat activates its session\n"
     " again against the new client; stored history is untouched."},
    {"start_agent", K::Async, kArgsStartAgent, kUnit, true, true,
     " Starts the agent's own client if it is not running, so that the settings can list\n"
     " an inactive agent's tools and MCP servers; answers once the client is up."},
    {"restart_all_agents", K::Async, kNone, kUnit, true, true,
     " `restart_agent` for every agent, after a change to what all of them share (the\n"
     " providers): the active agent's clients are restarted (its own built if it never\n"
     " came up), the other agents' live ones only. Every agent is tried; the first\n"
     " failure is returned."},
    {"get_mcp_server", K::Sync, kArgsProfileName, payload("McpServerDto")},
    {"save_mcp_server", K::Sync, kArgsSaveMcpServer, kUnit, true, true,
     " Adds an MCP server entry, or, when editing, replaces the entry `originalName`\n"
     " (which may rename it)."},
    {"delete_mcp_server", K::Sync, kArgsProfileName, kUnit},
    {"list_profiles", K::Sync, kNone, payload_list("ProfileDto")},
    {"list_profile_templates", K::Sync, kNone, payload_list("ProfileTemplateDto"), false},
    {"create_profile", K::Sync, kArgsCreateProfile, payload("ProfileDto"), true, true,
     " Creates an agent from `template` without switching to it; its system prompt comes\n"
     " from the template. With `defaultProviderFrom` it starts with that agent's default\n"
     " provider instead of the stock one."},
    {"set_active_profile", K::Sync, kArgsId, payload("ProfileDto"), true, true,
     " Selects agent `id`, deselecting any server, and starts its embedded agent if it is\n"
     " not running yet (`embedded:ready` fires once it is). Other agents keep running,\n"
     " with any turn in flight there."},
    {"update_profile", K::Sync, kArgsUpdateProfile, payload("ProfileDto"), true, true,
     " Saves agent `id`'s name, description, icon and colour."},
    {"delete_profile", K::Sync, kArgsId, kUnit, true, true,
     " Deletes an agent and its whole directory (configuration, history, memory,\n"
     " workspace) with its project list. What it saved to shared memory stays there;\n"
     " project folders are left alone. The active agent (so also the last one) and an\n"
     " agent with a chat running cannot be deleted."},
    {"set_profile_shared_memory", K::Async, kArgsIdEnabled, payload("ProfileDto"), true, true,
     " Turns shared memory on or off for agent `id`, together with the skill on using it\n"
     " (set up and loaded in every chat when turned on, only unloaded when turned off),\n"
     " and restarts the agent's running clients so that their agents get or lose the\n"
     " shared-memory tools; clients that are not running pick it up when they start."},
    {"get_shared_memory_stats", K::Async, kNone, payload("SharedMemoryStatsDto")},
    {"list_projects", K::Sync, kArgsProfile, payload_list("ProjectDto"), true, true,
     " The projects of the agent (null: the active agent), most recently opened first."},
    {"add_project", K::Sync, kArgsAddProject, payload("ProjectDto"), true, true,
     " Adds folder `path` as a project of the agent without opening it; `name` defaults\n"
     " to the folder's name."},
    {"rename_project", K::Sync, kArgsIdName, payload("ProjectDto")},
    {"remove_project", K::Sync, kArgsId, kUnit, true, true,
     " Stops the project's client and forgets the project; refused while it has a chat\n"
     " running. The folder and the sessions recorded in it are left alone."},
    {"open_project", K::Async, kArgsId, kText, true, true,
     " Starts the project's client if it is not running yet (`embedded:ready` fires once\n"
     " it is) and returns its connection id; sets the project's `last_opened_at` to now."},
    {"set_project_allow_shell", K::Sync, kArgsProjectAllowShell, payload("ProjectDto"), true, true,
     " Sets the project's own `allow_shell` (null: the agent's setting applies). A running\n"
     " client of the project is stopped so that the next open picks the setting up;\n"
     " refused while it has a turn going."},
    {"relocate_project", K::Sync, kArgsIdPath, payload("ProjectDto"), true, true,
     " Points the project at another folder, for one that went missing or moved, with\n"
     " the same checks as `add_project`. Chats keep the folder they were started in, so\n"
     " chats of the old folder are not listed under the new one."},
    {"get_notification_settings", K::Sync, kNone, payload("NotificationSettingsDto")},
    {"save_notification_settings", K::Sync, kArgsNotificationSettings, kUnit},
    {"get_onboarding_state", K::Sync, kNone, payload("OnboardingStateDto")},
    {"set_onboarding_step", K::Sync, kArgsStep, kUnit},
    {"complete_onboarding", K::Sync, kNone, kUnit},
    {"reset_onboarding", K::Sync, kNone, kUnit, true, true,
     " Clears the active agent's first-run progress so that the flow runs again on the\n"
     " next navigation."},
    {"get_system_prompt_path", K::Sync, kArgsProfile, kText},
    {"read_system_prompt", K::Sync, kArgsProfile, kText, true, true,
     " The agent's system prompt. The engine reads `system.md` afresh for every prompt,\n"
     " so a saved prompt takes effect with the very next message, without\n"
     " `restart_agent`."},
    {"save_system_prompt", K::Sync, kArgsProfileContent, kUnit},
    {"list_artifacts", K::Async, kArgsListArtifacts, payload_list("ArtifactEntryDto"), true, true,
     " One folder of the project (`dir` relative to the project folder; empty or null for\n"
     " the top level). Run as a task, off the main thread, because the Files view polls\n"
     " it."},
    {"read_artifact", K::Sync, kArgsProjectPath, payload("ArtifactContentDto")},
    {"delete_artifact", K::Sync, kArgsProjectPath, kUnit},
    {"send_feedback", K::Async, kArgsFeedback, kUnit},
    {"get_analytics_enabled", K::Sync, kNone, kFlag, false},
    {"set_analytics_enabled", K::Sync, kArgsEnabled, kUnit},
    {"track_view_opened", K::Sync, kArgsView, kUnit, false, false},
};

// An event field has a name, a type written as text and, as a third value, whether it is optional.
// These three are shared so that the ids have the same spelling in each event that carries them.
constexpr EventFieldSpec kConnectionField{"connectionId", "string"};
constexpr EventFieldSpec kSessionField{"sessionId", "string"};
constexpr EventFieldSpec kToolCallField{"toolCallId", "string"};
// Thinking and answer text share one event; isThinking tells the front end which of the two a
// chunk belongs to.
constexpr EventFieldSpec kChunkFields[] = {
    kConnectionField, kSessionField, {"text", "string"}, {"isThinking", "boolean"}};
// The input is "unknown" because its shape depends on the tool, so a receiver has to check it
// before use.
constexpr EventFieldSpec kToolCallFields[] = {kConnectionField,
                                              kSessionField,
                                              kToolCallField,
                                              {"name", "string"},
                                              {"input", "unknown", true}};
// Repeats the toolCallId of the call it reports on, which lets a receiver match status and output
// to the earlier stream:tool_call event.
constexpr EventFieldSpec kToolUpdateFields[] = {kConnectionField,
                                                kSessionField,
                                                kToolCallField,
                                                {"status", "string"},
                                                {"output", "unknown", true}};
// The notice is optional, whereas notified is a boolean that is present in each event.
constexpr EventFieldSpec kDoneFields[] = {
    kConnectionField, kSessionField, {"notice", "string", true}, {"notified", "boolean"}};
constexpr EventFieldSpec kSoFarFields[] = {kConnectionField, kSessionField, {"blocks", "unknown"}};
constexpr EventFieldSpec kPermissionFields[] = {kConnectionField,
                                                kSessionField,
                                                kToolCallField,
                                                {"toolName", "string"},
                                                {"subagent", "string", true},
                                                {"input", "unknown", true},
                                                {"notified", "boolean"}};
// Carries the agent and no connection. The history watcher that emits it observes one agent's
// history directory and does not know which session changed, so a receiver has to reload the list.
constexpr EventFieldSpec kSessionsChangedFields[] = {{"profileId", "string"}};
// The event is sent for an agent's own client as well as for a project's, hence the optional
// projectId. For example, set_active_profile leads to the first case and open_project to the
// second.
constexpr EventFieldSpec kEmbeddedReadyFields[] = {
    {"profileId", "string"}, {"projectId", "string", true}, kConnectionField};
// The connection id is enough: the idle check emits this event with the id of the project
// connection it has just removed.
constexpr EventFieldSpec kProjectStoppedFields[] = {kConnectionField};
// The fields of embedded:ready plus the reason, so a receiver can match a failure to the start it
// was waiting for in the same way.
constexpr EventFieldSpec kEmbeddedFailedFields[] = {{"profileId", "string"},
                                                    {"projectId", "string", true},
                                                    kConnectionField,
                                                    {"message", "string"}};

constexpr EventFieldSpec kConnectionLostFields[] = {kConnectionField};

// Each row joins the event's wire name, the name of its payload type and its fields. The code that
// emits events passes its own name and payload, so a change here does not change what is sent.
constexpr EventSpec kEvents[] = {
    {"stream:chunk", "ChunkPayload", kChunkFields},
    {"stream:tool_call", "ToolCallPayload", kToolCallFields},
    {"stream:tool_update", "ToolUpdatePayload", kToolUpdateFields},
    {"stream:done", "DonePayload", kDoneFields},
    {"permission:request", "PermissionRequestPayload", kPermissionFields},
    {"sessions:changed", "SessionsChangedPayload", kSessionsChangedFields},
    {"embedded:ready", "EmbeddedReadyPayload", kEmbeddedReadyFields},
    {"project:stopped", "ProjectStoppedPayload", kProjectStoppedFields},
    {"embedded:failed", "EmbeddedFailedPayload", kEmbeddedFailedFields},
    {"connection:lost", "ConnectionLostPayload", kConnectionLostFields},
    {"stream:so_far", "ReplySoFarPayload", kSoFarFields},
};

}  // namespace

// Separates how a command is declared from how it is run. list_artifacts has the Async kind so
// that it runs as a task, yet it reports false here; list_models gives true, and a Sync command
// such as list_servers gives false.
bool CommandSpec::declared_async() const noexcept {
  return kind == CommandKind::Async && name != "list_artifacts";
}

// The span points at a constant table with static storage, so it stays valid for the whole run and
// may be kept. Its order is the registration order, which the positions returned by find_command
// rely on.
std::span<const CommandSpec> command_catalogue() noexcept {
  return kCommands;
}

std::span<const EventSpec> event_catalogue() noexcept {
  return kEvents;
}

// Returns a position in command_catalogue(), or nothing for an unknown name. "list_all_sessions"
// gives 0 and "create_session" gives 2. The match is exact, including case, and positions shift
// when a row is inserted, so they should not be stored beyond the process.
std::optional<std::size_t> find_command(std::string_view name) noexcept {
  // Built on first use and kept for the life of the process. A name listed
  // twice would answer one of two handlers at random, so it stops the program.
  static const auto* const index = [] {
    // The keys are views of the string literals in kCommands, which outlive the map, so no name is
    // copied. Initialization of a local static is thread-safe and the map is only read afterwards,
    // so concurrent lookups need no lock.
    auto* map = new std::unordered_map<std::string_view, std::size_t>();
    for (std::size_t i = 0; i < std::size(kCommands); ++i) {
      // emplace leaves the map unchanged when the key exists and reports it in second, which is
      // how a duplicate is caught.
      if (!map->emplace(kCommands[i].name, i).second) {
        // A string_view need not end in a NUL, so the length is passed as the precision, which
        // printf expects as an int.
        std::fprintf(stderr, "command `%.*s` is registered twice\n",
                     static_cast<int>(kCommands[i].name.size()), kCommands[i].name.data());
        std::abort();
      }
    }
    return map;
  }();
  auto it = index->find(name);
  if (it == index->end()) return std::nullopt;
  return it->second;
}

// Joins snake_case words by dropping an underscore before an ASCII letter and raising that letter:
// "tool_call_id" becomes "toolCallId". An underscore before anything else stays, so "step_2" and a
// trailing "_" are unchanged, and "a__b" becomes "a_B". A leading underscore is treated like the
// others, turning "_id" into "Id".
std::string camel_case(std::string_view snake) {
  std::string out;
  // The result is never longer than the input, so one allocation is enough.
  out.reserve(snake.size());
  for (std::size_t i = 0; i < snake.size(); ++i) {
    char c = snake[i];
    // The bound check comes first, so that the last character is never followed by a read past the
    // end.
    if (c == '_' && i + 1 < snake.size()) {
      char next = snake[i + 1];
      if ((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z')) {
        // The arithmetic on char is done in int, hence the cast back. Plain ASCII ranges keep the
        // result independent of the locale.
        out.push_back(next >= 'a' && next <= 'z' ? static_cast<char>(next - 'a' + 'A') : next);
        // Skips the letter just written; the loop's own step then moves on to the character after
        // it.
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace quillmar::app::ipc

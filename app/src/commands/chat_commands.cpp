// Sessions of one connection: creating and opening them, prompting with the
// turn's items streamed as events, cancelling, answering permission
// requests, and the commands that read or change a session outside a turn.
#include <algorithm>
#include <iostream>

#include "app/commands/chat.hpp"
#include "app/dto/chat.hpp"
#include "app/event_hub.hpp"
#include "support/concurrency.hpp"
#include "support/json_decode.hpp"

namespace quillmar::app::commands {

namespace {

using Context = std::shared_ptr<const ChatContext>;
using ipc::CommandCall;
using ipc::CommandReply;
using ipc::Json;

// The dispatcher has checked every argument against the catalogue, so a
// decoder failing here is a catalogue that disagrees with its command: an
// Invalid answer rather than a crash.
template <class T>
AppResult<T> decode_arg(const qm::json::Value& value) {
  auto decoded = dto::decode<T>(value);
  if (!decoded) return qm::Unexpected{AppError::invalid(decoded.error().message)};
  return std::move(decoded).value();
}

// An absent argument is a success holding an empty optional, while one that is present but doesn't
// decode is an error. Callers can therefore tell "not given" from "malformed": create_session
// leaves the mode alone in the first case and refuses the call in the second.
template <class T>
AppResult<std::optional<T>> optional_arg(const CommandCall& call, std::string_view key) {
  auto value = call.arg(key);
  if (!value) return std::optional<T>{};
  return std::optional<T>{TRY(decode_arg<T>(*value))};
}

// Unlike optional_arg, an absent key is an Invalid error here, and the message names the key.
template <class T>
AppResult<T> required_arg(const CommandCall& call, std::string_view key) {
  auto value = call.arg(key);
  if (!value) return qm::Unexpected{AppError::invalid(std::string(key) + " is missing")};
  return decode_arg<T>(*value);
}

// A missing list is an error and isn't read as an empty one, so the caller has to send the key
// even when it has nothing to put in it.
AppResult<std::vector<std::string>> text_list_arg(const CommandCall& call, std::string_view key) {
  auto value = call.arg(key);
  if (!value) return qm::Unexpected{AppError::invalid(std::string(key) + " is missing")};
  auto decoded = qm::json::decode_seq(*value, qm::json::decode_string);
  if (!decoded) return qm::Unexpected{AppError::invalid(decoded.error().message)};
  return std::move(decoded).value();
}

// Follows the rule of text_list_arg for the fixed key "images": a prompt without pictures must
// still carry the key.
AppResult<std::vector<dto::ImagePayload>> images_arg(const CommandCall& call) {
  auto value = call.arg("images");
  if (!value) return qm::Unexpected{AppError::invalid("images is missing")};
  auto decoded = qm::json::decode_seq(*value, dto::decode<dto::ImagePayload>);
  if (!decoded) return qm::Unexpected{AppError::invalid(decoded.error().message)};
  return std::move(decoded).value();
}

// Turns a connection's result into an AppResult, so that TRY and the replies deal with one error
// type. Every engine call in the commands below goes through it.
template <class T>
AppResult<T> engine(EngineResult<T> result) {
  if (!result) return qm::Unexpected{connection_error_to_app_error(result.error())};
  // The choice has to be made at compile time: a void result holds no value to move out, so the
  // other branch wouldn't compile for it.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

using ConnectionPtr = std::shared_ptr<AgentConnection>;

// For commands that need a running agent and may start one. Without a connectionId an empty
// optional is passed on and the state picks the connection. The call's stop token goes along to
// the start.
AppResult<ConnectionPtr> resolve_or_start(const ChatContext& ctx, const CommandCall& call) {
  return ctx.state->resolve_or_start(call.optional_text("connectionId"), call.stop());
}

// For commands that must not start an agent: cancelling, answering a permission request and
// listing. With nothing to start, no stop token is needed.
AppResult<ConnectionPtr> resolve(const ChatContext& ctx, const CommandCall& call) {
  return ctx.state->resolve(call.optional_text("connectionId"));
}

// ---- prompts -------------------------------------------------------------------

AppResult<void> send_prompt(const ChatContext& ctx, const CommandCall& call) {
  const std::string session_id = call.text("sessionId");
  std::string content = call.text("content");
  // Decoded before the connection is resolved, so a malformed image list is refused without
  // starting an agent.
  auto images = TRY(images_arg(call));
  ConnectionPtr connection = TRY(resolve_or_start(ctx, call));
  // The connection's own id: without a connectionId argument the payloads
  // still name the connection the turn runs on.
  const std::string connection_id = connection->id();
  // The sink owns copies of the hub pointer and both ids and refers to neither this frame nor the
  // call, so it stays valid for as long as the connection holds on to it.
  auto sink = std::make_shared<const std::function<void(StreamUpdate)>>(
      [events = ctx.events, connection_id, session_id](StreamUpdate update) {
        // The hub may be null, in which case the update is dropped inside emit_stream_update and
        // the turn still runs.
        emit_stream_update(events.get(), connection_id, session_id, update);
      });

  // Taken whether or not the prompt then succeeds: each created session is
  // reported at most once.
  if (auto record = ctx.state->analytics()->take_pending_session_start(session_id);
      record && ctx.state->analytics()->enabled()) {
    // The task can outlive this command, so it captures the state and connection as shared
    // pointers and the record by value; capturing ctx or call by reference would leave it
    // dangling. Running it in the background also keeps the catalogue request from delaying the
    // prompt. The record is taken before enabled() is asked, so with analytics off it is used up
    // without a report.
    ctx.background->spawn([state = ctx.state, connection, record = *record](std::stop_token stop) {
      report_session_started(*state, *connection, record, stop);
    });
  }

  // The content, images and sink are moved away here and must not be used below. If the prompt
  // fails, TRY returns at once: no done event goes out, and the front end learns of the failure
  // from the command's reply alone.
  auto notice = TRY(engine(
      connection->prompt(session_id, std::move(content), std::move(images), std::move(sink))));
  if (ctx.events) {
    Json done = Json::object();
    done["connectionId"] = connection_id;
    done["sessionId"] = session_id;
    // Written as null when there is no notice, so the key is present in every done event.
    done["notice"] = notice ? Json(*notice) : Json(nullptr);
    // The front end decides about the desktop notification itself.
    done["notified"] = false;
    ctx.events->emit(std::string(kStreamDoneEvent), done);
  }
  return {};
}

// Uses resolve because an agent that isn't running has no turn to cancel; starting one just for
// this would be pointless.
AppResult<void> cancel_prompt(const ChatContext& ctx, const CommandCall& call) {
  const std::string session_id = call.text("sessionId");
  ConnectionPtr connection = TRY(resolve(ctx, call));
  return engine(connection->cancel(session_id));
}

// The request is identified by its tool call id alone, with no session id. The decision is decoded
// first, so an unknown one is refused before any connection is looked up.
AppResult<void> respond_permission(const ChatContext& ctx, const CommandCall& call) {
  const std::string tool_call_id = call.text("toolCallId");
  auto decision = TRY(required_arg<dto::Decision>(call, "decision"));
  ConnectionPtr connection = TRY(resolve(ctx, call));
  return engine(connection->respond_permission(tool_call_id, decision));
}

// ---- creating and opening ---------------------------------------------------------

AppResult<dto::NewSessionDto> create_session(const ChatContext& ctx, const CommandCall& call) {
  std::optional<std::string> model = call.optional_text("model");
  // The provider the model was picked under; it means nothing without one.
  std::optional<std::string> provider = model ? call.optional_text("provider") : std::nullopt;
  // All arguments are decoded before the agent is started or a session made. A bad effort value,
  // for example, can't leave a new session behind.
  auto skills = TRY(text_list_arg(call, "skills"));
  auto mode = TRY(optional_arg<dto::SessionMode>(call, "mode"));
  auto effort = TRY(optional_arg<dto::EffortLevel>(call, "effort"));
  ConnectionPtr connection = TRY(resolve_or_start(ctx, call));

  // Stays empty when no model was given, and new_session then gets no choice at all. A model
  // without a provider is passed on with the provider empty.
  std::optional<ModelChoice> choice;
  if (model) choice = ModelChoice{*model, provider};
  // The steps below need the id this returns, and they compare against the settings it reports, so
  // they can't be moved ahead of it.
  auto created = TRY(engine(connection->new_session(choice, std::move(skills), call.stop())));
  // Only what differs from what the new session reported is sent.
  if (mode && *mode != created.settings.mode) {
    // Asking for the mode the session already has sends nothing. The copy in created is changed
    // only after the agent has accepted the new mode, so the reply shows the settings in force and
    // not those from the moment of creation. Effort works the same way.
    TRY(engine(connection->set_mode(created.id, *mode, call.stop())));
    created.settings.mode = *mode;
  }
  if (effort && *effort != created.settings.effort) {
    TRY(engine(connection->set_effort(created.id, *effort, call.stop())));
    created.settings.effort = *effort;
  }
  // Kept until the first send_prompt takes it. It holds what was asked for, not what it resolves
  // to: with no model chosen both fields are empty, and session_start_properties fills them from
  // the catalogue at reporting time.
  ctx.state->analytics()->add_pending_session_start(created.id,
                                                    PendingSessionStart{provider, model});
  return created;
}

// The connection may succeed without returning settings; that empty optional is passed on as a
// success, not turned into an error.
AppResult<std::optional<dto::SessionSettingsDto>> activate_session(const ChatContext& ctx,
                                                                   const CommandCall& call) {
  const std::string id = call.text("id");
  ConnectionPtr connection = TRY(resolve_or_start(ctx, call));
  return engine(connection->activate_session(id, call.stop()));
}

// ---- outside a turn -----------------------------------------------------------------

AppResult<std::vector<dto::ConversationMetaDto>> list_all_sessions(const ChatContext& ctx,
                                                                   const CommandCall& call) {
  // Listing never starts an agent: the sidebar asks for it on every change.
  ConnectionPtr connection = TRY(resolve(ctx, call));
  return engine(connection->list_sessions(call.stop()));
}

// Unlike listing, this may start an agent, since the messages are read through the connection.
AppResult<dto::ConversationDto> get_session_messages(const ChatContext& ctx,
                                                     const CommandCall& call) {
  const std::string id = call.text("id");
  ConnectionPtr connection = TRY(resolve_or_start(ctx, call));
  return engine(connection->get_session(id, call.stop()));
}

// Deleting goes through the agent too, so one is started if needed. The stop token reaches only
// that start; the deletion itself is called without one.
AppResult<void> delete_session(const ChatContext& ctx, const CommandCall& call) {
  const std::string id = call.text("id");
  ConnectionPtr connection = TRY(resolve_or_start(ctx, call));
  return engine(connection->delete_session(id));
}

AppResult<void> switch_session_model(const ChatContext& ctx, const CommandCall& call) {
  const std::string session_id = call.text("sessionId");
  const std::string provider = call.text("provider");
  const std::string model = call.text("model");
  ConnectionPtr connection = TRY(resolve_or_start(ctx, call));
  // The pending record may change only after the agent has accepted the switch. If it refuses, TRY
  // returns here and the record keeps the earlier choice.
  TRY(engine(connection->switch_model(session_id, provider, model, call.stop())));
  // A session not prompted yet reports the model it will really start on.
  ctx.state->analytics()->replace_pending_session_start(session_id,
                                                        PendingSessionStart{provider, model});
  return {};
}

// The mode is required here, and it is sent without comparing it to the current one, because this
// command doesn't hold the session's settings.
AppResult<void> set_session_mode(const ChatContext& ctx, const CommandCall& call) {
  const std::string session_id = call.text("sessionId");
  auto mode = TRY(required_arg<dto::SessionMode>(call, "mode"));
  ConnectionPtr connection = TRY(resolve_or_start(ctx, call));
  return engine(connection->set_mode(session_id, mode, call.stop()));
}

// Returns the level that was set, so a caller that sent no effort learns which one the session
// got. A given effort wins and the provider is then ignored; with only a provider, that provider's
// level is looked up; with neither, the call is Invalid.
AppResult<dto::EffortLevel> set_session_effort(const ChatContext& ctx, const CommandCall& call) {
  const std::string session_id = call.text("sessionId");
  auto effort = TRY(optional_arg<dto::EffortLevel>(call, "effort"));
  std::optional<std::string> provider = call.optional_text("provider");
  ConnectionPtr connection = TRY(resolve_or_start(ctx, call));
  if (!effort) {
    if (!provider) {
      return qm::Unexpected{
          AppError::invalid("the session's provider is unknown, so its configured effort is too")};
    }
    // A session cannot go back to following its provider: it is pinned to
    // the level the provider has now.
    effort = TRY(engine(connection->provider_effort(*provider)));
  }
  // The optional always holds a value by now: it was given, or the block above filled it or
  // returned.
  TRY(engine(connection->set_effort(session_id, *effort, call.stop())));
  return *effort;
}

// Gives each result type an encoder that can be named and passed to reply.finish, with the
// matching dto::encode chosen here.
template <class T>
Json encode_value(const T& value) {
  return dto::encode(value);
}

}  // namespace

// Turns one update into one named event. Both ids are in every payload, so a listener can tell
// apart turns running in different sessions or connections.
void emit_stream_update(shell::EventHub* events, std::string_view connection_id,
                        std::string_view session_id, const StreamUpdate& update) {
  if (events == nullptr) return;
  Json payload = Json::object();
  payload["connectionId"] = connection_id;
  payload["sessionId"] = session_id;
  std::string_view name;
  if (const auto* chunk = std::get_if<stream::Chunk>(&update)) {
    name = kStreamChunkEvent;
    payload["text"] = chunk->text;
    payload["isThinking"] = chunk->is_thinking;
  } else if (const auto* call = std::get_if<stream::ToolCallStarted>(&update)) {
    name = kStreamToolCallEvent;
    payload["toolCallId"] = call->tool_call_id;
    payload["name"] = call->name;
    payload["input"] = call->input;
  } else {
    // The last branch assumes the only remaining alternative. If StreamUpdate gains another kind,
    // it needs its own branch above, or std::get throws std::bad_variant_access for it.
    const auto& tool = std::get<stream::ToolUpdate>(update);
    name = kStreamToolUpdateEvent;
    payload["toolCallId"] = tool.tool_call_id;
    payload["status"] = tool.status;
    payload["output"] = tool.output;
  }
  events->emit(std::string(name), payload);
}

// Works out the provider and model to report from the record and the catalogue alone. A record
// with both is taken as it stands, without checking the catalogue; one with neither gets the
// default provider and that provider's default model.
SessionStartProperties session_start_properties(const dto::ModelsDto& catalogue,
                                                const PendingSessionStart& record) {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  if (record.provider && record.model) {
    provider = record.provider;
    model = record.model;
  } else if (record.model) {
    model = record.model;
    // As the agent resolves a bare name: its default provider when that
    // lists the model, else the first by name, whatever order the
    // catalogue came in.
    const dto::ProviderModelsDto* first = nullptr;
    // Say providers c, b and a all list the model, in that order. With b as default, c is noted
    // first, then b replaces it and ends the search. With a default that doesn't list the model, c
    // gives way to b and b to a, so a is reported.
    for (const auto& entry : catalogue.providers) {
      if (std::find(entry.models.begin(), entry.models.end(), *model) == entry.models.end()) {
        continue;
      }
      if (entry.name == catalogue.default_provider) {
        first = &entry;
        break;
      }
      if (first == nullptr || entry.name < first->name) first = &entry;
    }
    // When no provider lists the model, the default provider is reported together with the
    // recorded model name.
    provider = first != nullptr ? first->name : catalogue.default_provider;
  } else if (!record.provider) {
    // If the default provider has no entry in the catalogue, both values stay empty and the event
    // carries neither.
    for (const auto& entry : catalogue.providers) {
      if (entry.name == catalogue.default_provider) {
        provider = entry.name;
        model = entry.default_model;
        break;
      }
    }
  } else {
    // A provider without a model is never recorded; report the provider
    // alone rather than guess a model.
    provider = record.provider;
  }
  if (!provider) return {};
  std::string mapped = analytics_provider_name(*provider);
  // Applied last, so it overrides a model from any branch above, including an absent one. For a
  // provider that maps to "custom", the actual model name never gets into the result.
  if (mapped == "custom") model = "custom";
  return {std::move(mapped), std::move(model)};
}

// Runs in the background task spawned by send_prompt, so it may wait for the catalogue. The stop
// token is handed to that request.
void report_session_started(AppState& state, AgentConnection& connection,
                            const PendingSessionStart& record, std::stop_token stop) {
  SessionStartProperties properties;
  if (auto catalogue = connection.list_models(std::move(stop))) {
    properties = session_start_properties(*catalogue, record);
  } else {
    // Nobody waits for this report: the failure goes to the log and the
    // event still goes out, with neither property.
    std::cerr << "session_started: couldn't read the model catalog: " << catalogue.error().display()
              << "\n";
  }
  Json event = Json::object();
  // Absent properties are sent as null instead of being left out, so the event has the same keys
  // whether or not the catalogue could be read.
  event["provider"] = properties.provider ? Json(*properties.provider) : Json(nullptr);
  event["model"] = properties.model ? Json(*properties.model) : Json(nullptr);
  state.analytics()->capture(kSessionStartedEvent, std::move(event));
}

// Each handler holds its own shared pointer to the context, which therefore lives as long as any
// handler does. The commands return errors as results, so one reply.finish covers success and
// failure alike. The first name that can't be added ends the registration with its error; handlers
// added before it are not removed here.
qm::Result<void, std::string> add_session_handlers(ipc::CommandHandlers& handlers,
                                                   Context context) {
  TRY(handlers.add("send_prompt", [ctx = context](const CommandCall& call, CommandReply reply) {
    reply.finish(send_prompt(*ctx, call));
  }));
  TRY(handlers.add("cancel_prompt", [ctx = context](const CommandCall& call, CommandReply reply) {
    reply.finish(cancel_prompt(*ctx, call));
  }));
  TRY(handlers.add("respond_permission",
                   [ctx = context](const CommandCall& call, CommandReply reply) {
                     reply.finish(respond_permission(*ctx, call));
                   }));
  TRY(handlers.add("create_session", [ctx = context](const CommandCall& call, CommandReply reply) {
    // Commands that return a value pass an encoder for exactly that type; those returning void
    // pass none.
    reply.finish(create_session(*ctx, call), encode_value<dto::NewSessionDto>);
  }));
  TRY(handlers.add("activate_session",
                   [ctx = context](const CommandCall& call, CommandReply reply) {
                     reply.finish(activate_session(*ctx, call),
                                  encode_value<std::optional<dto::SessionSettingsDto>>);
                   }));
  TRY(handlers.add("list_all_sessions",
                   [ctx = context](const CommandCall& call, CommandReply reply) {
                     reply.finish(list_all_sessions(*ctx, call),
                                  encode_value<std::vector<dto::ConversationMetaDto>>);
                   }));
  TRY(handlers.add(
      "get_session_messages", [ctx = context](const CommandCall& call, CommandReply reply) {
        reply.finish(get_session_messages(*ctx, call), encode_value<dto::ConversationDto>);
      }));
  TRY(handlers.add("delete_session", [ctx = context](const CommandCall& call, CommandReply reply) {
    reply.finish(delete_session(*ctx, call));
  }));
  TRY(handlers.add("switch_session_model",
                   [ctx = context](const CommandCall& call, CommandReply reply) {
                     reply.finish(switch_session_model(*ctx, call));
                   }));
  TRY(handlers.add("set_session_mode",
                   [ctx = context](const CommandCall& call, CommandReply reply) {
                     reply.finish(set_session_mode(*ctx, call));
                   }));
  TRY(handlers.add("set_session_effort",
                   [ctx = context](const CommandCall& call, CommandReply reply) {
                     reply.finish(set_session_effort(*ctx, call), encode_value<dto::EffortLevel>);
                   }));
  return {};
}

// The agent handlers are added only once all the session handlers are in; both groups share the
// same context.
qm::Result<void, std::string> add_chat_handlers(ipc::CommandHandlers& handlers, Context context) {
  TRY(add_session_handlers(handlers, context));
  TRY(add_agent_handlers(handlers, context));
  return {};
}

}  // namespace quillmar::app::commands

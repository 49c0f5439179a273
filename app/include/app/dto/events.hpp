// The payloads of the events the front end listens to, one record per event
// of the event catalogue (ipc/catalogue.hpp), each encoded with exactly the
// catalogue's fields in their order. The permission request's payload is
// the ACP client's PermissionRequestPayload (connection/acp_client.hpp),
// which carries its own encoder.
//
// Plain values: copyable, safe to share between threads once built;
// encoding is pure and never throws.
#pragma once

#include <optional>
#include <string>

#include "app/dto/codec.hpp"

namespace quillmar::app::dto {

// "stream:chunk": one piece of the reply's text or of its reasoning.
struct ChunkPayload {
  std::string connection_id;
  std::string session_id;
  std::string text;
  bool is_thinking = false;
  friend bool operator==(const ChunkPayload&, const ChunkPayload&) = default;
};

// "stream:tool_call": a tool call the agent started.
struct ToolCallPayload {
  std::string connection_id;
  std::string session_id;
  std::string tool_call_id;
  std::string name;
  Json input;  // any JSON value; null when the agent sent none
  friend bool operator==(const ToolCallPayload&, const ToolCallPayload&) = default;
};

// "stream:tool_update": progress of a tool call.
struct ToolUpdatePayload {
  std::string connection_id;
  std::string session_id;
  std::string tool_call_id;
  std::string status;
  Json output;  // any JSON value; null when the agent sent none
  friend bool operator==(const ToolUpdatePayload&, const ToolUpdatePayload&) = default;
};

// "stream:done": the turn ended.
struct DonePayload {
  std::string connection_id;
  std::string session_id;
  std::optional<std::string> notice;
  bool notified = false;
  friend bool operator==(const DonePayload&, const DonePayload&) = default;
};

// "stream:so_far": what a running turn's reply has streamed so far, for a
// chat that joins it midway: its blocks, each {"kind": "text" or
// "thinking", "text"} or {"kind": "tool", "toolCallId", "name", "input",
// "status", "output"} (status and output null until the call's first
// update).
struct ReplySoFarPayload {
  std::string connection_id;
  std::string session_id;
  Json blocks;
  friend bool operator==(const ReplySoFarPayload&, const ReplySoFarPayload&) = default;
};

// "sessions:changed": the agent's stored sessions changed on disk.
struct SessionsChangedPayload {
  std::string profile_id;
  friend bool operator==(const SessionsChangedPayload&, const SessionsChangedPayload&) = default;
};

// "embedded:ready": an agent's connection (a project's when `project_id` is
// set) came up.
struct EmbeddedReadyPayload {
  std::string profile_id;
  std::optional<std::string> project_id;
  std::string connection_id;
  friend bool operator==(const EmbeddedReadyPayload&, const EmbeddedReadyPayload&) = default;
};

// "project:stopped": a project's connection was stopped.
struct ProjectStoppedPayload {
  std::string connection_id;
  friend bool operator==(const ProjectStoppedPayload&, const ProjectStoppedPayload&) = default;
};

// "embedded:failed": the start of an agent's connection failed, with the
// start's error as the user reads it.
struct EmbeddedFailedPayload {
  std::string profile_id;
  std::optional<std::string> project_id;
  std::string connection_id;
  std::string message;
  friend bool operator==(const EmbeddedFailedPayload&, const EmbeddedFailedPayload&) = default;
};

// "connection:lost": a remote connection's socket ended without the
// program ending it; the connection now reads "disconnected".
struct ConnectionLostPayload {
  std::string connection_id;
  friend bool operator==(const ConnectionLostPayload&, const ConnectionLostPayload&) = default;
};

Json encode(const ChunkPayload& payload);
Json encode(const ToolCallPayload& payload);
Json encode(const ToolUpdatePayload& payload);
Json encode(const DonePayload& payload);
Json encode(const ReplySoFarPayload& payload);
Json encode(const SessionsChangedPayload& payload);
Json encode(const EmbeddedReadyPayload& payload);
Json encode(const ProjectStoppedPayload& payload);
Json encode(const EmbeddedFailedPayload& payload);
Json encode(const ConnectionLostPayload& payload);

}  // namespace quillmar::app::dto

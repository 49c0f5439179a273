// The application commands the front end calls by name, as data: for each
// its name, how the dispatcher runs it, its arguments in declared order with
// their JSON keys and types, its result type and its documentation text; and
// the events the front end listens to. The dispatcher matches names and
// checks arguments by it, and the bindings generator writes the front end's
// typed functions from it, so the two sides cannot drift apart.
//
// Everything here is immutable static data: safe from any thread, never
// fails, owns nothing that needs freeing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmar::app::ipc {

// How the dispatcher runs a command's handler.
enum class CommandKind : std::uint8_t {
  // To completion on the event-loop thread, before anything else there.
  Sync,
  // As a task of its own; answers when it finishes, in completion order.
  Async,
};

// The shape of a value on the wire.
enum class ValueKind : std::uint8_t {
  Text,     // a JSON string
  Flag,     // true or false
  Payload,  // a named payload type (a record or an enumeration)
  Unit,     // nothing: JSON null (results only)
};

struct TypeSpec {
  ValueKind kind = ValueKind::Unit;
  // The payload type's name as the payload module spells it; empty unless
  // kind is Payload.
  std::string_view payload;
  bool list = false;      // a JSON array of the above
  bool nullable = false;  // the above or null
};

struct ArgSpec {
  std::string_view name;  // the handler's parameter, snake_case
  std::string_view key;   // the JSON key: name in camelCase
  // A nullable argument is optional: absent and null both mean none.
  TypeSpec type;
};

// The record a command's arguments are read into (see ipc/arguments.hpp).
struct ParamsCodec;

// An argument list of the catalogue with the record it is read into.
struct ArgList {
  std::span<const ArgSpec> args;
  const ParamsCodec* params = nullptr;
};

struct CommandSpec {
  constexpr CommandSpec(std::string_view name_, CommandKind kind_, ArgList args_, TypeSpec result_,
                        bool can_fail_ = true, bool has_result_type_ = true,
                        std::string_view doc_ = {}) noexcept
      : name(name_),
        kind(kind_),
        args(args_.args),
        params(args_.params),
        result(result_),
        can_fail(can_fail_),
        has_result_type(has_result_type_),
        doc(doc_) {}

  std::string_view name;
  CommandKind kind;
  std::span<const ArgSpec> args;
  // Reads a call's arguments into the handler's parameter record.
  const ParamsCodec* params;
  TypeSpec result;
  // The result is T or AppError; false for the five that cannot fail.
  bool can_fail = true;
  // False for track_view_opened alone, which declares no result (it still
  // answers null).
  bool has_result_type = true;
  // The handler's documentation as written, each line starting with its
  // blank; empty for most commands.
  std::string_view doc;

  // Whether the handler is declared as an asynchronous operation: every
  // Async command except list_artifacts, a plain operation that is still run
  // as a task because the Files view polls it.
  bool declared_async() const noexcept;
};

// The 77 commands in registration order.
std::span<const CommandSpec> command_catalogue() noexcept;

// The position of `name` in the catalogue; the match is exact (bytes, case,
// blanks). nullopt for every other text.
std::optional<std::size_t> find_command(std::string_view name) noexcept;

// `snake` in camelCase: every underscore followed by a letter is dropped and
// the letter upper-cased ("connection_id" -> "connectionId").
std::string camel_case(std::string_view snake);

struct EventFieldSpec {
  std::string_view key;
  // "string", "boolean", or "unknown" for any JSON value.
  std::string_view ts_type;
  bool nullable = false;
};

struct EventSpec {
  std::string_view name;          // "stream:chunk"
  std::string_view payload_type;  // "ChunkPayload"
  std::span<const EventFieldSpec> fields;
};

// The events in registration order.
std::span<const EventSpec> event_catalogue() noexcept;

}  // namespace quillmar::app::ipc

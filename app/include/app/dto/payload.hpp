// The payload types of the application commands by name, for the parts of
// the application that handle them generically: the command dispatcher checks
// an argument against its declared type before a handler runs, and the
// bindings generator writes their TypeScript declarations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/json_reader.hpp"

namespace quillmar::app::dto {

// True when `type_name` (as the command catalogue spells it, e.g.
// "McpServerInput") names a payload type.
bool is_payload_type(std::string_view type_name);

// Decodes `value` as the payload type `type_name` with that type's own
// decoder and discards the result. Returns nothing when it decodes, else the
// decoder's message (the strict reader's wording: "missing field `x`",
// "invalid type: …"), which the dispatcher puts after
// "invalid args `KEY` for command `NAME`: ". Thread-safe; never throws.
std::optional<std::string> check_payload(std::string_view type_name, const qm::json::Value& value);

// The TypeScript declarations of every payload type (one `export type` or
// `export interface` each, with nullability as the JSON carries it), for the
// generated bindings.
std::string typescript_payload_declarations();

}  // namespace quillmar::app::dto

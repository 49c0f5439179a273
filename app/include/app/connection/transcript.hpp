// Stored conversations as the payloads the front end shows: a session list
// entry and a flat list of chat entries.
#pragma once

#include "app/dto/chat.hpp"
#include "engine/core/models.hpp"

namespace quillmar::app {

// The id as lowercase hyphenated text, times in RFC 3339 with "+00:00",
// context tokens as the sum of the four usage counts (none without usage).
dto::ConversationMetaDto conversation_meta_to_dto(ConversationMeta meta);

// System messages give nothing; a user message gives one entry (its texts
// joined, its images); an assistant message one entry per non-empty text,
// non-empty thinking and tool call; a tool message one entry for its first
// result. Nothing is merged. Calls and results carry the ids their turns
// showed live (show_tool_call_ids), not the model's. A turn that was cut
// before it ended gives an entry of role "cut" where it stopped, or
// "cut_reply" when its model had streamed words by then (the reply under
// way, never stored, was lost): those the metadata lists, and, when
// `turn_running` is false, the last turn if the metadata says it never
// ended (while it runs, it is only under way).
dto::ConversationDto session_messages_to_dto(Conversation conversation, bool turn_running);

// The engine's effort as the front end names it.
dto::EffortLevel to_effort_level(Effort effort);

}  // namespace quillmar::app

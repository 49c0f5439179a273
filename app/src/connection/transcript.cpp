/*
 * Turns a stored conversation into the records the page shows: its metadata and a flat list of
 * entries, each tagged with a role string. One stored message can give no entry, one or several,
 * so positions in the output do not match those in the store. Points where a turn was cut short
 * are held as message counts and become entries of their own as the messages are walked. The
 * conversation is taken by value and emptied by moves, so the order of the steps matters.
 */
#include "app/connection/transcript.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "engine/acp/server.hpp"
#include "engine/core/runtime/tool_call_ids.hpp"

namespace quillmar::app {

namespace {

dto::MessageDto entry(std::string role) {
  dto::MessageDto m;
  m.role = std::move(role);
  return m;
}

}  // namespace

dto::EffortLevel to_effort_level(Effort effort) {
  switch (effort) {
    case Effort::Low:
      return dto::EffortLevel::Low;
    case Effort::Medium:
      return dto::EffortLevel::Medium;
    case Effort::High:
      return dto::EffortLevel::High;
    // Leaves the switch instead of returning, so the return below also covers a value outside the
    // enum.
    case Effort::Default:
      break;
  }
  return dto::EffortLevel::Default;
}

dto::ConversationMetaDto conversation_meta_to_dto(ConversationMeta meta) {
  dto::ConversationMetaDto out;
  out.id = meta.id.to_string();
  out.title = std::move(meta.title);
  out.created_at = format_updated_at(meta.created_at);
  out.updated_at = format_updated_at(meta.updated_at);
  out.model = std::move(meta.model);
  out.provider = std::move(meta.provider);
  out.skills = std::move(meta.skills);
  if (meta.effort) out.effort = to_effort_level(*meta.effort);
  // Cache traffic counts too: 1000 in, 200 out, 50 written to the cache and 300 read from it give
  // 1550.
  if (const auto& u = meta.context_usage)
    out.context_tokens =
        u->input_tokens + u->output_tokens + u->cache_creation_tokens + u->cache_read_tokens;
  return out;
}

dto::ConversationDto session_messages_to_dto(Conversation conversation, bool turn_running) {
  dto::ConversationDto out;
  // Where cut turns stopped, ascending; a count past the messages (a file
  // cut back by hand, say) is said at the end.
  std::vector<std::uint64_t> cuts = std::move(conversation.meta.cut_turns);
  // Those whose model had streamed words: the reply under way was lost.
  std::vector<std::uint64_t> replied = std::move(conversation.meta.replied_cuts);
  // An open turn is a cut only if nothing is running it now. It stopped after the last message, so
  // its position is the message count. The flags must be read before the metadata is moved away
  // below.
  if (conversation.meta.turn_open && !turn_running) {
    cuts.push_back(conversation.messages.size());
    if (conversation.meta.turn_replied) replied.push_back(conversation.messages.size());
  }
  // Both lists get the same clamp, so a replied cut still matches its position. With 4 messages,
  // {9, 2, 4} is clamped to {4, 2, 4} and ends as {2, 4}: one marker per position.
  for (auto* list : {&cuts, &replied}) {
    for (auto& at : *list) at = std::min<std::uint64_t>(at, conversation.messages.size());
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  auto next_cut = cuts.begin();
  // A position means "before the message with that index". next_cut only moves forward, so calls
  // must come with rising positions, none left out: a cut passed over would hold back those after
  // it.
  const auto say_cuts_at = [&](std::uint64_t at) {
    for (; next_cut != cuts.end() && *next_cut == at; ++next_cut) {
      const bool lost_reply = std::binary_search(replied.begin(), replied.end(), at);
      out.messages.push_back(entry(lost_reply ? "cut_reply" : "cut"));
    }
  };

  out.meta = conversation_meta_to_dto(std::move(conversation.meta));
  // The page puts each result at the call with its id: the ids the turns
  // showed tell apart the calls a model gave one id.
  show_tool_call_ids(conversation.messages);
  std::uint64_t index = 0;
  for (auto& message : conversation.messages) {
    // Done before the role is looked at, so a system message, though not shown, still counts and
    // later cuts stay in place.
    say_cuts_at(index++);
    switch (message.role) {
      case Role::System:
        break;
      case Role::User: {
        auto m = entry("user");
        std::string text;
        for (auto& block : message.content) {
          if (auto* t = std::get_if<TextBlock>(&block)) text += t->text;
          if (auto* i = std::get_if<ImageBlock>(&block))
            m.images.push_back({std::move(i->data), std::move(i->mime_type)});
        }
        // A user message gives one entry even with no text or images; its content is then left
        // unset.
        if (!text.empty()) m.content = std::move(text);
        out.messages.push_back(std::move(m));
        break;
      }
      case Role::Assistant:
        // Each block shown gets its own entry, which keeps text, thinking and calls in their
        // stored order.
        for (auto& block : message.content) {
          if (auto* t = std::get_if<TextBlock>(&block); t && !t->text.empty()) {
            auto m = entry("assistant");
            m.content = std::move(t->text);
            out.messages.push_back(std::move(m));
          } else if (auto* th = std::get_if<ThinkingBlock>(&block); th && !th->thinking.empty()) {
            auto m = entry("assistant");
            m.thinking = std::move(th->thinking);
            out.messages.push_back(std::move(m));
          } else if (auto* call = std::get_if<ToolUseBlock>(&block)) {
            auto m = entry("assistant");
            // With exceptions off, malformed or empty arguments give a discarded value; null
            // replaces it so that the call still shows.
            auto input = nlohmann::ordered_json::parse(call->arguments, nullptr, false);
            if (input.is_discarded()) input = nullptr;
            m.tool_calls.push_back({std::move(call->id), std::move(call->name), std::move(input)});
            out.messages.push_back(std::move(m));
          }
        }
        break;
      case Role::Tool:
        for (auto& block : message.content) {
          auto* r = std::get_if<ToolResultBlock>(&block);
          if (!r) continue;
          auto m = entry("tool");
          m.content = std::move(r->content);
          m.tool_call_id = std::move(r->tool_call_id);
          m.tool_name = std::move(r->tool_name);
          m.is_error = r->is_error;
          out.messages.push_back(std::move(m));
          // Ends the block loop: a tool message gives at most one entry, from its first result
          // block.
          break;
        }
        break;
    }
  }
  // Cuts at the message count, clamped ones among them, are reached by no pass of the loop.
  say_cuts_at(index);
  return out;
}

}  // namespace quillmar::app

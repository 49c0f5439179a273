/*
 * Checks how a stored conversation is turned into the entries shown to a client.
 * conversation_meta_to_dto handles the metadata, and session_messages_to_dto handles the messages
 * and the markers for cut turns. The two message tests are tables: each row builds its own
 * Conversation on top of meta(), converts it, and compares the outcome with the entries or roles
 * written in the row. Rows share no mutable state, so their order does not matter.
 */
#include "app/connection/transcript.hpp"

#include <gtest/gtest.h>

namespace quillmar::app {
namespace {

using dto::MessageDto;
using Json = nlohmann::ordered_json;

ConversationMeta meta() {
  ConversationMeta m;
  // The hex digits are in capitals while IdTokensAndEffort expects them in lower case, so the id
  // has to be formatted from the parsed value, not copied from this text.
  m.id = qm::Uuid::parse("0A1B2C3D-0000-4000-8000-00000000000F").value();
  return m;
}

// Every field but the role keeps its default, so an equality check against such an entry also
// proves that nothing else was filled in.
MessageDto entry(std::string role) {
  MessageDto m;
  m.role = std::move(role);
  return m;
}

TEST(ConversationMetaToDto, IdTokensAndEffort) {
  auto m = meta();
  auto plain = conversation_meta_to_dto(m);
  EXPECT_EQ(plain.id, "0a1b2c3d-0000-4000-8000-00000000000f");
  EXPECT_EQ(plain.context_tokens, std::nullopt);
  EXPECT_EQ(plain.effort, std::nullopt);
  EXPECT_TRUE(plain.created_at.ends_with("+00:00")) << plain.created_at;
  // 10 + 5 + 2 gives the 17 expected below; the third counter is 0 here and adds nothing either
  // way.
  m.context_usage = Usage{10, 5, 0, 2};
  m.effort = Effort::High;
  auto full = conversation_meta_to_dto(m);
  EXPECT_EQ(full.context_tokens, 17u);
  EXPECT_EQ(full.effort, dto::EffortLevel::High);
}

TEST(SessionMessagesToDto, EntriesByRole) {
  auto user_entry = [](std::optional<std::string> content, std::vector<dto::ImagePayload> images) {
    auto m = entry("user");
    m.content = std::move(content);
    m.images = std::move(images);
    return m;
  };
  // Each assistant block becomes an entry of its own, so the callback normally sets just one
  // field.
  auto assistant = [](auto set) {
    auto m = entry("assistant");
    set(m);
    return m;
  };
  struct Case {
    const char* name;
    Message message;
    std::vector<MessageDto> expected;
  };
  // A user message always yields one entry, even with no blocks, and its content is nullopt when
  // it has no text. Assistant blocks that are empty text or redacted thinking yield none, which is
  // why the five blocks of "assistant not merged" give four entries.
  const std::vector<Case> cases = {
      {"system", Message{Role::System, {TextBlock{"rules"}}}, {}},
      {"user texts joined, image kept",
       Message{Role::User, {TextBlock{"a"}, ImageBlock{"QUJD", "image/png"}, TextBlock{"b"}}},
       {user_entry("ab", {{"QUJD", "image/png"}})}},
      {"user image only",
       Message{Role::User, {ImageBlock{"QUJD", "image/png"}}},
       {user_entry(std::nullopt, {{"QUJD", "image/png"}})}},
      {"user without blocks", Message{Role::User, {}}, {user_entry(std::nullopt, {})}},
      {"assistant empty text", Message{Role::Assistant, {TextBlock{""}}}, {}},
      {"assistant not merged",
       Message{Role::Assistant,
               {ThinkingBlock{"hm", std::nullopt}, TextBlock{"t"},
                ToolUseBlock{"c1", "read", "{}", std::nullopt},
                ToolUseBlock{"c2", "list", "not json", std::nullopt}, RedactedThinkingBlock{"x"}}},
       {assistant([](MessageDto& m) { m.thinking = "hm"; }),
        assistant([](MessageDto& m) { m.content = "t"; }), assistant([](MessageDto& m) {
          m.tool_calls = {{"c1", "read", Json::object()}};
        }),
        assistant([](MessageDto& m) {
          // Arguments that are not valid JSON become a null value; the call keeps its id and name
          // and the conversion goes on.
          m.tool_calls = {{"c2", "list", Json()}};
        })}},
      {"tool: first result only",
       Message{Role::Tool,
               {TextBlock{"x"}, ToolResultBlock{"c1", "read", "", true},
                ToolResultBlock{"c2", "list", "more", false}}},
       {[] {
         // The text block ahead of the result is skipped and c2 is dropped. The empty result stays
         // "" and does not turn into nullopt.
         auto m = entry("tool");
         m.content = "";
         m.tool_call_id = "c1";
         m.tool_name = "read";
         m.is_error = true;
         return m;
       }()}},
      {"tool without result", Message{Role::Tool, {TextBlock{"x"}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation conversation{meta(), {c.message}};
    EXPECT_EQ(session_messages_to_dto(conversation, false).messages, c.expected);
  }
}

// Where turns were cut, by the roles of the entries: those the metadata
// lists, and the last turn's when it never ended and does not run now.
TEST(SessionMessagesToDto, SaysWhereTurnsWereCut) {
  const std::vector<Message> messages = {
      Message::text(Role::User, "first"), Message::text(Role::User, "second"),
      Message::text(Role::Assistant, "reply"), Message::text(Role::User, "third")};
  struct Case {
    const char* name;
    // 0 puts a marker ahead of the first message and 1 ahead of the second. {9, 1, 1} gives a
    // single marker at 1: the repeat is merged and 9, past the four messages, is ignored.
    std::vector<std::uint64_t> cut_turns;
    // The closing marker needs turn_open true and turn_running false; a running turn hides only
    // that marker, not the earlier ones.
    bool turn_open;
    bool turn_running;
    std::vector<std::string> roles;
    // Cuts whose model had streamed words ("cut_reply").
    std::vector<std::uint64_t> replied_cuts = {};
    // Does for the last turn what replied_cuts does for earlier ones: it picks "cut_reply" over
    // "cut", but does not cause a marker by itself.
    bool turn_replied = false;
  };
  const std::vector<Case> cases = {
      {"none", {}, false, false, {"user", "user", "assistant", "user"}},
      {"the last turn never ended", {}, true, false, {"user", "user", "assistant", "user", "cut"}},
      {"the last turn runs", {}, true, true, {"user", "user", "assistant", "user"}},
      {"earlier cuts, running or not",
       {1},
       false,
       true,
       {"user", "cut", "user", "assistant", "user"}},
      {"earlier and last, unordered, repeated, past the end",
       {9, 1, 1},
       true,
       false,
       {"user", "cut", "user", "assistant", "user", "cut"}},
      {"at the very start", {0}, false, false, {"cut", "user", "user", "assistant", "user"}},
      {"the last turn never ended after its model's words",
       {},
       true,
       false,
       {"user", "user", "assistant", "user", "cut_reply"},
       {},
       true},
      {"the last turn runs after its model's words",
       {},
       true,
       true,
       {"user", "user", "assistant", "user"},
       {},
       true},
      {"an earlier cut after words, the last before any",
       {1},
       true,
       false,
       {"user", "cut_reply", "user", "assistant", "user", "cut"},
       {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation conversation{meta(), messages};
    conversation.meta.cut_turns = c.cut_turns;
    conversation.meta.turn_open = c.turn_open;
    conversation.meta.replied_cuts = c.replied_cuts;
    conversation.meta.turn_replied = c.turn_replied;
    std::vector<std::string> roles;
    for (const auto& m : session_messages_to_dto(conversation, c.turn_running).messages) {
      roles.push_back(m.role);
      if (m.role == "cut" || m.role == "cut_reply") {
        // A marker carries its role and nothing else.
        EXPECT_EQ(m, entry(m.role));
      }
    }
    EXPECT_EQ(roles, c.roles);
  }
}

}  // namespace
}  // namespace quillmar::app

// The names and ids that tool calls and their results go back under, as the
// three request encoders write them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/llm/wire_names.hpp"
#include "engine/core/llm/anthropic.hpp"
#include "engine/core/llm/gemini.hpp"
#include "engine/core/llm/openai.hpp"

namespace quillmar {
namespace {

using Json = nlohmann::ordered_json;
using llm_detail::CallRules;
using llm_detail::wire_tool_name;
using llm_detail::WireCalls;

const std::regex kOpenAiName("^[a-zA-Z0-9_-]{1,64}$");
const std::regex kGeminiName("^[a-zA-Z_][a-zA-Z0-9_.:-]{0,63}$");
const std::regex kAnthropicId("^[a-zA-Z0-9_-]+$");

const std::regex& name_pattern(CallRules rules) {
  return rules == CallRules::Gemini ? kGeminiName : kOpenAiName;
}

const char* rules_name(CallRules rules) {
  switch (rules) {
    case CallRules::OpenAi:
      return "openai";
    case CallRules::Anthropic:
      return "anthropic";
    case CallRules::Gemini:
      return "gemini";
  }
  return "?";
}

constexpr CallRules kAllRules[] = {CallRules::OpenAi, CallRules::Anthropic, CallRules::Gemini};

// A name the API takes goes back as it is; any other under a stand-in that
// keeps what it can of the name, then '_' and eight hex digits.
TEST(WireToolName, KeepsWhatTheApiTakesAndStandsInForTheRest) {
  const std::string long_name(70, 'a');
  struct Case {
    std::string name;
    CallRules rules;
    std::string kept;  // the stand-in's part before its hash
    bool unchanged;
  };
  const Case cases[] = {
      {"list_dir", CallRules::OpenAi, "list_dir", true},
      {"list-dir_2", CallRules::Gemini, "list-dir_2", true},
      {"functions.list_dir", CallRules::Gemini, "functions.list_dir", true},
      {"default_api:list_dir", CallRules::Gemini, "default_api:list_dir", true},
      {"functions.list_dir", CallRules::OpenAi, "functions_list_dir", false},
      {"functions.list_dir", CallRules::Anthropic, "functions_list_dir", false},
      {"default_api:list_dir", CallRules::OpenAi, "default_api_list_dir", false},
      {"list dir", CallRules::OpenAi, "list_dir", false},
      {"list dir", CallRules::Gemini, "list_dir", false},
      {" list_dir ", CallRules::Anthropic, "list_dir", false},
      {" list_dir ", CallRules::Gemini, "list_dir", false},
      {"list_dir\n", CallRules::OpenAi, "list_dir", false},
      {"lïst_dir", CallRules::OpenAi, "l_st_dir", false},
      {"列出目录", CallRules::Gemini, "tool", false},
      {"a..b", CallRules::OpenAi, "a_b", false},
      {long_name.substr(0, 64), CallRules::OpenAi, long_name.substr(0, 64), true},
      {long_name, CallRules::OpenAi, long_name.substr(0, 55), false},
      {long_name, CallRules::Gemini, long_name.substr(0, 55), false},
      // Gemini takes no digit or '-' first; the others do.
      {"9lives", CallRules::OpenAi, "9lives", true},
      {"9lives", CallRules::Gemini, "_9lives", false},
      {".hidden", CallRules::Gemini, "_.hidden", false},
      {"-x", CallRules::Gemini, "_-x", false},
      // Blank or missing: the one stand-in every API takes.
      {"", CallRules::OpenAi, "unnamed_tool", true},
      {" \t", CallRules::Gemini, "unnamed_tool", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(rules_name(c.rules)) + " '" + c.name + "'");
    const std::string wire = wire_tool_name(c.name, c.rules);
    EXPECT_TRUE(std::regex_match(wire, name_pattern(c.rules))) << wire;
    if (c.unchanged) {
      EXPECT_EQ(wire, c.kept);
    } else {
      EXPECT_TRUE(std::regex_match(wire, std::regex("^" + c.kept + "_[0-9a-f]{8}$"))) << wire;
    }
    EXPECT_EQ(wire_tool_name(c.name, c.rules), wire) << "the same name, the same stand-in";
  }
}

// Names that differ go back different, and none under another's own name.
TEST(WireToolName, DistinctNamesStayDistinct) {
  const std::vector<std::string> names = {
      "list_dir", " list_dir ",         "list_dir ",          " list_dir",          "list_dir\n",
      "list dir", "list.dir",           "functions.list_dir", "functions list_dir", "列出目录",
      "列出",     std::string(65, 'a'), std::string(66, 'a'),
  };
  for (CallRules rules : kAllRules) {
    SCOPED_TRACE(rules_name(rules));
    std::set<std::string> seen;
    for (const auto& name : names) {
      EXPECT_TRUE(seen.insert(wire_tool_name(name, rules)).second) << "'" << name << "'";
    }
  }
}

// What each call and each result of `messages` goes back under, in order.
struct SentIds {
  std::vector<std::string> calls;
  std::vector<std::string> results;
};

SentIds sent_ids(const std::vector<Message>& messages, const WireCalls& wire) {
  SentIds out;
  for (const Message& message : messages) {
    for (const ContentBlock& block : message.content) {
      if (const auto* use = std::get_if<ToolUseBlock>(&block)) {
        out.calls.emplace_back(wire.id(*use));
      } else if (const auto* result = std::get_if<ToolResultBlock>(&block)) {
        out.results.emplace_back(wire.id(*result));
      }
    }
  }
  return out;
}

Message call_message(std::vector<std::string> ids) {
  Message m{Role::Assistant, {}};
  for (auto& id : ids) m.content.push_back(ToolUseBlock{std::move(id), "a", "{}", std::nullopt});
  return m;
}

Message result_message(std::vector<std::string> ids) {
  Message m{Role::Tool, {}};
  for (auto& id : ids) m.content.push_back(ToolResultBlock{std::move(id), "a", "r", false});
  return m;
}

// Ids the API refuses get stand-ins distinct from each other and from the
// ids that go back as they are, even one made to look like a stand-in.
TEST(WireCalls, IdStandInsAreDistinctAndClearOfTheIdsKept) {
  for (CallRules rules : kAllRules) {
    SCOPED_TRACE(rules_name(rules));
    // What "" alone goes back as: a later conversation holds it as a real id.
    const std::vector<Message> lone = {call_message({""})};
    const std::string lone_stand_in = sent_ids(lone, WireCalls(lone, {}, rules)).calls.at(0);
    EXPECT_FALSE(lone_stand_in.empty());

    const std::string id_40(40, 'i');
    const std::string id_41(41, 'i');
    const std::vector<std::string> ids = {"",    "toolu 1", "toolu.1", "toolu:1", "ïd",
                                          id_40, id_41,     "toolu_1", "call_1",  lone_stand_in};
    std::vector<Message> messages = {Message::text(Role::User, "go")};
    for (const auto& id : ids) {
      messages.push_back(call_message({id}));
      messages.push_back(result_message({id}));
    }
    const SentIds sent = sent_ids(messages, WireCalls(messages, {}, rules));
    ASSERT_EQ(sent.calls.size(), ids.size());
    EXPECT_EQ(sent.results, sent.calls);
    std::set<std::string> seen;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string& id = ids[i];
      const std::string& wire = sent.calls[i];
      EXPECT_TRUE(seen.insert(wire).second) << "'" << id << "' goes back as '" << wire << "'";
      switch (rules) {
        case CallRules::Anthropic:
          EXPECT_TRUE(std::regex_match(wire, kAnthropicId)) << wire;
          EXPECT_EQ(wire == id, std::regex_match(id, kAnthropicId)) << "'" << id << "'";
          break;
        case CallRules::OpenAi:
          // OpenAI's own endpoint takes no id longer than 40.
          EXPECT_LE(wire.size(), 40u) << wire;
          EXPECT_EQ(wire == id, !id.empty() && id.size() <= 40) << "'" << id << "'";
          break;
        case CallRules::Gemini:
          EXPECT_EQ(wire == id, !id.empty()) << "'" << id << "'";
          break;
      }
    }
    EXPECT_NE(sent.calls[0], lone_stand_in) << "an id kept as it is has taken that stand-in";
  }
}

// A server may give every call the same id, in one reply and across turns.
// Within a request each call goes back under an id of its own, the first
// under the id itself, and each result under its own call's: a result
// answers the earliest call before it with its id that none answered yet.
TEST(WireCalls, IdsRepeatedAcrossTurnsGoBackApartEachResultWithItsCall) {
  struct Case {
    std::string label;
    std::vector<Message> messages;
    // For each result, the index of the call it answers, in order.
    std::vector<std::size_t> answers;
  };
  const Case cases[] = {
      {"one id every turn",
       {Message::text(Role::User, "go"), call_message({"call_0"}), result_message({"call_0"}),
        Message::text(Role::User, "again"), call_message({"call_0"}), result_message({"call_0"}),
        call_message({"call_0"}), result_message({"call_0"})},
       {0, 1, 2}},
      {"one id for calls of one reply",
       {call_message({"call_0", "call_0", "call_0"}),
        result_message({"call_0", "call_0", "call_0"})},
       {0, 1, 2}},
      {"results stored in another order than their calls",
       {call_message({"x", "y", "x"}), result_message({"y", "x", "x"})},
       {1, 0, 2}},
      {"a refused id, repeated",
       {call_message({""}), result_message({""}), call_message({""}), result_message({""})},
       {0, 1}},
      {"a result repeated answers its call again",
       {call_message({"call_0"}), result_message({"call_0", "call_0"}), call_message({"call_0"}),
        result_message({"call_0"})},
       {0, 0, 1}},
  };
  for (CallRules rules : kAllRules) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(rules_name(rules)) + ": " + c.label);
      const WireCalls wire(c.messages, {}, rules);
      const SentIds sent = sent_ids(c.messages, wire);
      EXPECT_EQ(std::set<std::string>(sent.calls.begin(), sent.calls.end()).size(),
                sent.calls.size())
          << ::testing::PrintToString(sent.calls);
      ASSERT_EQ(sent.results.size(), c.answers.size());
      for (std::size_t i = 0; i < c.answers.size(); ++i) {
        EXPECT_EQ(sent.results[i], sent.calls.at(c.answers[i])) << "result " << i;
      }
      const auto& first =
          std::get<ToolUseBlock>(c.messages[c.messages.front().role == Role::User].content.at(0));
      if (!first.id.empty()) {
        EXPECT_EQ(sent.calls[0], first.id) << "the first keeps its id";
      }
      for (const auto& id : sent.calls) {
        EXPECT_TRUE(std::regex_match(id, kAnthropicId)) << id;
        if (rules == CallRules::OpenAi) {
          EXPECT_LE(id.size(), 40u) << id;
        }
      }
      // The next request of the same chat sends the same ids again, and so
      // does one that holds more turns.
      std::vector<Message> longer = c.messages;
      longer.push_back(call_message({"call_0"}));
      longer.push_back(result_message({"call_0"}));
      const SentIds again = sent_ids(longer, WireCalls(longer, {}, rules));
      EXPECT_EQ(sent_ids(c.messages, WireCalls(c.messages, {}, rules)).calls, sent.calls);
      EXPECT_EQ(
          std::vector<std::string>(again.calls.begin(), again.calls.begin() + sent.calls.size()),
          sent.calls);
    }
  }
}

// A name the API refuses goes back under a stand-in that nothing else in
// the request goes back as: not an offered tool's name, not a name the
// model called literally.
TEST(WireCalls, NameStandInsStayClearOfNamesSentAsTheyAre) {
  for (CallRules rules : kAllRules) {
    SCOPED_TRACE(rules_name(rules));
    const std::string a_b = wire_tool_name("a b", rules);
    struct Case {
      std::string label;
      std::vector<std::string> called;  // the names of the calls, in order
      std::vector<std::string> offered;
    };
    const Case cases[] = {
        {"a blank name and an offered unnamed_tool", {"", "read"}, {"unnamed_tool", "read"}},
        {"a blank name and a call of unnamed_tool", {"", "unnamed_tool"}, {}},
        {"a name and a call of its stand-in", {"a b", a_b}, {}},
        {"a name and an offered tool named as its stand-in", {"a b"}, {a_b}},
        {"two refused names", {"a b", "a.b", " a b"}, {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      std::vector<Message> messages;
      for (const auto& name : c.called) {
        messages.push_back(Message{
            Role::Assistant,
            {ToolUseBlock{"id_" + std::to_string(messages.size()), name, "{}", std::nullopt}}});
      }
      std::vector<ToolDefinition> tools;
      for (const auto& name : c.offered) tools.push_back(new_tool_definition(name, "", {}));
      const WireCalls wire(messages, tools, rules);
      std::set<std::string> sent(c.offered.begin(), c.offered.end());
      for (const auto& name : c.called) {
        const std::string out(wire.name(name));
        EXPECT_TRUE(std::regex_match(out, name_pattern(rules))) << out;
        if (std::regex_match(name, name_pattern(rules))) {
          EXPECT_EQ(out, name) << "a name the API takes goes back as it is";
        } else {
          EXPECT_TRUE(sent.insert(out).second) << "'" << name << "' goes back as '" << out << "'";
        }
      }
      // And the names sent as they are differ from every stand-in.
      for (const auto& name : c.called) {
        const bool offered = std::find(c.offered.begin(), c.offered.end(), name) != c.offered.end();
        if (std::regex_match(name, name_pattern(rules)) && !offered) {
          EXPECT_TRUE(sent.insert(name).second) << "'" << name << "' is also a stand-in";
        }
      }
    }
  }
}

// The calls and results of each encoder's request, as (id, name) in order.
struct Sent {
  std::vector<std::pair<std::string, std::string>> calls;
  std::vector<std::pair<std::string, std::string>> results;  // name "" where none is sent
};

Sent sent_openai(const Json& body) {
  Sent out;
  for (const auto& m : body.at("messages")) {
    for (const auto& call : m.value("tool_calls", Json::array())) {
      out.calls.emplace_back(call.at("id"), call.at("function").at("name"));
    }
    if (m.at("role") == "tool") out.results.emplace_back(m.at("tool_call_id"), "");
  }
  return out;
}

Sent sent_anthropic(const Json& body) {
  Sent out;
  for (const auto& m : body.at("messages")) {
    if (!m.at("content").is_array()) continue;
    for (const auto& item : m.at("content")) {
      if (item.at("type") == "tool_use") out.calls.emplace_back(item.at("id"), item.at("name"));
      if (item.at("type") == "tool_result") out.results.emplace_back(item.at("tool_use_id"), "");
    }
  }
  return out;
}

Sent sent_gemini(const Json& body) {
  Sent out;
  for (const auto& c : body.at("contents")) {
    for (const auto& part : c.at("parts")) {
      if (part.contains("functionCall")) {
        const Json& call = part.at("functionCall");
        out.calls.emplace_back(call.at("id"), call.at("name"));
      }
      if (part.contains("functionResponse")) {
        const Json& response = part.at("functionResponse");
        out.results.emplace_back(response.at("id"), response.at("name"));
      }
    }
  }
  return out;
}

// Each call and the result that answers it go back under the same id (and,
// for Gemini, which pairs them by name, the same name), whatever they were
// stored under; what the API takes goes back unchanged.
TEST(ToolCallRequests, CallsAndResultsPairUnderTheirStandIns) {
  struct Stored {
    std::string id;
    std::string name;
  };
  const std::vector<Stored> stored = {
      {"toolu_1", "functions.list_dir"}, {"", "default_api:list_dir"},
      {"toolu 2", " list_dir "},         {"call_3", "列出目录"},
      {"toolu.4", "list_dir\n"},         {"toolu_5", "read"},
  };
  std::vector<Message> messages = {Message::text(Role::User, "go")};
  std::vector<ContentBlock> calls;
  std::vector<ContentBlock> results;
  for (const auto& s : stored) {
    calls.push_back(ToolUseBlock{s.id, s.name, "{}", std::nullopt});
    results.push_back(ToolResultBlock{s.id, s.name, "Unknown tool", true});
  }
  messages.push_back(Message{Role::Assistant, calls});
  messages.push_back(Message{Role::Tool, results});

  OpenAiSettings openai;
  openai.model = "m";
  const AnthropicProvider anthropic("https://a.test/v1", "k", "m", nullptr, 1000, Effort::Default);
  const GeminiProvider gemini("https://g.test/v1beta", "k", "m", std::nullopt, nullptr,
                              Effort::Default);
  struct Kind {
    CallRules rules;
    Sent sent;
  };
  const Kind kinds[] = {
      {CallRules::OpenAi, sent_openai(build_openai_request(openai, messages, {}))},
      {CallRules::Anthropic, sent_anthropic(build_anthropic_request(anthropic, messages, {}))},
      {CallRules::Gemini, sent_gemini(gemini.build_request(messages, {}))},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(rules_name(kind.rules));
    ASSERT_EQ(kind.sent.calls.size(), stored.size());
    ASSERT_EQ(kind.sent.results.size(), stored.size());
    std::set<std::string> ids;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      const auto& [id, name] = kind.sent.calls[i];
      EXPECT_EQ(kind.sent.results[i].first, id) << "the result of call " << i;
      if (kind.rules == CallRules::Gemini) {
        EXPECT_EQ(kind.sent.results[i].second, name);
      }
      EXPECT_TRUE(ids.insert(id).second) << id;
      EXPECT_TRUE(std::regex_match(name, name_pattern(kind.rules))) << name;
      EXPECT_EQ(name, wire_tool_name(stored[i].name, kind.rules));
    }
    EXPECT_EQ(kind.sent.calls.back(), std::make_pair(std::string("toolu_5"), std::string("read")))
        << "kept as it is";
  }
  // The API that takes dots and colons is sent them.
  EXPECT_EQ(kinds[2].sent.calls[0].second, "functions.list_dir");
  EXPECT_EQ(kinds[2].sent.calls[1].second, "default_api:list_dir");
  EXPECT_NE(kinds[0].sent.calls[0].second, "functions.list_dir");
  // Only the empty id is one that OpenAI and Gemini refuse.
  for (const Kind* kind : {&kinds[0], &kinds[2]}) {
    EXPECT_EQ(kind->sent.calls[2].first, "toolu 2");
    EXPECT_NE(kind->sent.calls[1].first, "");
  }
  EXPECT_TRUE(std::regex_match(kinds[1].sent.calls[2].first, kAnthropicId));
}

}  // namespace
}  // namespace quillmar

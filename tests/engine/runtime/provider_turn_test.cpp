// Whole prompt turns against each kind of provider: the client made by the
// factory talks HTTP to a loopback server, the turn's conversation is stored
// as the runtime stores it, and what the model is told is read from the
// request bodies the server received.
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../agent/test_tools.hpp"
#include "engine/core/conversation_store.hpp"
#include "engine/core/llm/factory.hpp"
#include "engine/core/runtime/prompt_turn.hpp"
#include "engine/tools/registry.hpp"
#include "support/utf8.hpp"
#include "testing/mock_http_server.hpp"
#include "testing/runtime_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using qm::testing::MockHttpServer;
using qm::testing::MockResponse;
using qm::testing::RecordedRequest;
using qm::testing::sse_data;
using ::testing::_;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;

// One call of a streamed reply. An id, a name or arguments left unset are
// left out of the call; a null id or name is sent as null.
struct Call {
  std::optional<json> id;
  std::optional<json> name;
  std::optional<std::string> arguments;
};
using Calls = std::vector<Call>;

// A call or a result in a request body: where its id and name stand, and
// what they are (null for one left out). The name is unset where the wire
// sends none (the results of OpenAI and Anthropic).
struct ToolPart {
  bool result = false;
  std::string id_path;
  json id;
  std::string name_path;
  std::optional<json> name;
};
using ToolParts = std::vector<ToolPart>;

// Each function name a request body carries (of its calls, and for Gemini
// of its function responses), with where it stands; null for one left out.
using Names = std::vector<std::pair<std::string, json>>;

// A provider kind with its wire: a streamed reply that calls tools (in call
// order), a streamed reply of text, the contents of the tool results a
// request body carries, in the order sent, and its calls and results. Its
// endpoint takes function names matching `name_pattern` and ids matching
// `id_pattern` (any id where empty), and pairs a result with its call by
// name where `pairs_by_name`, by id otherwise.
struct Wire {
  std::string name;
  ProviderKind kind;
  std::function<MockResponse(const Calls&)> calls;
  std::function<MockResponse(const std::string&)> text;
  std::function<std::vector<std::string>(const json&)> results;
  std::function<ToolParts(const json&)> parts;
  std::string name_pattern;
  std::string id_pattern;
  bool pairs_by_name = false;
  // Whether its endpoint refuses a request in which two calls share an id.
  bool unique_ids = false;

  Names names(const json& body) const {
    Names out;
    for (const ToolPart& part : parts(body)) {
      if (part.name) out.emplace_back(part.name_path, *part.name);
    }
    return out;
  }
};

// Test names and failures name the kind, not the record's bytes.
void PrintTo(const Wire& wire, std::ostream* os) {
  *os << wire.name;
}

MockResponse openai_calls(const Calls& calls) {
  json list = json::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    json function = json::object();
    if (calls[i].name) function["name"] = *calls[i].name;
    if (calls[i].arguments) function["arguments"] = *calls[i].arguments;
    json entry = {{"index", i}};
    if (calls[i].id) entry["id"] = *calls[i].id;
    entry["type"] = "function";
    entry["function"] = function;
    list.push_back(std::move(entry));
  }
  json delta = {{"role", "assistant"}, {"tool_calls", list}};
  return MockResponse::event_stream(
      {sse_data(json{{"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}}}}
                    .dump()),
       sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"),
       sse_data("[DONE]")});
}

MockResponse openai_text(const std::string& text) {
  json chunk = {
      {"choices", {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", "stop"}}}}};
  return MockResponse::event_stream({sse_data(chunk.dump()), sse_data("[DONE]")});
}

std::vector<std::string> openai_results(const json& body) {
  std::vector<std::string> out;
  for (const auto& m : body.at("messages")) {
    if (m.at("role") == "tool") out.push_back(m.at("content"));
  }
  return out;
}

ToolParts openai_parts(const json& body) {
  ToolParts out;
  const json& messages = body.at("messages");
  for (std::size_t n = 0; n < messages.size(); ++n) {
    const std::string at = "messages[" + std::to_string(n) + "]";
    if (messages[n].at("role") == "tool") {
      out.push_back(
          {true, at + ".tool_call_id", messages[n].value("tool_call_id", json()), {}, {}});
    }
    const json calls = messages[n].value("tool_calls", json::array());
    for (std::size_t k = 0; k < calls.size(); ++k) {
      const std::string call = at + ".tool_calls[" + std::to_string(k) + "]";
      out.push_back({false, call + ".id", calls[k].value("id", json()), call + ".function.name",
                     calls[k].at("function").value("name", json())});
    }
  }
  return out;
}

MockResponse anthropic_calls(const Calls& calls) {
  std::vector<std::string> events = {sse_data(
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
      R"("content":[],"model":"m","stop_reason":null,"usage":{"input_tokens":1,"output_tokens":1}}})")};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    json block = {{"type", "tool_use"}};
    if (calls[i].id) block["id"] = *calls[i].id;
    if (calls[i].name) block["name"] = *calls[i].name;
    block["input"] = json::object();
    events.push_back(sse_data(
        json{{"type", "content_block_start"}, {"index", i}, {"content_block", block}}.dump()));
    if (calls[i].arguments) {
      events.push_back(sse_data(
          json{{"type", "content_block_delta"},
               {"index", i},
               {"delta", {{"type", "input_json_delta"}, {"partial_json", *calls[i].arguments}}}}
              .dump()));
    }
    events.push_back(sse_data(json{{"type", "content_block_stop"}, {"index", i}}.dump()));
  }
  events.push_back(sse_data(
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})"));
  events.push_back(sse_data(R"({"type":"message_stop"})"));
  return MockResponse::event_stream(std::move(events));
}

MockResponse anthropic_text(const std::string& text) {
  return MockResponse::event_stream({
      sse_data(
          R"({"type":"message_start","message":{"id":"msg_2","type":"message","role":"assistant",)"
          R"("content":[],"model":"m","stop_reason":null,"usage":{"input_tokens":1,"output_tokens":1}}})"),
      sse_data(
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
      sse_data(json{{"type", "content_block_delta"},
                    {"index", 0},
                    {"delta", {{"type", "text_delta"}, {"text", text}}}}
                   .dump()),
      sse_data(R"({"type":"content_block_stop","index":0})"),
      sse_data(
          R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})"),
      sse_data(R"({"type":"message_stop"})"),
  });
}

std::vector<std::string> anthropic_results(const json& body) {
  std::vector<std::string> out;
  for (const auto& m : body.at("messages")) {
    if (m.at("role") != "user" || !m.at("content").is_array()) continue;
    for (const auto& item : m.at("content")) {
      if (item.at("type") == "tool_result") out.push_back(item.at("content"));
    }
  }
  return out;
}

ToolParts anthropic_parts(const json& body) {
  ToolParts out;
  const json& messages = body.at("messages");
  for (std::size_t n = 0; n < messages.size(); ++n) {
    const json& content = messages[n].at("content");
    if (!content.is_array()) continue;
    for (std::size_t k = 0; k < content.size(); ++k) {
      const std::string at = "messages." + std::to_string(n) + ".content." + std::to_string(k);
      if (content[k].at("type") == "tool_use") {
        out.push_back({false, at + ".tool_use.id", content[k].value("id", json()),
                       at + ".tool_use.name", content[k].value("name", json())});
      } else if (content[k].at("type") == "tool_result") {
        out.push_back({true,
                       at + ".tool_result.tool_use_id",
                       content[k].value("tool_use_id", json()),
                       {},
                       {}});
      }
    }
  }
  return out;
}

// The API may leave a call's id out: the engine makes one up then.
MockResponse gemini_calls(const Calls& calls) {
  json parts = json::array();
  for (const auto& call : calls) {
    json function_call = json::object();
    if (call.id) function_call["id"] = *call.id;
    if (call.name) function_call["name"] = *call.name;
    if (call.arguments) function_call["args"] = json::parse(*call.arguments);
    parts.push_back({{"functionCall", function_call}});
  }
  json chunk = {{"candidates",
                 {{{"content", {{"parts", parts}, {"role", "model"}}},
                   {"finishReason", "STOP"},
                   {"index", 0}}}}};
  return MockResponse::event_stream({sse_data(chunk.dump())});
}

MockResponse gemini_text(const std::string& text) {
  json chunk = {{"candidates",
                 {{{"content", {{"parts", {{{"text", text}}}}, {"role", "model"}}},
                   {"finishReason", "STOP"},
                   {"index", 0}}}}};
  return MockResponse::event_stream({sse_data(chunk.dump())});
}

std::vector<std::string> gemini_results(const json& body) {
  std::vector<std::string> out;
  for (const auto& content : body.at("contents")) {
    for (const auto& part : content.at("parts")) {
      if (part.contains("functionResponse")) {
        out.push_back(part.at("functionResponse").at("response").at("result"));
      }
    }
  }
  return out;
}

ToolParts gemini_parts(const json& body) {
  ToolParts out;
  const json& contents = body.at("contents");
  for (std::size_t n = 0; n < contents.size(); ++n) {
    const json& parts = contents[n].at("parts");
    for (std::size_t k = 0; k < parts.size(); ++k) {
      for (const std::string member : {"functionCall", "functionResponse"}) {
        if (!parts[k].contains(member)) continue;
        const std::string at =
            "contents[" + std::to_string(n) + "].parts[" + std::to_string(k) + "]." + member;
        const json& part = parts[k].at(member);
        out.push_back({member == "functionResponse", at + ".id", part.value("id", json()),
                       at + ".name", part.value("name", json())});
      }
    }
  }
  return out;
}

// The function names and ids each API takes.
constexpr const char* kWordName = "^[a-zA-Z0-9_-]{1,64}$";
constexpr const char* kGeminiName = "^[a-zA-Z_][a-zA-Z0-9_.:-]{0,63}$";
constexpr const char* kAnthropicId = "^[a-zA-Z0-9_-]+$";
constexpr const char* kOpenAiId = "^[\\s\\S]{1,40}$";

const std::vector<Wire>& wires() {
  static const std::vector<Wire> all = {
      {"openai", ProviderKind::OpenAi, openai_calls, openai_text, openai_results, openai_parts,
       kWordName, kOpenAiId, false},
      {"openai-compatible", ProviderKind::OpenAiCompatible, openai_calls, openai_text,
       openai_results, openai_parts, kWordName, kOpenAiId, false},
      {"anthropic", ProviderKind::Anthropic, anthropic_calls, anthropic_text, anthropic_results,
       anthropic_parts, kWordName, kAnthropicId, false, true},
      {"gemini", ProviderKind::Gemini, gemini_calls, gemini_text, gemini_results, gemini_parts,
       kGeminiName, "", true},
  };
  return all;
}

// Why the wire's endpoint refuses `body`, as it would say it; empty when it
// takes it: a function name or an id that does not match its pattern, a
// result that pairs with no call before it, or (where ids must be unique) a
// call under the id of another.
std::string refusal(const Wire& wire, const json& body) {
  const std::regex name_pattern(wire.name_pattern);
  const std::regex id_pattern(wire.id_pattern.empty() ? ".*" : wire.id_pattern);
  auto invalid = [](const std::string& path, const std::string& fault) {
    return "Invalid '" + path + "': " + fault + ".";
  };
  std::vector<json> calls;
  std::vector<json> call_ids;
  for (const ToolPart& part : wire.parts(body)) {
    if (part.name) {
      const json& name = *part.name;
      if (name.is_null()) return invalid(part.name_path, "missing required parameter");
      if (name == "") return invalid(part.name_path, "empty string");
      if (!name.is_string() || !std::regex_match(name.get<std::string>(), name_pattern)) {
        return invalid(part.name_path, "string does not match pattern '" + wire.name_pattern + "'");
      }
    }
    if (!wire.id_pattern.empty() &&
        (!part.id.is_string() || !std::regex_match(part.id.get<std::string>(), id_pattern))) {
      return invalid(part.id_path, "string does not match pattern '" + wire.id_pattern + "'");
    }
    if (!part.result) {
      if (wire.unique_ids &&
          std::find(call_ids.begin(), call_ids.end(), part.id) != call_ids.end()) {
        return "`tool_use` ids must be unique";
      }
      call_ids.push_back(part.id);
    }
    const json& key = wire.pairs_by_name ? *part.name : part.id;
    if (!part.result) {
      calls.push_back(key);
    } else if (std::find(calls.begin(), calls.end(), key) == calls.end()) {
      return invalid(wire.pairs_by_name ? part.name_path : part.id_path,
                     "answers no call before it: " + key.dump());
    }
  }
  return {};
}

// A provider's endpoint that refuses with 400, as the real ones do, a
// request whose history holds a function name or an id the API does not
// take, or a result without its call (refusal), and answers every other
// request with the next of its replies.
class StrictEndpoint {
 public:
  StrictEndpoint(MockHttpServer& server, const Wire& wire) {
    server.set_handler([replies = replies_, wire](const RecordedRequest& request) {
      const std::string fault = refusal(wire, json::parse(request.body));
      if (fault.empty()) return replies->next();
      json error = {{"message", fault}, {"type", "invalid_request_error"}};
      return MockResponse::json(400, json{{"error", error}}.dump());
    });
  }

  void push(MockResponse reply) { replies_->push(std::move(reply)); }

 private:
  struct Replies {
    std::mutex mu;
    std::deque<MockResponse> queue;
    void push(MockResponse reply) {
      std::lock_guard lock(mu);
      queue.push_back(std::move(reply));
    }
    MockResponse next() {
      std::lock_guard lock(mu);
      if (queue.empty()) return MockResponse::text(404, "no scripted response");
      MockResponse reply = std::move(queue.front());
      queue.pop_front();
      return reply;
    }
  };
  // Shared with the server's handler, which may outlive this object.
  std::shared_ptr<Replies> replies_ = std::make_shared<Replies>();
};

// One runtime over a data folder that outlives it, talking to `server`
// through a provider of the wire's kind.
class ProviderTurn {
 public:
  ProviderTurn(const std::filesystem::path& dir, const Wire& wire, const MockHttpServer& server,
               std::shared_ptr<ToolRegistry> tools) {
    Config config = qm::testing::test_runtime_config();
    ProviderConfig entry;
    entry.kind = wire.kind;
    entry.api_base = server.url();
    entry.default_model = "m";
    entry.models = {"m"};
    config.providers.clear();
    config.providers.emplace("p", entry);
    config.default_provider = "p";
    auto resolved = resolve_model(config, std::nullopt).value();
    auto client = http_client_for_timeout(*clients_, resolved.timeout_secs).value();
    runtime_ =
        qm::testing::make_test_runtime(dir, create_provider(resolved, client), tools, config);
  }

  // A session under `id` (a stored conversation's, to go on with it).
  void open(const qm::Uuid& id) {
    SessionState s;
    s.resolved = runtime_->default_resolved;
    s.cwd = runtime_->work_dir;
    s.effective_cwd = runtime_->work_dir;
    s.id = id;
    s.last_used = std::chrono::steady_clock::now();
    runtime_->with_sessions([&](SessionMap& sessions) {
      sessions.insert_or_assign(session_key(id.to_string()), std::move(s));
    });
  }

  EngineResult<PromptStopReason> prompt(const qm::Uuid& id, std::string text,
                                        std::function<void(const ordered_json&)> on_update = {}) {
    return run_prompt_turn(runtime_, id.to_string(), {TextBlock{std::move(text)}},
                           std::make_shared<test::RecordingHandler>(), local_only_file_system(),
                           [on_update](ordered_json params) {
                             if (on_update) on_update(params.at("update"));
                           });
  }

  // `session/load` of a stored conversation, its replay given to `on_update`.
  EngineResult<ordered_json> load(const qm::Uuid& id,
                                  std::function<void(const ordered_json&)> on_update) {
    return runtime_->load_session(
        LoadSessionRequest{id.to_string(), runtime_->work_dir},
        [on_update](ordered_json params) { on_update(params.at("update")); });
  }

  const std::filesystem::path& history() const { return runtime_->files.history_dir; }

 private:
  std::shared_ptr<HttpClientCache> clients_ = std::make_shared<HttpClientCache>();
  RuntimeHandle runtime_;
};

class ProviderTurnTest : public ::testing::TestWithParam<Wire> {};

INSTANTIATE_TEST_SUITE_P(Kinds, ProviderTurnTest, ::testing::ValuesIn(wires()),
                         [](const ::testing::TestParamInfo<Wire>& kind) {
                           std::string name = kind.param.name;
                           std::erase(name, '-');
                           return name;
                         });

TEST_P(ProviderTurnTest, ResultsGoBackInCallOrderWhateverOrderTheCallsEnd) {
  const Wire& wire = GetParam();
  qm::testing::TempDir dir("qm-provider-turn");
  MockHttpServer server;
  // The first call ends only once the second has ended and been shown.
  test::Latch second_shown(1);
  auto tools = std::make_shared<ToolRegistry>();
  register_tool(*tools, test::fake_tool("gate", other_tool_traits(),
                                        [&](std::string_view args, const ToolContext& ctx) {
                                          if (args.find('1') == std::string_view::npos) {
                                            return EngineResult<std::string>("SECOND");
                                          }
                                          if (!second_shown.wait(ctx.cancel_token)) {
                                            return EngineResult<std::string>("never shown");
                                          }
                                          return EngineResult<std::string>("FIRST");
                                        }));
  server.push(
      wire.calls(Calls{{"call_1", "gate", R"({"n":1})"}, {"call_2", "gate", R"({"n":2})"}}));
  server.push(wire.text("done"));
  const qm::Uuid id = qm::Uuid::new_v4();
  {
    ProviderTurn live(dir.path(), wire, server, tools);
    live.open(id);
    auto r = live.prompt(id, "go", [&](const ordered_json& update) {
      if (update.value("sessionUpdate", "") == "tool_call_update" &&
          update.value("rawOutput", "") == "SECOND") {
        second_shown.count_down();
      }
    });
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_THAT(wire.results(json::parse(server.requests()[1].body)),
                ElementsAre("FIRST", "SECOND"))
        << "the request of the same turn";

    // Each result was stored as its call ended: the file holds them in
    // that order, which the next load must not pass on as it is.
    auto stored = read_messages(live.history(), id);
    ASSERT_TRUE(stored.has_value()) << stored.error().display();
    ASSERT_EQ(stored->size(), 5u);
    EXPECT_EQ(std::get<ToolResultBlock>(stored->at(2).content.at(0)).content, "SECOND");
  }

  // Another runtime over the same files goes on with the conversation.
  server.push(wire.text("again"));
  ProviderTurn reloaded(dir.path(), wire, server, tools);
  reloaded.open(id);
  auto r = reloaded.prompt(id, "and now?");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(server.request_count(), 3u);
  EXPECT_THAT(wire.results(json::parse(server.requests()[2].body)), ElementsAre("FIRST", "SECOND"))
      << "the request after a reload of the conversation file";
}

// The tool calls and results among session updates, as "kind title/status".
std::vector<std::string> call_updates(const std::vector<ordered_json>& updates) {
  std::vector<std::string> out;
  for (const auto& u : updates) {
    const std::string kind = u.value("sessionUpdate", "");
    if (kind == "tool_call") out.push_back(kind + " '" + u.value("title", "") + "'");
    if (kind == "tool_call_update") out.push_back(kind + " " + u.value("status", ""));
  }
  return out;
}

// A call is the model's all the same when its name is one the API would
// refuse in a request (missing, blank, with a dot, a colon, a space, too
// long, not ASCII) or its id is (missing, too long): it is answered (as a
// call of a tool not offered, unless it names one) and the turn goes on. It is stored as it
// came, an id made up where it had none, and no request carries a name or
// an id that the endpoint refuses, or a result that pairs with no call: not
// the rest of its turn, not the next prompt, not after a reload.
TEST_P(ProviderTurnTest, ACallUnderANameOrIdTheApiRefusesLeavesTheChatGoing) {
  const Wire& wire = GetParam();
  const std::regex takes_name(wire.name_pattern);
  struct Case {
    std::string label;
    std::optional<json> id;
    std::optional<json> name;
    std::string stored;  // the name kept
    std::string answer;
    std::string status;
  };
  const std::string unknown = "Error: Tool execution error: Unknown tool: ";
  const std::string long_name(70, 'l');
  auto named = [&](std::string label, std::optional<json> name, std::string stored) {
    return Case{"name " + label, json("call_1"),   std::move(name),
                stored,          unknown + stored, "failed"};
  };
  auto with_id = [](std::string label, std::optional<json> id) {
    return Case{"id " + label, std::move(id),      json("gate"),
                "gate",        "gate ran with {}", "completed"};
  };
  const Case cases[] = {
      named("left out", std::nullopt, ""),
      named("null", json(), ""),
      named("empty", json(""), ""),
      named("blank", json(" \t"), " \t"),
      named("with a dot", json("functions.list_dir"), "functions.list_dir"),
      named("with a colon", json("default_api:list_dir"), "default_api:list_dir"),
      named("with a space", json("list dir"), "list dir"),
      named("of 70 characters", json(long_name), long_name),
      named("not ASCII", json("列出目录"), "列出目录"),
      named("with a trailing newline", json("list_dir\n"), "list_dir\n"),
      named("padded", json(" list_dir "), " list_dir "),
      with_id("left out", std::nullopt),
      with_id("null", json()),
      with_id("empty", json("")),
      // As another provider may have made it, before a switch to this one.
      with_id("of 41 characters", json(std::string(41, 'i'))),
  };
  // Each case runs to its end or its first failed assertion, whatever the
  // others do.
  auto run = [&](const Case& c) {
    qm::testing::TempDir dir("qm-provider-turn");
    MockHttpServer server;
    StrictEndpoint endpoint(server, wire);
    auto tools = std::make_shared<ToolRegistry>();
    register_tool(*tools, test::fake_tool("gate"));
    endpoint.push(wire.calls(Calls{{c.id, c.name, "{}"}}));
    endpoint.push(wire.text("sorry"));
    const qm::Uuid id = qm::Uuid::new_v4();
    {
      ProviderTurn turn(dir.path(), wire, server, tools);
      turn.open(id);
      std::vector<ordered_json> updates;
      auto r = turn.prompt(id, "go", [&](const ordered_json& u) { updates.push_back(u); });
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(*r, PromptStopReason::EndTurn);

      // The model is told, and the turn goes on to its answer.
      ASSERT_EQ(server.request_count(), 2u);
      const json second = json::parse(server.requests()[1].body);
      EXPECT_THAT(wire.results(second), ElementsAre(c.answer));
      // The call went back under its own name where the API takes it, and
      // under a stand-in otherwise.
      const Names names = wire.names(second);
      EXPECT_THAT(names, Not(IsEmpty()));
      if (qm::is_blank(c.stored)) {
        EXPECT_THAT(names, Each(Pair(_, json("unnamed_tool"))));
      } else if (std::regex_match(c.stored, takes_name)) {
        EXPECT_THAT(names, Each(Pair(_, json(c.stored))));
      } else {
        EXPECT_THAT(names, Each(Pair(_, Not(json(c.stored)))));
      }
      std::vector<std::string> shown;
      for (const auto& u : updates) {
        shown.push_back(u.value("sessionUpdate", "") + " " + u.value("status", ""));
      }
      EXPECT_THAT(
          shown, ElementsAre("tool_call ", "tool_call_update " + c.status, "agent_message_chunk "));
      auto stored = read_messages(turn.history(), id);
      ASSERT_TRUE(stored.has_value()) << stored.error().display();
      ASSERT_EQ(stored->size(), 4u);
      const auto& call = std::get<ToolUseBlock>(stored->at(1).content.at(0));
      EXPECT_EQ(call.name, c.stored);
      if (c.id && c.id->is_string() && *c.id != "") {
        EXPECT_EQ(call.id, c.id->get<std::string>());
      } else {
        EXPECT_FALSE(call.id.empty()) << "an id is made up for a call without one";
      }
      EXPECT_EQ(std::get<ToolResultBlock>(stored->at(2).content.at(0)).tool_call_id, call.id);
      EXPECT_EQ(stored->at(3), Message::text(Role::Assistant, "sorry"));

      endpoint.push(wire.text("again"));
      r = turn.prompt(id, "and now?");
      ASSERT_TRUE(r.has_value()) << r.error().display();
      ASSERT_EQ(server.request_count(), 3u);
    }

    // Another runtime over the same files replays the call as it was shown
    // and goes on with the conversation.
    endpoint.push(wire.text("once more"));
    ProviderTurn reloaded(dir.path(), wire, server, tools);
    std::vector<ordered_json> replayed;
    auto loaded = reloaded.load(id, [&](const ordered_json& u) { replayed.push_back(u); });
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_THAT(call_updates(replayed),
                ElementsAre("tool_call '" + c.stored + "'", "tool_call_update " + c.status));
    auto r = reloaded.prompt(id, "still there?");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(server.request_count(), 4u);
    EXPECT_EQ(read_messages(reloaded.history(), id)->back(),
              Message::text(Role::Assistant, "once more"));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    run(c);
  }
}

// A server that gives every call the same id, "call_0", in every turn: the
// chat goes on with every kind of provider it moves to, the one that refuses
// a request whose calls share an id among them. Each request sends every
// call under an id of its own and each result under its call's, while the
// stored conversation keeps the ids as they came.
TEST_P(ProviderTurnTest, IdsRepeatedAcrossTurnsLetTheChatMoveToAnyProvider) {
  const Wire& wire = GetParam();
  const Wire& compatible = wires()[1];
  ASSERT_EQ(compatible.kind, ProviderKind::OpenAiCompatible);
  qm::testing::TempDir dir("qm-provider-turn");
  auto tools = std::make_shared<ToolRegistry>();
  register_tool(*tools, test::fake_tool("gate"));
  const qm::Uuid id = qm::Uuid::new_v4();
  {
    MockHttpServer server;
    ProviderTurn turn(dir.path(), compatible, server, tools);
    turn.open(id);
    for (const std::string n : {"1", "2"}) {
      server.push(compatible.calls(Calls{{"call_0", "gate", R"({"turn":)" + n + "}"}}));
      server.push(compatible.text("done " + n));
      auto r = turn.prompt(id, "turn " + n);
      ASSERT_TRUE(r.has_value()) << r.error().display();
    }
  }
  auto stored = read_messages(dir.path() / "data" / "history", id);
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  std::vector<std::string> stored_ids;
  for (const Message& m : *stored) {
    for (const ContentBlock& block : m.content) {
      if (const auto* use = std::get_if<ToolUseBlock>(&block)) stored_ids.push_back(use->id);
    }
  }
  ASSERT_THAT(stored_ids, ElementsAre("call_0", "call_0"));

  MockHttpServer server;
  StrictEndpoint endpoint(server, wire);
  ProviderTurn moved(dir.path(), wire, server, tools);
  moved.open(id);
  endpoint.push(wire.text("still here"));
  auto r = moved.prompt(id, "on another provider");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(server.request_count(), 1u);
  const json body = json::parse(server.requests()[0].body);
  EXPECT_EQ(refusal(wire, body), "");
  // Each result under the id of its own call: the calls' arguments tell
  // them apart, and the results are the tool's echo of them.
  std::vector<json> call_ids;
  std::vector<json> result_ids;
  for (const ToolPart& part : wire.parts(body))
    (part.result ? result_ids : call_ids).push_back(part.id);
  ASSERT_EQ(call_ids.size(), 2u);
  EXPECT_NE(call_ids[0], call_ids[1]);
  EXPECT_EQ(result_ids, call_ids);
  EXPECT_EQ(call_ids[0], "call_0") << "the first call keeps its id";
  EXPECT_THAT(wire.results(body),
              ElementsAre("gate ran with {\"turn\":1}", "gate ran with {\"turn\":2}"));

  // The conversation is stored as it came, and the next prompt goes on.
  endpoint.push(wire.text("and again"));
  r = moved.prompt(id, "once more");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(refusal(wire, json::parse(server.requests()[1].body)), "");
  stored = read_messages(dir.path() / "data" / "history", id);
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  EXPECT_EQ(stored->back(), Message::text(Role::Assistant, "and again"));
  std::size_t calls_kept = 0;
  for (const Message& m : *stored) {
    for (const ContentBlock& block : m.content) {
      if (const auto* use = std::get_if<ToolUseBlock>(&block)) {
        EXPECT_EQ(use->id, "call_0");
        ++calls_kept;
      } else if (const auto* result = std::get_if<ToolResultBlock>(&block)) {
        EXPECT_EQ(result->tool_call_id, "call_0");
      }
    }
  }
  EXPECT_EQ(calls_kept, 2u);
}

// The API leaves a call's arguments out for a tool without parameters.
TEST_P(ProviderTurnTest, ACallWithoutArgumentsRunsWithAnEmptyObject) {
  const Wire& wire = GetParam();
  qm::testing::TempDir dir("qm-provider-turn");
  MockHttpServer server;
  auto tools = std::make_shared<ToolRegistry>();
  register_tool(*tools, test::fake_tool("gate"));
  server.push(wire.calls(Calls{{"call_1", "gate", std::nullopt}}));
  server.push(wire.text("done"));
  const qm::Uuid id = qm::Uuid::new_v4();
  ProviderTurn turn(dir.path(), wire, server, tools);
  turn.open(id);
  auto r = turn.prompt(id, "go");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, PromptStopReason::EndTurn);
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_THAT(wire.results(json::parse(server.requests()[1].body)),
              ElementsAre("gate ran with {}"));
}

}  // namespace
}  // namespace quillmar

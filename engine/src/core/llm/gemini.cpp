// The Gemini request: body, endpoint, and the streamed exchange.

#include "engine/core/llm/gemini.hpp"

#include <utility>

#include "core/llm/request_text.hpp"
#include "core/llm/wire_names.hpp"
#include "engine/core/llm/http.hpp"
#include "engine/core/llm/sse.hpp"
#include "support/url.hpp"

namespace quillmar {

namespace {

using Json = nlohmann::ordered_json;

// Tells the API to accept a replayed function call that has no signature of
// its own (calls made before thinking was on, or by another provider).
constexpr std::string_view kSkipSignature = "skip_thought_signature_validator";

Json content(std::string_view role, Json parts) {
  Json c = Json::object();
  c["role"] = role;
  c["parts"] = std::move(parts);
  return c;
}

Json text_part(std::string_view text) {
  Json p = Json::object();
  p["text"] = text;
  return p;
}

Json user_parts(const Message& m) {
  Json parts = Json::array();
  for (const ContentBlock& block : m.content) {
    if (const auto* t = std::get_if<TextBlock>(&block)) {
      parts.push_back(text_part(t->text));
    } else if (const auto* img = std::get_if<ImageBlock>(&block)) {
      Json inline_data = Json::object();
      inline_data["mimeType"] = img->mime_type;
      inline_data["data"] = img->data;
      Json p = Json::object();
      p["inlineData"] = std::move(inline_data);
      parts.push_back(std::move(p));
    }
  }
  // The API refuses a content without parts.
  if (parts.empty()) parts.push_back(text_part(""));
  return parts;
}

Json model_parts(const Message& m, const llm_detail::WireCalls& wire) {
  Json parts = Json::array();
  bool any_call = false;
  bool any_signed = false;
  for (const ContentBlock& block : m.content) {
    if (const auto* t = std::get_if<TextBlock>(&block)) {
      if (!t->text.empty()) parts.push_back(text_part(t->text));
    } else if (const auto* use = std::get_if<ToolUseBlock>(&block)) {
      Json call = Json::object();
      call["id"] = wire.id(*use);
      call["name"] = wire.name(use->name);
      call["args"] = parse_tool_arguments(use->arguments);
      Json p = Json::object();
      p["functionCall"] = std::move(call);
      if (use->signature) {
        p["thoughtSignature"] = *use->signature;
        any_signed = true;
      }
      any_call = true;
      parts.push_back(std::move(p));
    }
    // Thinking is never replayed to this API; images and results do not
    // belong in a model turn.
  }
  if (any_call && !any_signed) {
    for (Json& p : parts) {
      if (p.contains("functionCall")) {
        p["thoughtSignature"] = kSkipSignature;
        break;
      }
    }
  }
  return parts;
}

Json function_response_part(const ToolResultBlock& result, const llm_detail::WireCalls& wire) {
  Json response = Json::object();
  response["result"] = result.content;
  Json fr = Json::object();
  fr["id"] = wire.id(result);
  // The name of the call it answers, as that call goes back: the API pairs
  // the two by name.
  fr["name"] = wire.name(result.tool_name);
  fr["response"] = std::move(response);
  Json p = Json::object();
  p["functionResponse"] = std::move(fr);
  return p;
}

// A copy of the tool's schema without "$schema", which the API refuses. The
// last member takes the removed member's place (a swap-remove): member order
// means nothing to the API, and one fixed rule keeps request bodies stable.
Json declaration_schema(const Json& parameters) {
  if (!parameters.is_object() || !parameters.contains("$schema")) return parameters;
  std::vector<std::pair<std::string, const Json*>> members;
  for (auto it = parameters.begin(); it != parameters.end(); ++it) {
    members.emplace_back(it.key(), &it.value());
  }
  std::size_t at = 0;
  while (members[at].first != "$schema") ++at;
  members[at] = members.back();
  members.pop_back();
  Json out = Json::object();
  for (const auto& [key, value] : members) out[key] = *value;
  return out;
}

std::string_view thinking_level(Effort effort) {
  switch (effort) {
    case Effort::Low:
      return "low";
    case Effort::Medium:
      return "medium";
    case Effort::High:
      return "high";
    case Effort::Default:
      break;
  }
  return {};
}

}  // namespace

GeminiProvider::GeminiProvider(std::string api_base, std::string api_key, std::string model,
                               std::optional<std::uint32_t> max_tokens,
                               std::shared_ptr<const qm::HttpClient> client, Effort effort,
                               std::size_t max_reply_bytes)
    : api_base_(std::move(api_base)),
      api_key_(std::move(api_key)),
      model_(std::move(model)),
      max_tokens_(max_tokens),
      client_(std::move(client)),
      effort_(effort),
      max_reply_bytes_(max_reply_bytes) {}

std::string GeminiProvider::url() const {
  std::string_view base = api_base_;
  while (base.ends_with('/')) base.remove_suffix(1);
  // The model may come from a client's session options: escaped, it can
  // neither climb out of "/models/" nor inject a query.
  std::string url(base);
  url += "/models/";
  url += qm::encode_path_segment(model_);
  url += ":streamGenerateContent?alt=sse";
  return url;
}

nlohmann::ordered_json GeminiProvider::build_request(std::span<const Message> messages,
                                                     std::span<const ToolDefinition> tools) const {
  Json contents = Json::array();
  const llm_detail::WireCalls wire(messages, tools, llm_detail::CallRules::Gemini);
  for (const Message& m : messages) {
    switch (m.role) {
      case Role::System:
        break;
      case Role::User:
        contents.push_back(content("user", user_parts(m)));
        break;
      case Role::Assistant: {
        Json parts = model_parts(m, wire);
        if (!parts.empty()) contents.push_back(content("model", std::move(parts)));
        break;
      }
      case Role::Tool:
        // Results of one round go back together in one user turn, joined
        // with a user message that stands right before them.
        for (const ContentBlock& block : m.content) {
          const auto* result = std::get_if<ToolResultBlock>(&block);
          if (!result) continue;
          if (contents.empty() || contents.back().at("role") != "user") {
            contents.push_back(content("user", Json::array()));
          }
          contents.back()["parts"].push_back(function_response_part(*result, wire));
        }
        break;
    }
  }

  Json body = Json::object();
  body["contents"] = std::move(contents);

  if (!tools.empty()) {
    Json declarations = Json::array();
    for (const ToolDefinition& tool : tools) {
      Json d = Json::object();
      d["name"] = tool.name;
      d["description"] = tool.description;
      d["parametersJsonSchema"] = declaration_schema(tool.parameters);
      declarations.push_back(std::move(d));
    }
    Json entry = Json::object();
    entry["functionDeclarations"] = std::move(declarations);
    body["tools"] = Json::array({std::move(entry)});
  }

  std::string_view level = thinking_level(effort_);
  if (max_tokens_ || !level.empty()) {
    Json config = Json::object();
    if (max_tokens_) config["maxOutputTokens"] = *max_tokens_;
    if (!level.empty()) {
      Json thinking = Json::object();
      thinking["thinkingLevel"] = level;
      config["thinkingConfig"] = std::move(thinking);
    }
    body["generationConfig"] = std::move(config);
  }

  if (std::string system = llm_detail::system_text(messages); !system.empty()) {
    body["systemInstruction"] = content("user", Json::array({text_part(system)}));
  }
  return body;
}

EngineResult<LlmResponse> GeminiProvider::complete(std::span<const Message> messages,
                                                   std::span<const ToolDefinition> tools,
                                                   std::stop_token stop) const {
  return complete_by_streaming(*this, messages, tools, std::move(stop));
}

EngineResult<LlmResponse> GeminiProvider::stream(std::span<const Message> messages,
                                                 std::span<const ToolDefinition> tools,
                                                 ChunkSender chunks, std::stop_token stop) const {
  // Released on every return path, so the receiver sees the channel end
  // when the request does.
  ChunkSender sender = std::move(chunks);
  const Json body = build_request(messages, tools);
  const qm::HttpHeaders headers = {{"x-goog-api-key", api_key_}};
  auto response = TRY(post_json(*client_, url(), headers, body, stop));

  SseReader reader(std::move(response));
  // One network read often holds many payloads: the receiver is woken once
  // for all their increments rather than once per increment.
  const auto hold = sender.hold_wakes();
  reader.set_before_read([&hold] { hold.flush(); });
  GeminiStreamState state;
  state.budget = ReplyBudget(max_reply_bytes_);
  // A finishReason does not end the reading: later payloads may still carry
  // usage or more parts, so the body is read to its end.
  for (;;) {
    auto payload = TRY(reader.next_data(stop));
    if (!payload) break;
    TRY(handle_gemini_payload(state, *payload, sender));
  }
  return finish_gemini_stream(std::move(state));
}

}  // namespace quillmar

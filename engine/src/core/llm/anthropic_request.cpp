/*
 * Turns a conversation into a JSON request for Anthropic's messages endpoint, posts it and feeds
 * the streamed reply to the event handler. build_anthropic_request walks the messages in order,
 * letting the small item builders shape each block, while one WireCalls object supplies the ids
 * for calls and their results. stream() sends that body, reads payloads one at a time into a local
 * AnthropicStreamState and turns the state into the response at the end. complete() goes through
 * the same streaming route. The provider's methods are const and keep the state of a reply in
 * locals, not in members.
 */
#include <utility>

#include "core/llm/request_text.hpp"
#include "core/llm/wire_names.hpp"
#include "engine/core/llm/anthropic.hpp"
#include "engine/core/llm/http.hpp"
#include "engine/core/llm/sse.hpp"

namespace quillmar {

using json = nlohmann::ordered_json;

namespace {

// Merges several lambdas into one callable for std::visit. A block type that no lambda accepts
// fails to compile, so a new kind of content block has to be dealt with in assistant_content.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

json text_item(const std::string& text) {
  json item = json::object();
  item["type"] = "text";
  item["text"] = text;
  return item;
}

// The data is copied in as it stands and labelled base64, so ImageBlock must already hold encoded
// text, not raw bytes.
json image_item(const ImageBlock& image) {
  json source = json::object();
  source["type"] = "base64";
  source["media_type"] = image.mime_type;
  source["data"] = image.data;
  json item = json::object();
  item["type"] = "image";
  item["source"] = std::move(source);
  return item;
}

// The id comes from the same WireCalls that names the calls in assistant_content; the API pairs a
// result with its call by that id.
json tool_result_item(const ToolResultBlock& result, const llm_detail::WireCalls& wire) {
  json item = json::object();
  item["type"] = "tool_result";
  item["tool_use_id"] = wire.id(result);
  item["content"] = result.content;
  if (result.is_error) item["is_error"] = true;
  return item;
}

json new_message(std::string_view role, json content) {
  json message = json::object();
  message["role"] = role;
  message["content"] = std::move(content);
  return message;
}

// Keeps text and image blocks and drops other kinds. The returned value is an array even for a
// single text, which lets tool results be appended to it later.
json user_content(const Message& message) {
  json content = json::array();
  for (const auto& block : message.content) {
    if (const auto* t = std::get_if<TextBlock>(&block)) {
      content.push_back(text_item(t->text));
    } else if (const auto* image = std::get_if<ImageBlock>(&block)) {
      content.push_back(image_item(*image));
    }
  }
  // The API refuses a message without content.
  if (content.empty()) content.push_back(text_item(""));
  return content;
}

// May return an empty array, for instance when the message holds only unsigned reasoning; the
// caller has to check for that.
json assistant_content(const Message& message, const llm_detail::WireCalls& wire) {
  json content = json::array();
  for (const auto& block : message.content) {
    std::visit(Overloaded{
                   [&](const TextBlock& b) {
                     // An empty text is skipped here, whereas user_content keeps one.
                     if (!b.text.empty()) content.push_back(text_item(b.text));
                   },
                   [&](const ThinkingBlock& b) {
                     // The API verifies replayed reasoning by its signature;
                     // unsigned reasoning (from another provider) cannot go back.
                     if (!b.signature) return;
                     json item = json::object();
                     item["type"] = "thinking";
                     item["thinking"] = b.thinking;
                     item["signature"] = *b.signature;
                     content.push_back(std::move(item));
                   },
                   [&](const RedactedThinkingBlock& b) {
                     json item = json::object();
                     item["type"] = "redacted_thinking";
                     item["data"] = b.data;
                     content.push_back(std::move(item));
                   },
                   [&](const ToolUseBlock& b) {
                     json item = json::object();
                     item["type"] = "tool_use";
                     item["id"] = wire.id(b);
                     item["name"] = wire.name(b.name);
                     // The arguments are stored as text but the API wants a JSON value: the text
                     // "{}" becomes an empty object, not a string.
                     item["input"] = parse_tool_arguments(b.arguments);
                     content.push_back(std::move(item));
                   },
                   [](const ImageBlock&) {},
                   [](const ToolResultBlock&) {},
               },
               block);
  }
  return content;
}

}  // namespace

AnthropicProvider::AnthropicProvider(std::string api_base, std::string api_key, std::string model,
                                     std::shared_ptr<const qm::HttpClient> client,
                                     std::uint32_t max_tokens, Effort effort,
                                     std::size_t max_reply_bytes)
    : api_base_(std::move(api_base)),
      api_key_(std::move(api_key)),
      model_(std::move(model)),
      client_(std::move(client)),
      max_tokens_(max_tokens),
      effort_(effort),
      max_reply_bytes_(max_reply_bytes) {}

// Strips every trailing slash before appending, so a base ending in "/v1//" gives "/v1/messages".
std::string AnthropicProvider::messages_url() const {
  std::string_view base = api_base_;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += "/messages";
  return url;
}

qm::HttpHeaders AnthropicProvider::request_headers() const {
  return {{"x-api-key", api_key_}, {"anthropic-version", std::string(kAnthropicVersion)}};
}

json build_anthropic_request(const AnthropicProvider& provider, std::span<const Message> messages,
                             std::span<const ToolDefinition> tools) {
  json out_messages = json::array();
  // Built once from the whole conversation before the loop, so a call and a result several
  // messages apart consult the same mapping.
  const llm_detail::WireCalls wire(messages, tools, llm_detail::CallRules::Anthropic);
  for (const auto& message : messages) {
    switch (message.role) {
      case Role::System:
        // System messages have no place in the list; their text goes into the body's "system"
        // member below.
        break;
      case Role::User:
        out_messages.push_back(new_message("user", user_content(message)));
        break;
      case Role::Assistant: {
        json content = assistant_content(message, wire);
        // A message left with no blocks is omitted, since the API refuses empty content.
        if (!content.empty()) out_messages.push_back(new_message("assistant", std::move(content)));
        break;
      }
      case Role::Tool:
        // The API takes tool results as user content: consecutive results
        // (and results right after a user message) share one user message.
        for (const auto& block : message.content) {
          const auto* result = std::get_if<ToolResultBlock>(&block);
          if (!result) continue;
          // With two results after an assistant message, the first finds "assistant" last and
          // opens a user message; the second finds "user" last and joins it.
          if (!out_messages.empty() && out_messages.back()["role"] == "user") {
            out_messages.back()["content"].push_back(tool_result_item(*result, wire));
          } else {
            json content = json::array();
            content.push_back(tool_result_item(*result, wire));
            out_messages.push_back(new_message("user", std::move(content)));
          }
        }
        break;
    }
  }

  json body = json::object();
  body["model"] = provider.model();
  body["max_tokens"] = provider.max_tokens();
  body["stream"] = true;
  // The member is left out when there is no system text, as "tools" is when no tools are given.
  if (std::string system = llm_detail::system_text(messages); !system.empty()) {
    body["system"] = std::move(system);
  }
  body["messages"] = std::move(out_messages);
  if (!tools.empty()) {
    json out_tools = json::array();
    for (const auto& tool : tools) {
      json t = json::object();
      t["name"] = tool.name;
      t["description"] = tool.description;
      t["input_schema"] = tool.parameters;
      out_tools.push_back(std::move(t));
    }
    body["tools"] = std::move(out_tools);
  }
  // Default sends neither member and leaves the choice to the API; any other effort sends both
  // together.
  if (provider.effort() != Effort::Default) {
    json thinking = json::object();
    thinking["type"] = "adaptive";
    thinking["display"] = "summarized";
    json output_config = json::object();
    output_config["effort"] = llm_detail::effort_param(provider.effort());
    body["thinking"] = std::move(thinking);
    body["output_config"] = std::move(output_config);
  }
  return body;
}

EngineResult<LlmResponse> AnthropicProvider::complete(std::span<const Message> messages,
                                                      std::span<const ToolDefinition> tools,
                                                      std::stop_token stop) const {
  // The request body always asks for a stream, so a caller wanting only the whole reply is served
  // by streaming too.
  return complete_by_streaming(*this, messages, tools, std::move(stop));
}

EngineResult<LlmResponse> AnthropicProvider::stream(std::span<const Message> messages,
                                                    std::span<const ToolDefinition> tools,
                                                    ChunkSender chunks,
                                                    std::stop_token stop) const {
  // The sender is released when this returns, whatever the outcome, so the
  // receiver sees the channel end with the request.
  const ChunkSender sender = std::move(chunks);
  const json body = build_anthropic_request(*this, messages, tools);
  auto response = TRY(post_json(*client_, messages_url(), request_headers(), body, stop));

  SseReader reader(std::move(response));
  // One network read often holds many payloads: the receiver is woken once
  // for all their increments rather than once per increment.
  const auto hold = sender.hold_wakes();
  // Wakes the receiver for increments already sent before the reader waits on the network;
  // otherwise they could sit unseen until more data came.
  reader.set_before_read([&hold] { hold.flush(); });
  AnthropicStreamState state;
  // Set before the first event, because handle_anthropic_event charges block starts and kept
  // deltas to this budget and fails the request when it is refused.
  state.budget = ReplyBudget(max_reply_bytes_);
  for (;;) {
    auto payload = TRY(reader.next_data(stop));
    // The input may end without "message_stop"; finish_anthropic_stream then reports an incomplete
    // response instead of returning the partial reply.
    if (!payload) break;
    // After "message_stop" the reply is complete: whatever follows is not read.
    if (TRY(handle_anthropic_event(state, *payload, sender))) break;
  }
  return finish_anthropic_stream(std::move(state));
}

}  // namespace quillmar

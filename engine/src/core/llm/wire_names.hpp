// The names and ids under which a request sends its tool calls and results.
//
// A conversation keeps each call as the model sent it: a name such as
// "functions.list_dir", "default_api:list_dir" or " list_dir ", a name of
// 70 characters, an id that is empty, an id ("call_0") that another call
// of the conversation has too. Such a call is answered as a call of a tool
// not offered, and the conversation must go on; but each API refuses a
// whole request, and so every later one, whose history holds a name or an
// id it does not take. So a request sends every name and id that its API
// does not take under a stand-in, made the same way for a call and for the
// result that answers it, so that the two still pair: by id for OpenAI and
// Anthropic, by name for Gemini. The stored conversation is never changed;
// a stand-in exists in requests only, and is made again for each one.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/core/models.hpp"
#include "engine/core/tool_definition.hpp"

namespace quillmar::llm_detail {

// The rules an API holds the function names and call ids of a request to.
enum class CallRules {
  // Names of 1 to 64 ASCII letters, digits, '_' and '-'; ids of 1 to 40
  // bytes (an id that another API made may be longer). OpenAI's API and the
  // servers compatible with it, some of which pass requests on to it.
  OpenAi,
  // Names as OpenAi; ids of ASCII letters, digits, '_' and '-' only.
  Anthropic,
  // Names of at most 64 characters: an ASCII letter or '_', then ASCII
  // letters, digits, '_', '.', ':' and '-'; any id but an empty one.
  Gemini,
};

// What a call whose name is missing or blank is called in a request: a
// name every API takes.
inline constexpr std::string_view kUnnamedToolName = "unnamed_tool";

// The name a call (or the result that answers it) goes back under when
// nothing else in its request is sent under that name: `name` itself when
// the API takes it; kUnnamedToolName for a blank one; otherwise what it can
// keep of the name (what the API does not take replaced by '_', the ends
// trimmed, cut to fit) followed by '_' and eight hex digits of a hash of the
// whole name, so that two names that differ go back different, and differ
// from the name they were made from. The same name always gives the same
// stand-in.
std::string wire_tool_name(std::string_view name, CallRules rules);

// The names and ids the calls and results of one request go back under.
//
// Names: one the API takes goes back as it is, as does every offered tool's
// name; each other one under wire_tool_name's stand-in, unless the request
// sends that already as a name of its own (an offered tool named
// "unnamed_tool", a call the model made under a name that looks like a
// stand-in): then under one whose hash is salted anew until it is free. So
// two names that differ never go back as one.
//
// Ids: a server may give the calls of every turn the same ids ("call_0"),
// which an API that wants the ids of a request unique refuses. So the first
// call under an id the API takes goes back under it, and every other call
// (a later one under the same id, or one whose id the API refuses) under a
// stand-in made from its id like a name's, within the API's length (for an
// empty id: "call_" and the hash), distinct from every other id of the
// request. A result goes back under the id its call goes back under: the
// earliest call before it with its id that no result answered yet, else the
// latest call with its id (a result repeated), else (its call is gone) the
// result stands for a call of its own.
//
// Immutable once made; reads the messages and tools only while it is being
// made. Ids are looked up by the block, which must be one of `messages`.
class WireCalls {
 public:
  WireCalls(std::span<const Message> messages, std::span<const ToolDefinition> tools,
            CallRules rules);

  // What a call's or a result's id goes back as: a view of the block's id or
  // of a stand-in held here, valid while both live.
  std::string_view id(const ToolUseBlock& call) const;
  std::string_view id(const ToolResultBlock& result) const;

  // What `name`, a call's name or the name of the call a result answers,
  // goes back as; a view of `name` or of a stand-in held here.
  std::string_view name(std::string_view name) const;

 private:
  std::string_view id_of(const void* block, std::string_view stored) const;

  // Stand-ins of the blocks whose ids do not go back as they are.
  std::unordered_map<const void*, std::string> ids_;
  std::map<std::string, std::string, std::less<>> names_;
};

}  // namespace quillmar::llm_detail

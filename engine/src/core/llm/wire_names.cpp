#include "core/llm/wire_names.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "support/utf8.hpp"

namespace quillmar::llm_detail {

namespace {

constexpr std::size_t kMaxName = 64;
// '_' and eight hex digits.
constexpr std::size_t kHashTail = 9;
constexpr std::size_t kMaxOpenAiId = 40;
// Enough of a long id to tell it by, where the API sets no length.
constexpr std::size_t kMaxIdBody = 64;

bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool ascii_word(char c) {
  return ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool name_char(char c, CallRules rules) {
  return ascii_word(c) || (rules == CallRules::Gemini && (c == '.' || c == ':'));
}

bool name_start(char c, CallRules rules) {
  return rules == CallRules::Gemini ? ascii_letter(c) || c == '_' : name_char(c, rules);
}

bool valid_name(std::string_view name, CallRules rules) {
  if (name.empty() || name.size() > kMaxName || !name_start(name.front(), rules)) return false;
  for (char c : name) {
    if (!name_char(c, rules)) return false;
  }
  return true;
}

bool valid_id(std::string_view id, CallRules rules) {
  if (id.empty()) return false;
  switch (rules) {
    case CallRules::OpenAi:
      return id.size() <= kMaxOpenAiId;
    case CallRules::Anthropic:
      for (char c : id) {
        if (!ascii_word(c)) return false;
      }
      return true;
    case CallRules::Gemini:
      break;
  }
  return true;
}

// Eight hex digits of a 64-bit FNV-1a hash of `text` and `salt`: fixed by
// the bytes alone, the same in every process and on every machine, so a
// stand-in is the same in every request.
std::string hash_tail(std::string_view text, std::uint64_t salt) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](unsigned char byte) {
    h ^= byte;
    h *= 0x100000001b3ULL;
  };
  for (char c : text) mix(static_cast<unsigned char>(c));
  for (int shift = 0; shift < 64 && salt != 0; shift += 8) {
    mix(static_cast<unsigned char>((salt >> shift) & 0xff));
  }
  const auto folded = static_cast<std::uint32_t>((h ^ (h >> 32)) & 0xffffffffULL);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tail = "_";
  for (int shift = 28; shift >= 0; shift -= 4) tail += kHex[(folded >> shift) & 0xf];
  return tail;
}

// What can be kept of `text` (the bytes `keep` takes), at most `room`
// bytes: each run of other bytes (a space, a dot, a whole non-ASCII
// character) becomes one '_', and runs at either end are dropped.
template <class Keep>
std::string kept(std::string_view text, Keep keep, std::size_t room) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    if (!keep(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += '_';
    gap = false;
    out += c;
    if (out.size() >= room) break;
  }
  if (out.size() > room) out.resize(room);
  return out;
}

// wire_tool_name's stand-in for a name the API does not take, its hash
// salted with `salt` (0: wire_tool_name's own).
std::string name_stand_in(std::string_view name, CallRules rules, std::uint64_t salt) {
  if (qm::is_blank(name)) {
    std::string out(kUnnamedToolName);
    if (salt != 0) out += hash_tail(name, salt);
    return out;
  }
  constexpr std::size_t kRoom = kMaxName - kHashTail;
  std::string body = kept(
      name, [rules](char c) { return name_char(c, rules); }, kRoom);
  if (body.empty()) {
    body = "tool";
  } else if (!name_start(body.front(), rules)) {
    body.insert(body.begin(), '_');
    if (body.size() > kRoom) body.resize(kRoom);
  }
  return body + hash_tail(name, salt);
}

}  // namespace

std::string wire_tool_name(std::string_view name, CallRules rules) {
  if (valid_name(name, rules)) return std::string(name);
  return name_stand_in(name, rules, 0);
}

WireCalls::WireCalls(std::span<const Message> messages, std::span<const ToolDefinition> tools,
                     CallRules rules) {
  // --- Names: every name sent as it is is taken before any stand-in is made.
  std::set<std::string, std::less<>> names_taken;
  // Ordered, so that the same request gives the same stand-ins whatever
  // order its names come in.
  std::set<std::string_view> names_refused;
  auto see_name = [&](std::string_view name) {
    if (valid_name(name, rules)) {
      names_taken.emplace(name);
    } else {
      names_refused.insert(name);
    }
  };
  for (const ToolDefinition& tool : tools) names_taken.insert(tool.name);
  for (const Message& message : messages) {
    for (const ContentBlock& block : message.content) {
      if (const auto* use = std::get_if<ToolUseBlock>(&block)) {
        see_name(use->name);
      } else if (const auto* result = std::get_if<ToolResultBlock>(&block)) {
        see_name(result->tool_name);
      }
    }
  }
  for (std::string_view name : names_refused) {
    for (std::uint64_t salt = 0;; ++salt) {
      std::string candidate = name_stand_in(name, rules, salt);
      if (names_taken.insert(candidate).second) {
        names_.emplace(std::string(name), std::move(candidate));
        break;
      }
    }
  }

  // --- Ids: which call each block stands for, in the order of the request.
  // A call is its id and how many calls (or results without one) came
  // before it under that id.
  struct Calls {
    std::size_t count = 0;
    std::deque<std::size_t> unanswered;
  };
  std::map<std::string_view, Calls> by_id;
  struct Use {
    const void* block;
    std::string_view id;
    std::size_t nth;
  };
  std::vector<Use> uses;
  std::set<std::string, std::less<>> ids_taken;
  for (const Message& message : messages) {
    for (const ContentBlock& block : message.content) {
      if (const auto* use = std::get_if<ToolUseBlock>(&block)) {
        Calls& calls = by_id[use->id];
        calls.unanswered.push_back(calls.count);
        uses.push_back({use, use->id, calls.count++});
      } else if (const auto* result = std::get_if<ToolResultBlock>(&block)) {
        Calls& calls = by_id[result->tool_call_id];
        std::size_t nth = 0;
        if (!calls.unanswered.empty()) {
          nth = calls.unanswered.front();
          calls.unanswered.pop_front();
        } else if (calls.count > 0) {
          nth = calls.count - 1;
        } else {
          nth = calls.count++;
        }
        uses.push_back({result, result->tool_call_id, nth});
      }
    }
  }
  for (const Use& use : uses) {
    if (use.nth == 0 && valid_id(use.id, rules)) ids_taken.emplace(use.id);
  }
  const std::size_t room = rules == CallRules::OpenAi ? kMaxOpenAiId - kHashTail : kMaxIdBody;
  // The stand-in of each call, made once and shared by its results.
  std::map<std::pair<std::string_view, std::size_t>, std::string> made;
  for (const Use& use : uses) {
    if (use.nth == 0 && valid_id(use.id, rules)) continue;
    auto [it, fresh] = made.try_emplace({use.id, use.nth});
    if (fresh) {
      std::string body = kept(use.id, ascii_word, room);
      if (body.empty()) body = "call";
      // A stand-in equal to an id already taken would pair with that id's
      // call: the hash is salted anew until it is free.
      for (std::uint64_t salt = use.nth;; ++salt) {
        std::string candidate = body + hash_tail(use.id, salt);
        if (ids_taken.insert(candidate).second) {
          it->second = std::move(candidate);
          break;
        }
      }
    }
    ids_.emplace(use.block, it->second);
  }
}

std::string_view WireCalls::id_of(const void* block, std::string_view stored) const {
  auto it = ids_.find(block);
  return it == ids_.end() ? stored : std::string_view(it->second);
}

std::string_view WireCalls::id(const ToolUseBlock& call) const {
  return id_of(&call, call.id);
}

std::string_view WireCalls::id(const ToolResultBlock& result) const {
  return id_of(&result, result.tool_call_id);
}

std::string_view WireCalls::name(std::string_view name) const {
  auto it = names_.find(name);
  return it == names_.end() ? name : std::string_view(it->second);
}

}  // namespace quillmar::llm_detail

#include "core/llm/wire_names.hpp"

#include <cstdint>
#include <set>
#include <variant>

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

}  // namespace

std::string wire_tool_name(std::string_view name, CallRules rules) {
  if (valid_name(name, rules)) return std::string(name);
  if (qm::is_blank(name)) return std::string(kUnnamedToolName);
  constexpr std::size_t kRoom = kMaxName - kHashTail;
  std::string body = kept(
      name, [rules](char c) { return name_char(c, rules); }, kRoom);
  if (body.empty()) {
    body = "tool";
  } else if (!name_start(body.front(), rules)) {
    body.insert(body.begin(), '_');
    if (body.size() > kRoom) body.resize(kRoom);
  }
  return body + hash_tail(name, 0);
}

WireCallIds::WireCallIds(std::span<const Message> messages, CallRules rules) {
  // Every id of the conversation, calls' and results' alike: a result
  // whose call is gone still goes back under the id it answers.
  auto each_id = [&messages](auto&& visit) {
    for (const Message& message : messages) {
      for (const ContentBlock& block : message.content) {
        if (const auto* use = std::get_if<ToolUseBlock>(&block)) {
          visit(std::string_view(use->id));
        } else if (const auto* result = std::get_if<ToolResultBlock>(&block)) {
          visit(std::string_view(result->tool_call_id));
        }
      }
    }
  };
  // Ordered, so that the same conversation gives the same stand-ins
  // whatever order its ids come in.
  std::set<std::string_view> refused;
  each_id([&](std::string_view id) {
    if (!valid_id(id, rules)) refused.insert(id);
  });
  if (refused.empty()) return;
  std::set<std::string, std::less<>> taken;
  each_id([&](std::string_view id) {
    if (valid_id(id, rules)) taken.emplace(id);
  });
  const std::size_t room = rules == CallRules::OpenAi ? kMaxOpenAiId - kHashTail : kMaxIdBody;
  for (std::string_view id : refused) {
    std::string body = kept(id, ascii_word, room);
    if (body.empty()) body = "call";
    // A stand-in equal to an id already taken would pair with that id's
    // call: the hash is salted anew until it is free.
    for (std::uint64_t salt = 0;; ++salt) {
      std::string candidate = body + hash_tail(id, salt);
      if (taken.insert(candidate).second) {
        stand_ins_.emplace(std::string(id), std::move(candidate));
        break;
      }
    }
  }
}

std::string_view WireCallIds::operator()(std::string_view id) const {
  auto it = stand_ins_.find(id);
  return it == stand_ins_.end() ? id : std::string_view(it->second);
}

}  // namespace quillmar::llm_detail

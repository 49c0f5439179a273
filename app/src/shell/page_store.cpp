/*
 * Keeps a map of texts in one JSON file and answers two page commands: one returns the whole map,
 * the other sets a value or, given null, removes it. Both work from a map in memory, loaded from
 * the file on first use. A change rewrites the whole document, not just the entry. Any other
 * command gets false and no reply.
 */
#include "app/shell/page_store.hpp"

#include <fmt/format.h>

#include "support/fs.hpp"

namespace quillmar::app::shell {

namespace {

Json invalid(std::string message) {
  return Json{{"kind", "invalid"}, {"message", std::move(message)}};
}

std::string document(const std::map<std::string, std::string>& values) {
  Json out = Json::object();
  for (const auto& [key, value] : values) out[key] = value;
  return out.dump();
}

}  // namespace

// The empty map is put in place before the file is read, so a file that cannot be read or is not a
// JSON object counts as holding nothing, and later calls do not read it again.
const std::map<std::string, std::string>& PageStore::values() {
  if (values_) return *values_;
  values_.emplace();
  auto text = qm::read_small_file_nofollow(file_, kMaxKeptBytes);
  if (!text) return *values_;
  // With exceptions off, malformed text gives a discarded value, which is not an object.
  Json doc = Json::parse(*text, nullptr, false);
  if (!doc.is_object()) return *values_;
  for (const auto& [key, value] : doc.items()) {
    if (value.is_string() && key.size() <= kMaxKeptKeyBytes)
      (*values_)[key] = value.get<std::string>();
  }
  return *values_;
}

bool PageStore::handle(const std::string& command, const IpcArgs& args, const IpcReply& reply) {
  if (command == "page:kept_values") {
    Json out = Json::object();
    for (const auto& [key, value] : values()) out[key] = value;
    reply.resolve(out);
    return true;
  }
  if (command != "page:keep_value") return false;
  const qm::json::Value a = args.value();
  std::optional<qm::json::Value> key, value;
  if (a.is_object()) {
    key = a.find("key");
    value = a.find("value");
  }
  if (!key || !key->is_string() || key->as_string().empty() ||
      key->as_string().size() > kMaxKeptKeyBytes) {
    reply.reject(invalid(fmt::format("the key must be a text of 1 to {} bytes", kMaxKeptKeyBytes)));
    return true;
  }
  if (!value || (!value->is_string() && !value->is_null())) {
    reply.reject(invalid("the value must be a text, or null"));
    return true;
  }
  // Counted before the edit: with kMaxKeptKeys + 2 held, changing a value passes the count check
  // below, while a new key makes + 3 and is refused.
  const std::size_t held = values().size();
  // A copy, so that a refusal or a failed write leaves the values in memory as they were.
  std::map<std::string, std::string> next = values();
  if (value->is_null()) {
    next.erase(std::string(key->as_string()));
  } else {
    next[std::string(key->as_string())] = std::string(value->as_string());
  }
  std::string text = document(next);
  // A document that already holds more values than a page may add (written
  // by hand, or by another version) still takes every write that adds none:
  // a value the page forgets, or changes, is not held hostage by the others.
  if ((next.size() > kMaxKeptKeys && next.size() > held) || text.size() > kMaxKeptBytes) {
    reply.reject(invalid(
        fmt::format("the page keeps at most {} values in {} bytes", kMaxKeptKeys, kMaxKeptBytes)));
    return true;
  }
  if (auto written = qm::write_file_atomic(file_, text, 0600); !written) {
    reply.reject(Json{{"kind", "other"},
                      {"message", fmt::format("Failed to keep the page's values in {}: {}",
                                              file_.string(), written.error().message())}});
    return true;
  }
  // Only after the write succeeded, so memory does not run ahead of the file.
  values_ = std::move(next);
  reply.resolve(nullptr);
  return true;
}

}  // namespace quillmar::app::shell

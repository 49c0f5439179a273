#include "app/shell/page_drafts.hpp"

#include <fmt/format.h>

#include <optional>

namespace quillmar::app::shell {

namespace {

Json invalid(std::string message) {
  return Json{{"kind", "invalid"}, {"message", std::move(message)}};
}

}  // namespace

bool PageDrafts::handle(const std::string& command, const IpcArgs& args, const IpcReply& reply) {
  if (command != "page:drafts" && command != "page:keep_draft") return false;
  const qm::json::Value a = args.value();
  std::optional<qm::json::Value> tab;
  if (a.is_object()) tab = a.find("tab");
  if (!tab || !tab->is_string() || tab->as_string().empty() ||
      tab->as_string().size() > kMaxDraftTabBytes) {
    reply.reject(
        invalid(fmt::format("the tab must be a text of 1 to {} bytes", kMaxDraftTabBytes)));
    return true;
  }
  const std::string tab_name(tab->as_string());
  if (command == "page:drafts") {
    Json out = Json::object();
    if (auto it = tabs_.find(tab_name); it != tabs_.end()) {
      it->second.touched = ++clock_;
      for (const auto& [name, value] : it->second.values) out[name] = value;
    }
    reply.resolve(out);
    return true;
  }
  std::optional<qm::json::Value> name = a.find("name");
  std::optional<qm::json::Value> value = a.find("value");
  if (!name || !name->is_string() || name->as_string().empty() ||
      name->as_string().size() > kMaxDraftNameBytes) {
    reply.reject(
        invalid(fmt::format("the name must be a text of 1 to {} bytes", kMaxDraftNameBytes)));
    return true;
  }
  if (!value || (!value->is_string() && !value->is_null())) {
    reply.reject(invalid("the value must be a text, or null"));
    return true;
  }
  const std::string key(name->as_string());
  Tab& own = tabs_[tab_name];
  own.touched = ++clock_;
  // What it holds under the name goes first: a value that cannot be kept
  // leaves nothing older in its place for a reload to find.
  if (auto it = own.values.find(key); it != own.values.end()) {
    const std::size_t was = size_of(it->first, it->second);
    own.bytes -= was;
    bytes_ -= was;
    own.values.erase(it);
  }
  if (value->is_null()) {
    if (own.values.empty()) tabs_.erase(tab_name);
    reply.resolve(nullptr);
    return true;
  }
  const std::size_t need = size_of(key, std::string(value->as_string()));
  // Tabs written to longest ago make room first (a closed tab never says
  // so), unless it would not fit even beside this tab's own alone.
  const bool fits = own.bytes + need <= max_bytes_ && own.values.size() < kMaxDraftsPerTab;
  while (fits && bytes_ + need > max_bytes_) {
    auto oldest = tabs_.end();
    for (auto it = tabs_.begin(); it != tabs_.end(); ++it) {
      if (it->first == tab_name) continue;
      if (oldest == tabs_.end() || it->second.touched < oldest->second.touched) oldest = it;
    }
    if (oldest == tabs_.end()) break;
    bytes_ -= oldest->second.bytes;
    tabs_.erase(oldest);
  }
  Tab& mine = tabs_[tab_name];
  if (!fits || bytes_ + need > max_bytes_) {
    if (mine.values.empty()) tabs_.erase(tab_name);
    reply.reject(invalid(fmt::format("the page's drafts are kept in at most {} bytes and {} values",
                                     max_bytes_, kMaxDraftsPerTab)));
    return true;
  }
  mine.values.emplace(key, std::string(value->as_string()));
  mine.bytes += need;
  bytes_ += need;
  reply.resolve(nullptr);
  return true;
}

}  // namespace quillmar::app::shell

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
  if (command != "page:drafts" && command != "page:keep_drafts") return false;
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
  std::optional<qm::json::Value> values = a.find("values");
  if (!values || !values->is_object()) {
    reply.reject(invalid("the values must be an object of texts, or nulls"));
    return true;
  }
  for (const auto& member : values->members()) {
    const std::string_view name = member.name();
    if (name.empty() || name.size() > kMaxDraftNameBytes) {
      reply.reject(
          invalid(fmt::format("a name must be a text of 1 to {} bytes", kMaxDraftNameBytes)));
      return true;
    }
    if (!member.value.is_string() && !member.value.is_null()) {
      reply.reject(invalid("a value must be a text, or null"));
      return true;
    }
  }
  // Forgotten first, then kept, so that what goes makes room for what comes.
  for (const auto& member : values->members()) forget(tab_name, std::string(member.name()));
  Json refused = Json::array();
  for (const auto& member : values->members()) {
    if (member.value.is_null()) continue;
    if (!keep(tab_name, std::string(member.name()), std::string(member.value.as_string())))
      refused.push_back(std::string(member.name()));
  }
  if (auto it = tabs_.find(tab_name); it != tabs_.end() && it->second.values.empty())
    tabs_.erase(it);
  reply.resolve(Json{{"refused", std::move(refused)}});
  return true;
}

void PageDrafts::forget(const std::string& tab, const std::string& name) {
  auto t = tabs_.find(tab);
  if (t == tabs_.end()) return;
  Tab& own = t->second;
  own.touched = ++clock_;
  if (auto it = own.values.find(name); it != own.values.end()) {
    const std::size_t was = size_of(it->first, it->second);
    own.bytes -= was;
    bytes_ -= was;
    own.values.erase(it);
  }
}

bool PageDrafts::keep(const std::string& tab, const std::string& name, std::string value) {
  const std::size_t need = size_of(name, value);
  Tab& own = tabs_[tab];
  own.touched = ++clock_;
  // Tabs read or written longest ago make room first (a closed tab never says
  // so), unless it would not fit even beside this tab's own alone.
  if (own.bytes + need > max_bytes_ || own.values.size() >= kMaxDraftsPerTab) return false;
  while (bytes_ + need > max_bytes_) {
    auto oldest = tabs_.end();
    for (auto it = tabs_.begin(); it != tabs_.end(); ++it) {
      if (it->first == tab) continue;
      if (oldest == tabs_.end() || it->second.touched < oldest->second.touched) oldest = it;
    }
    if (oldest == tabs_.end()) return false;
    bytes_ -= oldest->second.bytes;
    tabs_.erase(oldest);
  }
  Tab& mine = tabs_[tab];
  mine.values.emplace(name, std::move(value));
  mine.bytes += need;
  bytes_ += need;
  return true;
}

}  // namespace quillmar::app::shell

#include "app/shell/page_drafts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace quillmar::app::shell {

namespace {

// The largest integer a page's number holds exactly.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

Json invalid(std::string message) {
  return Json{{"kind", "invalid"}, {"message", std::move(message)}};
}

std::optional<std::uint64_t> counter(const std::optional<qm::json::Value>& v) {
  if (!v || v->type() != qm::json::Type::Unsigned || v->as_unsigned() > kMaxSafeInteger)
    return std::nullopt;
  return v->as_unsigned();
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
    Tab& own = tab_of(tab_name);
    own.touched = ++clock_;
    // Whatever the page that read before still has on its way lands after
    // this read, and is not applied any more.
    start_epoch(own, std::min(own.epoch + 1, kMaxSafeInteger));
    Json values = Json::object();
    for (const auto& [name, value] : own.values) values[name] = value;
    reply.resolve(Json{{"values", std::move(values)}, {"epoch", own.epoch}});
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
  const std::optional<qm::json::Value> epoch_arg = a.find("epoch");
  const std::optional<qm::json::Value> seq_arg = a.find("seq");
  // A page of an earlier version writes neither: its writes apply as they come.
  const bool ordered = epoch_arg || seq_arg;
  const std::optional<std::uint64_t> epoch = counter(epoch_arg);
  const std::optional<std::uint64_t> seq = counter(seq_arg);
  if (ordered && (!epoch || !seq)) {
    reply.reject(invalid(
        fmt::format("the epoch and the seq must both be given, each an integer from 0 to {}",
                    kMaxSafeInteger)));
    return true;
  }
  if (ordered) {
    auto it = tabs_.find(tab_name);
    if (*epoch < (it == tabs_.end() ? 0 : it->second.epoch)) {
      reply.resolve(Json{{"refused", Json::array()}, {"stale", true}});
      return true;
    }
    Tab& own = tab_of(tab_name);
    own.touched = ++clock_;
    // The run started again since the page read, with nothing kept: the
    // page writes it all again under the epoch it has.
    if (*epoch > own.epoch) start_epoch(own, *epoch);
  }
  // A name written since by a later call keeps what that call left.
  std::vector<qm::json::Value::Member> applying;
  for (const auto& member : values->members()) {
    if (ordered) {
      Tab& own = tabs_.at(tab_name);
      const std::string name(member.name());
      if (auto last = own.seq_of.find(name); last != own.seq_of.end() && last->second > *seq)
        continue;
      unstamp(own, name);
    }
    applying.push_back(member);
  }
  // Forgotten first, then kept, so that what goes makes room for what comes.
  for (const auto& member : applying) forget(tab_name, std::string(member.name()));
  Json refused = Json::array();
  for (const auto& member : applying) {
    const std::string name(member.name());
    bool kept = false;
    if (!member.value.is_null()) {
      kept = keep(tab_name, name, std::string(member.value.as_string()));
      if (!kept) refused.push_back(name);
    }
    if (!ordered) continue;
    if (kept)
      tabs_.at(tab_name).seq_of[name] = *seq;
    else
      bury(tab_name, name, *seq);
  }
  // A tab with nothing to keep, nor any order to keep to, is not known any more.
  if (auto it = tabs_.find(tab_name); it != tabs_.end() && it->second.values.empty() &&
                                      it->second.seq_of.empty() && it->second.epoch == 0)
    drop_tab(it);
  reply.resolve(Json{{"refused", std::move(refused)}});
  return true;
}

PageDrafts::Tab& PageDrafts::tab_of(const std::string& tab) {
  if (auto it = tabs_.find(tab); it != tabs_.end()) return it->second;
  if (tabs_.size() >= kMaxDraftTabs) drop_tab(used_longest_ago(tab));
  return tabs_[tab];
}

void PageDrafts::start_epoch(Tab& own, std::uint64_t epoch) {
  own.epoch = epoch;
  own.seq_of.clear();
  own.tombstones.clear();
  own.bytes -= own.buried;
  bytes_ -= own.buried;
  own.buried = 0;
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
  Tab& own = tab_of(tab);
  own.touched = ++clock_;
  // Tabs read or written longest ago make room first (a closed tab never says
  // so), unless it would not fit even beside this tab's own values alone.
  if (own.bytes - own.buried + need > max_bytes_ || own.values.size() >= kMaxDraftsPerTab)
    return false;
  if (!make_room(tab, need)) return false;
  own.values.emplace(name, std::move(value));
  own.bytes += need;
  bytes_ += need;
  return true;
}

bool PageDrafts::make_room(const std::string& tab, std::size_t need) {
  while (bytes_ + need > max_bytes_) {
    auto oldest = used_longest_ago(tab);
    if (oldest == tabs_.end()) break;
    drop_tab(oldest);
  }
  // Then the tab's own oldest tombstones: a value the page holds now counts
  // more than the order of a write long past.
  auto own = tabs_.find(tab);
  while (bytes_ + need > max_bytes_ && own != tabs_.end() && !own->second.tombstones.empty())
    drop_oldest_tombstone(own->second);
  return bytes_ + need <= max_bytes_;
}

void PageDrafts::bury(const std::string& tab, const std::string& name, std::uint64_t seq) {
  Tab& own = tab_of(tab);
  own.seq_of[name] = seq;
  own.tombstones.emplace(seq, name);
  own.bytes += name.size();
  own.buried += name.size();
  bytes_ += name.size();
  while (own.tombstones.size() > kMaxDraftsPerTab) drop_oldest_tombstone(own);
  make_room(tab, 0);
}

void PageDrafts::unstamp(Tab& own, const std::string& name) {
  auto last = own.seq_of.find(name);
  if (last == own.seq_of.end()) return;
  if (own.tombstones.erase({last->second, name}) > 0) {
    own.bytes -= name.size();
    own.buried -= name.size();
    bytes_ -= name.size();
  }
  own.seq_of.erase(last);
}

void PageDrafts::drop_oldest_tombstone(Tab& own) {
  auto oldest = own.tombstones.begin();
  own.seq_of.erase(oldest->second);
  own.bytes -= oldest->second.size();
  own.buried -= oldest->second.size();
  bytes_ -= oldest->second.size();
  own.tombstones.erase(oldest);
}

std::map<std::string, PageDrafts::Tab>::iterator PageDrafts::used_longest_ago(
    const std::string& besides) {
  auto oldest = tabs_.end();
  for (auto it = tabs_.begin(); it != tabs_.end(); ++it) {
    if (it->first == besides) continue;
    if (oldest == tabs_.end() || it->second.touched < oldest->second.touched) oldest = it;
  }
  return oldest;
}

void PageDrafts::drop_tab(std::map<std::string, Tab>::iterator it) {
  bytes_ -= it->second.bytes;
  tabs_.erase(it);
}

}  // namespace quillmar::app::shell

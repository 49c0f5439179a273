#include "engine/core/runtime/tool_call_ids.hpp"

#include <deque>
#include <set>
#include <utility>
#include <variant>

namespace quillmar {

namespace {

// `id` as base and number: "call_0#3" is ("call_0", 3); an id without such
// an ending, or with "#0", "#1", "#007" or a number too long to be one we
// gave, is its own base with number 1.
std::pair<std::string_view, std::uint64_t> split_number(std::string_view id) {
  const auto hash = id.rfind('#');
  if (hash == std::string_view::npos) return {id, 1};
  const std::string_view digits = id.substr(hash + 1);
  if (digits.empty() || digits.size() > 18 || digits.front() == '0') return {id, 1};
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {id, 1};
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n < 2) return {id, 1};
  return {id.substr(0, hash), n};
}

// The ids shown by the running turns of this process. Never destroyed:
// turns may still end while the process exits.
struct ShownIds {
  qm::Mutex mu;
  std::set<std::string, std::less<>> in_use QM_GUARDED_BY(mu);

  static ShownIds& instance() {
    static auto* ids = new ShownIds;
    return *ids;
  }
  std::string take(const std::string& id) {
    qm::MutexLock lk(mu);
    // Asked only within this call, under the lock.
    std::string shown = free_tool_call_id(
        id, [this](std::string_view c) QM_REQUIRES(mu) { return in_use.contains(c); });
    in_use.insert(shown);
    return shown;
  }
  void give_back(const std::string& shown) {
    qm::MutexLock lk(mu);
    in_use.erase(shown);
  }
};

}  // namespace

std::string free_tool_call_id(std::string_view id,
                              const std::function<bool(std::string_view)>& taken) {
  if (!taken(id)) return std::string(id);
  const auto [base, number] = split_number(id);
  for (std::uint64_t n = number + 1;; ++n) {
    std::string candidate = std::string(base) + "#" + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

TurnToolCallIds::~TurnToolCallIds() {
  qm::MutexLock lk(mu_);
  for (const auto& shown : taken_) ShownIds::instance().give_back(shown);
}

std::string TurnToolCallIds::take(const std::string& id) {
  std::string shown = ShownIds::instance().take(id);
  taken_.push_back(shown);
  return shown;
}

std::string TurnToolCallIds::shown(const std::string& id, std::uint64_t position) {
  qm::MutexLock lk(mu_);
  auto it = by_position_.find(position);
  if (it != by_position_.end()) return it->second;
  std::string shown = take(id);
  by_position_.emplace(position, shown);
  return shown;
}

std::string TurnToolCallIds::started(const std::string& id) {
  qm::MutexLock lk(mu_);
  return take(id);
}

void show_tool_call_ids(std::vector<Message>& messages) {
  std::set<std::string, std::less<>> taken;
  // Provider id to the shown ids of the turn's calls under it still
  // without a result, in call order.
  std::map<std::string, std::deque<std::string>, std::less<>> unanswered;
  for (Message& message : messages) {
    if (message.role == Role::User) {
      taken.clear();
      unanswered.clear();
    }
    for (ContentBlock& block : message.content) {
      if (auto* use = std::get_if<ToolUseBlock>(&block)) {
        std::string shown =
            free_tool_call_id(use->id, [&](std::string_view c) { return taken.contains(c); });
        taken.insert(shown);
        unanswered[use->id].push_back(shown);
        use->id = std::move(shown);
      } else if (auto* result = std::get_if<ToolResultBlock>(&block)) {
        auto it = unanswered.find(result->tool_call_id);
        if (it == unanswered.end() || it->second.empty()) continue;
        result->tool_call_id = std::move(it->second.front());
        it->second.pop_front();
      }
    }
  }
}

}  // namespace quillmar

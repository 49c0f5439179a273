#include "app/connection/prompts_under_way.hpp"

#include <utility>
#include <vector>

namespace quillmar::app {

PromptsUnderWay::Entry::~Entry() {
  qm::MutexLock lk(owner_.mu_);
  owner_.ways_.erase(at_);
}

PromptsUnderWay::Entry PromptsUnderWay::enter(const std::string& session_id,
                                              PromptStopped asked_to_stop) {
  Way way{std::stop_source(), std::move(asked_to_stop)};
  qm::MutexLock lk(mu_);
  auto at = ways_.emplace(session_id, way);
  return Entry(*this, at, std::move(way));
}

bool PromptsUnderWay::stop(const std::string& session_id) {
  std::vector<Way> ways;
  {
    qm::MutexLock lk(mu_);
    for (auto [it, end] = ways_.equal_range(session_id); it != end; ++it)
      ways.push_back(it->second);
  }
  // Outside the lock: stopping wakes waits that may note or drop prompts,
  // and asking whether a prompt was stopped takes the asker's own lock.
  bool meant = ways.empty();
  for (auto& way : ways) {
    if (way.asked_to_stop && !way.asked_to_stop()) continue;
    way.stop.request_stop();
    meant = true;
  }
  return meant;
}

}  // namespace quillmar::app

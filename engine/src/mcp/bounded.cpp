#include "mcp/bounded.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

namespace quillmar::mcp_detail {

struct SteadyDeadlines::State {
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable done;
  struct Entry {
    qm::Deadline at;
    std::function<void()> fire;
  };
  std::map<std::uint64_t, Entry> entries;
  std::multimap<qm::Deadline, std::uint64_t> order;
  std::uint64_t next_id = 1;
  std::uint64_t firing = 0;

  // When the thread wakes up next at the latest; arm() wakes it only for
  // an earlier deadline.
  qm::Deadline sleeping_until = qm::Deadline::max();

  void run() {
    std::unique_lock lock(mu);
    while (true) {
      const auto now = qm::SteadyClock::now();
      auto first = order.begin();
      if (first == order.end() || now < first->first) {
        // With nothing due, keep the wake-up already promised while it is
        // ahead (so that arming a later deadline needs no wake-up), else
        // sleep until the earliest deadline.
        if (sleeping_until <= now) {
          sleeping_until = first == order.end() ? qm::Deadline::max() : first->first;
        } else if (first != order.end() && first->first < sleeping_until) {
          sleeping_until = first->first;
        }
        if (sleeping_until == qm::Deadline::max()) {
          wake.wait(lock);
        } else {
          wake.wait_until(lock, sleeping_until);
        }
        continue;
      }
      const auto id = first->second;
      order.erase(first);
      auto entry = entries.find(id);
      auto fire = std::move(entry->second.fire);
      entries.erase(entry);
      firing = id;
      lock.unlock();
      fire();
      lock.lock();
      firing = 0;
      done.notify_all();
    }
  }
};

SteadyDeadlines::SteadyDeadlines() : s_(new State) {
  // Runs for the life of the process; the state is never freed, so the
  // thread never sees it go away during exit.
  std::thread([s = s_] { s->run(); }).detach();
}

SteadyDeadlines& SteadyDeadlines::instance() {
  static auto* timers = new SteadyDeadlines;
  return *timers;
}

std::uint64_t SteadyDeadlines::arm(qm::Deadline at, std::function<void()> fire) {
  std::lock_guard lock(s_->mu);
  const auto id = s_->next_id++;
  const bool nearest = at < s_->sleeping_until;
  s_->entries.emplace(id, State::Entry{at, std::move(fire)});
  s_->order.emplace(at, id);
  // Only a deadline before the thread's next wake-up needs it awake; the
  // usual case (a long limit armed after another) costs no wake-up at all.
  if (nearest) s_->wake.notify_one();
  return id;
}

void SteadyDeadlines::cancel(std::uint64_t id) {
  std::unique_lock lock(s_->mu);
  auto entry = s_->entries.find(id);
  if (entry == s_->entries.end()) {
    s_->done.wait(lock, [&] { return s_->firing != id; });
    return;
  }
  auto [from, to] = s_->order.equal_range(entry->second.at);
  for (auto it = from; it != to; ++it) {
    if (it->second == id) {
      s_->order.erase(it);
      break;
    }
  }
  s_->entries.erase(entry);
}

}  // namespace quillmar::mcp_detail

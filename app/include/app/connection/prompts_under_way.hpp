// The prompts of one connection from their start until they return, by
// session: what a Stop of a chat may end. A Stop is meant only for the
// prompts sent before it; one sent after it (from another window, say)
// keeps its turn.
#pragma once

#include <functional>
#include <map>
#include <stop_token>
#include <string>

#include "app/connection/agent_connection.hpp"
#include "support/concurrency.hpp"

namespace quillmar::app {

// Thread-safe.
class PromptsUnderWay {
 public:
  struct Way {
    // Requested by a Stop meant for the prompt.
    std::stop_source stop;
    // As the prompt got it; empty when any Stop is meant for it.
    PromptStopped asked_to_stop;
  };

  // Held by a prompt while it is under way.
  class Entry {
   public:
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();

    std::stop_token stop_token() const { return way_.stop.get_token(); }
    // Whether a Stop was meant for the prompt: one reached it here, or its
    // asker says so.
    bool stopped() const {
      return way_.stop.stop_requested() || (way_.asked_to_stop && way_.asked_to_stop());
    }

   private:
    friend class PromptsUnderWay;
    Entry(PromptsUnderWay& owner, std::multimap<std::string, Way, std::less<>>::iterator at,
          Way way)
        : owner_(owner), at_(at), way_(std::move(way)) {}

    PromptsUnderWay& owner_;
    std::multimap<std::string, Way, std::less<>>::iterator at_;
    Way way_;
  };

  // Notes a prompt of `session_id` until the entry goes.
  Entry enter(const std::string& session_id, PromptStopped asked_to_stop);

  // A Stop of `session_id`: stops the prompts under way it is meant for.
  // Answers whether the turn the agent runs for the session is the Stop's to
  // cancel: false only when prompts are under way and every one of them
  // came after the Stop (the turn, and the permission requests it waits on,
  // are theirs).
  bool stop(const std::string& session_id);

 private:
  qm::Mutex mu_;
  std::multimap<std::string, Way, std::less<>> ways_ QM_GUARDED_BY(mu_);
};

}  // namespace quillmar::app

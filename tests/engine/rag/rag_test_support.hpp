// Shared pieces of the memory tests: the sqlite3 command-line shell as an
// independent reader of memory.db files, and a scripted Embedder.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/rag/embedding.hpp"
#include "support/subprocess.hpp"

namespace quillmar::test {

// Runs the sqlite3 shell on `db` with `sql` and returns its standard
// output ("|" between columns, one line per row). `extension`, when given,
// is loaded first with the shell's own .load (our programs never do that).
inline std::string sqlite3_cli(const std::filesystem::path& db, const std::string& sql,
                               const std::filesystem::path& extension = {}) {
  qm::SpawnOptions options;
  options.argv = {"sqlite3", "-batch", "-bail"};
  if (!extension.empty()) options.argv.push_back("-cmd");
  if (!extension.empty()) options.argv.push_back(".load " + extension.string());
  options.argv.push_back(db.string());
  options.argv.push_back(sql);
  auto child = qm::Subprocess::spawn(options);
  if (!child) {
    ADD_FAILURE() << "cannot run sqlite3: " << child.error().message();
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  qm::CappedCapture out(child->take_stdout(), 1 << 20);
  qm::CappedCapture err(child->take_stderr(), 1 << 16);
  out.wait(deadline);
  err.wait(deadline);
  auto status = child->wait(deadline);
  EXPECT_TRUE(status && status->success()) << "sqlite3 failed: " << err.bytes();
  return out.bytes();
}

// An Embedder whose answers come from a callback; records every call.
class ScriptedEmbedder final : public Embedder {
 public:
  using Answer =
      std::function<EngineResult<std::vector<Embedding>>(const std::vector<std::string>& texts)>;

  ScriptedEmbedder(std::string model, Answer answer)
      : model_(std::move(model)), answer_(std::move(answer)) {}

  std::string model() const override { return model_; }

  EngineResult<std::vector<Embedding>> embed(std::span<const std::string> texts,
                                             std::stop_token) const override {
    std::vector<std::string> copy(texts.begin(), texts.end());
    {
      std::lock_guard lk(mu_);
      calls_.push_back(copy);
    }
    return answer_(copy);
  }

  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }

 private:
  std::string model_;
  Answer answer_;
  mutable std::mutex mu_;
  mutable std::vector<std::vector<std::string>> calls_;
};

}  // namespace quillmar::test

// Every file the engine reads whole, named where a FIFO or a device stands:
// each read must end at once, neither waiting for a writer nor reading an
// endless device until memory runs out.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/core/conversation_store.hpp"
#include "engine/core/lease.hpp"
#include "engine/core/runtime/prompt_turn.hpp"
#include "engine/core/runtime/runtime.hpp"
#include "engine/core/runtime/session_helpers.hpp"
#include "engine/file_read.hpp"
#include "engine/subagents.hpp"
#include "support/fs.hpp"
#include "testing/fake_provider.hpp"
#include "testing/files.hpp"
#include "testing/runtime_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

enum class Special { Fifo, Device };

const char* name_of(Special s) {
  return s == Special::Fifo ? "FIFO" : "device";
}

// Puts a FIFO, or a device that never ends, at `path`. The device is a node
// of its own where the system lets us make one; otherwise a link to
// /dev/zero, and the result is false.
bool place(Special kind, const fs::path& path) {
  fs::remove(path);
  if (kind == Special::Fifo) {
    qm::testing::make_fifo(path);
    return true;
  }
  if (::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0) return true;
  fs::create_symlink("/dev/zero", path);
  return false;
}

template <class T>
std::optional<EngineError> error_of(const EngineResult<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

class WholeFileReadsTest : public ::testing::Test {
 protected:
  // A stored conversation with both of its files.
  qm::Uuid stored_conversation() {
    ConversationMeta meta;
    meta.id = qm::Uuid::new_v4();
    meta.created_at = qm::Timestamp::now();
    meta.updated_at = meta.created_at;
    EXPECT_TRUE(save_conversation(history(), {meta, {Message::text(Role::User, "hi")}}));
    return meta.id;
  }
  const fs::path& history() const { return rt_->files.history_dir; }

  qm::testing::TempDir dir_{"qm-reads"};
  std::shared_ptr<RuntimeState> rt_ =
      qm::testing::make_test_runtime(dir_.path(), std::make_shared<qm::testing::FakeProvider>());
};

// Reads that report their failure: Io, naming the file.
TEST_F(WholeFileReadsTest, DevicesAndFifosFailAsIoAtOnce) {
  struct Reader {
    const char* name;
    std::function<fs::path()> target;  // sets the scene; the file to replace
    std::function<std::optional<EngineError>(const fs::path&)> read;
    bool follows_links = true;  // false: a link out of its directory is refused first
  };
  const AgentFiles& files = rt_->files;
  const std::vector<Reader> readers = {
      {"configuration file", [&] { return dir_ / "config.toml"; },
       [](const fs::path& p) { return error_of(load_agent_config(p)); }},
      {"system prompt", [&] { return files.system_prompt_path; },
       [&](const fs::path&) {
         return error_of(load_turn_inputs({files, {}, "m1", "fake", qm::Uuid::new_v4()}));
       }},
      {"skill", [&] { return files.skills_dir / "s.md"; },
       [&](const fs::path&) { return error_of(load_skill(files.skills_dir, "s")); }, false},
      {"conversation metadata", [&] { return meta_path(history(), stored_conversation()); },
       [&](const fs::path& p) {
         return error_of(load_conversation(history(), qm::Uuid::parse(p.stem().string()).value()));
       }},
      {"conversation messages", [&] { return messages_path(history(), stored_conversation()); },
       [&](const fs::path& p) {
         return error_of(load_conversation(history(), qm::Uuid::parse(p.stem().string()).value()));
       }},
      {"session list", [&] { return history() / "stray.json"; },
       [&](const fs::path&) { return error_of(rt_->list_conversations(std::nullopt)); }},
  };
  for (Special kind : {Special::Fifo, Special::Device}) {
    for (const auto& reader : readers) {
      SCOPED_TRACE(std::string(reader.name) + " as a " + name_of(kind));
      const fs::path target = reader.target();
      const bool own_node = place(kind, target);
      bool in_time = false;
      auto error = qm::testing::read_fifo_bounded(
          target, [&] { return reader.read(target); }, in_time);
      EXPECT_TRUE(in_time);
      ASSERT_TRUE(error.has_value());
      if (!own_node && !reader.follows_links) {
        EXPECT_EQ(error->kind(), EngineErrorKind::NotFound) << error->display();
      } else {
        EXPECT_EQ(error->kind(), EngineErrorKind::Io) << error->display();
        EXPECT_EQ(error->io_code(), qm::FsErrc::not_regular_file);
        EXPECT_THAT(error->display(), HasSubstr(target.filename().string()));
      }
      fs::remove(target);
    }
  }
  // The configuration path of the report, as given on a command line.
  auto zero = load_agent_config("/dev/zero");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().display(), "IO error: /dev/zero: not a regular file");
}

// Reads that pass over what they cannot read, or treat it as a lease of
// someone else's: they too must end at once.
TEST_F(WholeFileReadsTest, DevicesAndFifosArePassedOverAtOnce) {
  const fs::path agents = dir_ / "agents";
  fs::create_directories(agents);
  qm::testing::write_file(agents / "a.md", "Review things.\n");
  for (Special kind : {Special::Fifo, Special::Device}) {
    SCOPED_TRACE(name_of(kind));
    place(kind, agents / "b.md");
    bool in_time = false;
    auto defs = qm::testing::read_fifo_bounded(
        agents / "b.md", [&] { return load_subagent_definitions(agents); }, in_time);
    EXPECT_TRUE(in_time);
    ASSERT_TRUE(defs.has_value()) << defs.error().display();
    ASSERT_EQ(defs->size(), 1u);
    EXPECT_EQ(defs->front().name, "a");

    const qm::Uuid id = stored_conversation();
    place(kind, lease_path(history(), id));
    auto lease = qm::testing::read_fifo_bounded(
        lease_path(history(), id), [&] { return acquire_session_lease(history(), id); }, in_time);
    EXPECT_TRUE(in_time);
  }
}

TEST(BoundedFileRead, TooLargeNamesTheFileAndTheBound) {
  qm::testing::TempDir dir;
  qm::testing::write_file(dir / "big.md", std::string(11, 'x'));
  auto big = read_bounded_text_file(dir / "big.md", 10);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().io_code(), qm::FsErrc::too_large);
  EXPECT_EQ(big.error().display(), "IO error: " + (dir / "big.md").string() +
                                       ": file is larger than allowed (at most 10 bytes)");
  EXPECT_EQ(read_bounded_text_file(dir / "big.md", 11).value(), std::string(11, 'x'));
}

}  // namespace
}  // namespace quillmar

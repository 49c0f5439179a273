// The Files view's commands through the dispatcher:
// - list_artifacts of a directory of 10,000 entries under a three-level
//   ignore chain (goal: at most 50 ms per call);
// - read_artifact of a 10 MiB UTF-8 text file (goal: at most 50 ms; it runs
//   on the event-loop thread);
// - list_all_sessions of an agent with 1,000 stored conversations, through
//   its running embedded connection (goal: at most 100 ms).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <future>
#include <string>

#include "app/agents/agent_start.hpp"
#include "app/commands/chat.hpp"
#include "app/commands/projects.hpp"
#include "app/setup.hpp"
#include "app/shell/allocator.hpp"
#include "dispatch_call.hpp"
#include "engine/core/conversation_store.hpp"
#include "support/concurrency.hpp"
#include "testing/files.hpp"
#include "testing/mock_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace quillmar::app;
namespace fs = std::filesystem;

using qm::bench::call_command;

// Carries the project-based commands: an application state with no agent profiles, one project
// whose folder is `work`, and a dispatcher that has the artifact handlers. Call set_up() once and
// go on only if it returned true.
struct Fixture {
  qm::testing::TempDir dir;
  qm::testing::TempDir work;
  std::shared_ptr<Analytics> analytics;
  std::optional<ipc::Dispatcher> dispatcher;
  std::string project_id = "p1";

  // Stops at the first step that fails and returns false, leaving later members empty; the
  // destructor copes with such a half-built fixture.
  bool set_up() {
    auto conn = open_app_db(dir.path());
    if (!conn) return false;
    auto db = std::make_shared<AppDb>(std::move(conn).value());
    auto inert = init_analytics(*db, AnalyticsSettings{});
    if (!inert) return false;
    analytics = inert.value();
    auto app = std::make_shared<AppState>(dir.path(), db, nullptr, analytics,
                                          std::vector<std::shared_ptr<ProfileRuntime>>{},
                                          std::nullopt, std::nullopt);
    // The row holds the canonical path, with symbolic links resolved; fs::canonical needs the
    // folder to exist, which `work` already ensures.
    if (!insert_project_row(*db, project_id, "a1", "bench", fs::canonical(work.path()).string()))
      return false;
    auto ctx = std::make_shared<commands::ProjectsContext>();
    ctx->state = app;
    ctx->home_dir = [] { return std::optional<fs::path>(); };
    // No agent is started for the project, so a handler that asked for a connection would get this
    // error instead.
    ctx->ensure_project_connection = [](const std::shared_ptr<ProfileRuntime>&,
                                        const commands::ProjectRow&,
                                        std::stop_token) -> AppResult<std::string> {
      return qm::Unexpected{AppError::other("not in this benchmark")};
    };
    ipc::CommandHandlers handlers;
    if (!commands::add_artifact_handlers(handlers, ctx)) return false;
    // The executor runs a job at once on the thread that hands it over, so no thread pool adds
    // queueing or switching to the measurement.
    dispatcher.emplace(std::move(handlers), [](std::function<void()> job) { job(); });
    return true;
  }

  // The dispatcher goes first, taking the handlers and their hold on the context with it, before
  // analytics is shut down. `analytics` is still null if set_up() failed early.
  ~Fixture() {
    dispatcher.reset();
    if (analytics) analytics->shutdown();
  }

  // Needs a successful set_up(): `dispatcher` is an empty optional until then.
  shell::IpcAnswer call(const std::string& command, const std::string& args) {
    return call_command(*dispatcher, command, args);
  }
};

// 10,000 files in src/lib, with ignore files in the folder, src and src/lib.
void make_tree(const fs::path& root) {
  const fs::path leaf = root / "src" / "lib";
  fs::create_directories(leaf);
  qm::testing::write_file(root / ".gitignore", "*.o\nbuild/\n/target\n# top\n*.tmp\n");
  qm::testing::write_file(root / "src" / ".gitignore", "*.bak\n!keep.bak\ngen-*/\n");
  qm::testing::write_file(leaf / ".gitignore", "**/cache\n*.log\n!important.log\n");
  qm::testing::write_file(leaf / ".ignore", "*.swp\n");
  for (int i = 0; i < 10'000; ++i) {
    // The last digit picks the extension, so each ten files hold one .o, one .log, one .bak and
    // seven .rs: file_00000.o, file_00001.log, file_00002.bak, file_00003.rs. The first three are
    // each excluded by a different level of the chain: root, src/lib and src.
    const char* ext = i % 10 == 0 ? "o" : i % 10 == 1 ? "log" : i % 10 == 2 ? "bak" : "rs";
    qm::testing::write_file(leaf / fmt::format("file_{:05}.{}", i, ext), "x");
  }
}

// The listing alone, on the calling thread, so its CPU time is measured.
void BM_ListArtifactEntries10000(benchmark::State& state) {
  qm::testing::TempDir work;
  make_tree(work.path());
  auto root = open_folder(work.path());
  if (!root) return state.SkipWithError("open_folder");
  for (auto _ : state) {
    auto entries = commands::list_artifact_entries(*root, "src/lib");
    // 7,002 is the 7,000 .rs files plus the folder's own .gitignore and .ignore, which no pattern
    // excludes. Changing the extensions, the patterns or the file count in make_tree changes this
    // number.
    if (!entries || entries->size() != 7'002) return state.SkipWithError("listing failed");
  }
}
BENCHMARK(BM_ListArtifactEntries10000)->Unit(benchmark::kMillisecond);

void BM_ListArtifacts10000UnderThreeIgnoreLevels(benchmark::State& state) {
  Fixture f;
  if (!f.set_up()) return state.SkipWithError("set-up");
  make_tree(f.work.path());
  // The id must match Fixture::project_id, and the folder is relative to the project's root.
  const std::string args = R"({"projectId":"p1","dir":"src/lib"})";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto answer = f.call("list_artifacts", args);
    if (!answer.ok) return state.SkipWithError(answer.json.c_str());
    bytes = answer.json.size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListArtifacts10000UnderThreeIgnoreLevels)->Unit(benchmark::kMillisecond);

void BM_ReadArtifact10MiBText(benchmark::State& state) {
  Fixture f;
  if (!f.set_up()) return state.SkipWithError("set-up");
  std::string text;
  text.reserve(commands::kPreviewSizeLimit);
  // The line mixes two- and three-byte UTF-8 characters with quotes, a tab and a newline, which
  // JSON has to escape. It is 56 bytes long, so the loop below ends less than 56 bytes short of
  // the limit and never goes over it.
  const std::string line = "Grüße, \"quoted\" and a tab\there — line of UTF-8 text\n";
  while (text.size() + line.size() <= commands::kPreviewSizeLimit) text += line;
  qm::testing::write_file(f.work.path() / "big.txt", text);
  const std::string args = R"({"projectId":"p1","path":"big.txt"})";
  for (auto _ : state) {
    auto answer = f.call("read_artifact", args);
    // Escaping only lengthens text, so an answer shorter than the file cannot hold all of it.
    if (!answer.ok || answer.json.size() < text.size())
      return state.SkipWithError("read_artifact failed");
  }
  // Throughput counts the file's bytes, not those of the longer JSON answer.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadArtifact10MiBText)->Unit(benchmark::kMillisecond);

// An agent whose own connection runs embedded (its one provider a loopback
// server that is never asked anything here), with the chat commands
// registered, and `count` conversations stored in its history the way the
// engine's store writes them.
struct SessionsFixture {
  qm::testing::TempDir dir;
  qm::testing::MockHttpServer provider;
  std::shared_ptr<Analytics> analytics;
  std::shared_ptr<AppState> app;
  std::optional<ipc::Dispatcher> dispatcher;

  // The order matters: the configuration, the active profile and the stored history are in place
  // before the agent starts in the last step.
  bool set_up(int count) {
    auto conn = open_app_db(dir.path());
    if (!conn) return false;
    auto db = std::make_shared<AppDb>(std::move(conn).value());
    auto inert = init_analytics(*db, AnalyticsSettings{});
    if (!inert) return false;
    analytics = inert.value();
    app = std::make_shared<AppState>(dir.path(), db, nullptr, analytics,
                                     std::vector<std::shared_ptr<ProfileRuntime>>{}, std::nullopt,
                                     std::nullopt);
    auto profile = new_profile_runtime(dir.path(), "p1", nullptr, false);
    const fs::path workspace = profile->dir / "workspace";
    fs::create_directories(workspace);
    // Written at run time because the mock server's address is known only once it is running.
    qm::testing::write_file(profile->dir / "config.toml",
                            "default_provider = \"mock\"\n[providers.mock]\napi_base = \"" +
                                provider.url() +
                                "\"\ndefault_model = \"m\"\nmodels = [\"m\", \"m2\"]\n");
    if (!app->insert_profile(profile) || !app->set_active_profile_id("p1")) return false;
    if (!seed_conversations(profile->dir / "history", fs::canonical(workspace), count))
      return false;
    app->set_connection_starter(std::make_shared<ConnectionStarter>());

    auto ctx = std::make_shared<commands::ChatContext>();
    ctx->state = app;
    ctx->background = std::make_shared<qm::TaskGroup>();
    ipc::CommandHandlers handlers;
    if (!commands::add_chat_handlers(handlers, ctx)) return false;
    dispatcher.emplace(std::move(handlers), [](std::function<void()> job) { job(); });
    // Listing never starts the agent, so the fixture does.
    return app->resolve_or_start(std::string("local:p1"), {}).has_value();
  }

  // Each conversation a few turns long, saved as the engine saves one.
  static bool seed_conversations(const fs::path& history, const fs::path& cwd, int count) {
    fs::create_directories(history);
    for (int i = 0; i < count; ++i) {
      quillmar::Conversation conversation;
      auto& meta = conversation.meta;
      meta.id = qm::Uuid::new_v4();
      meta.created_at = qm::Timestamp::now();
      meta.updated_at = meta.created_at;
      meta.provider = "mock";
      // Even numbers get "m" and odd ones "m2", both listed in the configuration; with the mode
      // chosen by threes below, the stored metadata varies. Of 1,000 conversations, 500 use each
      // model and 334 are in Architect mode.
      meta.model = i % 2 == 0 ? "m" : "m2";
      meta.skills = {"review"};
      meta.cwd = cwd;
      meta.context_usage = quillmar::Usage{1200, 340, 0, 800};
      meta.mode = i % 3 == 0 ? quillmar::AgentMode::Architect : quillmar::AgentMode::Code;
      meta.effort = quillmar::Effort::Medium;
      // Four turns make eight messages, and each reply is 604 characters long: 600 letters and a
      // suffix such as " (0)".
      for (int turn = 0; turn < 4; ++turn) {
        conversation.messages.push_back(quillmar::Message::text(
            quillmar::Role::User, fmt::format("Question {} of conversation {}: why does the "
                                              "build fail on the second run?",
                                              turn, i)));
        conversation.messages.push_back(quillmar::Message::text(
            quillmar::Role::Assistant, std::string(600, 'a') + fmt::format(" ({})", turn)));
      }
      if (!quillmar::save_conversation(history, conversation)) return false;
    }
    return true;
  }

  // Waits for the dispatcher's tasks before destroying it; nobody requests a stop on `limit`, so
  // the token never cuts the wait short. The state is released next and analytics shut down last.
  // The mock server and the temporary folder are members, so they outlive this whole body.
  ~SessionsFixture() {
    if (dispatcher) {
      std::stop_source limit;
      dispatcher->wait_tasks(limit.get_token());
    }
    dispatcher.reset();
    app.reset();
    if (analytics) analytics->shutdown();
  }

  shell::IpcAnswer call(const std::string& command, const std::string& args) {
    return call_command(*dispatcher, command, args);
  }
};

void BM_ListAllSessions1000(benchmark::State& state) {
  SessionsFixture f;
  if (!f.set_up(1'000)) return state.SkipWithError("set-up");
  const std::string args = R"({"connectionId":"local:p1"})";
  // Every stored session is listed, so the figure is for all of them.
  auto first = f.call("list_all_sessions", args);
  // Counts the places where an object opens with an "id" key, resuming one character past each
  // match. The check runs once, before timing, so the search adds nothing to the figure.
  std::size_t listed = 0;
  for (std::size_t at = first.json.find("{\"id\":"); at != std::string::npos;
       at = first.json.find("{\"id\":", at + 1))
    ++listed;
  if (!first.ok || listed != 1'000) return state.SkipWithError("not every session is listed");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto answer = f.call("list_all_sessions", args);
    if (!answer.ok) return state.SkipWithError(answer.json.c_str());
    bytes = answer.json.size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
// Wall-clock time is used because the answer comes through a running connection, and CPU time of
// the calling thread would miss work done on other threads.
BENCHMARK(BM_ListAllSessions1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The program's own allocator settings, so answers cost what they cost there.
int main(int argc, char** argv) {
  // Comes before the benchmarks allocate anything, so that all their fixtures and answers are made
  // under these settings.
  quillmar::app::shell::tune_allocator();
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv; whatever is left, such as a mistyped flag,
  // ends the run with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

#include "app/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/data_dir_check.hpp"
#include "other_user.hpp"
#include "support/fs.hpp"
#include "testing/child_process.hpp"
#include "testing/eventually.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::eventually;
using qm::testing::TempDir;

// A second launch in a child process: tells the running instance and reports
// what it found.
class SecondLaunchJob : public ::testing::Environment {
 public:
  void SetUp() override {
    if (qm::testing::child_action() != "single-instance-second") return;
    SingleInstanceOptions options;
    options.runtime_dir = qm::testing::child_env("QM_CHILD_RUNTIME");
    options.args = {"quillmar-studio", "--from-child"};
    options.cwd = "/child/cwd";
    auto outcome =
        acquire_single_instance(qm::testing::child_env("QM_CHILD_DATA"), nullptr, options);
    if (!outcome.has_value()) {
      qm::testing::child_report("error " + outcome.error().message());
      ::_exit(2);
    }
    const bool another = std::holds_alternative<AnotherInstanceRuns>(outcome.value());
    qm::testing::child_report(another ? "another" : "first");
    ::_exit(another ? 0 : 1);
  }
};
[[maybe_unused]] ::testing::Environment* const kSecondLaunchJob =
    ::testing::AddGlobalTestEnvironment(new SecondLaunchJob);

// A process of another user (uid 65534) listening where a data directory's
// instance.address points, answering like a running program would; it
// reports how many bytes a launch sent it.
class StrangerJob : public ::testing::Environment {
 public:
  void SetUp() override {
    if (qm::testing::child_action() != "single-instance-stranger") return;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      qm::testing::child_report("setuid failed");
      ::_exit(2);
    }
    const std::string path = qm::testing::child_env("QM_CHILD_SOCKET");
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
      qm::testing::child_report("listen failed");
      ::_exit(2);
    }
    qm::testing::child_report("listening");
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 30'000) != 1) ::_exit(3);
    const int client = ::accept(fd, nullptr, nullptr);
    std::size_t got = 0;
    char buffer[4096];
    for (;;) {
      pollfd in{client, POLLIN, 0};
      if (::poll(&in, 1, 2'000) != 1) break;
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    const char answer[] = "Ahttp://127.0.0.1:1/#token=stranger\n";
    [[maybe_unused]] const ssize_t sent =
        ::send(client, answer, sizeof answer, MSG_NOSIGNAL);  // with its NUL
    qm::testing::child_report("got " + std::to_string(got));
    ::_exit(0);
  }
};
[[maybe_unused]] ::testing::Environment* const kStrangerJob =
    ::testing::AddGlobalTestEnvironment(new StrangerJob);

// Collects the activations a first instance receives.
struct Activations {
  std::mutex mu;
  std::vector<Activation> seen;
  ActivateCallback callback() {
    return [this](Activation a) {
      std::lock_guard lk(mu);
      seen.push_back(std::move(a));
    };
  }
  std::vector<Activation> snapshot() {
    std::lock_guard lk(mu);
    return seen;
  }
};

SingleInstanceOptions in(const TempDir& runtime, std::vector<std::string> args = {},
                         std::string cwd = "/cwd") {
  SingleInstanceOptions options;
  options.runtime_dir = runtime.path();
  options.args = std::move(args);
  options.cwd = std::move(cwd);
  return options;
}

std::unique_ptr<SingleInstanceGuard> expect_first(
    qm::Result<SingleInstance, std::error_code> outcome) {
  if (!outcome.has_value()) {
    ADD_FAILURE() << outcome.error().message();
    return nullptr;
  }
  auto* guard = std::get_if<std::unique_ptr<SingleInstanceGuard>>(&outcome.value());
  if (guard == nullptr) {
    ADD_FAILURE() << "another instance was reported";
    return nullptr;
  }
  return std::move(*guard);
}

bool is_another(const qm::Result<SingleInstance, std::error_code>& outcome) {
  return outcome.has_value() && std::holds_alternative<AnotherInstanceRuns>(outcome.value());
}

// What a launch came to, in a word: "reply: " and the reply, "first",
// "unreachable", "no reply", "ended", "other user", "not held: " and why,
// or "error: " and the error.
std::string outcome_of(const qm::Result<SingleInstance, std::error_code>& outcome) {
  if (!outcome.has_value()) return "error: " + outcome.error().message();
  if (const auto* other = std::get_if<AnotherInstanceRuns>(&outcome.value())) {
    return "reply: " + other->reply;
  }
  if (const auto* lost = std::get_if<DataDirNotHeld>(&outcome.value())) {
    return "not held: " + lost->why;
  }
  if (const auto* in_use = std::get_if<DataDirInUse>(&outcome.value())) {
    switch (in_use->why) {
      case DataDirInUse::Why::kUnreachable:
        return "unreachable";
      case DataDirInUse::Why::kNoReply:
        return "no reply";
      case DataDirInUse::Why::kEnded:
        return "ended";
      case DataDirInUse::Why::kOtherUser:
        return "other user";
    }
  }
  return "first";
}

TEST(SingleInstanceSocketPath, OneNamePerDataDirectory) {
  const fs::path run = "/run/user/1000";
  const auto a = single_instance_socket_path(run, "/home/u/.local/share/io.quillmar.studio");
  EXPECT_EQ(a.parent_path(), run);
  EXPECT_EQ(a.filename().string().rfind("quillmar-studio-", 0), 0u) << a;
  EXPECT_EQ(a.extension(), ".sock");
  EXPECT_EQ(a, single_instance_socket_path(run, "/home/u/.local/share/io.quillmar.studio/"));
  EXPECT_EQ(a, single_instance_socket_path(run, "/home/u/.local/share/./io.quillmar.studio"));
  EXPECT_NE(a, single_instance_socket_path(run, "/home/u/.local/share/other"));
}

TEST(SingleInstance, ASecondLaunchForTheSameDataDirectoryActivatesTheFirst) {
  TempDir runtime("qm-run"), data_a("qm-data"), data_b("qm-data");
  Activations first_a, first_b;
  auto guard_a =
      expect_first(acquire_single_instance(data_a.path(), first_a.callback(), in(runtime)));
  ASSERT_NE(guard_a, nullptr);
  EXPECT_TRUE(fs::is_socket(guard_a->socket_path()));

  // Another data directory is another instance.
  auto guard_b =
      expect_first(acquire_single_instance(data_b.path(), first_b.callback(), in(runtime)));
  ASSERT_NE(guard_b, nullptr);

  auto second = acquire_single_instance(
      data_a.path(), [](Activation) { ADD_FAILURE() << "the second launch got activated"; },
      in(runtime, {"quillmar-studio", "a b", ""}, "/some where"));
  EXPECT_TRUE(is_another(second));
  ASSERT_TRUE(eventually([&] { return first_a.snapshot().size() == 1; }));
  EXPECT_EQ(first_a.snapshot()[0], (Activation{{"quillmar-studio", "a b", ""}, "/some where"}));
  EXPECT_TRUE(first_b.snapshot().empty());

  // Once the first instance is gone, the next launch is first again.
  const fs::path socket = guard_a->socket_path();
  guard_a.reset();
  EXPECT_FALSE(fs::exists(socket));
  auto again = expect_first(acquire_single_instance(data_a.path(), nullptr, in(runtime)));
  EXPECT_NE(again, nullptr);
}

// A launch from another runtime directory (a shell without XDG_RUNTIME_DIR)
// finds the data directory taken: it hands over to the program that holds
// it, and when it cannot reach that one, it says the directory is in use
// rather than becoming a second program on it.
TEST(SingleInstance, ALaunchFromAnotherRuntimeDirectoryHandsOverOrFindsTheDataTaken) {
  TempDir runtime_a("qm-run"), runtime_b("qm-run"), parent("qm-data");
  const fs::path data = parent.path() / "not" / "made";
  Activations activations;
  auto first = expect_first(acquire_single_instance(data, activations.callback(), in(runtime_a)));
  ASSERT_NE(first, nullptr);
  // Made by the first program, as private as the rest of its data.
  EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);

  auto second = acquire_single_instance(
      data, [](Activation) { ADD_FAILURE() << "the second launch got activated"; },
      in(runtime_b, {"quillmar-studio", "b"}, "/b"));
  EXPECT_TRUE(is_another(second));
  ASSERT_TRUE(eventually([&] { return activations.snapshot().size() == 1; }));
  EXPECT_EQ(activations.snapshot()[0], (Activation{{"quillmar-studio", "b"}, "/b"}));

  // With its socket gone, the first program cannot be reached.
  fs::remove(first->socket_path());
  SingleInstanceOptions briefly = in(runtime_b);
  briefly.connect_wait = 200ms;
  auto blocked = acquire_single_instance(data, nullptr, briefly);
  ASSERT_TRUE(blocked.has_value()) << blocked.error().message();
  const auto* in_use = std::get_if<DataDirInUse>(&blocked.value());
  ASSERT_NE(in_use, nullptr);
  EXPECT_EQ(in_use->data_dir, data);

  // Once it has gone, a launch from either runtime directory is first.
  first.reset();
  EXPECT_NE(expect_first(acquire_single_instance(data, nullptr, in(runtime_b))), nullptr);
}

TEST(SingleInstance, AStaleSocketWithoutListenerIsRecovered) {
  TempDir runtime("qm-run"), data("qm-data");
  // What a crashed instance leaves: a bound socket file nobody listens on.
  const fs::path path = single_instance_socket_path(runtime.path(), data.path());
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::is_socket(path));

  Activations activations;
  auto guard =
      expect_first(acquire_single_instance(data.path(), activations.callback(), in(runtime)));
  ASSERT_NE(guard, nullptr);
  EXPECT_TRUE(is_another(acquire_single_instance(data.path(), nullptr, in(runtime, {"x"}))));
  EXPECT_TRUE(eventually([&] { return activations.snapshot().size() == 1; }));
}

TEST(SingleInstance, ASecondProcessActivatesTheFirstAndExitsWithZero) {
  TempDir runtime("qm-run"), data("qm-data");
  Activations activations;
  auto guard =
      expect_first(acquire_single_instance(data.path(), activations.callback(), in(runtime)));
  ASSERT_NE(guard, nullptr);

  auto child = qm::testing::ChildProcess::spawn_self(
      {{qm::testing::kChildActionVar, "single-instance-second"},
       {"QM_CHILD_RUNTIME", runtime.path().string()},
       {"QM_CHILD_DATA", data.path().string()}});
  EXPECT_EQ(child.read_line(30s), "another");
  EXPECT_EQ(child.wait(30s), 0);
  ASSERT_TRUE(eventually([&] { return activations.snapshot().size() == 1; }));
  EXPECT_EQ(activations.snapshot()[0],
            (Activation{{"quillmar-studio", "--from-child"}, "/child/cwd"}));
}

// A served instance answers later launches with its address, which it
// knows only once it serves: a launch during its start waits for it.
TEST(SingleInstance, ALaterLaunchGetsTheReplyOnceTheFirstKnowsIt) {
  TempDir runtime("qm-run"), data("qm-data");
  Activations activations;
  SingleInstanceOptions first_options = in(runtime);
  first_options.reply_later = true;
  auto guard =
      expect_first(acquire_single_instance(data.path(), activations.callback(), first_options));
  ASSERT_NE(guard, nullptr);

  auto launch = [&] {
    return std::async(std::launch::async, [&] {
      return outcome_of(acquire_single_instance(data.path(), nullptr, in(runtime, {"x"})));
    });
  };
  // Heard before the reply is known: each waits for it, and one waiting
  // holds up no other launch.
  auto early = launch();
  auto second = launch();
  const bool both_heard = eventually([&] { return activations.snapshot().size() == 2; });
  guard->set_reply("http://127.0.0.1:1/#token=t\n");
  ASSERT_TRUE(both_heard) << "a launch waiting for the reply held up the next one";
  for (auto* waiting : {&early, &second}) {
    ASSERT_EQ(waiting->wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiting->get(), "reply: http://127.0.0.1:1/#token=t\n");
  }
  // Later ones get it at once; a long one is cut; an empty one (a window's)
  // is a reply all the same.
  EXPECT_EQ(launch().get(), "reply: http://127.0.0.1:1/#token=t\n");
  guard->set_reply(std::string(kMaxInstanceReply + 10, 'x'));
  EXPECT_EQ(launch().get(), "reply: " + std::string(kMaxInstanceReply, 'x'));
  guard->set_reply("");
  EXPECT_EQ(launch().get(), "reply: ");

  // A first instance that goes while a launch waits lets it go, told that
  // it ended before it had a reply: never as if it had been answered, nor
  // as if it were still starting.
  guard.reset();
  guard = expect_first(acquire_single_instance(data.path(), activations.callback(), first_options));
  ASSERT_NE(guard, nullptr);
  auto waiting = launch();
  ASSERT_TRUE(eventually([&] { return activations.snapshot().size() == 6; }));
  guard.reset();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "ended");
}

// Stands in for a running program at a data directory's socket in a
// runtime directory: holds its lock, and answers every launch that
// connects with `answer` (what it sends after reading the launch's
// message) and then, unless `hold`, the end of the stream.
class FakeProgram {
 public:
  FakeProgram(const fs::path& runtime_dir, const fs::path& data_dir, std::string answer, bool hold)
      : answer_(std::move(answer)), hold_(hold) {
    const fs::path socket = single_instance_socket_path(runtime_dir, data_dir);
    fs::path lock = socket;
    lock.replace_extension(".lock");
    lock_fd_.reset(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(::flock(lock_fd_.get(), LOCK_EX | LOCK_NB), 0);
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    stop_read_.reset(pipe_fds[0]);
    stop_write_.reset(pipe_fds[1]);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeProgram() {
    stop_write_.reset();  // the end of the pipe wakes the thread
    thread_.join();
  }

 private:
  void serve() {
    std::vector<qm::UniqueFd> held;
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      if (::poll(fds, 2, 30'000) <= 0 || fds[1].revents != 0) return;
      qm::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      char buffer[4096];
      for (;;) {  // the launch's message, up to its end
        pollfd in{client.get(), POLLIN, 0};
        if (::poll(&in, 1, 10'000) != 1 || ::recv(client.get(), buffer, sizeof buffer, 0) <= 0)
          break;
      }
      if (!answer_.empty()) {
        [[maybe_unused]] const ssize_t n =
            ::send(client.get(), answer_.data(), answer_.size(), MSG_NOSIGNAL);
      }
      if (hold_) held.push_back(std::move(client));
    }
  }

  std::string answer_;
  bool hold_;
  qm::UniqueFd lock_fd_, listener_, stop_read_, stop_write_;
  std::thread thread_;
};

// A program of an earlier version ends its reply with the end of the
// stream, not with a mark: what it sent before is its reply, nothing at all
// for a window. "No reply" is only for a program that sent nothing in
// time; one that closes before it takes the launch cannot be reached.
TEST(SingleInstance, ALaunchTakesTheReplyOfAnEarlierVersionAndNamesOnlyRealSilence) {
  struct Case {
    const char* label;
    std::string answer;
    bool hold;
    std::string want;
  };
  const Case cases[] = {
      {"earlier version, served", "Ahttp://127.0.0.1:1/#token=old\n", false,
       "reply: http://127.0.0.1:1/#token=old\n"},
      {"earlier version, a window", "A", false, "reply: "},
      {"this version, served", std::string("Ahttp://127.0.0.1:1/#token=new\n") + '\0', true,
       "reply: http://127.0.0.1:1/#token=new\n"},
      {"took the launch, then silent", "A", true, "no reply"},
      {"took the launch, then ended", "A\x04", false, "ended"},
      {"took the launch, then gave up", "A\x15", false, "no reply"},
      {"closed before taking the launch", "", false, "unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir runtime("qm-run"), data("qm-data");
    FakeProgram program(runtime.path(), data.path(), c.answer, c.hold);
    SingleInstanceOptions briefly = in(runtime, {"x"});
    briefly.connect_wait = 500ms;
    briefly.reply_wait = 500ms;
    EXPECT_EQ(outcome_of(acquire_single_instance(data.path(), nullptr, briefly)), c.want);
  }
}

// A launch that gets no reply names the data directory in use, whether the
// program that holds it never takes the launch (stopped, frozen: its socket
// accepts and nothing reads) or takes it and never replies in time.
TEST(SingleInstance, ALaunchThatGetsNoReplyNamesTheDataDirectory) {
  TempDir runtime("qm-run"), data("qm-data");
  SingleInstanceOptions briefly = in(runtime, {"x"});
  briefly.connect_wait = 300ms;
  briefly.reply_wait = 300ms;
  {
    // Frozen: the lock held and the socket listening, but nothing accepts,
    // with as many launches waiting already as its backlog takes.
    const fs::path socket = single_instance_socket_path(runtime.path(), data.path());
    fs::path lock = socket;
    lock.replace_extension(".lock");
    qm::UniqueFd lock_fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock_fd);
    ASSERT_EQ(::flock(lock_fd.get(), LOCK_EX | LOCK_NB), 0);
    qm::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    qm::UniqueFd waiting(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(waiting.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto launch = std::async(
        std::launch::async, [&] { return acquire_single_instance(data.path(), nullptr, briefly); });
    if (launch.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the launch waited past its deadline";
      listener.reset();  // lets a blocked connect fail
    }
    auto outcome = launch.get();
    EXPECT_EQ(outcome_of(outcome), "unreachable");
    if (outcome.has_value() && std::holds_alternative<DataDirInUse>(*outcome)) {
      EXPECT_EQ(std::get<DataDirInUse>(*outcome).data_dir, data.path());
    }
    ::unlink(socket.c_str());
  }
  // Heard, but still starting when the launch stops waiting.
  SingleInstanceOptions first_options = in(runtime);
  first_options.reply_later = true;
  Activations activations;
  auto guard =
      expect_first(acquire_single_instance(data.path(), activations.callback(), first_options));
  ASSERT_NE(guard, nullptr);
  EXPECT_EQ(outcome_of(acquire_single_instance(data.path(), nullptr, briefly)), "no reply");
  EXPECT_EQ(activations.snapshot().size(), 1u);
}

// The socket that instance.address names is another user's (someone who
// holds the data directory's lock pointed it there): the launch sends it
// nothing, neither its working directory nor its arguments, and takes no
// reply from it.
TEST(SingleInstance, ALaunchSendsNothingToASocketOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a process as another user";
  TempDir runtime("qm-run"), parent("qm-data"), stranger_dir("qm-stranger");
  ASSERT_EQ(::chown(stranger_dir.path().c_str(), 65534, 65534), 0);
  const fs::path socket = stranger_dir.path() / "s.sock";
  auto stranger = qm::testing::ChildProcess::spawn_self(
      {{qm::testing::kChildActionVar, "single-instance-stranger"},
       {"QM_CHILD_SOCKET", socket.string()}});
  ASSERT_EQ(stranger.read_line(30s), "listening");

  // The data directory's lock held, with the stranger's socket as the
  // holder's address.
  const fs::path data = parent.path() / "data";
  fs::create_directory(data);
  qm::UniqueFd lock_fd(
      ::open((data / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock_fd);
  ASSERT_EQ(::flock(lock_fd.get(), LOCK_EX | LOCK_NB), 0);
  qm::testing::write_file(data / "instance.address", socket.string() + "\n");

  auto outcome = acquire_single_instance(data, nullptr, in(runtime, {"secret-arg"}, "/secret"));
  ASSERT_EQ(outcome_of(outcome), "other user");
  const auto& in_use = std::get<DataDirInUse>(*outcome);
  EXPECT_EQ(in_use.data_dir, data);
  EXPECT_EQ(in_use.socket, socket);
  EXPECT_EQ(in_use.owner, 65534u);
  EXPECT_EQ(stranger.read_line(30s), "got 0");
  EXPECT_EQ(stranger.wait(30s), 0);
}

// A launch holds the data folder it checked, or none: its lock is made in
// the folder checked, and once it is held there the path must still lead
// to that folder; else nothing is made by path and the launch ends, saying
// why. A data folder in a sticky folder, removed after the check by a
// program of the user's own (a cleaner of temporary folders) and made again
// at its name by another user, open to all, gets nothing of the start.
TEST(SingleInstance, ALaunchHoldsTheDataFolderItCheckedOrEndsSayingWhy) {
  TempDir runtime("qm-run"), parent("qm-data");
  ASSERT_EQ(::chmod(parent.path().c_str(), 0755), 0);  // for the other user to reach in
  const fs::path sticky = parent.path() / "sticky";
  ASSERT_TRUE(fs::create_directory(sticky));
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  const bool other_user = !testing::OtherUser::unavailable();

  // A folder open to all at `at`: made by another user when this process
  // may run one, else by this one (the launch cannot tell).
  auto made_by_someone_else = [&](const fs::path& at) {
    const std::string path = at.string();
    auto make = [path] {
      return ::mkdir(path.c_str(), 0777) == 0 && ::chmod(path.c_str(), 0777) == 0;
    };
    if (!other_user) {
      ASSERT_TRUE(make()) << path << ": " << std::strerror(errno);
      return;
    }
    auto other = testing::OtherUser::start([&](int report) {
      const char result = make() ? 'y' : 'n';
      return ::write(report, &result, 1) == 1 ? 0 : 1;
    });
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(other->started(30s));
    EXPECT_EQ(other->finish(30s), "y") << path;
  };
  auto replaced = [](const fs::path& data) {
    return "the data folder " + data.string() +
           " was removed or replaced after this start checked it: another program changes it; "
           "start again, or with another --data-dir";
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& data)> meanwhile;  // after the check
    // nullopt: the launch is first and holds the folder checked.
    std::function<std::string(const fs::path& data)> why;
  };
  const std::vector<Case> cases = {
      {"left as it was", [](const fs::path&) {}, nullptr},
      {"removed", [](const fs::path& data) { ASSERT_EQ(::rmdir(data.c_str()), 0); }, replaced},
      {"removed, and another user's folder made at its name",
       [&](const fs::path& data) {
         ASSERT_EQ(::rmdir(data.c_str()), 0);
         made_by_someone_else(data);
       },
       replaced},
      {"moved away, and another folder of this user made at its name",
       [](const fs::path& data) {
         fs::rename(data, data.string() + "-moved");
         fs::create_directory(data);
       },
       replaced},
      {"its lock cannot be made there",
       [](const fs::path& data) { fs::create_directory(data / "instance.lock"); },
       [](const fs::path& data) {
         return "the data folder " + data.string() + " cannot be held by this start: its lock " +
                (data / "instance.lock").string() +
                " cannot be made (Is a directory), and without it a second start could use the "
                "folder at the same time";
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = sticky / ("data-" + std::to_string(++n));
    auto checked = open_data_dir(data);
    ASSERT_TRUE(checked.has_value()) << checked.error();
    c.meanwhile(data);
    SingleInstanceOptions options = in(runtime);
    options.data_dir_fd = checked.value().get();
    auto outcome = acquire_single_instance(data, nullptr, options);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    if (!c.why) {
      auto* first = std::get_if<std::unique_ptr<SingleInstanceGuard>>(&outcome.value());
      ASSERT_NE(first, nullptr) << outcome_of(outcome);
      EXPECT_TRUE((*first)->holds_data_dir());
      EXPECT_TRUE(fs::exists(data / "instance.lock"));
      continue;
    }
    const auto* lost = std::get_if<DataDirNotHeld>(&outcome.value());
    ASSERT_NE(lost, nullptr) << outcome_of(outcome);
    EXPECT_EQ(lost->data_dir, data);
    EXPECT_EQ(lost->why, c.why(data));
    // Nothing of the launch at the path: no address for later launches.
    EXPECT_FALSE(fs::exists(data / "instance.address"));
    // The runtime directory's slot is free again for the next launch.
    auto next = expect_first(acquire_single_instance(data, nullptr, in(runtime)));
    EXPECT_NE(next, nullptr);
  }
}

// Without a folder the caller checked, the data directory's lock is made
// only in a folder of this user: one that another user made at the path
// first, open to all, is not taken for the program's own.
TEST(SingleInstance, TheDataDirectoryLockIsMadeOnlyInTheProgramsOwnFolder) {
  TempDir runtime("qm-run"), parent("qm-data");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a folder to another user";
  const fs::path theirs = parent.path() / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  auto alone = expect_first(acquire_single_instance(theirs, nullptr, in(runtime)));
  ASSERT_NE(alone, nullptr);
  EXPECT_FALSE(alone->holds_data_dir());
  EXPECT_TRUE(fs::is_empty(theirs));
}

TEST(SingleInstance, DroppingTheGuardReturnsWhileAClientStaysSilent) {
  TempDir runtime("qm-run"), data("qm-data");
  auto guard = expect_first(acquire_single_instance(data.path(), nullptr, in(runtime)));
  ASSERT_NE(guard, nullptr);
  // A client that connects and never sends its message.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, guard->socket_path().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  guard.reset();  // must not wait for the client
  ::close(fd);
}

// Where no socket can be made in the runtime directory (it cannot be
// made, or the socket's path is too long for an address), the program
// starts all the same: the data directory's lock decides who is first, and
// later launches, from there or from a runtime directory that works, find
// it where instance.address says.
TEST(SingleInstance, WithoutASocketInTheRuntimeDirectoryTheDataDirectoryLeadsToTheProgram) {
  TempDir parent("qm-run"), working("qm-run");
  struct Case {
    const char* label;
    fs::path runtime_dir;
  };
  const Case cases[] = {
      {"a runtime directory that cannot be made", parent.path() / "missing"},
      {"a socket path too long for an address", parent.path() / std::string(120, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir data("qm-data");
    SingleInstanceOptions options;
    options.runtime_dir = c.runtime_dir;
    Activations activations;
    auto first =
        expect_first(acquire_single_instance(data.path(), activations.callback(), options));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->unreachable_reason(), "");
    EXPECT_TRUE(first->holds_data_dir());
    EXPECT_TRUE(first->socket_path().string().starts_with("@")) << first->socket_path();

    options.args = {"from the same runtime directory"};
    EXPECT_EQ(outcome_of(acquire_single_instance(data.path(), nullptr, options)), "reply: ");
    EXPECT_EQ(outcome_of(acquire_single_instance(data.path(), nullptr,
                                                 in(working, {"from a working one"}))),
              "reply: ");
    ASSERT_TRUE(eventually([&] { return activations.snapshot().size() == 2; }));
    EXPECT_EQ(activations.snapshot()[0].args,
              std::vector<std::string>{"from the same runtime directory"});
    EXPECT_EQ(activations.snapshot()[1].args, std::vector<std::string>{"from a working one"});
    EXPECT_FALSE(fs::exists(c.runtime_dir));

    // Gone, it leaves no address behind, and the next launch is first.
    first.reset();
    EXPECT_FALSE(fs::exists(data.path() / "instance.address"));
    EXPECT_NE(expect_first(acquire_single_instance(data.path(), nullptr, options)), nullptr);
  }

  // Neither a socket nor the data directory's lock (the directory cannot be
  // made): it starts, saying why no launch can reach it.
  TempDir blocked("qm-data");
  qm::testing::write_file(blocked / "file", "not a directory");
  SingleInstanceOptions options;
  options.runtime_dir = parent.path() / "missing";
  auto alone = expect_first(acquire_single_instance(blocked / "file" / "data", nullptr, options));
  ASSERT_NE(alone, nullptr);
  EXPECT_FALSE(alone->holds_data_dir());
  EXPECT_EQ(alone->socket_path(), fs::path());
  EXPECT_NE(alone->unreachable_reason(), "");
}

// A program that holds the data directory but could make no socket at all
// is not started beside: a launch says it cannot reach it.
TEST(SingleInstance, ALaunchStopsAtAHeldDataDirectoryWithoutAnAddress) {
  TempDir runtime("qm-run"), data("qm-data");
  qm::UniqueFd lock_fd(
      ::open((data / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock_fd);
  ASSERT_EQ(::flock(lock_fd.get(), LOCK_EX | LOCK_NB), 0);
  SingleInstanceOptions briefly = in(runtime);
  briefly.connect_wait = 300ms;
  EXPECT_EQ(outcome_of(acquire_single_instance(data.path(), nullptr, briefly)), "unreachable");
}

}  // namespace
}  // namespace quillmar::app::shell

/*
 * Drives the dispatcher from a command name and JSON arguments to the recorded answer.
 * CatalogueDispatch registers a counting handler for each catalogue command and runs sync commands
 * inline, so table-wide tests can tell a refused call, whose handler did not run, from an accepted
 * one. DispatcherThreads posts sync commands to a real loop thread instead and looks at threads,
 * order and the single answer per call. The remaining tests cover the handler table: which names,
 * parameter records and result types it accepts, and whether the features together fill it. Tests
 * wait on Answers before reading what a handler stored.
 */
#include "app/ipc/dispatcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/commands/chat.hpp"
#include "app/commands/projects.hpp"
#include "app/commands/servers.hpp"
#include "app/commands/settings.hpp"
#include "app/dto/params.hpp"
#include "dispatch_support.hpp"

namespace quillmar::app::ipc {
namespace {

using testing::Answer;
using testing::Answers;
using testing::LoopThread;
using ::testing::StartsWith;

// Plain error texts go out as JSON strings, so the expected text needs the same quotes and
// escapes: `a "b"` becomes `"a \"b\""`.
std::string json_string(const std::string& text) {
  return Json(text).dump();
}

// Whether the call carries `key` with a value other than null.
bool given(const CommandCall& call, std::string_view key) {
  qm::json::Value root = call.args().value();
  // Arguments that are not an object, such as a list, carry no keys.
  if (!root.is_object()) return false;
  auto value = root.find(key);
  return value && !value->is_null();
}

// Every catalogue command with a handler that counts its runs and answers
// null; sync commands run inline, as on the loop thread itself.
class CatalogueDispatch : public ::testing::Test {
 protected:
  CatalogueDispatch() {
    CommandHandlers handlers;
    for (const CommandSpec& spec : command_catalogue()) {
      // An owned copy, because the handler keeps the name after this loop iteration has ended.
      std::string name(spec.name);
      EXPECT_TRUE(handlers
                      .add(spec.name,
                           [this, name](const CommandCall& call, CommandReply reply) {
                             {
                               // Async commands run this handler on tasks of their own while the
                               // test's thread reads the counts, hence the lock.
                               std::lock_guard lock(mu_);
                               ++runs_[name];
                               // Which optional arguments the handler saw.
                               for (const ArgSpec& arg : call.spec().args)
                                 if (arg.type.nullable && given(call, arg.key))
                                   ++seen_optional_[name];
                             }
                             // Answered after the count is stored and outside the lock, so a test
                             // that has seen the answer also sees the run.
                             reply.resolve(Json(nullptr));
                           })
                      .has_value());
    }
    // Runs the posted job at once on the calling thread. The handlers capture `this` and use the
    // maps and the mutex of this fixture.
    dispatcher_.emplace(std::move(handlers), [](std::function<void()> job) { job(); });
  }

  // Sends one call and returns its answer, found by its position in the list. That works because
  // calls are made one at a time: with three answers recorded before, the new one is at index 3.
  // After a time-out the test has failed and a default Answer with `ok` false is returned.
  Answer call(const std::string& command, const std::string& args) {
    auto parsed = shell::IpcArgs::parse(args);
    EXPECT_TRUE(parsed.has_value()) << args;
    const std::size_t before = answers_.all().size();
    dispatcher_->invoke(command, std::move(parsed).value(), answers_.reply(command));
    EXPECT_TRUE(answers_.wait_for(before + 1)) << command << " " << args;
    auto all = answers_.all();
    return all.size() > before ? all[before] : Answer{};
  }

  int runs(const std::string& name) {
    // The lookup below inserts a zero for a name that has not run, so even this reader changes the
    // map and needs the lock.
    std::lock_guard lock(mu_);
    return runs_[name];
  }
  int total_runs() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& [_, count] : runs_) n += count;
    return n;
  }

  std::mutex mu_;
  std::map<std::string, int> runs_;
  std::map<std::string, int> seen_optional_;
  Answers answers_;
  // Declared last and so destroyed first, together with the handlers that refer to the members
  // above.
  std::optional<Dispatcher> dispatcher_;
};

// Returns null both for a command without arguments and for one whose arguments are all nullable;
// the caller treats the two alike.
const ArgSpec* first_required(const CommandSpec& spec) {
  for (const ArgSpec& arg : spec.args)
    if (!arg.type.nullable) return &arg;
  return nullptr;
}

TEST_F(CatalogueDispatch, EachCommandWithoutItsFirstRequiredKeyIsRefusedBeforeItsHandler) {
  for (const CommandSpec& spec : command_catalogue()) {
    SCOPED_TRACE(spec.name);
    const std::string name(spec.name);
    const ArgSpec* required = first_required(spec);
    Answer answer = call(name, "{}");
    if (!required) {
      // Every argument optional: none given is a valid call.
      EXPECT_TRUE(answer.ok) << answer.json;
      // Exactly one run also shows that the dispatcher does not call a handler twice for one
      // invocation.
      EXPECT_EQ(runs(name), 1);
      continue;
    }
    const std::string key(required->key);
    EXPECT_FALSE(answer.ok);
    // The whole text is compared. For a required key `id` of `remove_server` it reads: invalid
    // args `id` for command `remove_server`: missing required key id.
    EXPECT_EQ(answer.json, json_string("invalid args `" + key + "` for command `" + name +
                                       "`: missing required key " + key));
    EXPECT_EQ(runs(name), 0);
  }
}

TEST_F(CatalogueDispatch, EachCommandWithAWrongTypeInItsFirstArgumentIsRefused) {
  for (const CommandSpec& spec : command_catalogue()) {
    // Without arguments there is no key that could hold a wrong value.
    if (spec.args.empty()) continue;
    SCOPED_TRACE(spec.name);
    const std::string name(spec.name);
    const ArgSpec& arg = spec.args.front();
    const std::string key(arg.key);
    // The remaining required keys are left out on purpose. Arguments are checked in declared
    // order, so the wrong type in the first one is reported before the missing later ones. A
    // nullable first argument must refuse the 5 as well.
    Answer answer = call(name, "{\"" + key + "\": 5}");
    EXPECT_FALSE(answer.ok);
    const std::string prefix = "invalid args `" + key + "` for command `" + name + "`: ";
    // Tested before the kind, as a list of texts has kind Text too but must complain about the
    // missing sequence.
    if (arg.type.list) {
      EXPECT_EQ(answer.json,
                json_string(prefix + "invalid type: integer `5`, expected a sequence"));
    } else if (arg.type.kind == ValueKind::Text) {
      EXPECT_EQ(answer.json, json_string(prefix + "invalid type: integer `5`, expected a string"));
    } else if (arg.type.kind == ValueKind::Flag) {
      EXPECT_EQ(answer.json, json_string(prefix + "invalid type: integer `5`, expected a boolean"));
    } else {
      // The payload type's own decoder words what it expected.
      EXPECT_THAT(answer.json, StartsWith("\"" + prefix + "invalid type: integer `5`, expected "));
    }
    EXPECT_EQ(runs(name), 0);
  }
}

TEST_F(CatalogueDispatch, EachEnumerationOutsideItsNamesIsRefused) {
  int checked = 0;
  for (const CommandSpec& spec : command_catalogue()) {
    for (std::size_t i = 0; i < spec.args.size(); ++i) {
      // Skips arguments that are not enumerations, lists of enumerations, and payload types that
      // have no sample.
      if (!testing::is_known_enum(spec.args[i].type)) continue;
      SCOPED_TRACE(std::string(spec.name) + " " + std::string(spec.args[i].key));
      // The arguments before it valid, so that this one is the first fault.
      // "Low" differs from a name only in case.
      std::string args = "{";
      for (std::size_t j = 0; j < i; ++j) {
        // Dereferenced without a test, so each argument declared before an enumeration needs a
        // sample. A new record type in such a place has to be added to samples() first.
        args += "\"" + std::string(spec.args[j].key) +
                "\": " + *testing::sample_value(spec.args[j].type) + ", ";
      }
      args += "\"" + std::string(spec.args[i].key) + "\": \"Low\"}";
      const std::string name(spec.name);
      Answer answer = call(name, args);
      EXPECT_FALSE(answer.ok);
      // Compares the beginning alone; the list of accepted names that follows differs from one
      // enumeration to the next.
      EXPECT_THAT(answer.json,
                  StartsWith("\"invalid args `" + std::string(spec.args[i].key) +
                             "` for command `" + name + "`: unknown variant `Low`, expected "));
      EXPECT_EQ(runs(name), 0);
      ++checked;
    }
  }
  // Without this the test would pass with nothing checked if no type were recognised as an
  // enumeration.
  EXPECT_GT(checked, 0);
}

TEST_F(CatalogueDispatch, OptionalArgumentsNullOrAbsentAreTheSameCall) {
  for (const CommandSpec& spec : command_catalogue()) {
    // Two argument texts are built side by side. Nullable arguments are left out of the first and
    // given as null in the second; required ones get the same sample in both.
    std::string absent = "{", null = "{";
    bool sampled = true;
    for (const ArgSpec& arg : spec.args) {
      const std::string member = "\"" + std::string(arg.key) + "\": ";
      if (arg.type.nullable) {
        null += member + "null, ";
        continue;
      }
      auto value = testing::sample_value(arg.type);
      if (!value) sampled = false;
      absent += member + value.value_or("null") + ", ";
      null += member + value.value_or("null") + ", ";
    }
    if (!sampled) continue;  // a record the tests have no sample of
    auto close = [](std::string& s) {
      // Cuts the trailing comma and space: `{"id": "x", ` becomes `{"id": "x"}`. A lone `{` has
      // nothing to cut and becomes `{}`.
      if (s.size() > 1) s.resize(s.size() - 2);
      s += "}";
    };
    close(absent);
    close(null);
    SCOPED_TRACE(std::string(spec.name) + " " + null);
    const std::string name(spec.name);
    EXPECT_TRUE(call(name, absent).ok);
    EXPECT_TRUE(call(name, null).ok);
    EXPECT_EQ(runs(name), 2);
    std::lock_guard lock(mu_);
    // Counted over both runs: in neither did the handler find an optional key with a value, so an
    // explicit null looks the same to it as a missing key.
    EXPECT_EQ(seen_optional_[name], 0);
  }
}

TEST_F(CatalogueDispatch, ValuesInsideListsAndDuplicateKeysAreChecked) {
  struct Case {
    std::string command, args, error;
  };
  // These faults lie deeper than a wrong top-level type: an element inside a list, a key given
  // twice, an argument after a valid one, and arguments that are not an object.
  const Case cases[] = {
      {"create_session", R"({"skills": ["a", 5]})",
       "invalid args `skills` for command `create_session`: invalid type: integer `5`, "
       "expected a string"},
      {"disconnect_server", R"({"id": "a", "id": "b"})",
       "invalid args `id` for command `disconnect_server`: duplicate field `id`"},
      {"set_project_allow_shell", R"({"id": "p", "allowShell": "yes"})",
       "invalid args `allowShell` for command `set_project_allow_shell`: invalid type: string "
       "\"yes\", expected a boolean"},
      // The first fault in declared order wins, wherever it is in the text.
      {"save_subagent_content", R"({"content": 1, "name": 2})",
       "invalid args `name` for command `save_subagent_content`: invalid type: integer `2`, "
       "expected a string"},
      // Not an object: no keys at all.
      {"remove_server", R"(["x"])",
       "invalid args `id` for command `remove_server`: missing required key id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Answer answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok);
    // json_string() also escapes the quotes around `yes` in the boolean case, as the real answer
    // must.
    EXPECT_EQ(answer.json, json_string(c.error));
  }
  // The calls share one dispatcher, so a single total at the end covers the whole table.
  EXPECT_EQ(total_runs(), 0);
}

TEST_F(CatalogueDispatch, NamesThatAreNotExactlyACommandAreNotFound) {
  // Includes the empty name, whose answer has two spaces in a row: "Command  not found".
  std::vector<std::string> names = {"", " ", "plugin:opener|open_url", "list_server",
                                    "list_serverss"};
  for (const CommandSpec& spec : command_catalogue()) {
    // Five near misses of each real name: a letter added, a letter cut, a space before, a space
    // after and a capital first letter.
    const std::string name(spec.name);
    names.push_back(name + "s");
    names.push_back(name.substr(0, name.size() - 1));
    names.push_back(" " + name);
    names.push_back(name + " ");
    std::string upper = name;
    // Shifts an ASCII lower-case letter to upper case, `l` to `L`. It relies on command names
    // starting with a lower-case letter.
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    names.push_back(upper);
  }
  for (const std::string& name : names) {
    if (find_command(name)) continue;  // one byte shorter can be another command
    SCOPED_TRACE(name);
    Answer answer = call(name, "{}");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, json_string("Command " + name + " not found"));
  }
  EXPECT_EQ(total_runs(), 0);
}

TEST(DispatchCommand, AnUnknownNameIsLeftUnansweredForTheCaller) {
  Dispatcher dispatcher(CommandHandlers(), [](std::function<void()> job) { job(); });
  Answers answers;
  // Kept in a variable so that it can be asked afterwards whether it was answered.
  auto reply = answers.reply("nope");
  EXPECT_FALSE(dispatcher.dispatch_command("nope", shell::IpcArgs::parse("{}").value(), reply));
  EXPECT_FALSE(reply.answered());
  // The handler table is empty, yet the result is true: it says that the name is in the catalogue
  // and the dispatcher has taken the call, not that the command succeeded.
  EXPECT_TRUE(dispatcher.dispatch_command("list_servers", shell::IpcArgs::parse("{}").value(),
                                          answers.reply("list_servers")));
}

// ---- threads, order, one answer ------------------------------------------------

class DispatcherThreads : public ::testing::Test {
 protected:
  void start(CommandHandlers handlers) {
    // Sync commands are handed to the loop thread here, so unlike in CatalogueDispatch they do not
    // run on the thread that invokes them.
    dispatcher_.emplace(std::move(handlers),
                        [this](std::function<void()> job) { loop_.post(std::move(job)); });
  }
  void invoke(const std::string& command, const std::string& args) {
    // Returns without waiting; a test follows its calls with `answers_.wait_for()`. An empty
    // argument text is accepted as well as `{}`.
    dispatcher_->invoke(command, shell::IpcArgs::parse(args).value(), answers_.reply(command));
  }

  LoopThread loop_;
  Answers answers_;
  std::optional<Dispatcher> dispatcher_;
};

TEST_F(DispatcherThreads, SyncCommandsRunOnTheLoopAndAsyncOnesOnTasksOfTheirOwn) {
  std::mutex mu;
  std::map<std::string, std::thread::id> ran_on;
  // Makes a handler that notes its thread under its own name. The name is copied into it, while
  // the mutex and the map are taken by reference and must outlive the calls.
  auto record = [&](std::string name) {
    return [&, name](const CommandCall&, CommandReply reply) {
      {
        std::lock_guard lock(mu);
        // Stored before the reply is resolved, so once four answers are in, the map has its four
        // entries.
        ran_on[name] = std::this_thread::get_id();
      }
      reply.resolve(Json(nullptr));
    };
  };
  CommandHandlers handlers;
  for (const char* name : {"list_connections", "list_servers", "list_models", "list_artifacts"})
    ASSERT_TRUE(handlers.add(name, record(name)).has_value());
  start(std::move(handlers));
  invoke("list_connections", "");
  invoke("list_servers", "");
  invoke("list_models", "{}");
  invoke("list_artifacts", "{}");
  ASSERT_TRUE(answers_.wait_for(4));
  std::lock_guard lock(mu);
  // Both sync commands share the loop's thread.
  EXPECT_EQ(ran_on["list_connections"], loop_.id());
  EXPECT_EQ(ran_on["list_servers"], loop_.id());
  for (const char* async : {"list_models", "list_artifacts"}) {
    EXPECT_NE(ran_on[async], loop_.id()) << async;
    EXPECT_NE(ran_on[async], std::this_thread::get_id()) << async;
  }
  // The two async commands are also told apart from each other: they do not share one worker
  // thread.
  EXPECT_NE(ran_on["list_models"], ran_on["list_artifacts"]);
}

TEST_F(DispatcherThreads, AsyncCallsAnswerInCompletionOrder) {
  // Shared: the fast task may still be leaving count_down() when the test ends.
  auto fast_answered = std::make_shared<std::latch>(1);
  CommandHandlers handlers;
  ASSERT_TRUE(handlers
                  .add("get_session_messages",
                       [fast_answered](const CommandCall& call, CommandReply reply) {
                         // One handler plays both parts, told apart by the id. The slow call waits
                         // up to 1000 × 10 ms = 10 s for the fast one. If async calls ran one
                         // after another, it would give up after that time and answer first, which
                         // the order check catches.
                         if (call.params<dto::IdConnectionParams>().id == "slow") {
                           // Bounded: the test fails on the order, not by hanging.
                           for (int i = 0; i < 1000 && !fast_answered->try_wait(); ++i)
                             std::this_thread::sleep_for(std::chrono::milliseconds(10));
                         }
                         // Answered before the latch is opened below, so the slow call cannot
                         // overtake the fast answer.
                         reply.resolve(Json(call.params<dto::IdConnectionParams>().id));
                         if (call.params<dto::IdConnectionParams>().id == "fast")
                           fast_answered->count_down();
                       })
                  .has_value());
  start(std::move(handlers));
  invoke("get_session_messages", R"({"id": "slow"})");
  invoke("get_session_messages", R"({"id": "fast"})");
  ASSERT_TRUE(answers_.wait_for(2));
  auto all = answers_.all();
  EXPECT_EQ(all[0].json, R"("fast")");
  EXPECT_EQ(all[1].json, R"("slow")");
}

TEST_F(DispatcherThreads, AnAsyncArgumentErrorIsAnsweredFromTheTask) {
  // No handler is registered: the argument error has to be found and answered before a handler is
  // needed.
  start(CommandHandlers());
  invoke("send_prompt", R"({"sessionId": "s", "content": 1})");
  ASSERT_TRUE(answers_.wait_for(1));
  Answer answer = answers_.all()[0];
  EXPECT_EQ(answer.json, json_string("invalid args `content` for command `send_prompt`: invalid "
                                     "type: integer `1`, expected a string"));
  // Neither the invoking thread nor the loop: for an async command the arguments are also checked
  // on its task.
  EXPECT_NE(answer.thread, std::this_thread::get_id());
  EXPECT_NE(answer.thread, loop_.id());
}

TEST_F(DispatcherThreads, EveryCallIsAnsweredExactlyOnce) {
  // Holds a reply beyond its handler's return. It is written on the loop thread and read here, so
  // it must not be touched before the drained job below has run.
  std::optional<CommandReply> kept;
  CommandHandlers handlers;
  // Answers twice: the second is dropped.
  ASSERT_TRUE(handlers
                  .add("list_connections",
                       [](const CommandCall&, CommandReply reply) {
                         EXPECT_TRUE(reply.resolve(Json::array()));
                         // fail() returns false because the reply has been used up, and the error
                         // text is not sent.
                         EXPECT_FALSE(reply.fail(AppError::other("late")));
                       })
                  .has_value());
  // Forgets to answer.
  ASSERT_TRUE(handlers.add("list_profiles", [](const CommandCall&, CommandReply) {}).has_value());
  // A library encoder that throws.
  ASSERT_TRUE(handlers
                  .add("list_models",
                       [](const CommandCall&, CommandReply) -> void {
                         // The dispatcher turns the exception into an error answer holding its
                         // what() text.
                         throw std::runtime_error("[json.exception.type_error.316] bad bytes");
                       })
                  .has_value());
  // A result whose encoding fails.
  ASSERT_TRUE(handlers
                  .add("list_known_providers",
                       [](const CommandCall&, CommandReply reply) {
                         // The encoder's error text becomes the failure answer instead of a
                         // result.
                         reply.resolve_encoded(qm::Unexpected{std::string("cannot encode")});
                       })
                  .has_value());
  // An application error, answered later from another thread.
  ASSERT_TRUE(handlers
                  .add("remove_server",
                       [&](const CommandCall&, CommandReply reply) { kept.emplace(reply); })
                  .has_value());
  start(std::move(handlers));
  invoke("list_connections", "");
  invoke("list_profiles", "");
  invoke("list_models", "{}");
  invoke("list_known_providers", "");
  invoke("remove_server", R"({"id": "s1"})");
  // Four, not five: the reply of remove_server is still held in `kept`.
  ASSERT_TRUE(answers_.wait_for(4));
  // The loop runs jobs in order: once this one has run, so has remove_server's
  // handler.
  std::promise<void> drained;
  // The promise does more than order the jobs. Waiting on its future also synchronises with the
  // loop thread, so that `kept` can be read below without a data race.
  loop_.post([&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(kept.has_value());
  // The thread gets its own copy of the reply and is joined, so the answer has been given before
  // the held copy goes away.
  std::thread([reply = *kept] { reply.fail(AppError::not_found("no server s1")); }).join();
  // Drops the last copy held here. As the call has been answered, this must not produce the "ended
  // without answering" error.
  kept.reset();
  ASSERT_TRUE(answers_.wait_for(5));
  std::map<std::string, Answer> by_command;
  for (const Answer& a : answers_.all()) {
    // The map is keyed by command and each command was invoked once, so a name already present
    // means a second answer.
    EXPECT_FALSE(by_command.count(a.command)) << "second answer for " << a.command;
    by_command[a.command] = a;
  }
  EXPECT_TRUE(by_command["list_connections"].ok);
  EXPECT_EQ(by_command["list_connections"].json, "[]");
  // The last copy of the reply went away unused, and the dispatcher answered in the handler's
  // place.
  EXPECT_EQ(by_command["list_profiles"].json,
            json_string("command handler for `list_profiles` ended without answering"));
  EXPECT_EQ(by_command["list_models"].json,
            json_string("[json.exception.type_error.316] bad bytes"));
  EXPECT_EQ(by_command["list_known_providers"].json, json_string("cannot encode"));
  // An AppError goes out as an object with kind and message, unlike the plain strings above.
  EXPECT_EQ(by_command["remove_server"].json, R"({"kind":"not_found","message":"no server s1"})");
  EXPECT_EQ(answers_.all().size(), 5u);
}

TEST(CommandHandlers, RefuseNamesOutsideTheCatalogueAndASecondHandler) {
  CommandHandlers handlers;
  auto noop = [](const CommandCall&, CommandReply) {};
  EXPECT_TRUE(handlers.add("list_servers", noop).has_value());
  auto twice = handlers.add("list_servers", noop);
  ASSERT_FALSE(twice.has_value());
  // A second add() is refused rather than overriding the first; replace() below is the way to
  // change a handler that is already set.
  EXPECT_EQ(twice.error(), "command `list_servers` already has a handler");
  // Names are matched by exact case, so a capital letter makes this one unknown.
  auto unknown = handlers.add("List_servers", noop);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "no command `List_servers` in the catalogue");
  EXPECT_TRUE(handlers.replace("list_servers", noop).has_value());
}

TEST(CommandHandlers, BindChecksTheRecordAndTheResultAgainstTheCatalogue) {
  CommandHandlers handlers;
  // The mismatch is reported when the body is bound, before a call could arrive with arguments it
  // cannot read. The body's parameter record is compared first with the one the catalogue names
  // for the command.
  auto wrong_record =
      handlers.bind("delete_provider", [](const dto::IdParams&) -> AppResult<void> { return {}; });
  ASSERT_FALSE(wrong_record.has_value());
  EXPECT_EQ(wrong_record.error(),
            "command `delete_provider` is bound to a body taking another parameter record");
  // The record is right this time, so the failure comes from the result: a string where the
  // catalogue expects none.
  auto wrong_result = handlers.bind(
      "delete_provider",
      [](const dto::NameParams&) -> AppResult<std::string> { return std::string("x"); });
  ASSERT_FALSE(wrong_result.has_value());
  EXPECT_EQ(wrong_result.error(),
            "command `delete_provider` is bound to a body returning another result type");
  // Succeeds after two refused attempts, so a failed bind() leaves no handler behind that would
  // block the name.
  EXPECT_TRUE(
      handlers.bind("delete_provider", [](const dto::NameParams&) -> AppResult<void> { return {}; })
          .has_value());
  EXPECT_FALSE(handlers.bind("nope", [](const dto::NoParams&) {}).has_value());
}

// A typed body gets the arguments decoded and answers with its value
// encoded; its error goes out as the tagged error object.
TEST(CommandHandlers, ABoundBodyReadsItsRecordAndAnswersItsTypedResult) {
  CommandHandlers handlers;
  std::vector<dto::ImagePayload> seen_images;
  ASSERT_TRUE(handlers
                  .bind("send_prompt",
                        [&](const dto::SendPromptParams& p) -> AppResult<void> {
                          // Copied out on the command's task and read by the test after the answer
                          // has arrived; the recorder's lock puts the two in order.
                          seen_images = p.images;
                          if (p.content == "fail") return qm::Unexpected{AppError::invalid("no")};
                          return {};
                        })
                  .has_value());
  ASSERT_TRUE(handlers
                  .bind("list_available_skills",
                        [](const dto::ConnectionParams& p) -> AppResult<std::vector<std::string>> {
                          // value_or() makes an absent optional argument visible in the answer:
                          // without `connectionId` the first element is "active".
                          return std::vector<std::string>{p.connection_id.value_or("active"), "b"};
                        })
                  .has_value());
  Dispatcher dispatcher(std::move(handlers), [](std::function<void()> job) { job(); });
  Answers answers;
  // Same scheme as CatalogueDispatch::call(), for a dispatcher local to this test: the answer to
  // the one call in progress is at index `before`.
  auto invoke = [&](const std::string& command, const std::string& args) {
    const std::size_t before = answers.all().size();
    dispatcher.invoke(command, shell::IpcArgs::parse(args).value(), answers.reply(command));
    EXPECT_TRUE(answers.wait_for(before + 1));
    return answers.all().at(before);
  };
  Answer ok = invoke(
      "send_prompt",
      R"({"sessionId":"s","content":"hi","images":[{"data":"QUJD","mimeType":"image/png"}]})");
  EXPECT_TRUE(ok.ok);
  // A body without a result value answers with JSON null.
  EXPECT_EQ(ok.json, "null");
  ASSERT_EQ(seen_images.size(), 1u);
  // The image data reaches the body as the text that was sent; it is not decoded on the way.
  EXPECT_EQ(seen_images[0], (dto::ImagePayload{"QUJD", "image/png"}));
  Answer failed = invoke("send_prompt", R"({"sessionId":"s","content":"fail","images":[]})");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.json, R"({"kind":"invalid","message":"no"})");
  Answer list = invoke("list_available_skills", R"({"connectionId":"local:x"})");
  EXPECT_TRUE(list.ok);
  EXPECT_EQ(list.json, R"(["local:x","b"])");
  EXPECT_EQ(invoke("list_available_skills", "{}").json, R"(["active","b"])");
}

// ---- every command has its handler ----------------------------------------------

TEST(CommandHandlers, TheFeaturesCoverTheCatalogue) {
  // Nothing is dispatched, so default-built contexts are enough; the test looks at registration
  // alone.
  CommandHandlers handlers;
  ASSERT_TRUE(
      commands::add_settings_handlers(handlers, std::make_shared<commands::SettingsContext>())
          .has_value());
  // Shared by the project and artifact handlers, as the servers context is by the server and
  // connection handlers.
  auto projects = std::make_shared<commands::ProjectsContext>();
  auto servers = std::make_shared<commands::ServersContext>();
  ASSERT_TRUE(commands::add_project_handlers(handlers, projects).has_value());
  ASSERT_TRUE(commands::add_artifact_handlers(handlers, projects).has_value());
  ASSERT_TRUE(commands::add_server_handlers(handlers, servers).has_value());
  ASSERT_TRUE(commands::add_connection_handlers(handlers, servers).has_value());
  ASSERT_TRUE(
      commands::add_chat_handlers(handlers, std::make_shared<commands::ChatContext>()).has_value());
  // missing() names the catalogue commands left without a handler, so a new command that no
  // feature registers is listed in the failure.
  EXPECT_THAT(handlers.missing(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quillmar::app::ipc

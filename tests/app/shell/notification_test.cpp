// Notifications reach a recording org.freedesktop.Notifications service on a
// private session bus (dbus-run-session), and a click the service reports
// reaches the page as an event.
#include <gio/gio.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/plugin_host.hpp"
#include "plugin_test_support.hpp"
#include "support/subprocess.hpp"
#include "testing/eventually.hpp"

namespace quillmar::app::shell {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// One record per Notify call, in order of arrival. The id stays 0 until on_call assigns one, and
// the ids it assigns start at 1.
struct Shown {
  std::uint32_t id = 0;
  std::string app_name;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
};

// A notification server that records what it is asked to show. It runs its
// own connection on its own thread and main context.
class RecordingNotificationServer {
 public:
  // Blocks until run() has taken the bus name or failed, for at most 10 s, so a test that finds
  // ok() true can send at once. A startup that fails or takes too long leaves ok_ false.
  explicit RecordingNotificationServer(const std::string& address) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, &ready] { run(address, ready); });
    ok_ = started.wait_for(10s) == std::future_status::ready && started.get();
  }
  ~RecordingNotificationServer() {
    if (loop_ != nullptr) {
      // The quit is queued on the server's own context, so it runs on the server thread, and it
      // still takes effect if the loop has not begun to run yet. A null loop_ means startup
      // failed; run() then returns by itself and needs no quit.
      g_main_context_invoke(
          context_,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    // run() uses the members up to its last line, so they may not be destroyed before it has
    // returned.
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return ok_; }

  // Hands out a copy taken under the lock, because on_call may append from the server thread at
  // the same moment.
  std::vector<Shown> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

  // Reports a click on notification `id`, as a server does.
  void click(std::uint32_t id) {
    // No destination is named, so the bus passes the signal to whoever subscribed to it. "default"
    // is the key half of the "default"/"Open" action pair. GDBus lets the test thread emit on a
    // connection that the server thread serves.
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, "default"), nullptr);
    // Emitting only queues the signal; the flush puts it on the wire before click() returns.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  // Body of the server thread: connect, export the object, take the name, report through `ready`,
  // then serve until the destructor quits the loop. Each step runs only if the one before it
  // succeeded.
  void run(const std::string& address, std::promise<bool>& ready) {
    context_ = g_main_context_new();
    // GDBus calls on_call in the context that is the thread default when the object is registered,
    // so this has to come before the registration below.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    // A connection of its own, not the process's shared session connection, so it can be closed at
    // the end without GLib ending the test program.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node =
        connection_ ? g_dbus_node_info_new_for_xml(kIntrospection, &error) : nullptr;
    static const GDBusInterfaceVTable vtable = {
        &RecordingNotificationServer::on_call, nullptr, nullptr, {}};
    // The object is exported before the name is requested, so a client that finds the name also
    // finds the object. Calls that arrive before the loop runs wait in the context.
    bool ok = node != nullptr && g_dbus_connection_register_object(
                                     connection_, "/org/freedesktop/Notifications",
                                     node->interfaces[0], &vtable, this, nullptr, &error) != 0;
    if (ok) {
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
      ok = reply != nullptr;
      if (reply != nullptr) g_variant_unref(reply);
    }
    // One `error` serves all the steps, since the first failure stops the later ones and it is set
    // at most once.
    if (error != nullptr) {
      ADD_FAILURE() << "notification server: " << error->message;
      g_error_free(error);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    // Both loop_ and connection_ are set before the promise is fulfilled. Waiting on the future is
    // what lets the test thread read them without a lock.
    if (ok) loop_ = g_main_loop_new(context_, FALSE);
    ready.set_value(ok);
    if (ok) g_main_loop_run(loop_);
    if (connection_ != nullptr) {
      // Closing the connection also gives up the bus name, which the test without a server relies
      // on.
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Runs on the server thread for each method call. GDBus has already checked the method name and
  // argument types against kIntrospection, so the unpacking below can count on the signature.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<RecordingNotificationServer*>(data);
    const std::string name = method;
    if (name == "Notify") {
      const gchar* app = nullptr;
      guint32 replaces = 0;
      const gchar* icon = nullptr;
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      gint32 timeout = 0;
      // The "&s" strings point into `params` and are not freed. "as" yields an iterator and
      // "@a{sv}" a new reference, and both are released below.
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                    &actions, &hints, &timeout);
      Shown shown{0, app, summary, body, {}};
      // Actions arrive as a flat list of keys and labels in turn, and are kept that way: one
      // action gives two entries.
      const gchar* action = nullptr;
      while (g_variant_iter_loop(actions, "&s", &action)) shown.actions.emplace_back(action);
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      {
        std::lock_guard lock(self->mu_);
        // The id is the position plus one, so the first notification gets 1 and the second 2.
        // Taking the size and appending under one lock keeps the two in step.
        shown.id = static_cast<std::uint32_t>(self->shown_.size() + 1);
        self->shown_.push_back(shown);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", shown.id));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", "actions", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(ssss)", "recorder", "quillmar", "1", "1.2"));
    } else {
      // Of the declared methods only CloseNotification gets here. It has no result, so the reply
      // is empty.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  bool ok_ = false;
  // Guards shown_, which the server thread writes and the test thread reads.
  mutable std::mutex mu_;
  std::vector<Shown> shown_;
};

// A private session bus for the whole suite: libnotify connects to the
// session bus once per process and keeps that connection.
class NotificationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qm::SpawnOptions options;
    // The shell prints the bus address and then becomes `cat`, which lasts as long as its input is
    // open. Holding the write end in bus_->input therefore keeps the session alive.
    options.argv = {"dbus-run-session", "--", "sh", "-c",
                    "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat"};
    options.pipe_stdin = true;
    options.pipe_stderr = false;
    auto child = qm::Subprocess::spawn(options);
    if (!child.has_value()) return;  // no dbus-run-session: the tests skip
    bus_ = new Bus{std::move(child.value()), {}};
    bus_->input = bus_->process.take_stdin();
    const qm::UniqueFd out = bus_->process.take_stdout();
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The address may arrive in pieces, so reading goes on until a line feed, the end of the
    // output or the 10 s deadline. Polling in steps of 100 ms keeps a silent child from blocking
    // past the deadline.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{out.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    // Without a whole line address_ stays empty, and SetUp skips each test.
    if (line.find('\n') == std::string::npos) return;
    address_ = line.substr(0, line.find('\n'));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  // The bus is left running until this process ends (its input, and with it
  // the session, ends then): GLib ends a process whose session bus
  // connection closes under it, so closing the bus earlier would end the
  // test program.

  void SetUp() override {
    if (bus_ == nullptr || address_.empty()) GTEST_SKIP() << "dbus-run-session is not available";
  }

  struct Bus {
    qm::Subprocess process;
    qm::UniqueFd input;
  };
  // A plain pointer that is not deleted, so no static destructor closes the bus during exit.
  static inline Bus* bus_ = nullptr;
  static inline std::string address_;
};

TEST_F(NotificationTest, ANotificationIsShownAndAClickReachesThePage) {
  RecordingNotificationServer server(address_);
  ASSERT_TRUE(server.ok());
  auto events = std::make_shared<EventHub>();
  // The callback does nothing because the test polls the listener itself. Subscribing comes before
  // the click so that its event is not missed.
  auto listener = events->subscribe([] {});
  PluginHostDeps deps;
  deps.events = events;
  auto host = make_plugin_host(std::move(deps));

  const IpcAnswer shown = testing::call(
      *host, "plugin:notification|notify",
      R"({"options":{"title":"Turn finished","body":"The agent is done.","id":7,"extra":{"session":"s1"}}})");
  ASSERT_TRUE(shown.ok) << shown.json;
  // The page's own notification script sends the options bare to `show`.
  const IpcAnswer second =
      testing::call(*host, "plugin:notification|show", R"({"title":"Second"})");
  ASSERT_TRUE(second.ok) << second.json;
  // A notification without a title is refused and must not reach the server, hence two records
  // below and not three.
  const IpcAnswer untitled =
      testing::call(*host, "plugin:notification|notify", R"({"options":{}})");
  EXPECT_FALSE(untitled.ok);

  const auto seen = server.shown();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].app_name, "Quillmar Studio");
  EXPECT_EQ(seen[0].summary, "Turn finished");
  EXPECT_EQ(seen[0].body, "The agent is done.");
  EXPECT_EQ(seen[0].actions, (std::vector<std::string>{"default", "Open"}));
  EXPECT_EQ(seen[1].summary, "Second");
  EXPECT_EQ(seen[1].body, "");

  // The click carries the server's id, here 1, while the event must carry the page's own id, 7.
  // The host has to map one to the other.
  server.click(seen[0].id);
  std::vector<Event> received;
  ASSERT_TRUE(qm::testing::eventually([&] {
    for (auto& e : listener->take().events) received.push_back(std::move(e));
    return !received.empty();
  }));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].name, kNotificationClickedEvent);
  // Compared as text, so the order of the keys counts too, and `extra` must come back as the same
  // nested object.
  EXPECT_EQ(
      received[0].data,
      R"({"id":7,"title":"Turn finished","body":"The agent is done.","extra":{"session":"s1"}})");
}

// The bus is running but nobody owns the notification name, as this test starts no server.
TEST_F(NotificationTest, WithoutANotificationServerShowingFails) {
  auto host = make_plugin_host(PluginHostDeps{});
  const IpcAnswer answer =
      testing::call(*host, "plugin:notification|notify", R"({"options":{"title":"x"}})");
  EXPECT_FALSE(answer.ok);
  // rfind from position 0 tests for a prefix. The answer is a JSON string, hence the leading
  // quote, and the reason after the prefix is left open.
  EXPECT_EQ(answer.json.rfind("\"could not show the notification: ", 0), 0u) << answer.json;
}

}  // namespace
}  // namespace quillmar::app::shell

// The GTK side of the shell. Everything here runs on the GTK main thread:
// GTK and WebKit are not thread-safe, so answers and events produced on
// other threads arrive only as tasks of the UiQueue.

#include "app/shell/main_window.hpp"
#include "desktop_gtk.hpp"
#include "shell/gtk_module.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace quillmar::app::shell {

namespace {

constexpr std::size_t kMaxIpcBody = std::size_t{64} << 20;
// Events are handed to the page in scripts of at most this many, so that a
// burst does not build one huge script while the page waits for all of it.
constexpr std::size_t kMaxEventsPerScript = 2000;
// How long the page may keep the window's close waiting for its answer to
// "unsaved changes?" before another close goes through without it.
constexpr gint64 kPageAnswerLimitUs = 3 * G_USEC_PER_SEC;

bool is_app_uri(std::string_view uri) {
  return uri.size() > kAppOrigin.size() && uri.starts_with(kAppOrigin) &&
         uri[kAppOrigin.size()] == '/';
}

// Owns one reference of a GObject that other threads may hold (inside an
// IpcReply's sink). The last reference of a WebKit object must go on the
// main thread, so the release is always deferred to the main loop.
class MainThreadRef {
 public:
  explicit MainThreadRef(gpointer object) : object_(g_object_ref(object)) {}
  ~MainThreadRef() {
    g_idle_add(
        [](gpointer o) -> gboolean {
          g_object_unref(o);
          return G_SOURCE_REMOVE;
        },
        object_);
  }
  MainThreadRef(const MainThreadRef&) = delete;
  MainThreadRef& operator=(const MainThreadRef&) = delete;
  gpointer get() const { return object_; }

 private:
  gpointer object_;
};

void finish_request(WebKitURISchemeRequest* request, guint status, std::string_view content_type,
                    std::string body,
                    const std::vector<std::pair<const char*, std::string>>& extra) {
  const gssize length = static_cast<gssize>(body.size());
  GBytes* bytes = g_bytes_new_take(g_memdup2(body.data(), body.size()), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  // WebKit takes this as the bare MIME type: with parameters attached it
  // would not recognise a script under nosniff. Our text is UTF-8.
  std::string type(content_type.substr(0, content_type.find(';')));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // With headers of its own, WebKit reads the type from them, not from
  // set_content_type (and nosniff then refuses a script without one).
  soup_message_headers_append(headers, "Content-Type", std::string(content_type).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : extra) soup_message_headers_append(headers, name, value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// The request body, at most kMaxIpcBody bytes; nullopt when larger or
// unreadable. WebKit hands the body over as an in-memory stream, so reading
// it does not wait on anything.
std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  std::string body;
  if (in == nullptr) return body;
  char buf[65536];
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n < 0) {
      body.clear();
      g_object_unref(in);
      return std::nullopt;
    }
    if (n == 0) break;
    if (body.size() + static_cast<std::size_t>(n) > kMaxIpcBody) {
      g_object_unref(in);
      return std::nullopt;
    }
    body.append(buf, static_cast<std::size_t>(n));
  }
  g_object_unref(in);
  return body;
}

class GtkMainWindow;

// The window whose web view the scheme handlers serve. The schemes are
// registered once per process on the default web context, which outlives
// any one window. Main thread only.
GtkMainWindow* g_current = nullptr;

class GtkMainWindow final : public MainWindow {
 public:
  explicit GtkMainWindow(gtk_module::CreateArgs&& args)
      : handler_(std::move(args.handler)),
        events_(std::move(args.events)),
        assets_(std::move(args.assets)),
        queue_(std::move(args.queue)),
        options_(std::move(args.options)),
        open_url_(args.open_url),
        csp_(content_security_policy(kIpcOrigin, assets_->script_digests())) {}

  ~GtkMainWindow() override {
    if (subscription_) subscription_->cancel();
    for (GtkWidget** dialog : {&question_, &stopped_}) {
      if (*dialog == nullptr) continue;
      g_signal_handlers_disconnect_by_data(*dialog, this);
      gtk_widget_destroy(*dialog);
      *dialog = nullptr;
    }
    alive_.reset();
    if (g_current == this) g_current = nullptr;
    if (options_.automation)
      g_signal_handlers_disconnect_by_data(webkit_web_context_get_default(), this);
    if (window_ != nullptr) {
      g_signal_handlers_disconnect_by_data(window_, this);
      GtkWidget* w = window_;
      window_ = nullptr;
      view_ = nullptr;
      gtk_widget_destroy(w);
    }
  }

  qm::Result<void, std::string> open();

  // ---- WindowControl --------------------------------------------------------
  bool unminimize() override {
    if (window_ == nullptr) return false;
    gtk_window_deiconify(GTK_WINDOW(window_));
    return true;
  }
  bool show() override {
    if (window_ == nullptr) return false;
    gtk_widget_show(window_);
    return true;
  }
  bool set_focus() override {
    if (window_ == nullptr) return false;
    gtk_window_present(GTK_WINDOW(window_));
    return true;
  }
  bool toggle_maximize() override {
    if (window_ == nullptr) return false;
    if (gtk_window_is_maximized(GTK_WINDOW(window_)))
      gtk_window_unmaximize(GTK_WINDOW(window_));
    else
      gtk_window_maximize(GTK_WINDOW(window_));
    return true;
  }
  bool hide() override {
    if (window_ == nullptr) return false;
    gtk_widget_hide(window_);
    return true;
  }
  bool is_visible() const override { return window_ != nullptr && gtk_widget_get_visible(window_); }
  bool is_minimized() const override { return window_ != nullptr && iconified_; }
  bool is_maximized() const override {
    return window_ != nullptr && gtk_window_is_maximized(GTK_WINDOW(window_));
  }
  bool is_focused() const override {
    return window_ != nullptr && gtk_window_is_active(GTK_WINDOW(window_));
  }
  std::string title() const override {
    if (window_ == nullptr) return {};
    const char* t = gtk_window_get_title(GTK_WINDOW(window_));
    return t ? t : "";
  }
  int inner_width() const override {
    if (window_ == nullptr) return 0;
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return w;
  }
  int inner_height() const override {
    if (window_ == nullptr) return 0;
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return h;
  }
  double scale_factor() const override {
    if (window_ == nullptr) return 1.0;
    return gtk_widget_get_scale_factor(window_);
  }

  // ---- schemes ---------------------------------------------------------------
  void serve_asset(WebKitURISchemeRequest* request);
  void serve_ipc(WebKitURISchemeRequest* request);

 private:
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_unsaved_answer(GObject* view, GAsyncResult* result, gpointer weak);
  static void on_question_answer(GtkDialog*, gint response, gpointer self);
  static void on_question_gone(GtkWidget*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_stopped_answer(GtkDialog*, gint response, gpointer self);
  static void on_stopped_gone(GtkWidget*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);

  void subscribe_events();
  void deliver_events();
  void ask_before_closing();
  void load_page_again();
  void say_page_keeps_stopping();
  void refuse_ipc(WebKitURISchemeRequest* request, guint status, std::string message);
  std::vector<std::pair<const char*, std::string>> cors_headers() const {
    return {{"Access-Control-Allow-Origin", std::string(kAppOrigin)}};
  }

  std::shared_ptr<IpcHandler> handler_;
  std::shared_ptr<EventHub> events_;
  std::shared_ptr<const AssetSource> assets_;
  std::shared_ptr<UiQueue> queue_;
  MainWindowOptions options_;
  AppResult<void> (*open_url_)(std::string_view, const OpenerOptions&);
  const std::string csp_;
  // Tasks on the queue hold a weak pointer to this and do nothing once the
  // window object is gone.
  std::shared_ptr<GtkMainWindow*> alive_ = std::make_shared<GtkMainWindow*>(this);
  std::unique_ptr<EventSubscription> subscription_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;  // owned by window_
  bool iconified_ = false;
  // Closing: the page is being asked whether it holds unsaved changes, or
  // the user is being asked whether to discard them.
  bool asking_page_ = false;
  gint64 asked_page_at_ = 0;  // g_get_monotonic_time()
  GtkWidget* question_ = nullptr;
  // The page's web process ended: the reloads the window made by itself,
  // whether the page is to hear of the one under way once it has loaded, and
  // the message shown once the page kept stopping.
  PageReloads reloads_;
  std::string lost_uri_;  // where the page was when its process last ended
  bool tell_page_reloaded_ = false;
  GtkWidget* stopped_ = nullptr;
};

void register_schemes_once() {
  static bool done = false;
  if (done) return;
  done = true;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(
      context, "quillmar",
      [](WebKitURISchemeRequest* request, gpointer) {
        if (g_current != nullptr) return g_current->serve_asset(request);
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no window");
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
      },
      nullptr, nullptr);
  webkit_web_context_register_uri_scheme(
      context, "ipc",
      [](WebKitURISchemeRequest* request, gpointer) {
        if (g_current != nullptr) return g_current->serve_ipc(request);
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no window");
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
      },
      nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure: the pages are a secure context, as they would be on https.
  // CORS-enabled: the page's fetch() may reach the IPC scheme, whose answers
  // name the app's origin as the one allowed to read them.
  for (const char* scheme : {"quillmar", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

qm::Result<void, std::string> GtkMainWindow::open() {
  register_schemes_once();
  WebKitWebContext* context = webkit_web_context_get_default();
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  if (view_ == nullptr) return qm::Unexpected{std::string("the web view cannot be created")};
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window_ == nullptr) return qm::Unexpected{std::string("the window cannot be created")};
  gtk_widget_set_name(window_, std::string(kMainWindowLabel).c_str());
  gtk_window_set_title(GTK_WINDOW(window_), std::string(kMainWindowTitle).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), kMainWindowWidth, kMainWindowHeight);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

  g_current = this;
  subscribe_events();

  // The load first: it starts the web process, whose start-up is most of
  // the wait for the page, and the window is mapped while it runs.
  std::string start = std::string(kAppOrigin) + "/index.html";
  webkit_web_view_load_uri(view_, start.c_str());
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

void GtkMainWindow::subscribe_events() {
  std::weak_ptr<GtkMainWindow*> weak = alive_;
  subscription_ = events_->subscribe([weak, queue = queue_] {
    // The hub calls this on the emitting thread, once per batch of arrivals;
    // draining happens on the main loop, in line with command answers.
    queue->post([weak] {
      if (auto self = weak.lock()) (*self)->deliver_events();
    });
  });
}

void GtkMainWindow::deliver_events() {
  if (!subscription_ || view_ == nullptr) return;
  EventSubscription::Batch batch = subscription_->take();
  if (batch.state == EventSubscription::State::kDropped) {
    // The loop was held up so long that the hub gave up on us. What was
    // missed is gone; listen again so the page hears what comes next.
    std::fputs("quillmar-studio: the window fell behind and missed events\n", stderr);
    subscribe_events();
    return;
  }
  for (std::size_t start = 0; start < batch.events.size(); start += kMaxEventsPerScript) {
    std::size_t end = std::min(batch.events.size(), start + kMaxEventsPerScript);
    std::string script = "window.__quillmar_shell_deliver&&window.__quillmar_shell_deliver([";
    for (std::size_t i = start; i < end; ++i) {
      const Event& e = batch.events[i];
      if (i != start) script += ',';
      // The payload is JSON text already; JSON is a JavaScript expression.
      script += "{\"name\":";
      script += Json(e.name).dump();
      script += ",\"data\":";
      script += e.data;
      script += '}';
    }
    script += "]);";
    // Scripts run in the page in the order they are handed over.
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

void GtkMainWindow::serve_asset(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view u = uri ? uri : "";
  // Only quillmar://app/... is the front end; any other host gets nothing.
  if (!is_app_uri(u)) {
    return finish_request(request, 404, "text/plain; charset=utf-8", "not found", {});
  }
  char* raw = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), "/");
  std::string path = raw ? raw : "";
  g_free(raw);
  if (path.empty()) {
    return finish_request(request, 404, "text/plain; charset=utf-8", "not found", {});
  }
  if (path == "/") path = "/index.html";
  std::optional<Asset> asset = assets_->find(path);
  if (!asset) return finish_request(request, 404, "text/plain; charset=utf-8", "not found", {});
  std::string body(asset->bytes);
  if (asset->encoding == "br") {
    std::optional<std::string> plain = brotli_decode(asset->bytes);
    if (!plain) {
      return finish_request(request, 500, "text/plain; charset=utf-8", "asset cannot be decoded",
                            {});
    }
    body = std::move(*plain);
  }
  std::vector<std::pair<const char*, std::string>> extra;
  if (asset->content_type.starts_with("text/html"))
    extra.emplace_back("Content-Security-Policy", csp_);
  finish_request(request, 200, asset->content_type, std::move(body), extra);
}

void GtkMainWindow::refuse_ipc(WebKitURISchemeRequest* request, guint status, std::string message) {
  finish_request(request, status, "text/plain; charset=utf-8", std::move(message), cors_headers());
}

void GtkMainWindow::serve_ipc(WebKitURISchemeRequest* request) {
  // Only the front end of this window, on the app's own origin, may call:
  // a page that navigated elsewhere (or a frame of another origin) gets
  // nothing, and nothing of the application runs for it.
  const char* page = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (webkit_uri_scheme_request_get_web_view(request) != view_ || page == nullptr ||
      !is_app_uri(page)) {
    return refuse_ipc(request, 403, "forbidden");
  }
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  if (origin != nullptr && std::string_view(origin) != kAppOrigin) {
    return refuse_ipc(request, 403, "forbidden");
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::string_view m = method ? method : "";
  if (m == "OPTIONS") {
    auto extra = cors_headers();
    extra.emplace_back("Access-Control-Allow-Methods", "POST");
    extra.emplace_back("Access-Control-Allow-Headers", "Content-Type");
    return finish_request(request, 204, "text/plain; charset=utf-8", "", extra);
  }
  if (m != "POST") return refuse_ipc(request, 405, "method not allowed");

  char* raw = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr);
  std::string path = raw ? raw : "";
  g_free(raw);
  if (path.size() < 2 || path[0] != '/') return refuse_ipc(request, 404, "not found");
  std::string command = path.substr(1);

  std::optional<std::string> body = read_body(request);
  if (!body) return refuse_ipc(request, 413, "body too large");
  auto args = IpcArgs::parse(std::move(*body));
  if (!args) {
    Json error(fmt::format("invalid args for command `{}`: {}", command, args.error().to_string()));
    return finish_request(request, 400, "application/json", error.dump(), cors_headers());
  }

  auto held = std::make_shared<MainThreadRef>(request);
  std::weak_ptr<GtkMainWindow*> weak = alive_;
  IpcReply reply(command, [weak, held, queue = queue_](IpcAnswer answer) {
    queue->post([weak, held, answer = std::move(answer)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      auto* req = static_cast<WebKitURISchemeRequest*>(held->get());
      finish_request(req, answer.ok ? 200 : 400, "application/json", std::move(answer.json),
                     (*self)->cors_headers());
      if ((*self)->options_.on_answer_delivered) (*self)->options_.on_answer_delivered();
    });
  });
  try {
    handler_->invoke(std::move(command), std::move(args).value(), std::move(reply));
  } catch (...) {
    // A handler must not throw; if one does, its reply copies are gone and
    // the call is answered as forgotten.
  }
}

gboolean GtkMainWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<GtkMainWindow*>(self)->iconified_ =
      (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

gboolean GtkMainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // The user's close button. An editor holding unsaved changes keeps the
  // window until the user chooses to discard them, as leaving it inside the
  // page does. The page is asked directly rather than through beforeunload:
  // WebKit closes without asking when the page takes more than 50 ms to run
  // that, which a busy page on a loaded machine easily does.
  auto* self = static_cast<GtkMainWindow*>(data);
  if (self->view_ == nullptr) return FALSE;
  if (self->question_ != nullptr) {
    gtk_window_present(GTK_WINDOW(self->question_));
    return TRUE;
  }
  // A page that keeps stopping holds nothing, and cannot answer.
  if (self->stopped_ != nullptr) return FALSE;
  if (self->asking_page_) {
    // A page that stopped answering cannot hold the window: closing again
    // once it has kept the question waiting a while closes.
    const bool waited = g_get_monotonic_time() - self->asked_page_at_ >= kPageAnswerLimitUs;
    return (waited || !webkit_web_view_get_is_web_process_responsive(self->view_)) ? FALSE : TRUE;
  }
  self->asking_page_ = true;
  self->asked_page_at_ = g_get_monotonic_time();
  static constexpr std::string_view kAsk =
      "typeof window.__quillmar_shell_has_unsaved === 'function' && "
      "window.__quillmar_shell_has_unsaved() === true";
  webkit_web_view_evaluate_javascript(self->view_, kAsk.data(), static_cast<gssize>(kAsk.size()),
                                      nullptr, nullptr, nullptr, on_unsaved_answer,
                                      new std::weak_ptr<GtkMainWindow*>(self->alive_));
  return TRUE;
}

void GtkMainWindow::on_unsaved_answer(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::weak_ptr<GtkMainWindow*>> weak(
      static_cast<std::weak_ptr<GtkMainWindow*>*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // A page that cannot say (it crashed, or is not the app) holds nothing to keep.
  const bool unsaved =
      value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
  auto self = weak->lock();
  if (!self) return;
  GtkMainWindow* window = *self;
  window->asking_page_ = false;
  if (window->window_ == nullptr) return;
  if (unsaved)
    window->ask_before_closing();
  else
    gtk_widget_destroy(window->window_);
}

void GtkMainWindow::ask_before_closing() {
  // The same question, in the same words, as leaving an editor in the page.
  question_ = gtk_message_dialog_new(
      GTK_WINDOW(window_), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", "Discard unsaved changes?");
  gtk_window_set_title(GTK_WINDOW(question_), "Discard unsaved changes?");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(question_), "%s",
                                           "Your changes here are not saved yet. Leaving now "
                                           "discards them.");
  gtk_dialog_add_buttons(GTK_DIALOG(question_), "_Cancel", GTK_RESPONSE_CANCEL, "_Discard changes",
                         GTK_RESPONSE_ACCEPT, nullptr);
  // The safe answer is the default one: discarding takes a choice of its own.
  gtk_dialog_set_default_response(GTK_DIALOG(question_), GTK_RESPONSE_CANCEL);
  g_signal_connect(question_, "response", G_CALLBACK(on_question_answer), this);
  g_signal_connect(question_, "destroy", G_CALLBACK(on_question_gone), this);
  gtk_widget_show_all(question_);
  gtk_window_present(GTK_WINDOW(question_));
}

void GtkMainWindow::on_question_answer(GtkDialog* dialog, gint response, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (response == GTK_RESPONSE_ACCEPT && self->window_ != nullptr)
    gtk_widget_destroy(self->window_);
}

void GtkMainWindow::on_question_gone(GtkWidget*, gpointer data) {
  static_cast<GtkMainWindow*>(data)->question_ = nullptr;
}

void GtkMainWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  self->window_ = nullptr;
  self->view_ = nullptr;
  if (self->subscription_) self->subscription_->cancel();
  if (g_current == self) g_current = nullptr;
  if (self->options_.on_closed) self->options_.on_closed();
}

void GtkMainWindow::on_view_close(WebKitWebView*, gpointer data) {
  // window.close() from the page, or an automation session closing its
  // browsing context: the window goes, as when the user closes it.
  auto* self = static_cast<GtkMainWindow*>(data);
  if (self->window_ != nullptr) gtk_widget_destroy(self->window_);
}

void GtkMainWindow::on_web_process_terminated(WebKitWebView*,
                                              WebKitWebProcessTerminationReason reason,
                                              gpointer data) {
  // Without its process the view neither draws nor takes input, and WebKit
  // starts no other until it is asked to load something.
  auto* self = static_cast<GtkMainWindow*>(data);
  if (self->view_ == nullptr) return;
  // WebKit forgets the page's address unless it is loaded again at once.
  const char* uri = webkit_web_view_get_uri(self->view_);
  if (uri != nullptr && is_app_uri(uri)) self->lost_uri_ = uri;
  const char* how = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "outgrew its memory limit"
                    : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API   ? "was ended"
                                                                       : "crashed";
  if (!self->reloads_.allow(std::chrono::steady_clock::now())) {
    std::fprintf(stderr,
                 "quillmar-studio: the window's web process %s again; its page is not loaded "
                 "again\n",
                 how);
    self->say_page_keeps_stopping();
    return;
  }
  std::fprintf(stderr, "quillmar-studio: the window's web process %s; its page is loaded again\n",
               how);
  self->load_page_again();
}

void GtkMainWindow::load_page_again() {
  // A reload keeps the address (the route, the open chat) and the history
  // entry's state, as a reload by the user would; the page lists again what
  // the program holds. Later (the user's choice) only the address is left;
  // before its first page, not even that.
  tell_page_reloaded_ = true;
  const char* uri = webkit_web_view_get_uri(view_);
  if (uri != nullptr && is_app_uri(uri)) {
    webkit_web_view_reload(view_);
  } else {
    std::string again = lost_uri_.empty() ? std::string(kAppOrigin) + "/index.html" : lost_uri_;
    webkit_web_view_load_uri(view_, again.c_str());
  }
}

void GtkMainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // The page hears of a reload after its process ended once, from the load
  // that followed it; a later reload (or a page that failed to load) says
  // nothing. After a new process, WebKit may say the load has finished
  // before the page's script has run: then the page finds the mark as it
  // starts.
  auto* self = static_cast<GtkMainWindow*>(data);
  if (event != WEBKIT_LOAD_FINISHED || !self->tell_page_reloaded_ || self->view_ == nullptr) return;
  self->tell_page_reloaded_ = false;
  static constexpr std::string_view kTell =
      "if (typeof window.__quillmar_shell_reloaded === 'function') "
      "window.__quillmar_shell_reloaded(); else window.__quillmar_shell_reloaded = true;";
  webkit_web_view_evaluate_javascript(self->view_, kTell.data(), static_cast<gssize>(kTell.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkMainWindow::say_page_keeps_stopping() {
  tell_page_reloaded_ = false;
  if (stopped_ != nullptr) {
    gtk_window_present(GTK_WINDOW(stopped_));
    return;
  }
  stopped_ = gtk_message_dialog_new(
      GTK_WINDOW(window_), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", "The page keeps stopping");
  gtk_window_set_title(GTK_WINDOW(stopped_), "The page keeps stopping");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(stopped_), "%s",
      "The window's page stopped unexpectedly several times within a minute, so it is not "
      "loaded again by itself. Your chats are kept by Quillmar Studio: load the page again, "
      "or close the window and start Quillmar Studio again.");
  gtk_dialog_add_buttons(GTK_DIALOG(stopped_), "_Close window", GTK_RESPONSE_CLOSE, "_Load again",
                         GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(stopped_), GTK_RESPONSE_ACCEPT);
  g_signal_connect(stopped_, "response", G_CALLBACK(on_stopped_answer), this);
  g_signal_connect(stopped_, "destroy", G_CALLBACK(on_stopped_gone), this);
  gtk_widget_show_all(stopped_);
  gtk_window_present(GTK_WINDOW(stopped_));
}

void GtkMainWindow::on_stopped_answer(GtkDialog* dialog, gint response, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (self->view_ == nullptr) return;
  // The user's own choice: not counted against the reloads the window makes
  // by itself.
  if (response == GTK_RESPONSE_ACCEPT) self->load_page_again();
  if (response == GTK_RESPONSE_CLOSE && self->window_ != nullptr) gtk_widget_destroy(self->window_);
}

void GtkMainWindow::on_stopped_gone(GtkWidget*, gpointer data) {
  static_cast<GtkMainWindow*>(data)->stopped_ = nullptr;
}

gboolean GtkMainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's default
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Away from the app's origin, or into a new window: never in this view.
  // A link the user followed to the web or to mail opens in the default
  // handler; everything else (scripted redirects, file: and other schemes)
  // is simply refused.
  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_is_user_gesture(action) && is_openable_url(target)) {
    // xdg-open may take a while to report; the main loop must not wait.
    std::thread([target, open = self->open_url_] { (void)open(target, OpenerOptions{}); }).detach();
  }
  return TRUE;
}

WebKitWebView* GtkMainWindow::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  return self->view_;
}

void GtkMainWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                          gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quillmar-studio");
  webkit_application_info_set_version(info, 0, 8, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

}  // namespace

}  // namespace quillmar::app::shell

extern "C" __attribute__((visibility("default"))) bool quillmar_studio_gtk_init() {
  return gtk_init_check(nullptr, nullptr) == TRUE;
}

extern "C" __attribute__((visibility("default"))) quillmar::app::shell::MainWindow*
quillmar_studio_gtk_create(quillmar::app::shell::gtk_module::CreateArgs* args, std::string* error) {
  using quillmar::app::shell::GtkMainWindow;
  auto window = std::make_unique<GtkMainWindow>(std::move(*args));
  auto opened = window->open();
  if (!opened) {
    *error = opened.error();
    return nullptr;
  }
  return window.release();
}

extern "C" __attribute__((visibility("default"))) quillmar::app::shell::DesktopServices*
quillmar_studio_gtk_desktop() {
  return &quillmar::app::shell::gtk_desktop();
}

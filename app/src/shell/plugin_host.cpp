#include "app/shell/plugin_host.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/shell/data_dir_check.hpp"
#include "app/shell/folder_list.hpp"
#include "app/version.hpp"
#include "support/concurrency.hpp"
#include "support/fs.hpp"

namespace quillmar::app::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::string_view kAppName = "Quillmar Studio";
constexpr std::string_view kAppIdentifier = "io.quillmar.studio";
constexpr std::string_view kMainWindow = "main";

// The rejections, in one place.
constexpr std::string_view kNoDisplay = "there is no window without a display";
constexpr std::string_view kDialogsNeedDisplay = "dialogs need a display";
constexpr std::string_view kNotificationsNeedDisplay = "notifications need a display";
constexpr std::string_view kNoMainLoop = "the shell has no main loop to end";
constexpr std::string_view kWindowGone = "the window \"main\" is gone";

// ---------------------------------------------------------------------------
// The capability table: what the front end may call, per plugin.

struct PluginCapability {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

const std::vector<PluginCapability>& capability_table() {
  static const std::vector<PluginCapability> table = {
      {"app",
       {"version", "name", "identifier", "bundle_type", "supports_multiple_windows",
        "register_listener", "remove_listener", "tauri_version"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"window",
       {// read-only queries
        "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
        "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible",
        "is_enabled", "is_always_on_top", "title", "theme", "current_monitor", "primary_monitor",
        "monitor_from_point", "available_monitors", "cursor_position", "get_all_windows",
        "activity_name", "scene_identifier",
        // the only changes the front end may make
        "internal_toggle_maximize", "show", "unminimize", "set_focus"}},
      {"webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp",
        "is_checked",
        "set_checked",
        "set_icon"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"}},
      {"resources", {"close"}},
      // list_folders serves the page's own folder chooser where no native
      // dialog exists.
      {"dialog", {"open", "save", "message", "list_folders"}},
      {"notification",
       {"is_permission_granted", "request_permission", "permission_state", "check_permissions",
        "notify", "show", "batch", "cancel", "get_pending", "get_active", "remove_active",
        "register_action_types", "register_listener", "remove_listener", "create_channel",
        "delete_channel", "list_channels"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"process", {"exit", "restart", "restart_notice"}},
      {"updater", {"check", "download", "install", "download_and_install"}},
  };
  return table;
}

bool in_capability_table(std::string_view plugin, std::string_view command) {
  for (const auto& entry : capability_table()) {
    if (entry.plugin != plugin) continue;
    for (const auto c : entry.commands) {
      if (c == command) return true;
    }
  }
  return false;
}

// open_url's scope: the address must match one of "mailto:*", "tel:*",
// "http://*", "https://*". The opener itself then opens only http, https
// and mailto, so a tel: link passes here and is refused there.
bool in_open_url_scope(std::string_view url) {
  constexpr std::string_view kPrefixes[] = {"mailto:", "tel:", "http://", "https://"};
  for (const auto prefix : kPrefixes) {
    if (url.size() < prefix.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < prefix.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(url[i])) == prefix[i];
    }
    if (same) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Arguments.

const Json* member(const Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(name);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> string_arg(const Json& args, std::string_view name) {
  const Json* v = member(args, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string missing_argument(std::string_view command, std::string_view name,
                             std::string_view type) {
  return fmt::format("invalid args `{}` for command `{}`: expected {}", name, command, type);
}

// Notification and dialog options come wrapped ({"options": {...}}) from
// the plugins' scripts; bare ones are taken as they are.
const Json& options_of(const Json& args) {
  const Json* options = member(args, "options");
  return options != nullptr && options->is_object() ? *options : args;
}

// What the restart that started this program said of it, for the page (see
// take_restart_notice()); given once.
qm::Mutex g_notice_mu;
std::optional<std::string> g_restart_notice QM_GUARDED_BY(g_notice_mu);

// ---------------------------------------------------------------------------

struct PendingUpdate {
  UpdateInfo info;
  // Once downloaded and checked; shared with an install that runs while
  // the resource is closed.
  std::shared_ptr<const StagedUpdate> archive;
};

// Everything the background work shares with the host; the work owns it
// through shared_ptr, so dropping the host never pulls it away.
struct HostState {
  PluginHostDeps deps;
  // Also guards each PendingUpdate's archive, which the analysis cannot
  // name from there.
  qm::Mutex mu;
  std::uint64_t next_rid QM_GUARDED_BY(mu) = 1;
  std::map<std::uint64_t, std::shared_ptr<PendingUpdate>> updates QM_GUARDED_BY(mu);
  qm::Mutex install_mu;  // one install at a time
};

class PluginHost final : public IpcHandler {
 public:
  explicit PluginHost(PluginHostDeps deps) : state_(std::make_shared<HostState>()) {
    state_->deps = std::move(deps);
    // A download or install that was killed left its staging directory
    // behind, with up to a whole archive in it; nothing else ever looks
    // there again.
    remove_leftover_update_staging(state_->deps.updater);
  }

  void invoke(std::string command, IpcArgs args, IpcReply reply) override {
    if (!is_plugin_command(command)) {
      reply.reject(command_not_found(command));
      return;
    }
    const std::string_view rest = std::string_view(command).substr(kPluginPrefix.size());
    const auto bar = rest.find('|');
    const std::string_view plugin = rest.substr(0, bar);
    const std::string_view name = bar == std::string_view::npos ? "" : rest.substr(bar + 1);
    if (bar == std::string_view::npos || !in_capability_table(plugin, name)) {
      reply.reject(plugin_refused_message(command));
      return;
    }
    const Json json = args.value().to_ordered_json();
    Call call{command, json, std::move(reply)};
    // The plugins this shell implements; the others of the capability table
    // answer that they are not supported.
    using Handler = void (PluginHost::*)(std::string_view name, const Call& call);
    static const std::map<std::string_view, Handler, std::less<>> handlers = {
        {"app", &PluginHost::app},         {"window", &PluginHost::window},
        {"path", &PluginHost::path},       {"resources", &PluginHost::resources},
        {"dialog", &PluginHost::dialog},   {"notification", &PluginHost::notification},
        {"opener", &PluginHost::opener},   {"process", &PluginHost::process},
        {"updater", &PluginHost::updater},
    };
    if (const auto handler = handlers.find(plugin); handler != handlers.end()) {
      return (this->*handler->second)(name, call);
    }
    not_supported(call);
  }

 private:
  struct Call {
    const std::string& command;
    const Json& args;
    IpcReply reply;
  };

  static void not_supported(const Call& call) {
    call.reply.reject(plugin_not_supported_message(call.command));
  }

  // Runs `work` on a thread of the host's; it answers through the reply.
  template <class F>
  void spawn(F&& work) {
    tasks_.spawn(std::forward<F>(work));
  }

  void app(std::string_view name, const Call& call) {
    if (name == "version") return void(call.reply.resolve(std::string(kAppVersion)));
    if (name == "name") return void(call.reply.resolve(std::string(kAppName)));
    if (name == "identifier") return void(call.reply.resolve(std::string(kAppIdentifier)));
    not_supported(call);
  }

  void window(std::string_view name, const Call& call) {
    if (const auto label = string_arg(call.args, "label"); label && *label != kMainWindow) {
      call.reply.reject(fmt::format("there is no window labelled \"{}\"", *label));
      return;
    }
    // Fixed by how the window "main" is made; nothing the front end may call
    // changes them.
    if (name == "is_decorated" || name == "is_resizable" || name == "is_maximizable" ||
        name == "is_minimizable" || name == "is_closable" || name == "is_enabled") {
      return void(call.reply.resolve(true));
    }
    if (name == "is_always_on_top") return void(call.reply.resolve(false));
    if (name == "get_all_windows") return void(call.reply.resolve(Json::array({kMainWindow})));

    using Query = Json (*)(const WindowControl&);
    using Action = bool (*)(WindowControl&);
    static const std::map<std::string_view, Query, std::less<>> queries = {
        {"scale_factor", [](const WindowControl& w) { return Json(w.scale_factor()); }},
        {"inner_size",
         [](const WindowControl& w) {
           // Physical pixels, as the shell reports sizes.
           const double scale = w.scale_factor();
           return Json{{"width", static_cast<std::int64_t>(w.inner_width() * scale + 0.5)},
                       {"height", static_cast<std::int64_t>(w.inner_height() * scale + 0.5)}};
         }},
        {"is_minimized", [](const WindowControl& w) { return Json(w.is_minimized()); }},
        {"is_maximized", [](const WindowControl& w) { return Json(w.is_maximized()); }},
        {"is_focused", [](const WindowControl& w) { return Json(w.is_focused()); }},
        {"is_visible", [](const WindowControl& w) { return Json(w.is_visible()); }},
        {"title", [](const WindowControl& w) { return Json(w.title()); }},
    };
    static const std::map<std::string_view, Action, std::less<>> actions = {
        {"show", [](WindowControl& w) { return w.show(); }},
        {"unminimize", [](WindowControl& w) { return w.unminimize(); }},
        {"set_focus", [](WindowControl& w) { return w.set_focus(); }},
        {"internal_toggle_maximize", [](WindowControl& w) { return w.toggle_maximize(); }},
    };
    const auto query = queries.find(name);
    const auto action = actions.find(name);
    if (query == queries.end() && action == actions.end()) return not_supported(call);
    auto window = state_->deps.window;
    if (!window || !state_->deps.run_on_main) {
      call.reply.reject(std::string(kNoDisplay));
      return;
    }
    if (query != queries.end()) {
      state_->deps.run_on_main(
          [window, f = query->second, reply = call.reply] { reply.resolve(f(*window)); });
    } else {
      state_->deps.run_on_main([window, f = action->second, reply = call.reply] {
        if (f(*window)) {
          reply.resolve(nullptr);
        } else {
          reply.reject(std::string(kWindowGone));
        }
      });
    }
  }

  void path(std::string_view name, const Call& call) {
    if (name == "join") {
      const Json* paths = member(call.args, "paths");
      if (paths == nullptr || !paths->is_array()) {
        return void(
            call.reply.reject(missing_argument(call.command, "paths", "a list of strings")));
      }
      fs::path joined;
      for (const auto& p : *paths) {
        if (!p.is_string()) {
          return void(
              call.reply.reject(missing_argument(call.command, "paths", "a list of strings")));
        }
        joined /= p.get<std::string>();
      }
      return void(call.reply.resolve(joined.string()));
    }
    if (name != "normalize" && name != "dirname" && name != "extname" && name != "basename" &&
        name != "is_absolute") {
      return not_supported(call);
    }
    const auto arg = string_arg(call.args, "path");
    if (!arg) return void(call.reply.reject(missing_argument(call.command, "path", "a string")));
    const fs::path p(*arg);
    if (name == "is_absolute") return void(call.reply.resolve(p.is_absolute()));
    if (name == "normalize") {
      std::string out = p.lexically_normal().string();
      if (out.size() > 1 && out.back() == '/') out.pop_back();
      return void(call.reply.resolve(out.empty() ? std::string(".") : out));
    }
    // The last component, a trailing separator ignored ("a/b/" is "b").
    fs::path trimmed = p;
    if (!trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
    if (name == "dirname") {
      if (!trimmed.has_relative_path() || !trimmed.has_parent_path()) {
        return void(call.reply.reject(fmt::format("'{}' has no parent directory", *arg)));
      }
      return void(call.reply.resolve(trimmed.parent_path().string()));
    }
    if (name == "extname") {
      const std::string ext = trimmed.extension().string();
      if (ext.size() < 2) {
        return void(call.reply.reject(fmt::format("'{}' has no extension", *arg)));
      }
      return void(call.reply.resolve(ext.substr(1)));
    }
    std::string base = trimmed.filename().string();
    if (base.empty()) return void(call.reply.reject(fmt::format("'{}' has no file name", *arg)));
    if (const auto ext = string_arg(call.args, "ext");
        ext && !ext->empty() && base.size() > ext->size() && base.ends_with(*ext)) {
      base.resize(base.size() - ext->size());
    }
    call.reply.resolve(base);
  }

  void resources(std::string_view name, const Call& call) {
    // Resources are the updates check() handed out; closing one forgets it.
    const Json* rid = member(call.args, "rid");
    if (rid == nullptr || !rid->is_number_unsigned()) {
      return void(call.reply.reject(missing_argument(call.command, "rid", "a resource id")));
    }
    {
      qm::MutexLock lock(state_->mu);
      state_->updates.erase(rid->get<std::uint64_t>());
    }
    call.reply.resolve(nullptr);
  }

  void dialog(std::string_view name, const Call& call) {
    if (name == "list_folders") {
      // {"path": P}: the subfolders of P (empty: the home folder).
      const Json* path = member(call.args, "path");
      if (path != nullptr && !path->is_string()) {
        return void(call.reply.reject(missing_argument(call.command, "path", "a string")));
      }
      spawn([path = path ? path->get<std::string>() : std::string(),
             home_dir = state_->deps.home_dir, reply = call.reply] {
        auto listed = list_folders(path, home_dir ? home_dir() : fs::path());
        if (!listed.has_value()) return void(reply.reject(listed.error().message()));
        reply.resolve(folder_listing_json(listed.value()));
      });
      return;
    }
    auto desktop = state_->deps.desktop;
    if (!desktop || !state_->deps.window || !state_->deps.run_on_main) {
      return void(call.reply.reject(std::string(kDialogsNeedDisplay)));
    }
    if (name == "message") {
      MessageDialogRequest request;
      const auto message = string_arg(call.args, "message");
      if (!message) {
        return void(call.reply.reject(missing_argument(call.command, "message", "a string")));
      }
      request.message = *message;
      request.title = string_arg(call.args, "title").value_or(std::string(kAppName));
      request.kind = string_arg(call.args, "kind").value_or("info");
      request.ok_label = string_arg(call.args, "okButtonLabel").value_or("");
      state_->deps.run_on_main(
          [desktop, request = std::move(request), reply = call.reply]() mutable {
            if (!desktop->show_message_dialog(std::move(request),
                                              [reply](bool ok) { reply.resolve(ok); })) {
              reply.reject(std::string(kDialogsNeedDisplay));
            }
          });
      return;
    }
    const Json& options = options_of(call.args);
    FileDialogRequest request;
    request.save = name == "save";
    request.title = string_arg(options, "title").value_or("");
    request.default_path = string_arg(options, "defaultPath").value_or("");
    if (const Json* v = member(options, "multiple"); v != nullptr && v->is_boolean()) {
      request.multiple = !request.save && v->get<bool>();
    }
    if (const Json* v = member(options, "directory"); v != nullptr && v->is_boolean()) {
      request.directory = !request.save && v->get<bool>();
    }
    if (const Json* filters = member(options, "filters");
        filters != nullptr && filters->is_array()) {
      for (const auto& f : *filters) {
        FileDialogFilter filter;
        filter.name = string_arg(f, "name").value_or("");
        if (const Json* exts = member(f, "extensions"); exts != nullptr && exts->is_array()) {
          for (const auto& e : *exts) {
            if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
          }
        }
        request.filters.push_back(std::move(filter));
      }
    }
    state_->deps.run_on_main([desktop, request = std::move(request), reply = call.reply]() mutable {
      if (!desktop->show_file_dialog(std::move(request),
                                     [reply](Json answer) { reply.resolve(answer); })) {
        reply.reject(std::string(kDialogsNeedDisplay));
      }
    });
  }

  void notification(std::string_view name, const Call& call) {
    // A desktop grants notifications without asking; served without one,
    // there is nowhere to show them.
    auto desktop = state_->deps.desktop;
    if (name == "is_permission_granted") return void(call.reply.resolve(desktop != nullptr));
    if (name == "request_permission" || name == "permission_state") {
      return void(call.reply.resolve(desktop ? "granted" : "denied"));
    }
    if (name != "notify" && name != "show") return not_supported(call);
    if (!desktop) return void(call.reply.reject(std::string(kNotificationsNeedDisplay)));
    const Json& options = options_of(call.args);
    const auto title = string_arg(options, "title");
    if (!title) return void(call.reply.reject(missing_argument(call.command, "title", "a string")));
    NotificationRequest request;
    request.app_name = std::string(kAppName);
    request.title = *title;
    request.body = string_arg(options, "body").value_or("");
    request.icon = string_arg(options, "icon").value_or("");
    Json clicked = {
        {"id", nullptr}, {"title", request.title}, {"body", request.body}, {"extra", nullptr}};
    if (const Json* id = member(options, "id"); id != nullptr && id->is_number()) {
      clicked["id"] = *id;
    }
    if (const Json* extra = member(options, "extra")) clicked["extra"] = *extra;
    std::weak_ptr<EventHub> events = state_->deps.events;
    desktop->show_notification(
        std::move(request),
        [events, clicked = std::move(clicked)] {
          if (auto hub = events.lock()) hub->emit(std::string(kNotificationClickedEvent), clicked);
        },
        [reply = call.reply](AppResult<void> shown) {
          if (shown.has_value()) {
            reply.resolve(nullptr);
          } else {
            reply.reject(shown.error().message());
          }
        });
  }

  void opener(std::string_view name, const Call& call) {
    if (name == "open_url") {
      const auto url = string_arg(call.args, "url");
      if (!url) return void(call.reply.reject(missing_argument(call.command, "url", "a string")));
      if (!in_open_url_scope(*url)) {
        return void(call.reply.reject(
            fmt::format("{} for '{}'", plugin_refused_message(call.command), *url)));
      }
      if (member(call.args, "with") != nullptr) {
        return void(call.reply.reject("opening a link with a chosen program is not supported"));
      }
      spawn([url = *url, options = state_->deps.opener, reply = call.reply] {
        answer(reply, open_url(url, options));
      });
      return;
    }
    // reveal_item_in_dir: {"path": P}, or {"paths": [P, ...]} of which the
    // first is shown.
    std::optional<std::string> path = string_arg(call.args, "path");
    if (const Json* paths = member(call.args, "paths"); !path && paths != nullptr &&
                                                        paths->is_array() && !paths->empty() &&
                                                        paths->front().is_string()) {
      path = paths->front().get<std::string>();
    }
    if (!path) return void(call.reply.reject(missing_argument(call.command, "path", "a string")));
    spawn([path = *path, options = state_->deps.opener, reply = call.reply] {
      answer(reply, reveal_item_in_dir(path, options));
    });
  }

  void process(std::string_view name, const Call& call) {
    if (name == "restart_notice") {
      // Once: the page that shows it has told the user.
      std::optional<std::string> notice;
      {
        qm::MutexLock lock(g_notice_mu);
        notice = std::exchange(g_restart_notice, std::nullopt);
      }
      return void(call.reply.resolve(notice ? Json(*notice) : Json(nullptr)));
    }
    if (!state_->deps.run_on_main) return void(call.reply.reject(std::string(kNoMainLoop)));
    if (name == "exit") {
      int code = 0;
      if (const Json* v = member(call.args, "code")) {
        if (!v->is_number_integer() || v->get<std::int64_t>() < INT32_MIN ||
            v->get<std::int64_t>() > INT32_MAX) {
          return void(call.reply.reject(missing_argument(call.command, "code", "an i32")));
        }
        code = static_cast<int>(v->get<std::int64_t>());
      }
      // Answered first: once the loop ends nothing reaches the page.
      call.reply.resolve(nullptr);
      if (auto exit = state_->deps.exit) state_->deps.run_on_main([exit, code] { exit(code); });
      return;
    }
    call.reply.resolve(nullptr);
    if (auto restart = state_->deps.restart) state_->deps.run_on_main([restart] { restart(); });
  }

  void updater(std::string_view name, const Call& call) {
    if (name == "check") {
      spawn([state = state_, reply = call.reply](std::stop_token stop) {
        auto found = check_for_update(state->deps.updater, stop);
        if (!found.has_value()) return void(reply.reject(found.error().message()));
        if (!found.value()) return void(reply.resolve(nullptr));
        const UpdateInfo& info = *found.value();
        Json answer = {{"rid", 0},
                       {"currentVersion", info.current_version},
                       {"version", info.version},
                       {"date", info.date ? Json(*info.date) : Json(nullptr)},
                       {"body", info.notes ? Json(*info.notes) : Json(nullptr)},
                       {"rawJson", info.raw_json}};
        {
          qm::MutexLock lock(state->mu);
          const std::uint64_t rid = state->next_rid++;
          state->updates[rid] = std::make_shared<PendingUpdate>(PendingUpdate{info, nullptr});
          answer["rid"] = rid;
        }
        reply.resolve(answer);
      });
      return;
    }
    const Json* rid_arg = member(call.args, "rid");
    if (rid_arg == nullptr || !rid_arg->is_number_unsigned()) {
      return void(call.reply.reject(missing_argument(call.command, "rid", "a resource id")));
    }
    const std::uint64_t rid = rid_arg->get<std::uint64_t>();
    std::shared_ptr<PendingUpdate> update;
    {
      qm::MutexLock lock(state_->mu);
      if (const auto it = state_->updates.find(rid); it != state_->updates.end())
        update = it->second;
    }
    if (!update) return void(call.reply.reject(fmt::format("no update with resource id {}", rid)));
    const bool download = name == "download" || name == "download_and_install";
    const bool install = name == "install" || name == "download_and_install";
    spawn([state = state_, update, download, install, reply = call.reply](std::stop_token stop) {
      qm::MutexLock install_lock(state->install_mu);
      if (download) {
        auto archive = download_update(state->deps.updater, update->info, stop);
        if (!archive.has_value()) return void(reply.reject(archive.error().message()));
        qm::MutexLock lock(state->mu);
        update->archive = std::make_shared<const StagedUpdate>(std::move(archive).value());
      }
      if (install) {
        std::shared_ptr<const StagedUpdate> archive;
        {
          qm::MutexLock lock(state->mu);
          archive = update->archive;
        }
        if (!archive) return void(reply.reject("the update has not been downloaded yet"));
        auto installed = install_update(state->deps.updater, archive->archive());
        if (!installed.has_value()) return void(reply.reject(installed.error().message()));
        // Installed, the staged archive is of no further use: it goes now,
        // since the restart that usually follows may not tidy up.
        {
          qm::MutexLock lock(state->mu);
          if (update->archive == archive) update->archive.reset();
        }
        archive.reset();  // removed here, the last owner, outside the lock
      }
      reply.resolve(nullptr);
    });
  }

  static void answer(const IpcReply& reply, const AppResult<void>& result) {
    if (result.has_value()) {
      reply.resolve(nullptr);
    } else {
      reply.reject(result.error().message());
    }
  }

  std::shared_ptr<HostState> state_;
  qm::TaskGroup tasks_;
};

}  // namespace

bool is_plugin_command(std::string_view command) {
  return command.substr(0, kPluginPrefix.size()) == kPluginPrefix;
}

std::string plugin_refused_message(std::string_view command) {
  return fmt::format("{} not allowed by the capability table", command);
}

std::string plugin_not_supported_message(std::string_view command) {
  return fmt::format("{} is not supported", command);
}

std::shared_ptr<IpcHandler> make_plugin_host(PluginHostDeps deps) {
  return std::make_shared<PluginHost>(std::move(deps));
}

namespace {

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// Marks every descriptor from `first` up close-on-exec: in one call on Linux
// 5.11 and later, else one by one as /proc/self/fd lists them.
void mark_close_on_exec_from(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    int fd = -1;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (ec != std::errc{} || end != name.data() + name.size() || fd < first || fd == own) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

constexpr const char* kRunningImage = "/proc/self/exe";

// The file this program was started from, as the kernel named it when the
// program was loaded: read before anything can move it (an update swaps
// the installed tree away from under the running program, and
// /proc/self/exe names the old tree's file from then on), so that a restart
// finds whatever program is installed where the user launched this one.
// Empty when it was unknown even then. A restart hands its own on (see
// kLaunchPathVar), which is taken first: the kernel names the file a link
// led to, and a program run in place of a refused update has lost its own.
constexpr const char* kLaunchPathVar = "QUILLMAR_STUDIO_LAUNCH_PATH";

std::string read_launch_path() {
  std::error_code ec;
  const fs::path own = fs::read_symlink(kRunningImage, ec);
  const bool own_gone = !ec && own.filename().string().ends_with(" (deleted)");
  // Taken before any thread runs, so that no child sees it. Only while it
  // leads to this program, or this program's file is gone (it ran in place
  // of a refused update): a variable left in a user's environment does not
  // send restarts elsewhere. Whatever it names is judged at each restart as
  // any program at the launch path is.
  if (const char* handed = std::getenv(kLaunchPathVar)) {
    const fs::path path = handed;
    ::unsetenv(kLaunchPathVar);
    struct stat there {};
    struct stat running {};
    const bool leads_here = ::stat(path.c_str(), &there) == 0 &&
                            ::stat(kRunningImage, &running) == 0 &&
                            there.st_dev == running.st_dev && there.st_ino == running.st_ino;
    if (path.is_absolute() && path.has_filename() && (leads_here || own_gone)) {
      return path.string();
    }
  }
  if (ec || !own.is_absolute() || !own.has_filename() || own_gone) return {};
  return own.string();
}
const std::string g_launch_path = read_launch_path();

// A program a restart may execute: the file itself, opened, and the path
// it was found by.
struct RestartProgram {
  qm::UniqueFd file;
  std::string path;
};

// What a restart found to execute, or why the program at the launch path
// is not run (empty when there is nothing to say: the launch path was
// unknown).
struct RestartChoice {
  std::optional<RestartProgram> program;
  std::string why_not_installed;
};

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Whether `uid` may own what a restart runs: root, this user, or the owner
// of the running program's own file, who could change that one already.
bool may_own_program(uid_t uid, const struct stat* running) {
  return uid == 0 || uid == ::geteuid() || (running != nullptr && uid == running->st_uid);
}

// The file at `path`, links followed, when it is the running program's own
// file or, with `installed_there`, when it replaced it (an update): an
// executable regular file that no one but its owner, root and this user may
// change (see others_who_may_write()), that owner root, this user or the
// running program's owner, and a link in its place, if any, of those
// owners. Else why not.
qm::Result<RestartProgram, std::string> open_restart_program(const std::string& path,
                                                             bool installed_there) {
  const fs::path named = path;
  if (!named.is_absolute() || !named.has_filename()) return qm::Unexpected{std::string("unknown")};
  auto dir = qm::open_fd(named.parent_path(), O_PATH | O_DIRECTORY);
  if (!dir.has_value()) {
    return qm::Unexpected{fmt::format("its folder cannot be opened ({})", dir.error().message())};
  }
  const std::string name = named.filename().string();
  struct stat running {};
  const bool have_running = ::stat(kRunningImage, &running) == 0;
  const struct stat* running_st = have_running ? &running : nullptr;
  struct stat link {};
  if (::fstatat(dir.value().get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    if (error == ENOENT) return qm::Unexpected{std::string("there is no program there")};
    return qm::Unexpected{errno_text(error)};
  }
  if (S_ISLNK(link.st_mode) && !may_own_program(link.st_uid, running_st)) {
    return qm::Unexpected{fmt::format(
        "it is a link that belongs to another user of this computer (uid {})", link.st_uid)};
  }
  // Opened, and judged and executed by its descriptor: whatever takes the
  // name or a link's target meanwhile is not what runs.
  RestartProgram program{
      qm::UniqueFd(::openat(dir.value().get(), name.c_str(), O_PATH | O_CLOEXEC)), path};
  struct stat st {};
  if (!program.file || ::fstat(program.file.get(), &st) != 0) {
    return qm::Unexpected{fmt::format("it cannot be opened ({})", errno_text(errno))};
  }
  if (have_running && running.st_dev == st.st_dev && running.st_ino == st.st_ino) return program;
  if (!installed_there) return qm::Unexpected{std::string("it is not the running program")};
  if (!S_ISREG(st.st_mode)) return qm::Unexpected{std::string("it is not a regular file")};
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return qm::Unexpected{std::string("it is not executable")};
  }
  if (!may_own_program(st.st_uid, running_st)) {
    return qm::Unexpected{fmt::format(
        "it belongs to another user of this computer (uid {}), who could change it", st.st_uid)};
  }
  if (const auto writers = others_who_may_write(program.file.get(), st)) {
    return qm::Unexpected{fmt::format("other users of this computer may change it ({})", *writers)};
  }
  return program;
}

// The program at the launch path; else the running program's own file
// where it is now (it may have been moved), so that the new program keeps
// its name; else nothing, and /proc/self/exe is what is left.
RestartChoice restart_program() {
  RestartChoice choice;
  if (g_launch_path.empty()) {
    // Nothing to say of a launch path never known.
  } else if (auto launched = open_restart_program(g_launch_path, true)) {
    choice.program = std::move(launched).value();
    return choice;
  } else {
    choice.why_not_installed = std::move(launched).error();
  }
  std::error_code ec;
  const std::string now = fs::read_symlink(kRunningImage, ec).string();
  if (ec) return choice;
  if (auto moved = open_restart_program(now, false)) choice.program = std::move(moved).value();
  return choice;
}

// The notice a restart that did not run the program at the launch path
// hands the new program, for the page.
constexpr const char* kRestartNoticeVar = "QUILLMAR_STUDIO_RESTART_NOTICE";

std::string restart_notice(const std::string& why) {
  return fmt::format(
      "The program installed at {} was not started: {}. Quillmar Studio {}, the version that "
      "ran before, runs again.",
      g_launch_path, why, kAppVersion);
}

}  // namespace

std::string restart_program_file() {
  if (auto program = restart_program().program) return program->path;
  return kRunningImage;
}

std::string own_program_name() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  if (in && std::getline(in, first, '\0') && !first.empty()) return first;
  return restart_program_file();
}

void take_own_name() {
  // What the kernel names a program after is the last part of the path it
  // was executed by: "exe" for /proc/self/exe, a number for a descriptor on
  // older kernels. A restart gives the new program the first argument of
  // the one before, which is what the user launched.
  std::string name = fs::path(own_program_name()).filename().string();
  if (name.empty()) return;
  name.resize(std::min<std::size_t>(name.size(), 15));
  std::ifstream in("/proc/self/comm");
  std::string now;
  if (in && std::getline(in, now) && now == name) return;
  (void)::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

std::optional<std::string> take_restart_notice() {
  const char* value = std::getenv(kRestartNoticeVar);
  std::optional<std::string> notice;
  if (value != nullptr && *value != '\0') notice = value;
  ::unsetenv(kRestartNoticeVar);
  if (notice) {
    qm::MutexLock lock(g_notice_mu);
    g_restart_notice = notice;
  }
  return notice;
}

AppError reexec_self(const std::vector<std::string>& argv,
                     const std::vector<HandedOnDescriptor>& handed) {
  for (const auto& h : handed) {
    if (h.fd <= STDERR_FILENO)
      return AppError::other("could not restart: a standard stream cannot be handed on");
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The environment as it is, but for the handed-on descriptors' variables,
  // which name these or nothing.
  std::vector<std::string> entries;
  entries.reserve(handed.size());
  for (const auto& h : handed) entries.push_back(fmt::format("{}={}", h.variable, h.fd));
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const bool replaced = std::any_of(handed.begin(), handed.end(), [&](const auto& h) {
      return entry.starts_with(h.variable + "=");
    });
    const bool own = entry.starts_with(std::string(kRestartNoticeVar) + "=") ||
                     entry.starts_with(std::string(kLaunchPathVar) + "=");
    if (!replaced && !own) env.push_back(*e);
  }
  for (auto& entry : entries) env.push_back(entry.data());
  // Where the user launched the program, for the restarts of the new one.
  const std::string launch_path = fmt::format("{}={}", kLaunchPathVar, g_launch_path);
  if (!g_launch_path.empty()) env.push_back(const_cast<char*>(launch_path.c_str()));
  env.push_back(nullptr);

  // Libraries (the toolkit, the web view) do not all open theirs
  // close-on-exec, and each restart would hand the new program another set.
  mark_close_on_exec_from(STDERR_FILENO + 1);
  auto close_on_exec_again = [&] {
    for (const auto& h : handed) (void)::fcntl(h.fd, F_SETFD, FD_CLOEXEC);
  };
  for (const auto& h : handed) {
    const int flags = ::fcntl(h.fd, F_GETFD);
    if (flags < 0 || ::fcntl(h.fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) {
      const int error = errno;
      close_on_exec_again();
      return AppError::other(
          fmt::format("could not restart: descriptor {}: {}", h.fd,
                      std::error_code(error, std::generic_category()).message()));
    }
  }
  // By the descriptor of the file judged: what runs is what was checked,
  // whatever takes its name meanwhile. What cannot be executed leaves the
  // running program's own file, and the new program is told why, for the
  // page.
  const RestartChoice choice = restart_program();
  std::string notice;
  auto tell = [&](const std::string& why) {
    if (!notice.empty() || g_launch_path.empty()) return;
    notice = fmt::format("{}={}", kRestartNoticeVar, restart_notice(why));
    env.insert(env.end() - 1, notice.data());
  };
  if (!choice.why_not_installed.empty()) tell(choice.why_not_installed);
  if (choice.program) {
    ::execveat(choice.program->file.get(), "", args.data(), env.data(), AT_EMPTY_PATH);
    tell(errno_text(errno));
  }
  ::execve(kRunningImage, args.data(), env.data());
  const int error = errno;
  close_on_exec_again();
  return AppError::other(fmt::format("could not restart: {}",
                                     std::error_code(error, std::generic_category()).message()));
}

}  // namespace quillmar::app::shell

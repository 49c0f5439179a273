// Loads the GTK module on demand; see gtk_module.hpp for why it is separate.
#include "app/shell/main_window.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "shell/gtk_module.hpp"

namespace quillmar::app::shell {

namespace {

// Either all three pointers are set and error is empty, or all three are null and error gives the
// reason. Testing one pointer is therefore enough.
struct Module {
  gtk_module::InitFn init = nullptr;
  gtk_module::CreateFn create = nullptr;
  gtk_module::DesktopFn desktop = nullptr;
  std::string error;  // why it is not there
};

// Beside the executable, whatever the working directory.
const Module& module() {
  // Filled on the first call and then kept, so a failed load is not retried and later calls see
  // the same error.
  static const Module m = [] {
    Module out;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      out.error = "/proc/self/exe: " + ec.message();
      return out;
    }
    auto path = exe.parent_path() / gtk_module::kFileName;
    // Never unloaded: GTK cannot be torn down once initialised.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW resolves the module's functions during dlopen, so an absent library or function
    // ends up here as an error instead of stopping the program at a later call.
    if (handle == nullptr) {
      const char* e = ::dlerror();
      out.error = e ? e : path.string();
      return out;
    }
    out.init = reinterpret_cast<gtk_module::InitFn>(::dlsym(handle, gtk_module::kInitSymbol));
    out.create = reinterpret_cast<gtk_module::CreateFn>(::dlsym(handle, gtk_module::kCreateSymbol));
    out.desktop =
        reinterpret_cast<gtk_module::DesktopFn>(::dlsym(handle, gtk_module::kDesktopSymbol));
    if (out.init == nullptr || out.create == nullptr || out.desktop == nullptr) {
      out.error = path.string() + ": not the GTK module of this program";
      out.init = nullptr;
      out.create = nullptr;
      out.desktop = nullptr;
    }
    return out;
  }();
  return m;
}

bool display_set() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset.
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

}  // namespace

// The first call decides for the life of the process. The display variables are tested first, so a
// session without them returns false silently and without loading the module.
bool init_gtk() {
  static const bool ok = [] {
    if (!display_set()) return false;
    const Module& m = module();
    if (m.init == nullptr) {
      std::fprintf(stderr, "quillmar-studio: no window: %s\n", m.error.c_str());
      return false;
    }
    if (!m.init()) {
      std::fputs("quillmar-studio: no window: the display cannot be opened\n", stderr);
      return false;
    }
    return true;
  }();
  return ok;
}

DesktopServices* gtk_desktop_services() {
  if (!init_gtk()) return nullptr;
  // desktop cannot be null here, because init_gtk() succeeds only with a complete module.
  return module().desktop();
}

qm::Result<std::unique_ptr<MainWindow>, std::string> MainWindow::create(
    std::shared_ptr<IpcHandler> handler, std::shared_ptr<EventHub> events,
    std::shared_ptr<const AssetSource> assets, std::shared_ptr<UiQueue> queue,
    MainWindowOptions options) {
  if (!init_gtk()) return qm::Unexpected{std::string("no display could be opened")};
  gtk_module::CreateArgs args{std::move(handler), std::move(events),  std::move(assets),
                              std::move(queue),   std::move(options), &open_url};
  std::string error;
  MainWindow* window = module().create(&args, &error);
  if (window == nullptr) return qm::Unexpected{std::move(error)};
  // The returned unique_ptr takes ownership of the raw pointer made by the module.
  return std::unique_ptr<MainWindow>(window);
}

// Sliding window over the times of granted reloads, oldest in front, so now must not go backwards.
// With a maximum of 3 and a span of 10 s, say, reloads at 0, 1 and 2 s block further ones until 10
// s. A refused call is not recorded and does not prolong the wait.
bool PageReloads::allow(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= kPageReloadSpan) recent_.pop_front();
  if (recent_.size() >= static_cast<std::size_t>(kMaxPageReloads)) return false;
  recent_.push_back(now);
  return true;
}

void focus_main_window(WindowControl* window) {
  if (window == nullptr) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace quillmar::app::shell

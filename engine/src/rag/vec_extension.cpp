// sqlite-vec is shipped as vec0.so beside our executables and linked in at
// run time: found relative to the executable (never on a search path),
// registered as an automatic extension so every connection gets `vec0`
// without SQL's load_extension(), which stays disabled.
#include <dlfcn.h>

#include <mutex>
#include <system_error>

#include "engine/rag/store.hpp"

namespace quillmar {

namespace fs = std::filesystem;

fs::path vec_extension_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::path("vec0.so");
  return exe.parent_path() / "vec0.so";
}

namespace {

EngineResult<void> load_once() {
  const fs::path path = vec_extension_path();
  auto failure = [&](std::string detail) {
    return qm::Unexpected{EngineError::database("cannot load the sqlite-vec extension " +
                                                path.string() + ": " + detail)};
  };
  // Never unloaded: SQLite keeps calling into it for the life of the process.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return failure(why ? why : "dlopen failed");
  }
  void* entry = ::dlsym(handle, "sqlite3_vec_init");
  if (!entry) {
    const char* why = ::dlerror();
    return failure(why ? why : "no sqlite3_vec_init");
  }
  auto registered = qm::sqlite::register_auto_extension(reinterpret_cast<void (*)()>(entry));
  if (!registered) return failure(registered.error().message);
  return {};
}

}  // namespace

EngineResult<void> load_vec_extension() {
  static std::once_flag once;
  static EngineResult<void> outcome;
  std::call_once(once, [] { outcome = load_once(); });
  return outcome;
}

}  // namespace quillmar

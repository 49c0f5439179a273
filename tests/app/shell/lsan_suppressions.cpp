// Leaks LeakSanitizer must not report in app_tests: fontconfig, under GTK,
// keeps its caches for the life of the process by design. Read only by
// sanitizer builds.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

// Ordering that ThreadSanitizer cannot see by itself. A hand-off through a
// library built without it (a GLib idle source: GLib locks with futex calls
// of its own) orders the two threads, but the sanitizer only sees our write
// on one thread and our read on the other and calls it a race. The sending
// side marks the hand-off with tsan_release(p) just before handing `p` over,
// the receiving side with tsan_acquire(p) before touching it; everything the
// sender did before the release is then ordered before what the receiver
// does after the acquire. In other builds both are empty inline functions.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define QM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QM_TSAN 1
#endif
#endif

#if defined(QM_TSAN)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace qm {

inline void tsan_release([[maybe_unused]] void* addr) {
#if defined(QM_TSAN)
  __tsan_release(addr);
#endif
}

inline void tsan_acquire([[maybe_unused]] void* addr) {
#if defined(QM_TSAN)
  __tsan_acquire(addr);
#endif
}

}  // namespace qm

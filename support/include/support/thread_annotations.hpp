// Lock annotations that clang's -Wthread-safety analysis checks: which mutex
// guards a member, which locks a function needs or takes. Under other
// compilers they expand to nothing, so they cost gcc builds nothing.
//
// Annotate with the capability types of support/concurrency.hpp (qm::Mutex
// and its scoped lock qm::MutexLock): std::mutex under libstdc++ carries no
// annotations, so members guarded by one cannot be checked.
#pragma once

#if defined(__clang__)
#define QM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QM_THREAD_ANNOTATION(x)
#endif

// A type whose instances are locks ("mutex", "role", ...).
#define QM_CAPABILITY(name) QM_THREAD_ANNOTATION(capability(name))
// An RAII type that holds a capability from construction to destruction.
#define QM_SCOPED_CAPABILITY QM_THREAD_ANNOTATION(scoped_lockable)

// A member read and written only with `mu` held.
#define QM_GUARDED_BY(mu) QM_THREAD_ANNOTATION(guarded_by(mu))
// A pointer member whose pointee is read and written only with `mu` held.
#define QM_PT_GUARDED_BY(mu) QM_THREAD_ANNOTATION(pt_guarded_by(mu))

// The caller holds these capabilities (exclusively / shared) on entry and exit.
#define QM_REQUIRES(...) QM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QM_REQUIRES_SHARED(...) QM_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes these capabilities and holds them on return.
#define QM_ACQUIRE(...) QM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QM_ACQUIRE_SHARED(...) QM_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// The function releases capabilities the caller held.
#define QM_RELEASE(...) QM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QM_RELEASE_SHARED(...) QM_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define QM_RELEASE_GENERIC(...) QM_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The function takes the capability when it returns `result` (true/false).
#define QM_TRY_ACQUIRE(...) QM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QM_TRY_ACQUIRE_SHARED(...) QM_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// The caller must not hold these (the function takes them itself).
#define QM_EXCLUDES(...) QM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function returns a reference to this capability.
#define QM_RETURN_CAPABILITY(x) QM_THREAD_ANNOTATION(lock_returned(x))
// The function checks at run time that the capability is held.
#define QM_ASSERT_CAPABILITY(x) QM_THREAD_ANNOTATION(assert_capability(x))
// Opts a function out of the analysis; say why next to each use.
#define QM_NO_THREAD_SAFETY_ANALYSIS QM_THREAD_ANNOTATION(no_thread_safety_analysis)

// Thread-safety attributes for clang's analysis (-Wthread-safety); other compilers ignore them.
#pragma once

#if defined(__clang__)
#define KALMO_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KALMO_THREAD_ATTRIBUTE(x)
#endif

// A type that is a lock.
#define KALMO_CAPABILITY(name) KALMO_THREAD_ATTRIBUTE(capability(name))
// A type that holds a lock for its lifetime.
#define KALMO_SCOPED_CAPABILITY KALMO_THREAD_ATTRIBUTE(scoped_lockable)
// A field read and written only while the lock is held.
#define KALMO_GUARDED_BY(lock) KALMO_THREAD_ATTRIBUTE(guarded_by(lock))
// Lock order: where both are held, this one is taken after the named ones.
#define KALMO_ACQUIRED_AFTER(...) KALMO_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
// The same order stated at the lock taken first, for a later lock declared elsewhere.
#define KALMO_ACQUIRED_BEFORE(...) KALMO_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
// A function that returns a reference to the named lock.
#define KALMO_RETURN_CAPABILITY(lock) KALMO_THREAD_ATTRIBUTE(lock_returned(lock))
// A function the caller must call with the locks held.
#define KALMO_REQUIRES(...) KALMO_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// A function the caller must call with the locks held at least shared (readers' mode).
#define KALMO_REQUIRES_SHARED(...) KALMO_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
// A function the caller must call without the locks held (it takes them).
#define KALMO_EXCLUDES(...) KALMO_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define KALMO_ACQUIRE(...) KALMO_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define KALMO_TRY_ACQUIRE(...) KALMO_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define KALMO_RELEASE(...) KALMO_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define KALMO_ACQUIRE_SHARED(...) KALMO_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define KALMO_RELEASE_SHARED(...) KALMO_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
// Releases the lock in whichever mode it is held (a scoped holder's destructor).
#define KALMO_RELEASE_GENERIC(...) KALMO_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
// The body of a lock primitive itself, which the analysis cannot follow.
#define KALMO_NO_THREAD_SAFETY_ANALYSIS KALMO_THREAD_ATTRIBUTE(no_thread_safety_analysis)

// Clang's thread-safety attributes, so that clang with -Wthread-safety checks
// which lock guards what, which functions expect a lock held, and the order
// the locks are taken in. Other compilers (gcc, mingw) see nothing.
//
// With -Wthread-safety-beta clang also refuses a lock taken against the
// order ACQUIRED_BEFORE and ACQUIRED_AFTER give; plain -Wthread-safety
// ignores those two.
#pragma once

#if defined(__clang__)
#define TESSAVINE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TESSAVINE_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks (the text names the kind in messages).
#define CAPABILITY(x) TESSAVINE_THREAD_ANNOTATION(capability(x))
#define LOCKABLE TESSAVINE_THREAD_ANNOTATION(lockable)
// A class whose objects hold a lock for as long as they live.
#define SCOPED_CAPABILITY TESSAVINE_THREAD_ANNOTATION(scoped_lockable)

// Data that may be read or written only with the lock held.
#define GUARDED_BY(x) TESSAVINE_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target may be used only with the lock held.
#define PT_GUARDED_BY(x) TESSAVINE_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this lock is taken before (after) the ones named.
#define ACQUIRED_BEFORE(...) TESSAVINE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TESSAVINE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller holds (must not hold) the locks named.
#define REQUIRES(...) TESSAVINE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TESSAVINE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) TESSAVINE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes (gives up) the locks named, or its own object.
#define ACQUIRE(...) TESSAVINE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TESSAVINE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the lock when it returns the value given first.
#define TRY_ACQUIRE(...) TESSAVINE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function returns only if the lock is held; from then on it counts as held.
#define ASSERT_CAPABILITY(x) TESSAVINE_THREAD_ANNOTATION(assert_capability(x))
// The function returns the lock named.
#define RETURN_CAPABILITY(x) TESSAVINE_THREAD_ANNOTATION(lock_returned(x))

// The function is not checked at all: only where the analysis cannot follow
// what the code does, with a comment saying why.
#define NO_THREAD_SAFETY_ANALYSIS TESSAVINE_THREAD_ANNOTATION(no_thread_safety_analysis)

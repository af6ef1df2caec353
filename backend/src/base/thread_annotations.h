#pragma once

// Clang's thread-safety annotations: which lock guards a member, which lock a
// function expects its caller to hold. They state in the code what the
// comments beside our locks used to say, and Clang's -Wthread-safety checks
// them against the lock types that are themselves annotated: ours, in
// base/mutex.h (scripts/check-thread-safety.sh runs it over the backend).
// Other compilers (g++, which builds the programs) see nothing: the macros
// expand to nothing there.
//
//   Mutex mu_;
//   std::map<std::string, Status> records_ GUARDED_BY(mu_);
//   void SaveLocked() REQUIRES(mu_);

#if defined(__clang__)
#define ZENTROVA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZENTROVA_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a capability, in Clang's words).
#define CAPABILITY(name) ZENTROVA_THREAD_ANNOTATION(capability(name))

// A data member or variable read and written only with the lock held.
#define GUARDED_BY(lock) ZENTROVA_THREAD_ANNOTATION(guarded_by(lock))

// A pointer whose target (not the pointer itself) is read and written only
// with the lock held.
#define PT_GUARDED_BY(lock) ZENTROVA_THREAD_ANNOTATION(pt_guarded_by(lock))

// The caller holds the lock (exclusively, or at least shared).
#define REQUIRES(...) ZENTROVA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZENTROVA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The caller must not hold the lock: the function takes it itself.
#define EXCLUDES(...) ZENTROVA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Lock order: this lock is taken before (after) the ones named.
#define ACQUIRED_BEFORE(...) ZENTROVA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZENTROVA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// Member functions of a lock type: take and give back the lock.
#define ACQUIRE(...) ZENTROVA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZENTROVA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The same for a shared (reader's) hold of a read-write lock.
#define ACQUIRE_SHARED(...) ZENTROVA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZENTROVA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))

// A function after which the lock is known to be held (it checks, or ends
// the process).
#define ASSERT_CAPABILITY(x) ZENTROVA_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) ZENTROVA_THREAD_ANNOTATION(assert_shared_capability(x))

// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY ZENTROVA_THREAD_ANNOTATION(scoped_lockable)

// A function that returns the lock it names (an accessor of a lock kept
// elsewhere), so the analysis treats both as the same lock.
#define RETURN_CAPABILITY(x) ZENTROVA_THREAD_ANNOTATION(lock_returned(x))

// A function the analysis does not look into (a lock taken in a way it
// cannot follow).
#define NO_THREAD_SAFETY_ANALYSIS ZENTROVA_THREAD_ANNOTATION(no_thread_safety_analysis)

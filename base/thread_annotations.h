#ifndef TARNWICK_BASE_THREAD_ANNOTATIONS_H_
#define TARNWICK_BASE_THREAD_ANNOTATIONS_H_

// Locking rules the compiler checks: clang's -Wthread-safety reads these
// attributes; other compilers see nothing. They state which mutex guards a
// member and which a function needs held or must not hold.

#if defined(__clang__)
#define TARNWICK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARNWICK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) TARNWICK_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY TARNWICK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(mutex) TARNWICK_THREAD_ANNOTATION(guarded_by(mutex))
#define PT_GUARDED_BY(mutex) TARNWICK_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define REQUIRES(...) TARNWICK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TARNWICK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TARNWICK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TARNWICK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(mutex) TARNWICK_THREAD_ANNOTATION(assert_capability(mutex))
#define NO_THREAD_SAFETY_ANALYSIS TARNWICK_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // TARNWICK_BASE_THREAD_ANNOTATIONS_H_

#pragma once

#include "base/executor.h"

// A function bound to one serial queue starts with
// TANDREL_CHECK_ON_QUEUE(executor_): a caller on any other queue or thread
// aborts, naming the function and the queue. The check is on wherever
// asserts are and in the sanitizer builds, whose ThreadSanitizer tree sets
// NDEBUG; a release build compiles it to nothing.
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TANDREL_QUEUE_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TANDREL_QUEUE_CHECKS 1
#endif
#endif

namespace tandrel::base {

// Aborts with a message naming `function` and `queue` unless the caller runs
// on `executor`. Use the macro, which is free where checks are off.
void checkOnQueue(const Executor& executor, const char* function, const char* queue);

}  // namespace tandrel::base

#ifdef TANDREL_QUEUE_CHECKS
#define TANDREL_CHECK_ON_QUEUE(executor) ::tandrel::base::checkOnQueue((executor), __PRETTY_FUNCTION__, #executor)
#else
#define TANDREL_CHECK_ON_QUEUE(executor) static_cast<void>(sizeof(executor))
#endif

// KEL_SANITIZED is defined in a build under AddressSanitizer or
// ThreadSanitizer: their own memory and speed hide the library's, so tests of
// memory bounds and of large data scale themselves down or step aside.
#ifndef TESTS_SUPPORT_SANITIZED_H_
#define TESTS_SUPPORT_SANITIZED_H_

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KEL_SANITIZED 1
#endif
#endif

#endif  // TESTS_SUPPORT_SANITIZED_H_

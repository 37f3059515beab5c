// Export and calling-convention macros shared by every public header.
// See docs/api.md for the rules that hold across the headers.
#ifndef KELSYSCOMPFILE_EXPORT_H_
#define KELSYSCOMPFILE_EXPORT_H_

#if defined(_WIN32)
#if defined(KELSYSCOMPFILE_BUILD)
#define KEL_API __declspec(dllexport)
#else
#define KEL_API __declspec(dllimport)
#endif
#define KEL_CALL __stdcall
#else
#define KEL_API __attribute__((visibility("default")))
#define KEL_CALL
#endif

#ifdef __cplusplus
#define KEL_EXTERN_C extern "C"
#define KEL_BEGIN_C extern "C" {
#define KEL_END_C }
#else
#define KEL_EXTERN_C
#define KEL_BEGIN_C
#define KEL_END_C
#endif

#endif  // KELSYSCOMPFILE_EXPORT_H_

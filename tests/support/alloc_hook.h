// A hook on a test program's global operator new: while armed it counts
// every allocation, and the one chosen fails (std::bad_alloc, or null for the
// nothrow forms), so the library's handling of each can be tried in turn.
//
// alloc_hook.cc replaces the program's allocation functions, so it is not
// part of the shared support library (which every test program links): the
// programs that use the hook list it among their own sources.
#ifndef TESTS_SUPPORT_ALLOC_HOOK_H_
#define TESTS_SUPPORT_ALLOC_HOOK_H_

#include <cstdint>

namespace kel {
namespace test {

// Which allocations count and may fail: every form, or only the nothrow
// forms (so that the test's own code, which allocates with the throwing
// forms, is never failed).
enum class AllocForms { kEvery, kNoThrow };

// Restarts the count; the `failAt`th allocation of `forms` made while armed
// fails (0: none does), and with `onward` every armed one after it as well.
void ResetAllocHook(uint64_t failAt, bool onward = false, AllocForms forms = AllocForms::kEvery);
// Only allocations made while armed count.
void ArmAllocHook(bool armed);
uint64_t AllocationsCounted();
// Whether the chosen allocation came and failed.
bool AllocationFailed();

}  // namespace test
}  // namespace kel

#endif  // TESTS_SUPPORT_ALLOC_HOOK_H_

// A hook on the reliability test program's global operator new: while armed
// it counts every allocation, and the one chosen fails (std::bad_alloc, or
// null for the nothrow forms), so the library's handling of each can be tried
// in turn.
#ifndef TESTS_RELIABILITY_ALLOC_HOOK_H_
#define TESTS_RELIABILITY_ALLOC_HOOK_H_

#include <cstdint>

namespace kel {
namespace test {

// Restarts the count; the `failAt`th allocation made while armed fails
// (0: none does), and with `onward` every armed one after it as well.
void ResetAllocHook(uint64_t failAt, bool onward = false);
// Only allocations made while armed count.
void ArmAllocHook(bool armed);
uint64_t AllocationsCounted();
// Whether the chosen allocation came and failed.
bool AllocationFailed();

}  // namespace test
}  // namespace kel

#endif  // TESTS_RELIABILITY_ALLOC_HOOK_H_

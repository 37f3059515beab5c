/*
 * Replaces the program's operator new and delete with versions over malloc and free, and sends
 * each new through one shared decision that can make it fail. A test resets the hook, which also
 * disarms it, arms it around the code under test, and then reads the count and the failure flag.
 * The settings are global atomics, so allocations on several threads share one numbering.
 */
#include "tests/support/alloc_hook.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace kel {
namespace test {
namespace {

std::atomic<bool> gArmed{false};
std::atomic<uint64_t> gCount{0};
std::atomic<uint64_t> gFailAt{0};
std::atomic<bool> gOnward{false};
std::atomic<bool> gFailed{false};
std::atomic<bool> gNoThrowOnly{false};

// Counts an allocation of the given form; true when it is the one to fail.
bool Fails(bool nothrow) {
  if (!gArmed.load(std::memory_order_relaxed)) return false;
  // Leaves before the count moves, so throwing allocations don't shift the number of the nothrow
  // one chosen to fail.
  if (!nothrow && gNoThrowOnly.load(std::memory_order_relaxed)) return false;
  // Numbers start at 1, which leaves 0 free to mean that none fails.
  const uint64_t n = gCount.fetch_add(1) + 1;
  const uint64_t at = gFailAt.load();
  // With 3 chosen, 1 and 2 pass, 3 fails, and 4 passes unless onward is set.
  if (at == 0 || n < at || (n > at && !gOnward.load())) return false;
  gFailed = true;
  return true;
}

void* Allocate(std::size_t size) {
  if (Fails(false)) throw std::bad_alloc();
  // malloc(0) may return null, which would pass for exhausted memory, so a zero size asks for one
  // byte.
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AllocateNoThrow(std::size_t size) noexcept {
  if (Fails(true)) return nullptr;
  return std::malloc(size != 0 ? size : 1);
}

}  // namespace

void ResetAllocHook(uint64_t failAt, bool onward, AllocForms forms) {
  gArmed = false;
  gOnward = onward;
  gNoThrowOnly = forms == AllocForms::kNoThrow;
  gCount = 0;
  gFailAt = failAt;
  gFailed = false;
}

void ArmAllocHook(bool armed) { gArmed = armed; }
uint64_t AllocationsCounted() { return gCount.load(); }
bool AllocationFailed() { return gFailed.load(); }

}  // namespace test
}  // namespace kel

// The program's allocation functions; every delete pairs with them.
void* operator new(std::size_t size) { return kel::test::Allocate(size); }
void* operator new[](std::size_t size) { return kel::test::Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return kel::test::AllocateNoThrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return kel::test::AllocateNoThrow(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

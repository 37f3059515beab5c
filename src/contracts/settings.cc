#include "src/contracts/settings.h"

#include <atomic>

namespace kel {
namespace {

// Constant-initialised, so first use needs no guard; atomics make concurrent
// first fillings safe.
std::atomic<char> gSelector{'D'};
std::atomic<char> gQxdir{0};

}  // namespace

char BackEndSelector() { return gSelector.load(std::memory_order_acquire); }

void SetBackEndSelector(char value) { gSelector.store(value, std::memory_order_release); }

char QxdirSetting() { return gQxdir.load(std::memory_order_acquire); }

char FillQxdirSetting(char value) {
  char expected = 0;
  if (value != 0) gQxdir.compare_exchange_strong(expected, value, std::memory_order_acq_rel);
  return gQxdir.load(std::memory_order_acquire);
}

void SetQxdirSettingForTesting(char value) { gQxdir.store(value, std::memory_order_release); }

}  // namespace kel

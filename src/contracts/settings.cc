/*
 * Keeps two process-wide bytes in atomics and fills them from the environment through the platform
 * layer. A refresh overwrites the selector whenever its variable exists, while QXDIR is filled
 * once and then kept.
 */
#include "src/contracts/settings.h"

#include <atomic>

#include "src/platform/platform.h"

namespace kel {
namespace {

// Constant-initialised, so first use needs no guard; atomics make concurrent
// first fillings safe.
std::atomic<char> gSelector{'D'};
std::atomic<char> gQxdir{0};

}  // namespace

char BackEndSelector() { return gSelector.load(std::memory_order_acquire); }

char RefreshBackEndSelector() {
  const char* value = platform::Platform::Get().GetEnv("STGFORMAT");
  // A variable that is set but empty stores 0, and OwnStreamsTransacted is then false.
  if (value != nullptr) SetBackEndSelector(value[0]);
  return BackEndSelector();
}

void SetBackEndSelector(char value) { gSelector.store(value, std::memory_order_release); }

char QxdirSetting() { return gQxdir.load(std::memory_order_acquire); }

char FillQxdirSetting() {
  char now = QxdirSetting();
  if (now != 0) return now;
  const char* value = platform::Platform::Get().GetEnv("QXDIR");
  char expected = 0;
  const char filled = value == nullptr ? 'd' : value[0];
  // If two threads fill at once, the first exchange wins and the reload below returns its value to
  // both.
  if (filled != 0) gQxdir.compare_exchange_strong(expected, filled, std::memory_order_acq_rel);
  return QxdirSetting();
}

void SetQxdirSettingForTesting(char value) { gQxdir.store(value, std::memory_order_release); }

bool OwnStreamsTransacted() { return BackEndSelector() == 'D' && QxdirSetting() == 'T'; }

}  // namespace kel

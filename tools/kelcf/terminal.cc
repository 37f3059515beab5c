#include "tools/kelcf/terminal.h"

#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace kelcf {

bool IsTerminal(int fd) {
#ifdef _WIN32
  return _isatty(fd) != 0;
#else
  return isatty(fd) == 1;
#endif
}

bool MakeTempFolder(const std::string& prefix, std::string* path) {
  path->clear();
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return false;
  std::string pattern = (base / (prefix + "XXXXXX")).string();
#ifdef _WIN32
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (_mktemp_s(name.data(), name.size()) != 0) return false;
  if (!std::filesystem::create_directory(name.data(), error) || error) return false;
  *path = name.data();
#else
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) return false;
  *path = name.data();
#endif
  return true;
}

void ClearEnvironment(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

void SetEnvironment(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

#ifdef _WIN32
DeferInterrupts::DeferInterrupts() {}
DeferInterrupts::~DeferInterrupts() {}
bool DeferInterrupts::Pending() { return false; }
InterruptibleWait::InterruptibleWait() {}
InterruptibleWait::~InterruptibleWait() {}
bool InterruptibleWait::Caught() { return false; }
#else
namespace {
constexpr int kHeldSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
constexpr int kHeldCount = sizeof kHeldSignals / sizeof kHeldSignals[0];

sigset_t HeldSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kHeldSignals) sigaddset(&set, signal);
  return set;
}

// Which held signals came while an InterruptibleWait was open, one flag each
// (written by the handler, which does nothing else).
volatile sig_atomic_t g_caught[kHeldCount];

extern "C" void CatchHeldSignal(int signal) {
  for (int i = 0; i < kHeldCount; ++i) {
    if (kHeldSignals[i] == signal) g_caught[i] = 1;
  }
}

// The catching handlers, set by the first InterruptibleWait of a hold and
// kept until the hold ends (they cannot run while the signals are held), so
// that each wait costs two changes of the mask only. Touched by the thread
// that holds the signals.
struct Catching {
  bool set[kHeldCount] = {};
  struct sigaction before[kHeldCount];
  bool any = false;
};
Catching g_catching;

// Sets the handlers unless set; false when none could be (every signal
// ignored, say).
bool StartCatching() {
  if (g_catching.any) return true;
  // No SA_RESTART: a call waiting when one comes returns (EINTR) instead of
  // going on waiting.
  struct sigaction catching;
  std::memset(&catching, 0, sizeof catching);
  catching.sa_handler = CatchHeldSignal;
  catching.sa_mask = HeldSet();
  catching.sa_flags = 0;
  for (int i = 0; i < kHeldCount; ++i) {
    g_caught[i] = 0;
    if (sigaction(kHeldSignals[i], nullptr, &g_catching.before[i]) != 0) continue;
    if (g_catching.before[i].sa_handler == SIG_IGN) continue;
    g_catching.set[i] = sigaction(kHeldSignals[i], &catching, nullptr) == 0;
    g_catching.any = g_catching.any || g_catching.set[i];
  }
  return g_catching.any;
}

// Puts the actions back while the signals are held, and each signal caught
// back among the pending ones, to act as it would have when the hold ends.
void StopCatching() {
  if (!g_catching.any) return;
  for (int i = 0; i < kHeldCount; ++i) {
    if (!g_catching.set[i]) continue;
    sigaction(kHeldSignals[i], &g_catching.before[i], nullptr);
    if (g_caught[i] != 0) raise(kHeldSignals[i]);
    g_caught[i] = 0;
  }
  g_catching = Catching();
}
}  // namespace

DeferInterrupts::DeferInterrupts() {
  const sigset_t hold = HeldSet();
  _held = pthread_sigmask(SIG_BLOCK, &hold, &_saved) == 0;
}

DeferInterrupts::~DeferInterrupts() {
  if (!_held) return;
  StopCatching();
  pthread_sigmask(SIG_SETMASK, &_saved, nullptr);
}

bool DeferInterrupts::Pending() {
  if (InterruptibleWait::Caught()) return true;
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return false;
  for (int signal : kHeldSignals) {
    if (sigismember(&pending, signal) == 1) return true;
  }
  return false;
}

InterruptibleWait::InterruptibleWait() {
  sigset_t now;
  sigemptyset(&now);
  if (pthread_sigmask(SIG_BLOCK, nullptr, &now) != 0) return;
  for (int signal : kHeldSignals) {
    if (sigismember(&now, signal) != 1) return;  // not held: they act as they would
  }
  if (!StartCatching()) return;
  sigset_t open;
  sigemptyset(&open);
  for (int i = 0; i < kHeldCount; ++i) {
    if (g_catching.set[i]) sigaddset(&open, kHeldSignals[i]);
  }
  // One that came before is taken now, by the handler.
  _open = pthread_sigmask(SIG_UNBLOCK, &open, nullptr) == 0;
}

InterruptibleWait::~InterruptibleWait() {
  if (!_open) return;
  const sigset_t hold = HeldSet();
  pthread_sigmask(SIG_BLOCK, &hold, nullptr);
}

bool InterruptibleWait::Caught() {
  for (int i = 0; i < kHeldCount; ++i) {
    if (g_caught[i] != 0) return true;
  }
  return false;
}
#endif

}  // namespace kelcf

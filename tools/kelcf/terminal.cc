#include "tools/kelcf/terminal.h"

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

#ifdef _WIN32
DeferInterrupts::DeferInterrupts() {}
DeferInterrupts::~DeferInterrupts() {}
bool DeferInterrupts::Pending() { return false; }
#else
namespace {
const int kHeldSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
}  // namespace

DeferInterrupts::DeferInterrupts() {
  sigset_t hold;
  sigemptyset(&hold);
  for (int signal : kHeldSignals) sigaddset(&hold, signal);
  _held = pthread_sigmask(SIG_BLOCK, &hold, &_saved) == 0;
}

DeferInterrupts::~DeferInterrupts() {
  if (_held) pthread_sigmask(SIG_SETMASK, &_saved, nullptr);
}

bool DeferInterrupts::Pending() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return false;
  for (int signal : kHeldSignals) {
    if (sigismember(&pending, signal) == 1) return true;
  }
  return false;
}
#endif

}  // namespace kelcf

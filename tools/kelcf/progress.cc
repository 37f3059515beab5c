/*
 * Keeps one status line on standard error current from a background thread while a Progress object
 * lives. Callers bump atomic counters through Add without taking the mutex; Run wakes about every
 * 250 ms, reads them and redraws in place. The destructor sets _stop, wakes the thread, joins it
 * and then erases the line.
 */
#include "tools/kelcf/progress.h"

#include <cstdio>

#include "tools/kelcf/terminal.h"

namespace kelcf {

bool StderrIsTerminal() { return IsTerminal(2); }

Progress::Progress(const std::string& label)
    : _label(label), _start(std::chrono::steady_clock::now()) {
  if (!StderrIsTerminal()) return;
  try {
    _thread = std::thread([this]() { Run(); });
  } catch (...) {
    // No progress line then; the command itself goes on.
  }
}

Progress::~Progress() {
  {
    // Run gives up the mutex only inside wait_for, so _stop cannot change between its test and the
    // wait, and the notify is not lost.
    std::lock_guard<std::mutex> lock(_mutex);
    _stop = true;
  }
  _wake.notify_all();
  if (_thread.joinable()) _thread.join();
  if (_shown) std::fprintf(stderr, "\r\033[K");
}

void Progress::Run() {
  std::unique_lock<std::mutex> lock(_mutex);
  while (!_stop) {
    _wake.wait_for(lock, std::chrono::milliseconds(250));
    if (_stop) break;
    auto elapsed = std::chrono::steady_clock::now() - _start;
    if (elapsed < std::chrono::seconds(1)) continue;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const uint64_t elements = _elements;
    const uint64_t bytes = _bytes;
    if (elements != 0 || bytes != 0) {
      std::fprintf(stderr, "\r\033[Kkelcf: %s: %llu elements, %llu bytes, %.0f s", _label.c_str(),
                   static_cast<unsigned long long>(elements),
                   static_cast<unsigned long long>(bytes), seconds);
    } else {
      std::fprintf(stderr, "\r\033[Kkelcf: %s: %.0f s", _label.c_str(), seconds);
    }
    std::fflush(stderr);
    _shown = true;
  }
}

}  // namespace kelcf

// The progress line a long command shows on standard error.
#ifndef TOOLS_KELCF_PROGRESS_H_
#define TOOLS_KELCF_PROGRESS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kelcf {

// A line on standard error, refreshed while a long command runs, shown only
// when standard error is a terminal and the command has run for a second.
class Progress {
 public:
  explicit Progress(const std::string& label);
  ~Progress();  // stops the line and clears it
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Add(uint64_t elements, uint64_t bytes) {
    _elements += elements;
    _bytes += bytes;
  }

 private:
  void Run();

  std::string _label;
  std::atomic<uint64_t> _elements{0};
  std::atomic<uint64_t> _bytes{0};
  std::chrono::steady_clock::time_point _start;
  std::mutex _mutex;
  std::condition_variable _wake;
  bool _stop = false;
  bool _shown = false;
  std::thread _thread;
};

// True when the file descriptor of standard error is a terminal.
bool StderrIsTerminal();

}  // namespace kelcf

#endif  // TOOLS_KELCF_PROGRESS_H_

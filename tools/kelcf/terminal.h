// The few operating-system services kelcf needs beyond the standard library:
// whether a descriptor is a terminal, and a fresh private temporary folder.
#ifndef TOOLS_KELCF_TERMINAL_H_
#define TOOLS_KELCF_TERMINAL_H_

#include <string>

#ifndef _WIN32
#include <signal.h>
#endif

namespace kelcf {

// True when file descriptor `fd` is a terminal.
bool IsTerminal(int fd);
// Makes a new folder, readable by its owner only, under the system's
// temporary folder; its path in *path. False when none could be made.
bool MakeTempFolder(const std::string& prefix, std::string* path);

// Removes a variable from the process's environment.
void ClearEnvironment(const char* name);

// Holds back the signals that end a program from a terminal (interrupt, quit,
// hang-up, terminate) for its lifetime, so that a step that must finish
// whole does; one that came meanwhile takes effect when the object goes.
// Threads started while it lives inherit the hold. Does nothing where the
// system has no such signals.
class DeferInterrupts {
 public:
  DeferInterrupts();
  ~DeferInterrupts();
  DeferInterrupts(const DeferInterrupts&) = delete;
  DeferInterrupts& operator=(const DeferInterrupts&) = delete;

  // True when a held signal has come, so that long work can stop early and
  // leave things as they were before the signal takes effect.
  static bool Pending();

 private:
  bool _held = false;
#ifndef _WIN32
  sigset_t _saved;  // the mask before
#endif
};

}  // namespace kelcf

#endif  // TOOLS_KELCF_TERMINAL_H_

// The few operating-system services kelcf needs beyond the standard library
// and its host files (host_files.h): whether a descriptor is a terminal, a
// fresh private temporary folder, the environment, and holding back signals.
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
// Sets the environment variable `name` of this process to `value`.
void SetEnvironment(const char* name, const char* value);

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

  // True when a held signal has come (an InterruptibleWait's included), so
  // that long work can stop early and leave things as they were before the
  // signal takes effect.
  static bool Pending();

 private:
  bool _held = false;
#ifndef _WIN32
  sigset_t _saved;  // the mask before
#endif
};

// For a step that may wait on what someone else controls (a folder or a file
// of the host being read), lets the signals a DeferInterrupts holds back
// through on this thread for its lifetime, so that waiting never makes the
// program deaf to them. One that comes meanwhile does not end the program: it
// cuts the waiting call short and counts as pending (DeferInterrupts::
// Pending), to take effect when the hold ends. A signal the program ignores
// stays ignored. Does nothing unless this thread holds the signals back.
// REQUIRES: it lives within a DeferInterrupts of this thread, and no other
// thread takes these signals (threads started under the hold inherit it).
class InterruptibleWait {
 public:
  InterruptibleWait();
  ~InterruptibleWait();
  InterruptibleWait(const InterruptibleWait&) = delete;
  InterruptibleWait& operator=(const InterruptibleWait&) = delete;

  // True when a signal came while an InterruptibleWait lived; a waiting call
  // that was cut short gives up when this says so.
  static bool Caught();

 private:
  bool _open = false;
};

}  // namespace kelcf

#endif  // TOOLS_KELCF_TERMINAL_H_

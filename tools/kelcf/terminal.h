// The few operating-system services kelcf needs beyond the standard library:
// whether a descriptor is a terminal, and a fresh private temporary folder.
#ifndef TOOLS_KELCF_TERMINAL_H_
#define TOOLS_KELCF_TERMINAL_H_

#include <string>

namespace kelcf {

// True when file descriptor `fd` is a terminal.
bool IsTerminal(int fd);
// Makes a new folder, readable by its owner only, under the system's
// temporary folder; its path in *path. False when none could be made.
bool MakeTempFolder(const std::string& prefix, std::string* path);

// Removes a variable from the process's environment.
void ClearEnvironment(const char* name);

}  // namespace kelcf

#endif  // TOOLS_KELCF_TERMINAL_H_

// Runs a built program as a person would from a shell: in a given folder,
// with given standard input, its standard output and error caught whole.
#ifndef TESTS_TOOLS_RUN_PROGRAM_H_
#define TESTS_TOOLS_RUN_PROGRAM_H_

#include <string>
#include <utility>
#include <vector>

namespace kel {
namespace test {

struct ProgramResult {
  int status = -1;        // exit status; 128 + signal number when killed by one
  bool timedOut = false;  // killed (SIGKILL) for running past the time it was given
  long peakKiB = -1;      // the program's largest resident size (ru_maxrss), in KiB
  std::string out;
  std::string err;
};

// Runs `program` with `args` in folder `cwd`, `input` on standard input, and
// the variables of `env` set on top of this process's environment. `io` is a
// folder for the files that carry standard input, output and error.
// With `terminateAfterMicros` of 0 or more, the program is sent SIGTERM that
// long after it was started. With `killAfterMillis` of 0 or more, a program
// still running that long after its start is killed, and timedOut set.
// With `inputFile`, standard input is that file and `input` is not used, so
// that large input need not be held in this process (whose size a forked
// child starts from, and its peakKiB with it). With `outputFile`, standard
// output goes to that file and `out` stays empty, for the same reason.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd, const std::string& io,
                         const std::string& input = std::string(),
                         const std::vector<std::pair<std::string, std::string>>& env = {},
                         long terminateAfterMicros = -1, long killAfterMillis = -1,
                         const std::string& inputFile = std::string(),
                         const std::string& outputFile = std::string());

}  // namespace test
}  // namespace kel

#endif  // TESTS_TOOLS_RUN_PROGRAM_H_

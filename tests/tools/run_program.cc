/*
 * Runs a program in a forked child whose standard streams are files, so the parent needs no pipe
 * and need not read while it waits. Arguments and environment are built before the fork; the child
 * then redirects, changes folder and execs. The parent may send signals on the way, reaps the
 * child with wait4, and only then reads the files back into the result.
 */
#include "tests/tools/run_program.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace kel {
namespace test {

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd, const std::string& io, const std::string& input,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         long terminateAfterMicros, long killAfterMillis,
                         const std::string& inputFile, const std::string& outputFile) {
  ProgramResult result;
  const std::string in = inputFile.empty() ? io + "/stdin" : inputFile;
  const std::string out = outputFile.empty() ? io + "/stdout" : outputFile;
  const std::string err = io + "/stderr";
  // A failure here or in fork returns the defaults, so a status of -1 means that no child was
  // started.
  if (inputFile.empty() && !WriteWholeFile(in, input)) return result;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The environment is made here: the child only execs.
  std::vector<std::string> variables;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // The "=" keeps the match to whole names: an override of PATH drops "PATH=/bin" but leaves
    // "PATHEXT=x".
    for (const auto& variable : env)
      replaced = replaced || entry.rfind(variable.first + "=", 0) == 0;
    if (!replaced) variables.push_back(entry);
  }
  for (const auto& variable : env) variables.push_back(variable.first + "=" + variable.second);
  std::vector<char*> envp;
  // These are pointers into the strings, so they are taken only once `variables` has stopped
  // growing.
  for (std::string& v : variables) envp.push_back(&v[0]);
  envp.push_back(nullptr);

  const pid_t child = fork();
  if (child < 0) return result;
  if (child == 0) {
    // Only async-signal-safe calls from here on, up to the exec.
    const int fdIn = open(in.c_str(), O_RDONLY);
    // The three files are opened before chdir, so relative paths to them are resolved in the
    // parent's folder.
    const int fdOut = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int fdErr = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fdIn < 0 || fdOut < 0 || fdErr < 0 || dup2(fdIn, 0) < 0 || dup2(fdOut, 1) < 0 ||
        dup2(fdErr, 2) < 0 || chdir(cwd.c_str()) != 0) {
      _exit(126);
    }
    // No PATH search is done, and a relative `program` is looked up in `cwd`. An exec that fails
    // gives 127, a set-up that fails 126.
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (terminateAfterMicros >= 0) {
    usleep(static_cast<useconds_t>(terminateAfterMicros));
    kill(child, SIGTERM);  // a child that has ended already is still ours to reap
  }
  int status = 0;
  bool reaped = false;
  struct rusage usage {};
  if (killAfterMillis >= 0) {
    // Polled rather than waited for, so that a program that hangs is ended.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(killAfterMillis);
    while (!reaped) {
      // WNOHANG answers 0 while the child still runs, which leads to the deadline test and a short
      // sleep.
      const pid_t done = wait4(child, &status, WNOHANG, &usage);
      reaped = done == child;
      if (done < 0 && errno != EINTR) break;
      if (!reaped && std::chrono::steady_clock::now() >= deadline) {
        kill(child, SIGKILL);
        result.timedOut = true;
        break;
      }
      if (!reaped) usleep(2000);
    }
  }
  // Waits without a limit when no deadline was given, and also collects the child just killed
  // above; an interrupted wait is repeated.
  while (!reaped) {
    reaped = wait4(child, &status, 0, &usage) == child;
    if (!reaped && errno != EINTR) break;
  }
  if (reaped) result.peakKiB = usage.ru_maxrss;
  // A program that returns 3 gives 3; one ended by SIGKILL (9) gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (outputFile.empty()) ReadWholeFile(out, &result.out);
  ReadWholeFile(err, &result.err);
  return result;
}

}  // namespace test
}  // namespace kel

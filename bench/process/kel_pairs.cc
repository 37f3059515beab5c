// Whole-process figures: each contender is a program of its own (proc_*,
// beside this one), and every timed run is one process, started and waited
// for here. For each comparison the library and its peer run in turn, A B A
// B, for a number of pairs; the table gives the medians of both and the
// median of the pairs' ratios, with the peak memory of the runs.
//
// Usage: kel_pairs --dir FOLDER [--pairs N] [--only W1|W2|W3]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Run {
  double ms = 0;
  long maxRssKib = 0;
};

std::string g_binDir;

std::string Program(const std::string& contender) { return g_binDir + "/proc_" + contender; }

bool Exists(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// Runs one phase of one contender as a process; exits on a failure.
Run RunPhase(const std::string& contender, const std::string& dir, const std::string& phase,
             uint64_t generation = 0) {
  const std::string program = Program(contender);
  const std::string gen = std::to_string(generation);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (child == 0) {
    execl(program.c_str(), program.c_str(), dir.c_str(), phase.c_str(), gen.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  std::memset(&usage, 0, sizeof usage);
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "kel_pairs: %s %s failed (status %d)\n", program.c_str(), phase.c_str(),
                 status);
    std::exit(1);
  }
  Run run;
  run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
               .count();
  run.maxRssKib = usage.ru_maxrss;
  return run;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Comparison {
  const char* work;
  const char* phase;
  const char* peer;
  const char* prepare;  // phase run once for each side before the pairs, or null
  bool clearFirst;      // the document is dropped (untimed) before each run
  const char* target;   // how the ratio library / peer is judged
  double limit;         // ratio library / peer at most, or (for peer / library) at least
  bool peerOverKel;
};

const Comparison kComparisons[] = {
    {"W1", "w1write", "raw", nullptr, true, "<= 1.1", 1.1, false},
    {"W1", "w1read", "raw", "w1write", false, "<= 1.15", 1.15, false},
    {"W2", "w2write", "sqlite", nullptr, true, "<= 1", 1.0, false},
    {"W2", "w2read", "sqlite", "w2write", false, "<= 1", 1.0, false},
    {"W3", "w3", "sqlite", "w2write", false, "<= 1.5", 1.5, false},
    {"W3", "w3", "gsf", "w2write", false, "peer/kel >= 50", 50.0, true},
};

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::string only;
  int pairs = 11;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--pairs" && i + 1 < argc) {
      pairs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: kel_pairs --dir FOLDER [--pairs N] [--only W1|W2|W3]\n");
      return 2;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "kel_pairs: --dir FOLDER is needed (on a real disk)\n");
    return 2;
  }
  const std::string self = argv[0];
  g_binDir = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));

  std::printf("| work | phase | peer | pairs | library ms | peer ms | ratio | target | holds | "
              "library peak KiB | peer peak KiB |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  uint64_t generation = 1;
  for (const Comparison& c : kComparisons) {
    if (!only.empty() && only != c.work) continue;
    if (!Exists(Program(c.peer))) {
      std::printf("| %s | %s | %s | - | | | | %s | peer not built | | |\n", c.work, c.phase,
                  c.peer, c.target);
      continue;
    }
    if (c.prepare != nullptr) {
      RunPhase("kel", dir, c.prepare);
      RunPhase(c.peer, dir, c.prepare);
    }
    std::vector<double> kel, peer, ratios, kelRss, peerRss;
    for (int p = 0; p < pairs; ++p) {
      if (c.clearFirst) RunPhase("kel", dir, "clear");
      // Each run changes the stream's bytes, so no contender skips its write.
      const Run a = RunPhase("kel", dir, c.phase, generation++);
      if (c.clearFirst) RunPhase(c.peer, dir, "clear");
      const Run b = RunPhase(c.peer, dir, c.phase, generation++);
      kel.push_back(a.ms);
      peer.push_back(b.ms);
      ratios.push_back(c.peerOverKel ? b.ms / a.ms : a.ms / b.ms);
      kelRss.push_back(static_cast<double>(a.maxRssKib));
      peerRss.push_back(static_cast<double>(b.maxRssKib));
    }
    const double ratio = Median(ratios);
    const bool holds = c.peerOverKel ? ratio >= c.limit : ratio <= c.limit;
    std::printf("| %s | %s | %s | %d | %.2f | %.2f | %.3f | %s | %s | %.0f | %.0f |\n", c.work,
                c.phase, c.peer, pairs, Median(kel), Median(peer), ratio, c.target,
                holds ? "yes" : "no", Median(kelRss), Median(peerRss));
    std::fflush(stdout);
  }
  return 0;
}

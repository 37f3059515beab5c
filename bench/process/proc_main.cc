// One contender as a program of its own, for whole-process figures: each run
// of a phase is one process, so that its start, its teardown and its exit
// are paid as a host pays them. Usage: PROGRAM DIR PHASE [GENERATION], with
// PHASE one of clear, w1write, w1read, w2write, w2read, w3, w3check. The
// files stay in DIR between runs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/contender.h"

namespace {

// The contender this program is built for.
std::unique_ptr<kelbench::Contender> MakeContender(const std::string& dir) {
#if defined(KEL_PROC_KEL)
  return kelbench::MakeKel(dir, true);
#elif defined(KEL_PROC_SQLITE)
  return kelbench::MakeSqlite(dir, true);
#elif defined(KEL_PROC_GSF)
  return kelbench::MakeGsf(dir, true);
#else
  return kelbench::MakeRaw(dir, true);
#endif
}

int RunPhase(kelbench::Contender* c, const std::string& phase, uint64_t generation) {
  using namespace kelbench;
  Config config;
  // The tree of W2 (10,000 nodes) is made only where the phase reads it:
  // making it is no part of a small change.
#if defined(KEL_PROC_GSF)
  const bool needsTree = phase != "clear" && phase.rfind("w1", 0) != 0;
#else
  const bool needsTree = phase == "w2write" || phase == "w2read";
#endif
  const Node tree = needsTree ? ManyStreamsTree(config) : Node();
  const std::vector<std::string> path = SmallChangePath(config);
  if (phase == "clear") {
    c->Clear();
  } else if (phase == "w1write") {
    c->WriteBig(config);
  } else if (phase == "w1read") {
    if (c->ReadBig(config) != config.w1Bytes) return 3;
  } else if (phase == "w2write") {
    c->WriteTree(tree);
  } else if (phase == "w2read") {
    const ReadCount count = c->ReadTree(tree);
    const uint64_t streams = static_cast<uint64_t>(config.w2Storages) * config.w2Streams;
    if (count.streams != streams || !count.contentOk) return 3;
  } else if (phase == "w3") {
    c->Rewrite(tree, path, config.w2Size, generation);
  } else if (phase == "w3check") {
    if (!c->CheckRewrite(path, config.w2Size, generation)) return 3;
  } else {
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIR PHASE [GENERATION]\n", argv[0]);
    return 2;
  }
  std::unique_ptr<kelbench::Contender> c = MakeContender(argv[1]);
  if (!c) return 4;
  const uint64_t generation = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
  const int status = RunPhase(c.get(), argv[2], generation);
  // The contender's destructor would remove its files: they are kept for the
  // next process, and every phase has closed what it opened.
  std::fflush(nullptr);
  _exit(status);
}

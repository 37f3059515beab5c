// kel_bench: the library's workloads W1 to W4 on a file and on a memory byte
// array, beside a raw baseline and the peers SQLite and libgsf (when built
// in), and the library's reading of libgsf's standard compound files ("kel
// cfb": W1 and W2 read). Every phase is run --runs times, interleaved across
// contenders, and reported as its median; the targets are checked on ratios
// of medians from this one run. See docs/performance.md.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/contender.h"

namespace kelbench {

namespace {

// One line of the first table, identified by its four strings. Samples are appended in run order,
// and the median sorts a copy, so that order stays.
struct Row {
  std::string workload, medium, contender, phase;
  std::vector<double> samples;  // seconds
  double Median() const { return kelbench::Median(samples); }
};

// One line of the second table. An empty rule marks a plain figure: Print then leaves the verdict
// blank whatever `holds` says.
struct Target {
  std::string name;
  double value;
  std::string rule;
  bool holds;
};

// Collects rows, targets and notes while the workloads run and prints them once at the end. The
// index stores positions in _rows rather than pointers, because the vector moves its rows when it
// grows.
class Report {
 public:
  // Finds the row or appends an empty one, under a key such as "W1|file|kelsyscompfile|write". The
  // reference holds only until a later call adds a row, so callers append their sample at once.
  Row& At(const std::string& w, const std::string& m, const std::string& c, const std::string& p) {
    std::string key = w + "|" + m + "|" + c + "|" + p;
    auto it = _index.find(key);
    if (it != _index.end()) return _rows[it->second];
    // The size before the push is the position the new row is about to get, 0 for the first.
    _index[key] = _rows.size();
    _rows.push_back(Row{w, m, c, p, {}});
    return _rows.back();
  }
  // Gives null for a combination that was never measured and adds no row. Targets relies on that
  // to pass over skipped workloads and absent peers.
  const Row* Find(const std::string& w, const std::string& m, const std::string& c,
                  const std::string& p) const {
    auto it = _index.find(w + "|" + m + "|" + c + "|" + p);
    return it == _index.end() ? nullptr : &_rows[it->second];
  }
  // value = a / b of two medians; 0 when either is missing.
  double Ratio(const Row* a, const Row* b) const {
    // A median of 0, as from a row without samples, also gives 0 here, which avoids dividing by
    // zero.
    if (a == nullptr || b == nullptr || b->Median() <= 0) return 0;
    return a->Median() / b->Median();
  }
  void AddTarget(const std::string& name, double value, const std::string& rule, bool holds) {
    _targets.push_back(Target{name, value, rule, holds});
  }
  void AddNote(const std::string& note) { _notes.push_back(note); }

  void Print() const {
    std::printf("\n%-4s %-7s %-16s %-16s %6s %12s %12s %12s\n", "work", "medium", "contender",
                "phase", "runs", "median ms", "min ms", "max ms");
    for (const Row& r : _rows) {
      // The start values lie outside real durations, so the first sample replaces both. Samples of
      // 0.2 and 0.1 seconds end as lo 0.1 and hi 0.2, printed as 100.00 and 200.00 ms.
      double lo = 1e300, hi = 0;
      for (double s : r.samples) lo = s < lo ? s : lo, hi = s > hi ? s : hi;
      std::printf("%-4s %-7s %-16s %-16s %6zu %12.2f %12.2f %12.2f\n", r.workload.c_str(),
                  r.medium.c_str(), r.contender.c_str(), r.phase.c_str(), r.samples.size(),
                  r.Median() * 1e3, lo * 1e3, hi * 1e3);
    }
    std::printf("\n%-48s %10s  %-14s %s\n", "ratio / figure", "value", "target", "holds");
    for (const Target& t : _targets) {
      std::printf("%-48s %10.3f  %-14s %s\n", t.name.c_str(), t.value, t.rule.c_str(),
                  t.rule.empty() ? "" : (t.holds ? "yes" : "NO"));
    }
    for (const std::string& n : _notes) std::printf("note: %s\n", n.c_str());
  }

 private:
  std::vector<Row> _rows;
  std::map<std::string, size_t> _index;
  std::vector<Target> _targets;
  std::vector<std::string> _notes;
};

const char* MediumName(bool onFile) { return onFile ? "file" : "memory"; }

// Builds the contenders in the order in which they take their turns, which also orders the rows of
// the table. The makers of peers return null when the peer is not built in, and it is then left
// out. All share one folder, so their documents need different file names.
std::vector<std::unique_ptr<Contender>> Contenders(const Config& config, bool onFile, bool raw) {
  std::vector<std::unique_ptr<Contender>> out;
  out.push_back(MakeKel(config.dir, onFile));
  out.push_back(MakeKelCompound(config.dir, onFile, 512));
  out.push_back(MakeKelCompound(config.dir, onFile, 4096));
  if (raw) out.push_back(MakeRaw(config.dir, onFile));
  if (raw && onFile) out.push_back(MakeRawAt64(config.dir));
  if (config.peers) {
    if (auto s = MakeSqlite(config.dir, onFile)) out.push_back(std::move(s));
    if (auto g = MakeGsf(config.dir, onFile)) out.push_back(std::move(g));
    if (auto k = MakeKelOnGsf(config.dir, onFile)) out.push_back(std::move(k));
    if (raw && onFile) {
      if (auto r = MakeGsfFileRaw(config.dir)) out.push_back(std::move(r));
    }
  }
  return out;
}

// Runs the body once and returns the elapsed seconds. The body's own result is dropped, so callers
// pass lambdas that store what they need through captured references.
template <typename Body>
double Timed(Body body) {
  double t0 = NowSeconds();
  body();
  return NowSeconds() - t0;
}

// Puts what earlier phases left dirty on the disk, so that its write-back
// does not fall into the next timed phase.
void Settle() { sync(); }

// Drops the contender's previous document and settles, outside the timer.
void Fresh(Contender* c) {
  // Clearing comes first so that the sync also covers the removal of the old document.
  c->Clear();
  Settle();
}

// Goes to stderr, which leaves stdout to the report. Runs count from 0 in the loops and are shown
// from 1.
void Progress(const char* what, bool onFile, int run, int runs) {
  std::fprintf(stderr, "  %s on %s: run %d/%d\n", what, MediumName(onFile), run + 1, runs);
}

// --- W1 -----------------------------------------------------------------

void RunW1(const Config& config, bool onFile, Report* report) {
  auto all = Contenders(config, onFile, true);
  const char* m = MediumName(onFile);
  // Contenders take turns inside each run, so a slow spell of the machine is shared among them
  // instead of falling on all samples of one.
  for (int r = 0; r < config.runs; ++r) {
    Progress("W1", onFile, r, config.runs);
    for (auto& c : all) {
      Fresh(c.get());
      double wrote = Timed([&] { c->WriteBig(config); });
      // When another contender made the document, its write time is dropped. Otherwise libgsf's
      // writing would be listed as that of "kel cfb".
      if (c->WritesItsOwn()) report->At("W1", m, c->Name(), "write").samples.push_back(wrote);
      uint64_t got = 0;
      // The row's reference stays good during the timed body because the body adds no row to the
      // report.
      report->At("W1", m, c->Name(), "read").samples.push_back(Timed([&] {
        got = c->ReadBig(config);
      }));
      // The length must match exactly, so w1Bytes has to be a multiple of w1Chunk: KelContender
      // writes whole chunks only, 256 MiB / 64 KiB = 4096 of them.
      BENCH_CHECK(got == config.w1Bytes);
    }
  }
}

// Peak resident memory (KiB) of a fresh process that runs W1 once for one
// contender, so that nothing else this program did counts: the child reads
// its own high-water mark (VmHWM, which starts afresh at exec, unlike
// ru_maxrss) and hands it over through a pipe.
long PeakOfChild(const Config& config, const char* who, bool onFile) {
  char bytes[32];
  std::snprintf(bytes, sizeof(bytes), "%llu", static_cast<unsigned long long>(config.w1Bytes));
  int fds[2];
  if (pipe(fds) != 0) Fail("pipe", __FILE__, __LINE__, errno);
  char fd[16];
  // Descriptors from pipe() stay open across exec under the same number, so passing that number as
  // text is enough for the new program to find the pipe.
  std::snprintf(fd, sizeof(fd), "%d", fds[1]);
  pid_t pid = fork();
  if (pid < 0) Fail("fork", __FILE__, __LINE__, errno);
  if (pid == 0) {
    close(fds[0]);
    // These seven arguments and their order must match the test and the argv uses at the top of
    // Main, which turn the new process into a W1 child.
    const char* argv[] = {"kel_bench",        "--child-w1", who, onFile ? "file" : "memory",
                          config.dir.c_str(), bytes,        fd,  nullptr};
    execv("/proc/self/exe", const_cast<char* const*>(argv));
    // Reached only when execv failed. _exit avoids flushing stdio buffers copied from the parent,
    // and status 127 makes the parent's check fail.
    _exit(127);
  }
  // The parent gives up its write end before reading. If it kept it, a child that ended without
  // writing would leave the read waiting forever.
  close(fds[1]);
  char text[64] = {};
  // Waits until the child reports or exits. The child sends one short line in a single write, so
  // one read takes it, and the byte held back keeps the text zero-terminated.
  ssize_t got = read(fds[0], text, sizeof(text) - 1);
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) Fail("waitpid", __FILE__, __LINE__, errno);
  // The raw wait status goes into the message: on Linux a child that returned 5 shows as
  // 0x00000500.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got <= 0) {
    Fail("W1 child", __FILE__, __LINE__, status);
  }
  return std::atol(text);
}

// The high-water mark of this process's resident memory, in KiB.
long HighWaterKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    // The number follows the label after blanks, which atol skips. Without such a line the result
    // stays -1.
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atol(line + 6);
  }
  std::fclose(f);
  return kib;
}

// Starts the high-water mark afresh from the resident size now, so that what
// a writer left behind counts once and its peak not at all.
bool RestartHighWater() {
  // On Linux, writing 5 to this file resets the peak resident size to the current one. fputs may
  // only fill the buffer, so a refused write can first show in fclose, and both results count.
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// Any name not listed here, "kel" included, selects the library on its own format. For "cfb" and
// "libgsf" the result is null when libgsf is not built in.
std::unique_ptr<Contender> ChildContender(const std::string& who, const std::string& dir,
                                          bool onFile) {
  if (who == "raw") return MakeRaw(dir, onFile);
  if (who == "cfb") return MakeKelOnGsf(dir, onFile);
  if (who == "libgsf") return MakeGsf(dir, onFile);
  return MakeKel(dir, onFile);
}

// The readers of libgsf's documents ("cfb", "libgsf") count from the end of
// the write on: the document is libgsf's in both, and only the read is theirs.
int ChildW1(const std::string& who, const std::string& medium, const std::string& dir,
            uint64_t bytes, int fd) {
  // The chunk size keeps its default, which no command-line option changes, so the child works
  // with the same chunks as the parent. Only the folder and the byte count are handed over.
  Config config;
  config.dir = dir;
  config.w1Bytes = bytes;
  bool onFile = medium == "file";
  std::string own = dir + "/child-" + who;
  mkdir(own.c_str(), 0755);
  std::unique_ptr<Contender> c = ChildContender(who, own, onFile);
  // Each failing step has its own exit status, which the parent's message shows: 5 no contender, 6
  // mark not restarted, 3 wrong number of bytes read, 4 result not sent.
  if (!c) return 5;
  c->WriteBig(config);
  if ((who == "cfb" || who == "libgsf") && !RestartHighWater()) return 6;
  if (c->ReadBig(config) != bytes) return 3;
  // The contender goes before the folder: KelContender's destructor removes its file, and rmdir
  // takes only an empty folder.
  c.reset();
  rmdir(own.c_str());
  char text[32];
  // The mark does not fall when memory is freed, so reading it after the contender is gone still
  // gives the peak.
  int n = std::snprintf(text, sizeof(text), "%ld\n", HighWaterKiB());
  if (write(fd, text, static_cast<size_t>(n)) != n) return 4;
  return 0;
}

// --- W2 and W3 -----------------------------------------------------------

void RunW2W3(const Config& config, bool onFile, Report* report) {
  // One set of contenders serves both workloads, because W3 rewrites a stream in the document that
  // the last W2 run leaves behind. The raw baselines are left out here.
  auto all = Contenders(config, onFile, false);
  const char* m = MediumName(onFile);
  Node tree = ManyStreamsTree(config);
  // Widened before multiplying, so the product is 64 bits wide. By default this is 100 * 100 =
  // 10000 streams, or 40960000 bytes at 4096 each.
  uint64_t streams = static_cast<uint64_t>(config.w2Storages) * config.w2Streams;
  for (int r = 0; r < config.runs; ++r) {
    Progress("W2", onFile, r, config.runs);
    for (auto& c : all) {
      Fresh(c.get());
      double wrote = Timed([&] { c->WriteTree(tree); });
      if (c->WritesItsOwn()) report->At("W2", m, c->Name(), "write").samples.push_back(wrote);
      ReadCount count;
      report->At("W2", m, c->Name(), "read").samples.push_back(Timed([&] {
        count = c->ReadTree(tree);
      }));
      BENCH_CHECK(count.streams == streams && count.contentOk);
      BENCH_CHECK(count.bytes == streams * config.w2Size);
      // Only the library's own format gets this note. A different order is reported but does not
      // stop the run, unlike wrong content.
      if (c->Name() == "kelsyscompfile" && !count.orderKept) {
        report->AddNote(std::string("W2 on ") + m +
                        ": enumeration order differs from creation order");
      }
    }
  }
  std::vector<std::string> path = SmallChangePath(config);
  for (int r = 0; r < config.runs; ++r) {
    Progress("W3", onFile, r, config.runs);
    for (auto& c : all) {
      if (!c->WritesItsOwn()) continue;
      // Settle and not Fresh: clearing would remove the document that the rewrite needs.
      Settle();
      report->At("W3", m, c->Name(), "rewrite+commit").samples.push_back(Timed([&] {
        // The run number serves as the generation, so successive runs ask for different
        // generations of content. After five runs the check below expects generation 4.
        c->Rewrite(tree, path, config.w2Size, static_cast<uint64_t>(r));
      }));
    }
  }
  for (auto& c : all) {
    if (!c->WritesItsOwn()) continue;
    BENCH_CHECK(c->CheckRewrite(path, config.w2Size, static_cast<uint64_t>(config.runs - 1)));
  }
}

// --- W4 ------------------------------------------------------------------

void RunW4(const Config& config, bool onFile, Report* report) {
  // Only the library runs here. W4 compares it with itself at two stream counts, so no baseline or
  // peer is needed.
  auto kel = MakeKel(config.dir, onFile);
  const char* m = MediumName(onFile);
  for (bool deep : {false, true}) {
    const char* shape = deep ? "deep" : "flat";
    Node small = ScaleTree(config, config.w4Small, deep);
    Node large = ScaleTree(config, config.w4Large, deep);
    for (int r = 0; r < config.runs; ++r) {
      Progress(deep ? "W4 deep" : "W4 flat", onFile, r, config.runs);
      // Small and large trees alternate within each run, so both sides of the later ratio see
      // similar machine conditions.
      for (const Node* tree : {&small, &large}) {
        int count = tree == &small ? config.w4Small : config.w4Large;
        // Gives labels such as "kel flat 6000". Targets builds the same text to find these rows,
        // so the two must change together.
        std::string who = std::string("kel ") + shape + " " + std::to_string(count);
        Fresh(kel.get());
        double w = Timed([&] { kel->WriteTree(*tree); });
        ReadCount got;
        double rd = Timed([&] { got = kel->ReadTree(*tree); });
        BENCH_CHECK(got.streams == static_cast<uint64_t>(count) && got.contentOk);
        if (!got.orderKept) {
          report->AddNote("W4 " + who + " on " + m +
                          ": enumeration order differs from creation order");
        }
        report->At("W4", m, who, "write").samples.push_back(w);
        report->At("W4", m, who, "read").samples.push_back(rd);
        // Summed per run, because the median of the sums can differ from the sum of the write and
        // read medians.
        report->At("W4", m, who, "total").samples.push_back(w + rd);
      }
    }
  }
}

// --- Targets -------------------------------------------------------------

void Targets(const Config& config, Report* rep) {
  for (bool onFile : {true, false}) {
    if (onFile ? !config.onFile : !config.onMemory) continue;
    std::string m = MediumName(onFile);
    bool main = onFile;  // the targets are set on a file; memory is reported alongside
    // Adds one line for the ratio of two medians, or nothing when either row is missing, as with
    // --only or --no-peers. The contender strings must equal what Name() returns, since a misspelt
    // one drops its line without a message. With `below` the value must not exceed the limit,
    // otherwise it must reach it.
    auto ratio = [&](const char* name, const char* w, const char* a, const char* b,
                     const char* phase, double limit, bool below) {
      const Row* ra = rep->Find(w, m, a, phase);
      const Row* rb = rep->Find(w, m, b, phase);
      if (ra == nullptr || rb == nullptr) return;
      double v = rep->Ratio(ra, rb);
      // A limit of 0 marks a figure reported without a target.
      std::string rule;
      // Memory figures keep an empty rule even with a limit. %g drops trailing zeros, so 3.0
      // becomes "<= 3".
      if (main && limit > 0) {
        char text[32];
        std::snprintf(text, sizeof(text), "%s %g", below ? "<=" : ">=", limit);
        rule = text;
      }
      rep->AddTarget(std::string(name) + " (" + m + ")", v, rule, below ? v <= limit : v >= limit);
    };
    std::string raw = onFile ? "raw file" : "raw byte array";
    ratio("W1 write kel/raw", "W1", "kelsyscompfile", raw.c_str(), "write", 1.25, true);
    ratio("W1 read kel/raw", "W1", "kelsyscompfile", raw.c_str(), "read", 1.5, true);
    // Contenders adds the offset-64 baseline on a file only, so on memory these lines find no row
    // and vanish.
    ratio("W1 write raw@64/raw", "W1", "raw file @64", raw.c_str(), "write", 0, false);
    ratio("W1 read raw@64/raw", "W1", "raw file @64", raw.c_str(), "read", 0, false);
    ratio("W1 write kel/raw@64", "W1", "kelsyscompfile", "raw file @64", "write", 0, false);
    ratio("W1 read kel/raw@64", "W1", "kelsyscompfile", "raw file @64", "read", 0, false);
    ratio("W1 write kel/sqlite", "W1", "kelsyscompfile", "sqlite", "write", 0, false);
    ratio("W1 read kel/sqlite", "W1", "kelsyscompfile", "sqlite", "read", 0, false);
    ratio("W1 write kel/libgsf", "W1", "kelsyscompfile", "libgsf", "write", 0, false);
    ratio("W1 read kel/libgsf", "W1", "kelsyscompfile", "libgsf", "read", 0, false);
    ratio("W2 write kel/sqlite", "W2", "kelsyscompfile", "sqlite", "write", 1.0, true);
    ratio("W2 read kel/sqlite", "W2", "kelsyscompfile", "sqlite", "read", 1.0, true);
    ratio("W2 write kel/libgsf", "W2", "kelsyscompfile", "libgsf", "write", 0, false);
    ratio("W2 read kel/libgsf", "W2", "kelsyscompfile", "libgsf", "read", 0, false);
    ratio("W1 read kel cfb/raw", "W1", "kel cfb", raw.c_str(), "read", 1.5, true);
    ratio("W1 read kel cfb/libgsf", "W1", "kel cfb", "libgsf", "read", 0, false);
    ratio("W1 read kel cfb/raw gsf file", "W1", "kel cfb", "raw gsf file", "read", 0, false);
    ratio("W1 read raw gsf file/raw", "W1", "raw gsf file", raw.c_str(), "read", 0, false);
    ratio("W2 read kel cfb/libgsf", "W2", "kel cfb", "libgsf", "read", 1.0, true);
    ratio("W2 read kel cfb/kel", "W2", "kel cfb", "kelsyscompfile", "read", 0, false);
    ratio("W3 kel/sqlite", "W3", "kelsyscompfile", "sqlite", "rewrite+commit", 3.0, true);
    // The peer is on top here, so larger is better: 500 ms for libgsf against 5 ms for the library
    // gives 100, which meets ">= 50".
    ratio("W3 libgsf/kel", "W3", "libgsf", "kelsyscompfile", "rewrite+commit", 50.0, false);
    // The library writing standard compound files of its own.
    for (const char* v : {"kel as cfb3", "kel as cfb4"}) {
      const std::string n = v;
      // The joined string lives until the call ends, and the report stores its own copy, so the
      // pointer is not used after that.
      ratio((std::string("W1 write ") + n + "/raw").c_str(), "W1", v, raw.c_str(), "write", 1.25,
            true);
      ratio((std::string("W2 write ") + n + "/libgsf").c_str(), "W2", v, "libgsf", "write", 1.0,
            true);
      ratio((std::string("W3 libgsf/") + n).c_str(), "W3", "libgsf", v, "rewrite+commit", 50.0,
            false);
      ratio((std::string("W3 ") + n + "/sqlite").c_str(), "W3", v, "sqlite", "rewrite+commit", 3.0,
            true);
    }
    for (const char* shape : {"flat", "deep"}) {
      std::string big = std::string("kel ") + shape + " " + std::to_string(config.w4Large);
      std::string small = std::string("kel ") + shape + " " + std::to_string(config.w4Small);
      std::string name = "W4 " + std::string(shape) + " " + std::to_string(config.w4Large) + "/" +
                         std::to_string(config.w4Small) + " total";
      // The default counts, 60000 and 6000, differ tenfold, as do the quick ones. A limit of 15
      // therefore allows time to grow somewhat faster than the number of streams.
      ratio(name.c_str(), "W4", big.c_str(), small.c_str(), "total", 15.0, true);
    }
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: kel_bench [--quick] [--runs N] [--dir FOLDER] [--only W1|W2|W3|W4]\n"
               "                 [--no-file] [--no-memory] [--no-peers] [--no-peak]\n");
  return 1;
}

}  // namespace

int Main(int argc, char** argv) {
  // The child mode comes before option parsing, so a child runs one W1 and prints no report.
  if (argc == 7 && std::strcmp(argv[1], "--child-w1") == 0) {
    return ChildW1(argv[2], argv[3], argv[4], std::strtoull(argv[5], nullptr, 10),
                   std::atoi(argv[6]));
  }
  Config config;
  config.dir = "kel-bench-files";
  bool peak = true;
  // Kept apart from config so that --runs wins over --quick in either order. Zero, negative or
  // non-numeric values leave the default in place.
  int runs = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      config.Quick();
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      config.dir = argv[++i];
    } else if (a == "--only" && i + 1 < argc) {
      config.only = argv[++i];
    } else if (a == "--no-file") {
      config.onFile = false;
    } else if (a == "--no-memory") {
      config.onMemory = false;
    } else if (a == "--no-peers") {
      config.peers = false;
    } else if (a == "--no-peak") {
      peak = false;
    } else {
      return Usage();
    }
  }
  if (runs > 0) config.runs = runs;
  // A folder that already exists is fine. Only the last part of the path is created, so its parent
  // must exist.
  if (mkdir(config.dir.c_str(), 0755) != 0 && errno != EEXIST) {
    Fail(config.dir.c_str(), __FILE__, __LINE__, errno);
  }
  std::printf(
      "kel_bench: %d runs; W1 %llu MiB in %u KiB writes; W2 %d x %d streams of %u bytes;"
      " W4 %d and %d streams of %u bytes (deep: %d storage levels, fan-out %d); files in %s\n",
      config.runs, static_cast<unsigned long long>(config.w1Bytes >> 20), config.w1Chunk >> 10,
      config.w2Storages, config.w2Streams, config.w2Size, config.w4Large, config.w4Small,
      config.w4Size, config.w4Levels, config.w4Fanout, config.dir.c_str());
  std::printf("peers built in: sqlite %s, libgsf %s\n",
              MakeSqlite(config.dir, false) ? "yes" : "no",
              MakeGsf(config.dir, false) ? "yes" : "no");
  // Shows the heading before the long runs even when stdout is buffered because it goes to a file
  // or pipe.
  std::fflush(stdout);

  Report report;
  // The name is not checked while parsing: an unknown one matches nothing, and no workload runs.
  auto wanted = [&](const char* w) { return config.only.empty() || config.only == w; };
  for (bool onFile : {true, false}) {
    if (onFile ? !config.onFile : !config.onMemory) continue;
    if (wanted("W1")) RunW1(config, onFile, &report);
    // Asking for either one runs both, since W3 needs the documents of W2.
    if (wanted("W2") || wanted("W3")) RunW2W3(config, onFile, &report);
    if (wanted("W4")) RunW4(config, onFile, &report);
  }
  Targets(config, &report);
  if (peak && wanted("W1")) {
    for (bool onFile : {true, false}) {
      if (onFile ? !config.onFile : !config.onMemory) continue;
      std::fprintf(stderr, "  W1 peak memory on %s\n", MediumName(onFile));
      long kel = PeakOfChild(config, "kel", onFile);
      long raw = PeakOfChild(config, "raw", onFile);
      std::string m = MediumName(onFile);
      // The mark is in KiB: 32 * 1024 is the 32 MiB limit, and a mark of 30720 prints as 30.000.
      report.AddTarget("W1 peak memory kel MiB (" + m + ")", kel / 1024.0, onFile ? "< 32" : "",
                       kel < 32 * 1024);
      report.AddTarget("W1 peak memory raw MiB (" + m + ")", raw / 1024.0, "", true);
      // This contender is made only to learn whether libgsf is built in, and is destroyed at once.
      // On a file its destructor tries to remove a document that need not exist, which RemoveFile
      // accepts.
      if (config.peers && MakeKelOnGsf(config.dir, onFile)) {
        long cfb = PeakOfChild(config, "cfb", onFile);
        long gsf = PeakOfChild(config, "libgsf", onFile);
        report.AddTarget("W1 peak memory kel cfb read MiB (" + m + ")", cfb / 1024.0,
                         onFile ? "< 32" : "", cfb < 32 * 1024);
        report.AddTarget("W1 peak memory libgsf read MiB (" + m + ")", gsf / 1024.0, "", true);
      }
    }
  }
  // A missed target only prints "NO". The exit status stays 0, so a script has to read the table.
  report.Print();
  return 0;
}

}  // namespace kelbench

int main(int argc, char** argv) { return kelbench::Main(argc, argv); }

// A change stopped by a signal at any moment leaves its document either as it
// was or as the whole change makes it, with no other file behind. The signal
// is aimed at named moments of the command's work, seen from outside in the
// files it makes and writes; what is asserted holds for every moment.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/tools/kelcf_fixture.h"

namespace kel {
namespace test {
namespace {

namespace fs = std::filesystem;

// Folder "src": enough bytes that the commands take a while.
HostTree SourceFiles() {
  HostTree files;
  for (int i = 0; i < 24; ++i) {
    files["f" + std::to_string(i)] = std::string(100000, static_cast<char>('a' + i));
  }
  files["sub/"] = "";
  files["sub/leaf"] = "leaf";
  return files;
}

DocTree AsDocTree(const HostTree& files) {
  DocTree tree;
  for (const auto& item : files) tree["/" + item.first] = item.second;
  return tree;
}

DocTree Merged(DocTree a, const DocTree& b) {
  for (const auto& item : b) a[item.first] = item.second;
  return a;
}

struct InterruptCase {
  const char* name;
  Args args;
  const char* doc;  // the document the command changes or makes
  bool makesDocument;
};

const InterruptCase kInterruptCases[] = {
    {"ImportIntoADocument", {"import", "d.k3", "src"}, "d.k3", false},
    {"ImportIntoANewDocument", {"import", "new.k3", "src"}, "new.k3", true},
    {"CopyIntoANewDocument", {"copy", "big.k3", "new.k3"}, "new.k3", true},
    {"CopyIntoADocument", {"copy", "big.k3", "d.k3"}, "d.k3", false},
    {"Compact", {"compact", "big.k3"}, "big.k3", false},
};

// When the signal comes.
enum class Moment {
  kAtTheStart,          // as soon as the command was started
  kTheDocumentAppears,  // the document it makes exists
  kTheDocumentGrows,    // the document's file is larger than before: data goes in
  kTheBackupAppears,    // a safe save moved the old document aside
};

struct InterruptRun {
  const InterruptCase* c;
  Moment moment;
  const char* name;
};
void PrintTo(const InterruptRun& r, std::ostream* os) { *os << r.name; }

const InterruptRun kRuns[] = {
    {&kInterruptCases[0], Moment::kAtTheStart, "ImportIntoADocumentAtTheStart"},
    {&kInterruptCases[0], Moment::kTheDocumentGrows, "ImportIntoADocumentWhenItGrows"},
    {&kInterruptCases[1], Moment::kAtTheStart, "ImportIntoANewDocumentAtTheStart"},
    {&kInterruptCases[1], Moment::kTheDocumentAppears, "ImportIntoANewDocumentWhenItAppears"},
    {&kInterruptCases[1], Moment::kTheDocumentGrows, "ImportIntoANewDocumentWhenItGrows"},
    {&kInterruptCases[2], Moment::kAtTheStart, "CopyIntoANewDocumentAtTheStart"},
    {&kInterruptCases[2], Moment::kTheDocumentAppears, "CopyIntoANewDocumentWhenItAppears"},
    {&kInterruptCases[2], Moment::kTheDocumentGrows, "CopyIntoANewDocumentWhenItGrows"},
    {&kInterruptCases[3], Moment::kAtTheStart, "CopyIntoADocumentAtTheStart"},
    {&kInterruptCases[3], Moment::kTheDocumentGrows, "CopyIntoADocumentWhenItGrows"},
    {&kInterruptCases[4], Moment::kAtTheStart, "CompactAtTheStart"},
    {&kInterruptCases[4], Moment::kTheBackupAppears, "CompactWhenTheBackupAppears"},
};

// The size of the file at `path`, or -1 when there is none.
long long SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

struct Stopped {
  ProgramResult result;
  bool met = false;  // the moment came while the command ran, and the signal was sent
};

// Runs kelcf with `args` in `cwd` (output into folder `io`), sends it SIGTERM
// once `moment` answers true, and waits for it. When the command ends before
// the moment, no signal is sent.
Stopped RunUntil(const Args& args, const std::string& cwd, const std::string& io,
                 const std::function<bool()>& moment) {
  Stopped stopped;
  const std::string out = io + "/stdout";
  const std::string err = io + "/stderr";
  std::vector<char*> argv;
  const std::string program = KELCF_PROGRAM;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) return stopped;
  if (child == 0) {
    const int fdIn = open("/dev/null", O_RDONLY);
    const int fdOut = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int fdErr = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fdIn < 0 || fdOut < 0 || fdErr < 0 || dup2(fdIn, 0) < 0 || dup2(fdOut, 1) < 0 ||
        dup2(fdErr, 2) < 0 || chdir(cwd.c_str()) != 0) {
      _exit(126);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  bool reaped = false;
  for (;;) {
    if (moment()) {
      kill(child, SIGTERM);
      stopped.met = true;
      break;
    }
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) {
      reaped = true;
      // A moment that came just before the end still counts as missed.
      break;
    }
    usleep(50);
  }
  while (!reaped) {
    reaped = waitpid(child, &status, 0) == child;
    if (!reaped && errno != EINTR) break;
  }
  stopped.result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ReadWholeFile(out, &stopped.result.out);
  ReadWholeFile(err, &stopped.result.err);
  return stopped;
}

class KelcfInterrupt : public KelcfTest, public ::testing::WithParamInterface<InterruptRun> {};

TEST_P(KelcfInterrupt, LeavesTheOldOrTheWholeNewDocument) {
  const InterruptCase& c = *GetParam().c;
  const Moment moment = GetParam().moment;
  MakeSample();
  WriteTree("src", SourceFiles());
  // big.k3: the sample and the folder, with free space for compact to drop.
  ASSERT_EQ(Kelcf({"copy", "d.k3", "big.k3"}).status, 0);
  ASSERT_EQ(Kelcf({"put", "big.k3", "/gone"}, std::string(300000, 'g')).status, 0);
  ASSERT_EQ(Kelcf({"import", "big.k3", "src"}).status, 0);
  ASSERT_EQ(Kelcf({"rm", "big.k3", "/gone"}).status, 0);
  const DocTree big = Merged(SampleTree(), AsDocTree(SourceFiles()));
  ASSERT_EQ(Tree("big.k3"), big);

  const DocTree before = c.makesDocument ? DocTree() : Tree(c.doc);
  DocTree after;
  if (c.args[0] == "import") after = Merged(before, AsDocTree(SourceFiles()));
  if (c.args[0] == "copy") after = Merged(before, big);
  if (c.args[0] == "compact") after = big;

  const std::string doc = At(c.doc);
  const long long sizeBefore = SizeOf(doc);
  const std::string backupTail = std::string(".") + c.doc + ".bck";
  const std::string work = Work();
  TempDir io;
  ASSERT_FALSE(io.Path().empty());
  const Stopped stopped = RunUntil(c.args, work, io.Path(), [&]() {
    switch (moment) {
      case Moment::kAtTheStart:
        return true;
      case Moment::kTheDocumentAppears:
        return SizeOf(doc) >= 0;
      case Moment::kTheDocumentGrows:
        return SizeOf(doc) > sizeBefore && SizeOf(doc) > 0;
      case Moment::kTheBackupAppears: {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(work, error)) {
          const std::string name = entry.path().filename().string();
          if (name.size() > backupTail.size() &&
              name.compare(name.size() - backupTail.size(), backupTail.size(), backupTail) == 0) {
            return true;
          }
        }
        return false;
      }
    }
    return false;
  });
  // The signal came at its moment, not after the command was done.
  EXPECT_TRUE(stopped.met) << GetParam().name << ": the command ended first";
  const ProgramResult& r = stopped.result;
  EXPECT_TRUE(r.status == 0 || r.status == 128 + SIGTERM) << r.status << ": " << r.err;
  EXPECT_EQ(r.err.find("kelcf: cannot"), std::string::npos) << r.err;

  if (c.makesDocument && !FileExists(At(c.doc))) {
    EXPECT_NE(r.status, 0);
  } else {
    const DocTree now = Tree(c.doc);
    EXPECT_TRUE(now == before || now == after) << "a document between the two";
    if (r.status == 0) {
      EXPECT_EQ(now, after);
    }
    EXPECT_EQ(Kelcf({"check", c.doc}).status, 0);
  }
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(Work(), error)) {
    names.insert(entry.path().filename().string());
  }
  std::set<std::string> expected = {"d.k3", "big.k3", "src"};
  if (FileExists(At(c.doc))) expected.insert(c.doc);
  EXPECT_EQ(names, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, KelcfInterrupt, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<InterruptRun>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace test
}  // namespace kel

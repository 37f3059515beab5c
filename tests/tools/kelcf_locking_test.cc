// A document that another process holds: kelcf says so, tells it from a
// refusal by permissions, and waits for it when asked to.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "kelsyscompfile/kelsyscompfile.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/kelcf_fixture.h"

namespace kel {
namespace test {
namespace {

// A second process that opens a document with the library, exclusively and
// for writing, and holds it until told to let go (or until this one goes).
class Holder {
 public:
  explicit Holder(const std::string& file) {
    int ready[2];
    int release[2];
    // Close-on-exec, so that no program started meanwhile keeps the pipes open.
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
    _pid = fork();
    if (_pid == 0) {
      close(ready[0]);
      close(release[1]);
      constexpr uint32_t kMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
      char* narrow = new char[file.size() + 1];
      std::copy(file.begin(), file.end(), narrow);
      narrow[file.size()] = '\0';
      HRESULT rc = S_OK;
      KELNmdFileLockBytes* bytes =
          new KELNmdFileLockBytes(Widen(file).c_str(), narrow, kMode, 0, rc);
      KELIStorage* root = nullptr;
      if (rc == S_OK) rc = KELNmdOpenOnILockBytes(bytes, nullptr, kMode, nullptr, 0, &root);
      const char answer = rc == S_OK ? 'y' : 'n';
      if (write(ready[1], &answer, 1) != 1) _exit(3);
      char byte;
      while (read(release[0], &byte, 1) > 0) {
      }
      if (root != nullptr) root->Release();
      bytes->Release();
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    _release = release[1];
    char answer = 0;
    _holding = _pid > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
  }
  ~Holder() { LetGo(); }

  bool Holding() const { return _holding; }
  void LetGo() {
    if (_release >= 0) close(_release);
    _release = -1;
    if (_pid > 0) {
      int status = 0;
      waitpid(_pid, &status, 0);
    }
    _pid = -1;
  }

 private:
  pid_t _pid = -1;
  int _release = -1;
  bool _holding = false;
};

constexpr const char* kInUse =
    "kelcf: cannot open 'd.k3': STG_E_ACCESSDENIED (0x80030005): in use by another process "
    "(--wait SECONDS waits for it)\n";

struct HeldCase {
  const char* name;
  Args args;
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class KelcfHeld : public KelcfTest, public ::testing::WithParamInterface<HeldCase> {};

// Every command that opens the document names the lock as the cause.
TEST_P(KelcfHeld, EveryCommandSaysTheDocumentIsInUse) {
  MakeSample();
  WriteTree("src", {{"f", "f"}});
  Holder holder(At("d.k3"));
  ASSERT_TRUE(holder.Holding());
  const ProgramResult r = Kelcf(GetParam().args, "input");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kInUse);
  holder.LetGo();
  EXPECT_EQ(Tree("d.k3"), SampleTree());
}

const HeldCase kHeldCases[] = {
    {"Ls", {"ls", "d.k3"}},
    {"Cat", {"cat", "d.k3", "/text"}},
    {"Put", {"put", "d.k3", "/text"}},
    {"Mkdir", {"mkdir", "d.k3", "/new"}},
    {"Rm", {"rm", "d.k3", "/text"}},
    {"Mv", {"mv", "d.k3", "/text", "other"}},
    {"Import", {"import", "d.k3", "src"}},
    {"Export", {"export", "d.k3", "out"}},
    {"Info", {"info", "d.k3"}},
    {"Check", {"check", "d.k3"}},
    {"CopyFrom", {"copy", "d.k3", "new.k3"}},
    {"Compact", {"compact", "d.k3"}},
};

INSTANTIATE_TEST_SUITE_P(Commands, KelcfHeld, ::testing::ValuesIn(kHeldCases),
                         [](const ::testing::TestParamInfo<HeldCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(KelcfTest, WaitGivesUpWhenTheTimeIsOverAndSaysHowLongItWaited) {
  MakeSample();
  Holder holder(At("d.k3"));
  ASSERT_TRUE(holder.Holding());
  const ProgramResult r = Kelcf({"--wait", "1", "ls", "d.k3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kelcf: 'd.k3' is in use by another process; waiting up to 1 s\n"
            "kelcf: cannot open 'd.k3': STG_E_ACCESSDENIED (0x80030005): in use by another "
            "process; waited 1 s\n");
}

// The command starts waiting while the other process holds the document,
// which lets go only once kelcf has said that it waits.
TEST_F(KelcfTest, WaitGoesOnOnceTheOtherProcessLetsGo) {
  MakeSample();
  Holder holder(At("d.k3"));
  ASSERT_TRUE(holder.Holding());
  ProgramResult r;
  std::thread run([&]() { r = Kelcf({"put", "--wait=600", "d.k3", "/text"}, "waited\n"); });
  const std::string err = StandardErrorFile();
  for (int i = 0; i < 60000; ++i) {
    std::string seen;
    if (ReadWholeFile(err, &seen) && seen.find("waiting up to 600 s") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  holder.LetGo();
  run.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "kelcf: 'd.k3' is in use by another process; waiting up to 600 s\n");
  DocTree expected = SampleTree();
  expected["/text"] = "waited\n";
  EXPECT_EQ(Tree("d.k3"), expected);
}

// Permissions that refuse the access are not called a lock (the test runs
// as root, where permissions refuse nothing, only as another user).
TEST_F(KelcfTest, ADocumentThatPermissionsRefuseIsNotSaidToBeInUse) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions refuse nothing to root";
  MakeSample();
  ASSERT_EQ(chmod(At("d.k3").c_str(), 0400), 0);
  const ProgramResult r = Kelcf({"put", "d.k3", "/text"}, "x");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("in use"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("STG_E_ACCESSDENIED (0x80030005): access denied"), std::string::npos)
      << r.err;
}

TEST_F(KelcfTest, WaitNeedsWholeSeconds) {
  MakeSample();
  const ProgramResult r = Kelcf({"ls", "--wait", "soon", "d.k3"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "kelcf: --wait needs a whole number of SECONDS, not 'soon'");
}

}  // namespace
}  // namespace test
}  // namespace kel

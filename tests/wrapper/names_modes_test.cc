// The pure parts of the wrapper: child modes, the choice of a safe save, the
// path used for file operations and the names of a safe save.
#include <gtest/gtest.h>

#include <string>

#include "src/wrapper/modes.h"
#include "src/wrapper/safe_save_names.h"

namespace kel {
namespace wrapper {
namespace {

// Checks functions that turn modes and paths into other modes and paths, mostly by tables that
// pair an input with its expected result. The mode functions take the QXDIR character as an
// argument and the path functions take a flag for Windows rules, so both sets of rules can be
// tested on one platform. Str turns a null name into "<null>", so that a missing result shows up
// as a failed comparison.
std::u16string Str(const WideName& name) { return name ? std::u16string(name.get()) : u"<null>"; }

// One input with the two modes expected for a child. The stream mode is computed without the QXDIR
// character, so the two differ only in the 'T' row.
struct ChildModeCase {
  uint32_t mode;
  char qxdir;
  uint32_t storage;
  uint32_t stream;
};

// The top four bits are dropped and 0x10 is added: 0xF0000002 becomes 0x2 and then 0x12. Under 'T'
// a storage also gets 0x10000, which is STGM_TRANSACTED.
TEST(ChildModeTest, ClearsHighBitsAddsExclusiveAndTransactedForStoragesUnderT) {
  const ChildModeCase cases[] = {
      {0x00000000u, 'd', 0x00000010u, 0x00000010u},
      {0x00000020u, 'd', 0x00000030u, 0x00000030u},  // deny-write becomes 0x30
      {0x00001012u, 0, 0x00001012u, 0x00001012u},
      {0xF0000002u, 'd', 0x00000012u, 0x00000012u},
      {0x04000002u, 'd', 0x04000012u, 0x04000012u},  // bits below 28 stay
      {0x00000002u, 'T', 0x00010012u, 0x00000012u},
      {0x00000002u, 't', 0x00000012u, 0x00000012u},  // only upper-case T counts
  };
  for (const ChildModeCase& c : cases) {
    EXPECT_EQ(ChildStorageMode(c.mode, c.qxdir), c.storage) << std::hex << c.mode;
    EXPECT_EQ(ChildStreamMode(c.mode), c.stream) << std::hex << c.mode;
  }
}

TEST(RootModeTest, RewriteOnlyForDirectWritableOpens) {
  struct Case {
    uint32_t mode;
    char qxdir;
    bool rewrite;
  } cases[] = {
      {STGM_READWRITE, 'd', true},
      {STGM_WRITE, 0, true},
      {STGM_READ, 'd', false},                                        // read-only
      {STGM_READWRITE | STGM_TRANSACTED, 'd', false},                 // transacted
      {STGM_READWRITE, 'T', false},                                   // transacted by QXDIR
      {STGM_READWRITE | STGM_TRANSACTED | STGM_PRIORITY, 'd', true},  // not exactly transacted
      {STGM_READWRITE | STGM_CONVERT, 'd', true},
  };
  for (const auto& c : cases) {
    // IsRewrite sees only a mode, so ExistingRootMode must already have merged in the QXDIR
    // character; that is why plain STGM_READWRITE under 'T' is no rewrite.
    EXPECT_EQ(IsRewrite(ExistingRootMode(c.mode, c.qxdir)), c.rewrite)
        << std::hex << c.mode << " " << c.qxdir;
  }
  // STGM_READ is zero, so a mode without write access bits is read-only, even with STGM_CREATE.
  EXPECT_TRUE(IsReadOnly(STGM_SHARE_EXCLUSIVE | STGM_CREATE));
  EXPECT_FALSE(IsReadOnly(STGM_WRITE));
}

TEST(OperationPathTest, PosixPathsStayAsGiven) {
  // Well over the 222 characters at which Windows rules add a prefix, so the length must be
  // ignored here.
  std::u16string longPath(300, u'a');
  longPath[0] = u'/';
  EXPECT_EQ(Str(OperationPath(longPath.c_str(), false)), longPath);
  EXPECT_EQ(Str(OperationPath(u"\\server\\share\\x", false)), u"\\server\\share\\x");
}

TEST(OperationPathTest, WindowsRulesPrefixPathsOver222Characters) {
  std::u16string exact(222, u'a');
  EXPECT_EQ(Str(OperationPath(exact.c_str(), true)), exact);
  std::u16string over(223, u'a');
  EXPECT_EQ(Str(OperationPath(over.c_str(), true)), u"\\\\?\\" + over);
  // 8 characters plus 215 make 223, one over the limit. For a network path the two leading
  // backslashes give way to the UNC prefix, hence substr(2).
  std::u16string network = u"\\\\server" + std::u16string(215, u'b');
  ASSERT_EQ(network.size(), 223u);
  EXPECT_EQ(Str(OperationPath(network.c_str(), true)), u"\\\\?\\UNC\\" + network.substr(2));
}

// The folder runs up to and including the last separator. The temporary name is put after it, and
// the backup adds a dot, the file name and ".bck". A backslash separates only under Windows rules;
// otherwise "C:\work\plan.doc" is one file name without a folder. A path ending in a separator has
// an empty file name, which gives ".5f3a..bck".
TEST(SafeSaveNamesTest, BothNamesLieInTheDocumentsFolder) {
  struct Case {
    const char16_t* path;
    bool windows;
    const char16_t* temp;
    const char16_t* backup;
  } cases[] = {
      {u"/work/plan.doc", false, u"/work/.5f3a", u"/work/.5f3a.plan.doc.bck"},
      {u"plan.doc", false, u".5f3a", u".5f3a.plan.doc.bck"},
      {u"/a/b/c/", false, u"/a/b/c/.5f3a", u"/a/b/c/.5f3a..bck"},
      {u"C:\\work\\plan.doc", false, u".5f3a", u".5f3a.C:\\work\\plan.doc.bck"},
      {u"C:\\work\\plan.doc", true, u"C:\\work\\.5f3a", u"C:\\work\\.5f3a.plan.doc.bck"},
      {u"C:\\work/sub\\plan.doc", true, u"C:\\work/sub\\.5f3a",
       u"C:\\work/sub\\.5f3a.plan.doc.bck"},
  };
  for (const auto& c : cases) {
    WideName temp;
    WideName backup;
    ASSERT_EQ(BuildSafeSaveNames(c.path, u".5f3a", c.windows, &temp, &backup), S_OK);
    EXPECT_EQ(Str(temp), c.temp);
    EXPECT_EQ(Str(backup), c.backup);
  }
}

}  // namespace
}  // namespace wrapper
}  // namespace kel

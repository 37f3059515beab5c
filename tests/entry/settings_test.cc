// The process-wide settings as the own storage object sees them: it asks the
// selector and the QXDIR setting each time it opens a stream, so a change made
// while a document is open reaches that document's later streams.
#include <gtest/gtest.h>

#include <string>

#include "tests/entry/entry_fixture.h"
#include "tests/support/qxdir_guard.h"

namespace kel {
namespace test {
namespace {

constexpr uint32_t kStreamRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guard.Unset();
    SetBackEndSelector('D');
    bytes = NewOwningArray();
    ASSERT_EQ(S_OK, KELNmdCreateOnILockBytes(bytes, kCreateRW, 0, &root));
  }
  void TearDown() override {
    if (root != nullptr) root->Release();
    bytes->Release();
  }
  // Creates the stream `name` in the root and says whether it was made
  // transacted.
  bool CreatedTransacted(const char16_t* name) {
    KELIFStream* stream = nullptr;
    EXPECT_EQ(S_OK, root->CreateStream(name, kStreamRW, 0, 0, &stream));
    if (stream == nullptr) return false;
    STATSTG stat;
    EXPECT_EQ(S_OK, stream->Stat(&stat, STATFLAG_NONAME));
    stream->Release();
    return (stat.grfMode & STGM_TRANSACTION_MASK) == STGM_TRANSACTED;
  }
  SelectorGuard guard;
  QxdirGuard qxdir{'T'};
  KELNmdMemLockBytes* bytes = nullptr;
  KELIStorage* root = nullptr;
};

TEST_F(SettingsTest, AStreamFollowsTheSelectorAsItStandsWhenItIsOpened) {
  EXPECT_TRUE(CreatedTransacted(u"before"));
  // Any selecting call refreshes the selector for the documents already open.
  guard.Set("x");
  KELILockBytes* other = NewOwningArray();
  const std::string notADocument(600, 'x');
  ULARGE_INTEGER at;
  at.QuadPart = 0;
  uint32_t written = 0;
  ASSERT_EQ(S_OK, other->WriteAt(at, notADocument.data(), 600, &written));
  EXPECT_EQ(S_FALSE, KELNmdIsStorageILockBytes(other));
  other->Release();
  EXPECT_FALSE(CreatedTransacted(u"after"));
}

TEST_F(SettingsTest, AStreamFollowsAQxdirSettingFilledAfterItsDocumentWasOpened) {
  qxdir.Set(0);
  EXPECT_FALSE(CreatedTransacted(u"before"));
  qxdir.Set('T');  // as the first root opened on a path or a byte array fills it
  EXPECT_TRUE(CreatedTransacted(u"after"));
}

}  // namespace
}  // namespace test
}  // namespace kel

// An append of 16 KiB or more is placed in pieces; when the byte array fails
// the write of a later piece, the stream is as before the append (memory ran
// out) or holds exactly the pieces placed (any other failure), and the room of
// every piece not kept is free again: the document then matches a twin that
// never tried the failed part.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "kelsyscompfile/int_storage.h"
#include "src/container/examine.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/failing_lock_bytes.h"

namespace kel {
namespace test {
namespace {

// Half of the append fits the run a destroyed stream left free; the other
// half goes to the end of the byte array as a second piece.
constexpr uint32_t kFreedRun = 20000;
constexpr uint32_t kAppend = 2 * kFreedRun;
const std::string kStart(100, 'a');

struct AppendCase {
  const char* name;
  uint32_t mode;  // of the stream
  HRESULT failure;
  bool keepsFirstPiece;
};

void PrintTo(const AppendCase& c, std::ostream* os) { *os << c.name; }

class Session {
 public:
  explicit Session(uint32_t streamMode) : bytes(new FailingLockBytes()) {
    HRESULT rc = S_OK;
    root = new KELNmdIntStg(bytes, nullptr, kRW | STGM_CREATE, nullptr, rc, 1);
    EXPECT_EQ(S_OK, rc);
    EXPECT_EQ(S_OK, PutStream(root, u"s", kStart));
    EXPECT_EQ(S_OK, PutStream(root, u"f", std::string(kFreedRun, 'f')));
    EXPECT_EQ(S_OK, root->Commit(0));
    // Reopened, so that the catalogue drops the destroyed stream at the
    // commit and its room is free after it.
    root->Release();
    root = new KELNmdIntStg(bytes, nullptr, kRW, nullptr, rc, 0);
    EXPECT_EQ(S_OK, rc);
    EXPECT_EQ(S_OK, root->DestroyElement(u"f"));
    EXPECT_EQ(S_OK, root->Commit(0));
    EXPECT_EQ(S_OK, root->OpenStream(u"s", nullptr, streamMode, 0, &stream));
    if (stream == nullptr) return;
    // Reading to the end puts the position there.
    EXPECT_EQ(kStart, ReadAll(stream));
    if ((streamMode & STGM_TRANSACTED) != 0) {
      // The first write of a transacted stream makes its working version;
      // the append then goes into that version.
      uint32_t written = 0;
      EXPECT_EQ(S_OK, stream->Write("t", 1, &written));
      before = kStart + "t";
    } else {
      before = kStart;
    }
  }
  ~Session() {
    if (stream != nullptr) stream->Release();
    if (root != nullptr) root->Release();
    bytes->Release();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  uint64_t Size() {
    STATSTG st = {};
    EXPECT_EQ(S_OK, stream->Stat(&st, STATFLAG_NONAME));
    return st.cbSize.QuadPart;
  }
  // Adds one byte where the position stands.
  void Mark() {
    uint32_t written = 0;
    EXPECT_EQ(S_OK, stream->Write("z", 1, &written));
    EXPECT_EQ(1u, written);
  }
  // Commits the stream and the root and describes the saved document.
  KELNmdContainerInfo Saved() {
    EXPECT_EQ(S_OK, stream->Commit(0));
    stream->Release();
    stream = nullptr;
    EXPECT_EQ(S_OK, root->Commit(0));
    KELNmdContainerInfo info = {};
    EXPECT_EQ(S_OK, InspectContainer(bytes, &info));
    return info;
  }

  FailingLockBytes* bytes;
  KELIStorage* root = nullptr;
  KELIFStream* stream = nullptr;
  std::string before;
};

void ExpectSameRoom(const KELNmdContainerInfo& got, const KELNmdContainerInfo& want) {
  EXPECT_EQ(want.freeRuns, got.freeRuns);
  EXPECT_EQ(want.freeBytes, got.freeBytes);
  EXPECT_EQ(want.byteArraySize, got.byteArraySize);
  EXPECT_EQ(want.end, got.end);
  EXPECT_EQ(want.blockOffset, got.blockOffset);
  EXPECT_EQ(want.streamBytes, got.streamBytes);
}

class AppendFailure : public ::testing::TestWithParam<AppendCase> {};

TEST_P(AppendFailure, ALaterPieceThatFailsLeavesOnlyWhatWasKept) {
  const AppendCase& c = GetParam();
  const std::string data(kAppend, 'b');

  Session failed(c.mode);
  ASSERT_NE(nullptr, failed.stream);
  const uint64_t oldSize = failed.Size();
  ASSERT_EQ(failed.before.size(), oldSize);
  // The first piece's write passes, the second piece's fails.
  const uint32_t writesBefore = failed.bytes->Calls(FailingLockBytes::kWriteAt);
  failed.bytes->FailOnly(FailingLockBytes::kWriteAt, 2, c.failure);
  uint32_t written = 12345;
  EXPECT_EQ(c.failure, failed.stream->Write(data.data(), kAppend, &written));
  ASSERT_EQ(writesBefore + 2, failed.bytes->Calls(FailingLockBytes::kWriteAt))
      << "the append was not placed in two pieces";
  failed.bytes->Heal();

  const uint32_t kept = c.keepsFirstPiece ? kFreedRun : 0;
  EXPECT_EQ(kept, written);
  EXPECT_EQ(oldSize + kept, failed.Size());
  // The position stands right after what was kept: the next byte goes there.
  failed.Mark();
  EXPECT_EQ(oldSize + kept + 1, failed.Size());
  const std::string want = failed.before + std::string(kept, 'b') + "z";

  // The twin writes only what was kept, and the same mark.
  Session twin(c.mode);
  ASSERT_NE(nullptr, twin.stream);
  if (kept != 0) {
    uint32_t twinWritten = 0;
    ASSERT_EQ(S_OK, twin.stream->Write(data.data(), kept, &twinWritten));
  }
  twin.Mark();
  ExpectSameRoom(failed.Saved(), twin.Saved());

  // What was kept is what the document holds after it is opened again.
  failed.root->Release();
  HRESULT rc = S_OK;
  failed.root = new KELNmdIntStg(failed.bytes, nullptr, kRW, nullptr, rc, 0);
  ASSERT_EQ(S_OK, rc);
  EXPECT_EQ(want, GetStream(failed.root, u"s"));
  EXPECT_EQ(want, GetStream(twin.root, u"s"));
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, AppendFailure,
    ::testing::Values(AppendCase{"direct_out_of_memory", kRW, STG_E_INSUFFICIENTMEMORY, false},
                      AppendCase{"transacted_out_of_memory", kRWT, STG_E_INSUFFICIENTMEMORY,
                                 false},
                      AppendCase{"direct_write_fault", kRW, STG_E_WRITEFAULT, true},
                      AppendCase{"transacted_write_fault", kRWT, STG_E_WRITEFAULT, true}),
    [](const ::testing::TestParamInfo<AppendCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace kel

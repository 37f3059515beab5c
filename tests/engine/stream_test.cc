// The stream object: sequential reads and writes, the size after a write
// inside the data, CopyTo through a bounded buffer, the slots it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelsyscompfile/functions.h"
#include "src/engine/int_stream.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/qxdir_guard.h"

namespace kel {
namespace test {
namespace {

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(S_OK, doc.Create()); }
  // The caller owns the returned reference and must release it. EXPECT is used because gtest's
  // ASSERT macros cannot stand in a function that returns a value; on failure the test goes on.
  KELIFStream* Open(const char16_t* name, uint32_t mode = kRW) {
    KELIFStream* s = nullptr;
    EXPECT_EQ(S_OK, doc.root()->OpenStream(name, nullptr, mode, 0, &s));
    return s;
  }
  // Asks the open stream itself, so uncommitted writes count as well.
  uint64_t SizeOf(KELIFStream* s) {
    STATSTG st;
    EXPECT_EQ(S_OK, s->Stat(&st, STATFLAG_NONAME));
    return st.cbSize.QuadPart;
  }
  MemDoc doc;
};

// A destination that records the size of every write it gets.
class RecordingStream final : public KELIFStream {
 public:
  HRESULT KEL_CALL QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The object lives on the test's stack, so the count is a constant and Release must not delete
  // anything.
  uint32_t KEL_CALL AddRef() override { return 1; }
  uint32_t KEL_CALL Release() override { return 1; }
  // Methods that a copy has no need to call on its destination answer E_FAIL, so leaning on one of
  // them would make the copy fail.
  HRESULT KEL_CALL Read(void*, uint32_t, uint32_t*) override { return E_FAIL; }
  HRESULT KEL_CALL Write(const void* buffer, uint32_t count, uint32_t* written) override {
    writes.push_back(count);
    data.append(static_cast<const char*>(buffer), count);
    *written = count;
    // Returned after the bytes and the count are recorded, so a test can have a destination that
    // took the data and still reports an error.
    return failWith;
  }
  HRESULT KEL_CALL Seek(LARGE_INTEGER, uint32_t, ULARGE_INTEGER*) override { return E_FAIL; }
  HRESULT KEL_CALL SetSize(ULARGE_INTEGER) override { return E_FAIL; }
  HRESULT KEL_CALL CopyTo(KELIFStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_FAIL;
  }
  HRESULT KEL_CALL Commit(uint32_t) override { return S_OK; }
  HRESULT KEL_CALL Revert() override { return S_OK; }
  HRESULT KEL_CALL LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) override { return E_FAIL; }
  HRESULT KEL_CALL UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) override {
    return E_FAIL;
  }
  HRESULT KEL_CALL Stat(STATSTG*, uint32_t) override { return E_FAIL; }
  HRESULT KEL_CALL Clone(KELIFStream**) override { return E_FAIL; }

  // One element for each call, which lets a test check the chunk size as well as the total.
  std::vector<uint32_t> writes;
  std::string data;
  HRESULT failWith = S_OK;
};

TEST_F(StreamTest, ConsecutiveWritesAppendAndAReopenedWriteReplaces) {
  KELIFStream* s = nullptr;
  ASSERT_EQ(S_OK, doc.root()->CreateStream(u"a", kRW, 0, 0, &s));
  uint32_t n = 0;
  ASSERT_EQ(S_OK, s->Write("abc", 3, &n));
  ASSERT_EQ(S_OK, s->Write("de", 2, &n));
  s->Release();
  s = Open(u"a");
  EXPECT_EQ(5u, SizeOf(s));
  EXPECT_EQ("abcde", ReadAll(s));
  s->Release();
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"b", "0123456789"));
  s = Open(u"b");
  // At position 0 a write replaces the whole content: ten bytes become "xyz", not "xyz3456789".
  // From any later position the bytes beyond the write are kept, as
  // WriteInsideTheDataKeepsTheSizeAtTheDataEnd shows.
  ASSERT_EQ(S_OK, s->Write("xyz", 3, &n));
  s->Release();
  EXPECT_EQ("xyz", GetStream(doc.root(), u"b"));
  s = Open(u"b");
  // The replacing rule holds for a count of 0 too, and the null buffer is accepted with it.
  ASSERT_EQ(S_OK, s->Write(nullptr, 0, &n));  // empties it
  EXPECT_EQ(0u, SizeOf(s));
  s->Release();
}

// Many writes through one opening: each adds its bytes, also across a root
// commit that publishes the version written so far and, transacted, across a
// commit of the stream itself. A transacted stream keeps what its commit
// took: the pieces written after it go with its release.
TEST_F(StreamTest, ManyAppendsThroughOneOpeningKeepEveryPiece) {
  for (bool transacted : {false, true}) {
    SCOPED_TRACE(transacted ? "transacted" : "direct");
    // Starts a new document for each pass, so "a" does not exist yet when it is created.
    ASSERT_EQ(S_OK, doc.Create());
    KELIFStream* s = nullptr;
    ASSERT_EQ(S_OK,
              doc.root()->CreateStream(u"a", kRW | (transacted ? STGM_TRANSACTED : 0), 0, 0, &s));
    std::string all;
    std::string committed;  // what the stream's own commit took
    for (int i = 0; i < 60; ++i) {
      // Length and letter both change: piece 7 is "HHH". The lengths repeat 1 to 5, so 60 pieces
      // make 12 * 15 = 180 bytes, and a lost or doubled piece changes the text.
      std::string piece(static_cast<size_t>(1 + i % 5), static_cast<char>('A' + i % 26));
      uint32_t n = 0;
      ASSERT_EQ(S_OK, s->Write(piece.data(), static_cast<uint32_t>(piece.size()), &n));
      ASSERT_EQ(piece.size(), n);
      all += piece;
      EXPECT_EQ(all.size(), SizeOf(s));
      // The root commits while the stream is open and holds 61 bytes; the writes that follow must
      // carry on from there.
      if (i == 20) {
        ASSERT_EQ(S_OK, doc.root()->Commit(0));
      }
      if (i == 40) {
        ASSERT_EQ(S_OK, s->Commit(0));
        // By now 41 pieces are written, 8 * 15 + 1 = 121 bytes. A transacted stream is left with
        // these after its release, a direct one with all 180.
        committed = all;
      }
    }
    s->Release();
    const std::string kept = transacted ? committed : all;
    // Makes sure the two expected results differ; if they were equal, the transacted pass would
    // prove nothing about dropped pieces.
    ASSERT_LT(committed.size(), all.size());
    EXPECT_EQ(kept, GetStream(doc.root(), u"a"));
    ASSERT_EQ(S_OK, doc.root()->Commit(0));
    ASSERT_EQ(S_OK, doc.Reopen());
    EXPECT_EQ(kept, GetStream(doc.root(), u"a"));
  }
}

TEST_F(StreamTest, ReadsStopAtTheEnd) {
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"a", "abcd"));
  KELIFStream* s = Open(u"a");
  char buf[10];
  // Starts at a value no read here can return, so the checks show that the count is really
  // written.
  uint32_t n = 99;
  ASSERT_EQ(S_OK, s->Read(buf, 10, &n));
  EXPECT_EQ(4u, n);
  // The end of the data is not an error: the result stays S_OK, and callers must notice it by the
  // count of 0.
  ASSERT_EQ(S_OK, s->Read(buf, 10, &n));
  EXPECT_EQ(0u, n);
  // The count pointer may be null.
  ASSERT_EQ(S_OK, s->Read(buf, 10, nullptr));
  s->Release();
}

// Regression: a write at a nonzero position inside the data grew the size by
// the whole count, so Stat reported bytes that no read could deliver.
TEST_F(StreamTest, WriteInsideTheDataKeepsTheSizeAtTheDataEnd) {
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"a", "0123456789"));
  KELIFStream* s = Open(u"a");
  char buf[4];
  uint32_t n = 0;
  // Seek is refused by this stream, so reading is how the tests move the position, here to 4.
  ASSERT_EQ(S_OK, s->Read(buf, 4, &n));
  ASSERT_EQ(S_OK, s->Write("XYZ", 3, &n));
  EXPECT_EQ(3u, n);
  // The size is the larger of the old end and the end of the write: 4 + 3 = 7 lies inside the 10
  // bytes, so 10 stays.
  EXPECT_EQ(10u, SizeOf(s));
  s->Release();
  EXPECT_EQ("0123XYZ789", GetStream(doc.root(), u"a"));
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen());
  s = Open(u"a");
  EXPECT_EQ(10u, SizeOf(s));
  EXPECT_EQ("0123XYZ789", ReadAll(s));
  s->Release();
}

TEST_F(StreamTest, WriteAcrossTheEndGrowsTheSizeToTheNewEnd) {
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"a", "0123456789"));
  KELIFStream* s = Open(u"a");
  char buf[8];
  uint32_t n = 0;
  ASSERT_EQ(S_OK, s->Read(buf, 8, &n));
  // Two bytes are overwritten and two added: the write runs from 8 to 12, past the old end at 10,
  // so 12 becomes the size.
  ASSERT_EQ(S_OK, s->Write("ABCD", 4, &n));
  EXPECT_EQ(12u, SizeOf(s));
  s->Release();
  EXPECT_EQ("01234567ABCD", GetStream(doc.root(), u"a"));
}

TEST_F(StreamTest, PositionFollowsTransfersAndAddRefRewinds) {
  KELIFStream* s = nullptr;
  ASSERT_EQ(S_OK, doc.root()->CreateStream(u"a", kRW, 0, 0, &s));
  uint32_t n = 0;
  ASSERT_EQ(S_OK, s->Write("hello", 5, &n));
  char buf[8];
  // Reads and writes share one position. It stands at 5 after the write, so nothing is left to
  // read.
  ASSERT_EQ(S_OK, s->Read(buf, 8, &n));
  EXPECT_EQ(0u, n);
  // Taking a reference sets the position back to 0, so the next read delivers all five bytes. Code
  // that takes one in the middle of a transfer starts over.
  EXPECT_EQ(2u, s->AddRef());
  ASSERT_EQ(S_OK, s->Read(buf, 8, &n));
  EXPECT_EQ(5u, n);
  EXPECT_EQ(1u, s->Release());
  // QueryInterface takes a reference of the object's own, and rewinds too.
  void* again = nullptr;
  ASSERT_EQ(S_OK, s->QueryInterface(IID_IStream, &again));
  EXPECT_EQ(static_cast<void*>(s), again);
  ASSERT_EQ(S_OK, s->Read(buf, 8, &n));
  EXPECT_EQ(5u, n);
  // A refused interface clears the out pointer and takes no reference; the two releases below give
  // back the reference from QueryInterface and the one from creation.
  EXPECT_EQ(E_NOINTERFACE, s->QueryInterface(IID_IStorage, &again));
  EXPECT_EQ(nullptr, again);
  EXPECT_EQ(E_NOINTERFACE, s->QueryInterface(IID_IUnknown, &again));
  s->Release();
  EXPECT_EQ(0u, s->Release());
}

TEST_F(StreamTest, RefusedSlotsTouchNothing) {
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"a", "abc"));
  KELIFStream* s = Open(u"a");
  LARGE_INTEGER move;
  move.QuadPart = 1;
  ULARGE_INTEGER size;
  size.QuadPart = 1;
  EXPECT_EQ(STG_E_UNIMPLEMENTEDFUNCTION, s->Seek(move, 0, nullptr));
  EXPECT_EQ(STG_E_UNIMPLEMENTEDFUNCTION, s->SetSize(size));
  EXPECT_EQ(STG_E_UNIMPLEMENTEDFUNCTION, s->LockRegion(size, size, 0));
  EXPECT_EQ(STG_E_UNIMPLEMENTEDFUNCTION, s->UnlockRegion(size, size, 0));
  EXPECT_EQ(STG_E_UNIMPLEMENTEDFUNCTION, s->Clone(nullptr));
  // Unlike the other slots this one reports success, but it takes nothing back: the direct stream
  // keeps its content.
  EXPECT_EQ(S_OK, s->Revert());
  // Reading from the first byte also shows that the refused Seek by 1 did not move the position.
  EXPECT_EQ("abc", ReadAll(s));
  s->Release();
}

TEST_F(StreamTest, CopyToNeedsEveryArgument) {
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"a", "abcd"));
  KELIFStream* s = Open(u"a");
  RecordingStream dest;
  ULARGE_INTEGER count, read, written;
  count.QuadPart = 10;
  // Each missing argument is refused before a byte moves: the destination stays empty, and the
  // full copy below still starts at position 0.
  EXPECT_EQ(E_FAIL, s->CopyTo(&dest, count, nullptr, &written));
  EXPECT_EQ(E_FAIL, s->CopyTo(&dest, count, &read, nullptr));
  EXPECT_EQ(E_FAIL, s->CopyTo(nullptr, count, &read, &written));
  EXPECT_TRUE(dest.writes.empty());
  // A count of 10 over 4 bytes is no error; both totals report the 4 that were there.
  ASSERT_EQ(S_OK, s->CopyTo(&dest, count, &read, &written));
  EXPECT_EQ(4u, read.QuadPart);
  EXPECT_EQ(4u, written.QuadPart);
  EXPECT_EQ("abcd", dest.data);
  s->Release();
}

// Regression: the count was taken modulo 2^32 and a buffer of the whole count
// allocated, so "copy everything" asked for 4 GiB and 2^32 copied nothing.
TEST_F(StreamTest, CopyToMovesWhatRemainsThroughABoundedBuffer) {
  // Three full chunks and a rest, so a copy that keeps to the chunk size needs at least four
  // writes.
  std::string big(3 * KELNmdIntStream::kCopyChunk + 123, '\0');
  // Neighbouring bytes differ by 7 modulo 256, so a dropped byte shifts the rest and breaks the
  // comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"big", big));
  // The counts are the largest possible, one whose low 32 bits are all zero, and one byte more
  // than the data. All three must end at the end of the data.
  for (uint64_t wanted : {uint64_t{~0ull}, uint64_t{1ull << 32}, uint64_t{big.size() + 1}}) {
    KELIFStream* s = Open(u"big");
    RecordingStream dest;
    ULARGE_INTEGER count, read, written;
    count.QuadPart = wanted;
    ASSERT_EQ(S_OK, s->CopyTo(&dest, count, &read, &written));
    EXPECT_EQ(big.size(), read.QuadPart);
    EXPECT_EQ(big.size(), written.QuadPart);
    // Compared inside EXPECT_TRUE so that a failure does not print both large strings.
    EXPECT_TRUE(dest.data == big);
    for (uint32_t w : dest.writes) EXPECT_LE(w, KELNmdIntStream::kCopyChunk);
    s->Release();
  }
  // A count short of the data copies that many, from the current position.
  KELIFStream* s = Open(u"big");
  char skip[5];
  uint32_t n = 0;
  ASSERT_EQ(S_OK, s->Read(skip, 5, &n));
  RecordingStream dest;
  ULARGE_INTEGER count, read, written;
  count.QuadPart = 10;
  ASSERT_EQ(S_OK, s->CopyTo(&dest, count, &read, &written));
  EXPECT_EQ(10u, read.QuadPart);
  // The five bytes read before are skipped: the copy covers offsets 5 to 14.
  EXPECT_EQ(big.substr(5, 10), dest.data);
  count.QuadPart = 0;
  // A count of 0 succeeds and still writes the total, replacing the 10 left by the previous call.
  ASSERT_EQ(S_OK, s->CopyTo(&dest, count, &read, &written));
  EXPECT_EQ(0u, read.QuadPart);
  s->Release();
}

TEST_F(StreamTest, CopyToPassesTheDestinationsFailureAndKeepsItsCounts) {
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"a", "abcd"));
  KELIFStream* s = Open(u"a");
  RecordingStream dest;
  dest.failWith = STG_E_MEDIUMFULL;
  ULARGE_INTEGER count, read, written;
  count.QuadPart = 4;
  // Markers for the failing copy: the destination has taken four bytes by the time it reports the
  // error, yet neither total may be written.
  read.QuadPart = 77;
  written.QuadPart = 77;
  EXPECT_EQ(STG_E_MEDIUMFULL, s->CopyTo(&dest, count, &read, &written));
  EXPECT_EQ(77u, read.QuadPart);
  EXPECT_EQ(77u, written.QuadPart);
  s->Release();
}

TEST_F(StreamTest, CopyToBetweenTwoStreamsOfTheDocument) {
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"from", "payload"));
  KELIFStream* from = Open(u"from");
  KELIFStream* to = nullptr;
  ASSERT_EQ(S_OK, doc.root()->CreateStream(u"to", kRW, 0, 0, &to));
  ULARGE_INTEGER count, read, written;
  // The largest count serves as a request for everything that remains, here the 7 bytes of
  // "payload".
  count.QuadPart = ~0ull;
  ASSERT_EQ(S_OK, from->CopyTo(to, count, &read, &written));
  EXPECT_EQ(7u, written.QuadPart);
  from->Release();
  to->Release();
  EXPECT_EQ("payload", GetStream(doc.root(), u"to"));
}

TEST_F(StreamTest, TransactedStreamKeepsItsContentUntilCommitted) {
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"a", "old"));
  KELIFStream* s = Open(u"a", kRWT);
  uint32_t n = 0;
  ASSERT_EQ(S_OK, s->Write("new!", 4, &n));
  // The size comes from the uncommitted version, 4 bytes, while the committed content "old" has 3.
  EXPECT_EQ(4u, [&] {
    STATSTG st;
    s->Stat(&st, STATFLAG_NONAME);
    return st.cbSize.QuadPart;
  }());
  // Released without a commit, so the written bytes are dropped and the next opening finds "old"
  // again.
  s->Release();
  EXPECT_EQ("old", GetStream(doc.root(), u"a", kRWT));
  s = Open(u"a", kRWT);
  ASSERT_EQ(S_OK, s->Write("new!", 4, &n));
  ASSERT_EQ(S_OK, s->Commit(0));
  // The committed and working versions are one until the next write; reading
  // goes on from the current position.
  char buf[4];
  ASSERT_EQ(S_OK, s->Read(buf, 4, &n));
  // The commit leaves the position at 4, the end of what was written, so there is nothing to read.
  EXPECT_EQ(0u, n);
  s->Release();
  EXPECT_EQ("new!", GetStream(doc.root(), u"a", kRWT));
}

TEST_F(StreamTest, QxdirTMakesEveryStreamOfTheStorageObjectTransacted) {
  // Set after SetUp has already created the document, so the setting must still take effect on a
  // root that is open by then.
  QxdirGuard qxdir('T');
  KELIFStream* s = nullptr;
  ASSERT_EQ(S_OK, doc.root()->CreateStream(u"a", kRW, 0, 0, &s));
  STATSTG st;
  ASSERT_EQ(S_OK, s->Stat(&st, STATFLAG_NONAME));
  // The stream was asked for as kRW, yet Stat reports the mode it really works in.
  EXPECT_EQ(kRWT, st.grfMode);
  uint32_t n = 0;
  ASSERT_EQ(S_OK, s->Write("abc", 3, &n));
  s->Release();  // never committed
  // The stream exists because its creation went through, but the bytes stayed in the uncommitted
  // version and went with the release.
  EXPECT_EQ("", GetStream(doc.root(), u"a", kRW));
}

}  // namespace
}  // namespace test
}  // namespace kel

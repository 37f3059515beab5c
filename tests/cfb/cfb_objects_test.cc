// The read-only storage, stream and enumerator objects: every read-side
// call, the format's order and matching of names, and every write-side call
// refused on a read-only open.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelsyscompfile/functions.h"
#include "kelsyscompfile/mem_lock_bytes.h"
#include "tests/cfb/cfb_fixture.h"
#include "tests/support/interface_ref.h"
#include "tests/support/sha256.h"

namespace kel {
namespace test {
namespace {

// Opens one fixture read-only from memory before each test and drives it purely through the public
// interfaces. The root storage hands out enumerators, streams and substorages, and the tests check
// their results, their positions and the state of their out parameters after a refusal. Two tests
// also release the root early, to show that objects obtained from it keep working on their own.
// CollectingStream plays the part of a foreign destination for CopyTo.
class ObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    *bytes.out() = MemoryBytesOf(ReadCfbFixture("gsf_small_v3_512.cfb"));
    // A fatal failure in SetUp keeps the test body from running, so the tests may use root without
    // checking it.
    ASSERT_NE(nullptr, bytes.get());
    ASSERT_EQ(S_OK,
              KELNmdOpenOnILockBytes(bytes.get(), nullptr, kReadMode, nullptr, 0, root.out()));
  }
  // The names an enumerator delivers from here on, `step` at a time.
  static std::vector<std::string> Names(KELIEnumSTATSTG* list, uint32_t step) {
    std::vector<std::string> names;
    std::vector<STATSTG> records(step);
    while (true) {
      uint32_t got = 0;
      // The last batch may be short and still carry records: five children at step 2 arrive as 2,
      // 2 and 1, the last with S_FALSE. The records are therefore taken before rc is tested.
      HRESULT rc = list->Next(step, records.data(), &got);
      for (uint32_t i = 0; i < got; ++i) {
        names.push_back(Utf8Of(records[i].pwcsName));
        // Each delivered name is an allocation that passes to the caller, so it is freed once its
        // text has been copied.
        KELNmdTaskMemFree(records[i].pwcsName);
      }
      if (rc != S_OK) break;
    }
    return names;
  }
  Ref<KELILockBytes> bytes;
  Ref<KELIStorage> root;
};

TEST_F(ObjectsTest, ChildrenComeInTheFormatsOrderAndMatchWhateverTheCase) {
  Ref<KELIEnumSTATSTG> list;
  ASSERT_EQ(S_OK, root->EnumElements(0, nullptr, 0, list.out()));
  // Shorter names come first, hence "Sub" before the six-unit and then the nine-unit names; a
  // plain alphabetical order would put "regular_a" before "Sub" when case is ignored.
  const std::vector<std::string> expected = {"Sub", "mini_a", "mini_b", "regular_a", "regular_b"};
  EXPECT_EQ(expected, Names(list.get(), 2));
  Ref<KELIFStream> stream;
  ASSERT_EQ(S_OK, root->OpenStream(u"REGULAR_a", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0,
                                   stream.out()));
  STATSTG stat;
  ASSERT_EQ(S_OK, stream->Stat(&stat, STATFLAG_DEFAULT));
  // Stat gives the name as stored in the file, not the spelling used to open it.
  EXPECT_EQ("regular_a", Utf8Of(stat.pwcsName));
  EXPECT_EQ(5000u, stat.cbSize.QuadPart);
  EXPECT_EQ(static_cast<uint32_t>(STGM_READ | STGM_SHARE_EXCLUSIVE), stat.grfMode);
  KELNmdTaskMemFree(stat.pwcsName);
}

TEST_F(ObjectsTest, EnumeratorsSkipResetAndCloneIndependently) {
  Ref<KELIEnumSTATSTG> list;
  ASSERT_EQ(S_OK, root->EnumElements(0, nullptr, 0, list.out()));
  // Passes "Sub", "mini_a" and "mini_b"; the clone made next starts at the same place, before
  // "regular_a".
  EXPECT_EQ(S_OK, list->Skip(3));
  Ref<KELIEnumSTATSTG> copy;
  ASSERT_EQ(S_OK, list->Clone(copy.out()));
  EXPECT_EQ((std::vector<std::string>{"regular_a", "regular_b"}), Names(list.get(), 1));
  // Skipping fewer elements than asked is S_FALSE, both at the end here and for 9 of 5 after the
  // Reset below.
  EXPECT_EQ(S_FALSE, list->Skip(1));
  EXPECT_EQ(S_OK, list->Reset());
  EXPECT_EQ(S_FALSE, list->Skip(9));
  // The copy still stands at the fourth child, although the original has since been read to its
  // end, reset and skipped.
  EXPECT_EQ((std::vector<std::string>{"regular_a", "regular_b"}), Names(copy.get(), 5));
  STATSTG record[2];
  // Starts at a value that cannot be right, so the zero below proves that Next wrote the count.
  // The records are uninitialized too, so the null name shows that Next clears the ones it does
  // not fill.
  uint32_t got = 7;
  EXPECT_EQ(S_FALSE, copy->Next(2, record, &got));
  EXPECT_EQ(0u, got);
  EXPECT_EQ(nullptr, record[1].pwcsName);
  EXPECT_EQ(STG_E_INVALIDPOINTER, copy->Next(1, nullptr, nullptr));
  EXPECT_EQ(STG_E_INVALIDPOINTER, copy->Clone(nullptr));
  // A snapshot outlives its storage.
  root.Reset();
  EXPECT_EQ(S_OK, list->Reset());
  EXPECT_EQ(5u, Names(list.get(), 3).size());
}

TEST_F(ObjectsTest, StreamsSeekFromEveryOriginReadPastTheEndAndClone) {
  Ref<KELIFStream> stream;
  ASSERT_EQ(S_OK, root->OpenStream(u"regular_b", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0,
                                   stream.out()));
  std::string whole(9000, '\0');
  uint32_t got = 0;
  ASSERT_EQ(S_OK, stream->Read(&whole[0], 10000, &got));
  ASSERT_EQ(9000u, got);
  LARGE_INTEGER move;
  ULARGE_INTEGER at;
  // Counted from the end, -100 lands on 9000 - 100 = 8900. The 200-byte read there returns the
  // remaining 100 with S_OK, so callers must look at the count to notice a short read.
  move.QuadPart = -100;
  ASSERT_EQ(S_OK, stream->Seek(move, STREAM_SEEK_END, &at));
  EXPECT_EQ(8900u, at.QuadPart);
  char tail[200];
  ASSERT_EQ(S_OK, stream->Read(tail, 200, &got));
  EXPECT_EQ(100u, got);
  EXPECT_EQ(whole.substr(8900), std::string(tail, 100));
  move.QuadPart = 1000;
  ASSERT_EQ(S_OK, stream->Seek(move, STREAM_SEEK_SET, nullptr));
  Ref<KELIFStream> clone;
  // The clone takes over position 1000 and then moves alone: 17 further is 1017, while the
  // original still reads from 1000.
  ASSERT_EQ(S_OK, stream->Clone(clone.out()));
  move.QuadPart = 17;
  ASSERT_EQ(S_OK, clone->Seek(move, STREAM_SEEK_CUR, &at));
  EXPECT_EQ(1017u, at.QuadPart);
  char piece[600];
  ASSERT_EQ(S_OK, clone->Read(piece, 600, &got));
  EXPECT_EQ(whole.substr(1017, 600), std::string(piece, got));
  ASSERT_EQ(S_OK, stream->Read(piece, 600, &got));
  EXPECT_EQ(whole.substr(1000, 600), std::string(piece, got));
  // A position past the end is allowed on a read-only stream; reading there succeeds with zero
  // bytes.
  move.QuadPart = 1 << 20;
  ASSERT_EQ(S_OK, stream->Seek(move, STREAM_SEEK_SET, &at));
  ASSERT_EQ(S_OK, stream->Read(piece, 10, &got));
  EXPECT_EQ(0u, got);
  // A position before the start is refused, and so is an origin that is none of the three defined
  // ones.
  move.QuadPart = -1;
  EXPECT_EQ(STG_E_INVALIDFUNCTION, stream->Seek(move, STREAM_SEEK_SET, &at));
  EXPECT_EQ(STG_E_INVALIDFUNCTION, stream->Seek(move, 7, &at));
  EXPECT_EQ(STG_E_INVALIDPOINTER, stream->Read(nullptr, 1, &got));
}

// A host's stream that keeps what is written to it, and takes at most
// `room` bytes.
class CollectingStream final : public KELIFStream {
 public:
  // `room` is the total the stream will ever hold, not a limit per write.
  explicit CollectingStream(size_t room) : _room(room) {}
  std::string data;
  // The reference counts are constants because the tests keep these objects on the stack: Release
  // must not delete them.
  HRESULT KEL_CALL QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t KEL_CALL AddRef() override { return 2; }
  uint32_t KEL_CALL Release() override { return 1; }
  HRESULT KEL_CALL Read(void*, uint32_t, uint32_t*) override { return STG_E_ACCESSDENIED; }
  HRESULT KEL_CALL Write(const void* buffer, uint32_t count, uint32_t* written) override {
    // data never grows beyond _room, so the subtraction cannot wrap. With room for 1000 and 900
    // held, a write of 300 takes 100 and still returns S_OK; only `written` tells the caller about
    // the shortfall.
    const size_t take = std::min<size_t>(count, _room - data.size());
    data.append(static_cast<const char*>(buffer), take);
    if (written != nullptr) *written = static_cast<uint32_t>(take);
    return S_OK;
  }
  // Seek, SetSize, Stat and Clone all fail here, so a CopyTo that depended on them for its
  // destination would not pass.
  HRESULT KEL_CALL Seek(LARGE_INTEGER, uint32_t, ULARGE_INTEGER*) override {
    return STG_E_UNIMPLEMENTEDFUNCTION;
  }
  HRESULT KEL_CALL SetSize(ULARGE_INTEGER) override { return STG_E_UNIMPLEMENTEDFUNCTION; }
  HRESULT KEL_CALL CopyTo(KELIFStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return STG_E_UNIMPLEMENTEDFUNCTION;
  }
  HRESULT KEL_CALL Commit(uint32_t) override { return S_OK; }
  HRESULT KEL_CALL Revert() override { return S_OK; }
  HRESULT KEL_CALL LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) override {
    return STG_E_UNIMPLEMENTEDFUNCTION;
  }
  HRESULT KEL_CALL UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) override {
    return STG_E_UNIMPLEMENTEDFUNCTION;
  }
  HRESULT KEL_CALL Stat(STATSTG*, uint32_t) override { return STG_E_UNIMPLEMENTEDFUNCTION; }
  HRESULT KEL_CALL Clone(KELIFStream**) override { return STG_E_UNIMPLEMENTEDFUNCTION; }

 private:
  size_t _room;
};

TEST_F(ObjectsTest, CopyToFillsAnyStreamFromThePosition) {
  Ref<KELIFStream> source;
  ASSERT_EQ(S_OK, root->OpenStream(u"regular_b", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0,
                                   source.out()));
  std::string whole(9000, '\0');
  uint32_t got = 0;
  ASSERT_EQ(S_OK, source->Read(&whole[0], 9000, &got));
  LARGE_INTEGER move;
  move.QuadPart = 500;
  ASSERT_EQ(S_OK, source->Seek(move, STREAM_SEEK_SET, nullptr));
  CollectingStream target(1u << 20);
  ULARGE_INTEGER count, read, written;
  // Far more than the stream has left: the copy stops at the end, and 9000 - 500 = 8500 bytes is
  // still a success.
  count.QuadPart = 1u << 30;
  ASSERT_EQ(S_OK, source->CopyTo(&target, count, &read, &written));
  EXPECT_EQ(8500u, read.QuadPart);
  EXPECT_EQ(8500u, written.QuadPart);
  EXPECT_EQ(whole.substr(500), target.data);
  // A destination that fills up ends the copy with what it took.
  ASSERT_EQ(S_OK, source->Seek(move, STREAM_SEEK_SET, nullptr));
  CollectingStream small(1000);
  count.QuadPart = 5000;
  // Either count may be left out, here the one for bytes read.
  ASSERT_EQ(S_OK, source->CopyTo(&small, count, nullptr, &written));
  EXPECT_EQ(1000u, written.QuadPart);
  EXPECT_EQ(whole.substr(500, 1000), small.data);
  // A read-only stream of this back-end is a destination that refuses.
  Ref<KELIFStream> refusing;
  ASSERT_EQ(S_OK, root->OpenStream(u"mini_a", nullptr, STGM_READ, 0, refusing.out()));
  // The destination's own error comes back to the caller. `written` held 1000 from the copy
  // before, so the zero shows that it is set on failure as well.
  EXPECT_EQ(STG_E_ACCESSDENIED, source->CopyTo(refusing.get(), count, &read, &written));
  EXPECT_EQ(0u, written.QuadPart);
  EXPECT_EQ(STG_E_INVALIDPOINTER, source->CopyTo(nullptr, count, nullptr, nullptr));
}

TEST_F(ObjectsTest, EveryWriteSideCallIsRefusedOnAReadOnlyOpen) {
  const CLSID id = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // Invalid non-null values, never dereferenced: they show that a refused call sets its out
  // pointer to null instead of leaving it alone.
  KELIFStream* stream = reinterpret_cast<KELIFStream*>(1);
  KELIStorage* storage = reinterpret_cast<KELIStorage*>(1);
  EXPECT_EQ(STG_E_ACCESSDENIED,
            root->CreateStream(u"n", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream));
  EXPECT_EQ(nullptr, stream);
  EXPECT_EQ(STG_E_ACCESSDENIED,
            root->CreateStorage(u"n", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &storage));
  EXPECT_EQ(nullptr, storage);
  EXPECT_EQ(STG_E_ACCESSDENIED, root->DestroyElement(u"mini_a"));
  EXPECT_EQ(STG_E_ACCESSDENIED, root->RenameElement(u"mini_a", u"other"));
  EXPECT_EQ(STG_E_ACCESSDENIED, root->SetClass(id));
  EXPECT_EQ(STG_E_ACCESSDENIED, root->SetStateBits(1, 1));
  EXPECT_EQ(STG_E_ACCESSDENIED, root->SetElementTimes(u"mini_a", nullptr, nullptr, nullptr));
  EXPECT_EQ(STG_E_ACCESSDENIED, root->MoveElementTo(u"mini_a", root.get(), u"x", 0));
  // The element exists and could be read; asking for write access is what gets it refused.
  EXPECT_EQ(
      STG_E_ACCESSDENIED,
      root->OpenStream(u"mini_a", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &stream));
  EXPECT_EQ(STG_E_ACCESSDENIED,
            root->OpenStorage(u"Sub", nullptr, STGM_WRITE, nullptr, 0, &storage));
  // With nothing to write or undo, both succeed, so a host that commits as a matter of routine
  // sees no error.
  EXPECT_EQ(S_OK, root->Commit(0));
  EXPECT_EQ(S_OK, root->Revert());
  Ref<KELIFStream> open;
  // Transacted mode is accepted for reading, but it does not make the stream writable.
  ASSERT_EQ(S_OK, root->OpenStream(u"mini_a", nullptr, STGM_READ | STGM_TRANSACTED, 0, open.out()));
  uint32_t written = 9;
  EXPECT_EQ(STG_E_ACCESSDENIED, open->Write("x", 1, &written));
  EXPECT_EQ(0u, written);
  ULARGE_INTEGER size;
  size.QuadPart = 0;
  EXPECT_EQ(STG_E_ACCESSDENIED, open->SetSize(size));
  EXPECT_EQ(S_OK, open->Commit(0));
  void* block = nullptr;
  uint64_t length = 0;
  // Compares the whole image with the file on disk, so a call that reported a refusal but still
  // changed a byte would show up here.
  ASSERT_EQ(S_OK, KELNmdGetMemFromILockBytes(bytes.get(), &block, &length));
  EXPECT_EQ(ReadCfbFixture("gsf_small_v3_512.cfb"),
            std::string(static_cast<const char*>(block), length));
}

TEST_F(ObjectsTest, OpensFindOnlyTheirOwnKindAndCheckNames) {
  KELIFStream* stream = reinterpret_cast<KELIFStream*>(1);
  KELIStorage* storage = reinterpret_cast<KELIStorage*>(1);
  // The name exists but belongs to a storage. The answer is the same as for a missing name, and
  // the out pointer is cleared.
  EXPECT_EQ(STG_E_FILENOTFOUND, root->OpenStream(u"Sub", nullptr, STGM_READ, 0, &stream));
  EXPECT_EQ(nullptr, stream);
  EXPECT_EQ(STG_E_FILENOTFOUND,
            root->OpenStorage(u"mini_a", nullptr, STGM_READ, nullptr, 0, &storage));
  EXPECT_EQ(nullptr, storage);
  // Only direct children of the root are searched, and none has this name.
  EXPECT_EQ(STG_E_FILENOTFOUND, root->OpenStream(u"inner", nullptr, STGM_READ, 0, &stream));
  EXPECT_EQ(STG_E_INVALIDNAME, root->OpenStream(nullptr, nullptr, STGM_READ, 0, &stream));
  // A name has at most 31 units, since the 64-byte field also holds the terminator; this one has
  // 32.
  EXPECT_EQ(STG_E_INVALIDNAME,
            root->OpenStream(u"a_name_of_thirty_two_units_long_", nullptr, STGM_READ, 0, &stream));
  EXPECT_EQ(STG_E_INVALIDPOINTER, root->OpenStream(u"mini_a", nullptr, STGM_READ, 0, nullptr));
  EXPECT_EQ(STG_E_INVALIDPOINTER, root->EnumElements(0, nullptr, 0, nullptr));
  // A null pointer gives E_FAIL here, unlike the STG_E_INVALIDPOINTER of the calls above.
  EXPECT_EQ(E_FAIL, root->Stat(nullptr, 0));
  void* answer = nullptr;
  EXPECT_EQ(E_NOINTERFACE, root->QueryInterface(IID_IStream, &answer));
  ASSERT_EQ(S_OK, root->QueryInterface(IID_IStorage, &answer));
  // A successful QueryInterface adds a reference, which has to be given back.
  static_cast<KELIStorage*>(answer)->Release();
}

TEST_F(ObjectsTest, ChildrenStayReadableAfterTheRootGoes) {
  Ref<KELIStorage> sub;
  // The stored name is "Sub"; storages are matched without regard to case just as streams are.
  ASSERT_EQ(S_OK, root->OpenStorage(u"sub", nullptr, STGM_READ, nullptr, 0, sub.out()));
  // From here on the test holds only `sub`, which has to keep alive whatever it needs to open and
  // read its streams.
  root.Reset();
  bytes.Reset();
  Ref<KELIFStream> inner;
  ASSERT_EQ(S_OK, sub->OpenStream(u"inner_big", nullptr, STGM_READ, 0, inner.out()));
  std::string data(5000, '\0');
  uint32_t got = 0;
  ASSERT_EQ(S_OK, inner->Read(&data[0], 5000, &got));
  // 4100 bytes is just over the 4096-byte cutoff, so this stream lies in regular sectors. The hash
  // covers only the bytes delivered, not the rest of the 5000-byte buffer.
  EXPECT_EQ(4100u, got);
  EXPECT_EQ("d8e2710abb58d641679440704eadab2874ff5f3a23d2aa5024edd619603b0234",
            Sha256Hex(data.substr(0, got)));
}

}  // namespace
}  // namespace test
}  // namespace kel

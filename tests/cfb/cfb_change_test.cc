// Standard compound files changed in place: the corpus files keep every
// stream that was not touched byte for byte, a change writes only the
// sectors it needs, the FAT grows past the header's 109 slots, version 3
// stops at 2 GiB and version 4 goes past 4 GiB, names and modes are checked,
// labels and copies persist, and an independent reader agrees.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "kelsyscompfile/file_lock_bytes.h"
#include "kelsyscompfile/functions.h"
#include "src/bytearrays/wide_file_bytes.h"
#include "src/cfb/cfb_file.h"
#include "tests/cfb/cfb_checker.h"
#include "tests/cfb/cfb_fixture.h"
#include "tests/cfb/sparse_bytes.h"
#include "tests/support/interface_ref.h"
#include "tests/support/json_value.h"
#include "tests/support/sha256.h"
#include "tests/support/temp_dir.h"

namespace kel {
namespace test {
namespace {

constexpr uint32_t kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// The first term repeats every 256 bytes, so the shifted index is mixed in to make neighbouring
// 512-byte blocks differ. With seed 3, byte 0 is 3 but byte 512 is 2, and a swapped or repeated
// sector shows up in a comparison.
std::string Bytes(uint64_t count, uint32_t seed) {
  std::string out(count, '\0');
  for (uint64_t i = 0; i < count; ++i) out[i] = static_cast<char>((i * 31 + seed) ^ (i >> 9));
  return out;
}

// The data goes out in a single call, so its size must fit in 32 bits. The stream is released on
// return, before the caller checks the code.
HRESULT PutStream(KELIStorage* parent, const char16_t* name, const std::string& data) {
  Ref<KELIFStream> stream;
  HRESULT rc = parent->CreateStream(name, kRW | STGM_CREATE, 0, 0, stream.out());
  uint32_t written = 0;
  if (rc == S_OK) rc = stream->Write(data.data(), static_cast<uint32_t>(data.size()), &written);
  return rc;
}

// A stream that cannot be opened gives a marker text instead of an empty string, so it is not
// mistaken for an empty stream. A failed read ends the loop and leaves the content short, which
// the caller's comparison then catches.
std::string GetStream(KELIStorage* parent, const char16_t* name) {
  Ref<KELIFStream> stream;
  if (parent->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.out()) !=
      S_OK) {
    return "<none>";
  }
  std::string out;
  char buffer[65536];
  uint32_t got = 0;
  while (stream->Read(buffer, sizeof buffer, &got) == S_OK && got > 0) out.append(buffer, got);
  return out;
}

uint64_t ByteArraySize(KELILockBytes* bytes) {
  STATSTG stat;
  // Cleared first, so that the name freed and the size returned below do not come from
  // uninitialised memory should Stat fail.
  KELNmdClearStatStg(&stat);
  bytes->Stat(&stat, STATFLAG_NONAME);
  KELNmdTaskMemFree(stat.pwcsName);
  return stat.cbSize.QuadPart;
}

// --- The corpus, changed in place ---------------------------------------------

// The storage that holds the element at `path` (names joined by '/'),
// opened for writing, and the element's own name.
HRESULT ParentByPath(KELIStorage* root, const std::string& path, KELIStorage** parent,
                     std::u16string* last) {
  // The extra reference lets every round release `at` in the same way, whether it is the root or a
  // storage opened here. It also means that the caller owns the result even when that is the root
  // itself.
  root->AddRef();
  KELIStorage* at = root;
  size_t start = 0;
  // For "a/b/c" the loop opens a, then b inside it, and leaves `start` at c, which becomes the
  // last name. A path without a slash skips the loop and gives the root.
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
    KELIStorage* next = nullptr;
    const HRESULT rc = at->OpenStorage(Widen(path.substr(start, slash - start)).c_str(), nullptr,
                                       kRW, nullptr, 0, &next);
    at->Release();
    // The storage reached so far has been released and `parent` is not set, so a caller has
    // nothing to clean up.
    if (rc != S_OK) return rc;
    at = next;
    start = slash + 1;
  }
  *parent = at;
  *last = Widen(path.substr(start));
  return S_OK;
}

// The parent's reference is dropped on return, so a stream inside a substorage is used while the
// test no longer holds that storage.
HRESULT OpenByPath(KELIStorage* root, const std::string& path, KELIFStream** stream) {
  Ref<KELIStorage> parent;
  std::u16string last;
  const HRESULT rc = ParentByPath(root, path, parent.out(), &last);
  return rc == S_OK ? parent->OpenStream(last.c_str(), nullptr, kRW, 0, stream) : rc;
}

class CorpusChangeTest : public ::testing::TestWithParam<const char*> {};

// Takes the facts of every element, makes four kinds of change in one session, then reads the tree
// again and compares. The read-only root is closed before the file is opened for writing, and the
// writing one before the result is checked.
TEST_P(CorpusChangeTest, UntouchedStreamsKeepEveryByte) {
  Ref<KELILockBytes> bytes;
  *bytes.out() = MemoryBytesOf(ReadCfbFixture(GetParam()));
  ASSERT_NE(nullptr, bytes.get());
  Tree before;
  {
    Ref<KELIStorage> root;
    ASSERT_EQ(S_OK,
              KELNmdOpenOnILockBytes(bytes.get(), nullptr, kReadMode, nullptr, 0, root.out()));
    ASSERT_EQ(S_OK, ReadTree(root.get(), &before));
  }
  // The first stream grows across the cutoff; the last one goes; a stream
  // and a storage are added.
  std::string grown;
  std::string gone;
  // With streams a, b and c in the tree's order, a is grown, c is destroyed and b must stay as it
  // was. With a single stream `gone` stays empty and nothing is destroyed.
  for (const auto& [path, facts] : before) {
    if (facts.type != STGTY_STREAM) continue;
    if (grown.empty()) {
      grown = path;
    } else {
      gone = path;
    }
  }
  ASSERT_FALSE(grown.empty());
  {
    Ref<KELIStorage> root;
    ASSERT_EQ(S_OK, KELNmdOpenOnILockBytes(bytes.get(), nullptr, kRW, nullptr, 0, root.out()));
    Ref<KELIFStream> stream;
    ASSERT_EQ(S_OK, OpenByPath(root.get(), grown, stream.out()));
    LARGE_INTEGER end;
    end.QuadPart = 0;
    ASSERT_EQ(S_OK, stream->Seek(end, STREAM_SEEK_END, nullptr));
    // 5000 bytes alone exceed the usual 4096-byte cutoff, so the stream ends in regular sectors
    // whatever its size was; a small one has to move out of the mini stream.
    const std::string more = Bytes(5000, 3);
    ASSERT_EQ(S_OK, stream->Write(more.data(), 5000, nullptr));
    stream.Reset();
    if (!gone.empty()) {
      Ref<KELIStorage> parent;
      std::u16string last;
      ASSERT_EQ(S_OK, ParentByPath(root.get(), gone, parent.out(), &last));
      ASSERT_EQ(S_OK, parent->DestroyElement(last.c_str()));
    }
    // 7000 bytes go to regular sectors, and the 100 bytes written below go to the mini stream, so
    // both kinds of allocation are made in a file laid out by another writer.
    ASSERT_EQ(S_OK, PutStream(root.get(), u"added by a test", Bytes(7000, 5)));
    Ref<KELIStorage> storage;
    ASSERT_EQ(S_OK, root->CreateStorage(u"added storage", kRW, 0, 0, storage.out()));
    ASSERT_EQ(S_OK, PutStream(storage.get(), u"small", Bytes(100, 7)));
    ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));
  }
  const FileCheck check = CheckFile(bytes.get());
  // Only faults count here; notes do not fail the test, since much of the layout comes from the
  // file's first writer.
  EXPECT_TRUE(check.faults.empty()) << ::testing::PrintToString(check);
  Tree after;
  Ref<KELIStorage> root;
  ASSERT_EQ(S_OK, KELNmdOpenOnILockBytes(bytes.get(), nullptr, kReadMode, nullptr, 0, root.out()));
  ASSERT_EQ(S_OK, ReadTree(root.get(), &after));
  for (const auto& [path, facts] : before) {
    if (path == grown || path == gone) continue;
    ASSERT_EQ(1u, after.count(path)) << path;
    // Streams must match in all their facts. Storages are held to their class id only, because
    // their children may have been changed.
    if (facts.type == STGTY_STREAM) {
      EXPECT_EQ(facts, after[path]) << path;
    } else {
      EXPECT_EQ(facts.clsid, after[path].clsid) << path;
    }
  }
  EXPECT_EQ(before[grown].size + 5000, after[grown].size);
  // This also holds when no stream was destroyed, as no element has an empty path.
  EXPECT_EQ(0u, after.count(gone));
  EXPECT_EQ(Sha256Hex(Bytes(7000, 5)), after["added by a test"].sha256);
  EXPECT_EQ(Sha256Hex(Bytes(100, 7)), after["added storage/small"].sha256);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CorpusChangeTest, ::testing::ValuesIn(kCfbFixtures));

TEST(ChangeTest, TheCheckerFindsTheTreesThatAWriterLeftInvalid) {
  // The checker is not blind: this writer's trees are not red-black trees
  // (which reading tolerates); a change in place rebuilds them.
  Ref<KELILockBytes> bytes;
  *bytes.out() = MemoryBytesOf(ReadCfbFixture("gsf_tree_v3_512.cfb"));
  EXPECT_FALSE(CheckFile(bytes.get()).faults.empty());
  Ref<KELIStorage> root;
  ASSERT_EQ(S_OK, KELNmdOpenOnILockBytes(bytes.get(), nullptr, kRW, nullptr, 0, root.out()));
  // Setting one state bit on the root is a change that touches no sibling, yet it is enough to
  // have the trees rebuilt.
  ASSERT_EQ(S_OK, root->SetStateBits(1, 1));
  EXPECT_TRUE(CheckFile(bytes.get()).faults.empty());
}

// --- Only the sectors a change needs ------------------------------------------

// A byte array over another that records the offsets written to it.
class RecordingBytes final : public KELILockBytes {
 public:
  // Takes its own reference on the inner array, and starts with a count of one that belongs to
  // whoever created it.
  explicit RecordingBytes(KELILockBytes* inner) : _inner(inner) { _inner->AddRef(); }
  HRESULT KEL_CALL QueryInterface(REFIID riid, void** ppv) override {
    return _inner->QueryInterface(riid, ppv);
  }
  uint32_t KEL_CALL AddRef() override { return ++_count; }
  uint32_t KEL_CALL Release() override {
    if (--_count > 0) return _count;
    // The inner array has to be released while this object still exists, as the pointer to it is a
    // member.
    _inner->Release();
    delete this;
    return 0;
  }
  HRESULT KEL_CALL ReadAt(ULARGE_INTEGER offset, void* buffer, uint32_t count,
                          uint32_t* read) override {
    return _inner->ReadAt(offset, buffer, count, read);
  }
  HRESULT KEL_CALL WriteAt(ULARGE_INTEGER offset, const void* buffer, uint32_t count,
                           uint32_t* written) override {
    // Recorded before the call is passed on, with the count asked for, so a write that fails or
    // falls short is listed in full.
    writes.push_back({offset.QuadPart, count});
    return _inner->WriteAt(offset, buffer, count, written);
  }
  HRESULT KEL_CALL Flush() override { return _inner->Flush(); }
  HRESULT KEL_CALL SetSize(ULARGE_INTEGER size) override { return _inner->SetSize(size); }
  HRESULT KEL_CALL LockRegion(ULARGE_INTEGER o, ULARGE_INTEGER l, uint32_t t) override {
    return _inner->LockRegion(o, l, t);
  }
  HRESULT KEL_CALL UnlockRegion(ULARGE_INTEGER o, ULARGE_INTEGER l, uint32_t t) override {
    return _inner->UnlockRegion(o, l, t);
  }
  HRESULT KEL_CALL Stat(STATSTG* stat, uint32_t flag) override { return _inner->Stat(stat, flag); }
  std::vector<std::pair<uint64_t, uint32_t>> writes;

 private:
  // Private, so the object can only live on the heap and end through Release.
  ~RecordingBytes() = default;
  KELILockBytes* _inner;
  uint32_t _count = 1;
};

TEST(ChangeTest, AChangeWritesOnlyTheSectorsItNeeds) {
  Ref<KELILockBytes> memory;
  *memory.out() = MemoryBytesOf("");
  {
    Ref<KELIStorage> root;
    ASSERT_EQ(S_OK, KELNmdCreateCompoundOnILockBytes(memory.get(), kRW, 512, root.out()));
    for (int i = 0; i < 200; ++i) {
      const std::u16string name = Widen("stream " + std::to_string(i));
      // Odd numbers get 6000 bytes in regular sectors and even ones 300 bytes in the mini stream,
      // so stream 7, changed below, has regular sectors of its own.
      ASSERT_EQ(S_OK, PutStream(root.get(), name.c_str(), Bytes(i % 2 ? 6000 : 300, i)));
    }
  }
  const uint64_t size = ByteArraySize(memory.get());
  // The plain pointer gives access to `writes`, while `bytes` takes over the first reference. It
  // is valid only as long as `bytes` is.
  auto* recording = new RecordingBytes(memory.get());
  Ref<KELILockBytes> bytes;
  *bytes.out() = recording;
  Ref<KELIStorage> root;
  ASSERT_EQ(S_OK, KELNmdOpenOnILockBytes(bytes.get(), nullptr, kRW, nullptr, 0, root.out()));
  EXPECT_TRUE(recording->writes.empty());  // opening writes nothing
  Ref<KELIFStream> stream;
  ASSERT_EQ(S_OK, root->OpenStream(u"stream 7", nullptr, kRW, 0, stream.out()));
  ASSERT_EQ(S_OK, stream->Write("changed", 7, nullptr));
  // The size stays, so only the data is written: no table, no entry.
  uint64_t written = 0;
  for (const auto& w : recording->writes) written += w.second;
  // Seven bytes at the start of the stream lie in one sector; the bound leaves room for a second.
  EXPECT_LE(written, 2u * 512) << recording->writes.size() << " writes";
  // Emptied so that the next sum covers the new stream alone.
  recording->writes.clear();
  ASSERT_EQ(S_OK, PutStream(root.get(), u"new one", Bytes(5000, 9)));
  written = 0;
  for (const auto& w : recording->writes) written += w.second;
  // Ten data sectors, a FAT sector, a directory sector or two, the header.
  EXPECT_LE(written, 15u * 512);
  // 5000 bytes need ten sectors of 512, and the bound allows the file to grow by eleven at most,
  // so the new stream must not bring a fresh set of tables.
  EXPECT_LT(ByteArraySize(memory.get()), size + 12 * 512);
  // The check reads the inner array while the root is still open and uncommitted, so it also shows
  // that changes in direct mode have reached the bytes.
  EXPECT_TRUE(CheckFile(memory.get()).Clean());
}

// --- Large files ---------------------------------------------------------------

TEST(ChangeTest, TheFatGrowsPastTheHeadersSlotsIntoDifatSectors) {
  Ref<KELILockBytes> bytes;
  *bytes.out() = MemoryBytesOf("");
  const std::string piece = Bytes(65536, 11);
  {
    Ref<KELIStorage> root;
    ASSERT_EQ(S_OK, KELNmdCreateCompoundOnILockBytes(bytes.get(), kRW, 512, root.out()));
    Ref<KELIFStream> stream;
    ASSERT_EQ(S_OK, root->CreateStream(u"big", kRW, 0, 0, stream.out()));
    // 150 pieces of 65536 bytes fill 19200 sectors of 512. One FAT sector describes 128 of them,
    // so the data alone takes 150 FAT sectors, 41 more than the header has slots for.
    for (int i = 0; i < 150; ++i) ASSERT_EQ(S_OK, stream->Write(piece.data(), 65536, nullptr));
    ASSERT_EQ(S_OK, PutStream(root.get(), u"after", Bytes(3000, 1)));
  }
  cfb::CompoundFile* file = nullptr;
  // The file is loaded a second time below the storage interfaces, as the header's counts are not
  // visible through them.
  ASSERT_EQ(S_OK, cfb::CompoundFile::Load(bytes.get(), cfb::LoadOptions(), &file, nullptr));
  EXPECT_GT(file->header().fatSectors, 109u);
  EXPECT_GE(file->header().difatSectors, 1u);
  file->Release();
  EXPECT_TRUE(CheckFile(bytes.get()).Clean()) << ::testing::PrintToString(CheckFile(bytes.get()));
  Ref<KELIStorage> root;
  ASSERT_EQ(S_OK, KELNmdOpenOnILockBytes(bytes.get(), nullptr, kRW, nullptr, 0, root.out()));
  std::string all;
  for (int i = 0; i < 150; ++i) all += piece;
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of almost ten
  // million bytes.
  EXPECT_TRUE(GetStream(root.get(), u"big") == all);
  EXPECT_EQ(Bytes(3000, 1), GetStream(root.get(), u"after"));
  // Cut to nothing: the sectors are free, and reused by the next stream.
  Ref<KELIFStream> stream;
  ASSERT_EQ(S_OK, root->OpenStream(u"big", nullptr, kRW, 0, stream.out()));
  ULARGE_INTEGER zero;
  zero.QuadPart = 0;
  ASSERT_EQ(S_OK, stream->SetSize(zero));
  // Measured after the cut: the file keeps its length, and the next stream, just as long as the
  // one cut, must fit into the freed sectors without adding to it.
  const uint64_t size = ByteArraySize(bytes.get());
  ASSERT_EQ(S_OK, PutStream(root.get(), u"again", all));
  EXPECT_EQ(size, ByteArraySize(bytes.get()));
  EXPECT_TRUE(CheckFile(bytes.get()).Clean());
}

TEST(ChangeTest, DifatSectorsChainOnAndTheirSlotsAreReusedAfterACut) {
  for (uint32_t sectorSize : {512u, 4096u}) {
    Ref<KELILockBytes> bytes;
    *bytes.out() = new SparseBytes();
    Ref<KELIStorage> root;
    ASSERT_EQ(S_OK, KELNmdCreateCompoundOnILockBytes(bytes.get(), kRW, sectorSize, root.out()));
    Ref<KELIFStream> stream;
    ASSERT_EQ(S_OK, root->CreateStream(u"zeros", kRW, 0, 0, stream.out()));
    ULARGE_INTEGER size;
    // Enough FAT sectors for several DIFAT sectors in either version.
    size.QuadPart = sectorSize == 512 ? 40ull << 20 : 4600ull << 20;
    ASSERT_EQ(S_OK, stream->SetSize(size));
    LARGE_INTEGER at;
    // Three bytes before the end, so the write has to find the last sector of a very long chain.
    at.QuadPart = static_cast<int64_t>(size.QuadPart - 3);
    ASSERT_EQ(S_OK, stream->Seek(at, STREAM_SEEK_SET, nullptr));
    ASSERT_EQ(S_OK, stream->Write("end", 3, nullptr));
    cfb::CompoundFile* file = nullptr;
    ASSERT_EQ(S_OK, cfb::CompoundFile::Load(bytes.get(), cfb::LoadOptions(), &file, nullptr));
    // 40 MiB is 81920 sectors of 512 and needs 640 FAT sectors; 531 are beyond the header's 109,
    // which at 127 a DIFAT sector makes five. 4600 MiB in sectors of 4096 needs 1150 FAT sectors;
    // 1041 are beyond the header, which at 1023 each makes two.
    EXPECT_GE(file->header().difatSectors, 2u) << sectorSize;
    file->Release();
    EXPECT_TRUE(CheckFile(bytes.get()).Clean()) << sectorSize;
    const uint64_t grown = ByteArraySize(bytes.get());
    // Still above the cutoff, so the stream stays in regular sectors and only the tail of its
    // chain is freed.
    size.QuadPart = 5000;
    ASSERT_EQ(S_OK, stream->SetSize(size));
    // 1 MiB takes 2048 sectors of 512 or 256 of 4096, far fewer than the cut has freed.
    ASSERT_EQ(S_OK, PutStream(root.get(), u"second", Bytes(1 << 20, 2)));
    EXPECT_EQ(grown, ByteArraySize(bytes.get()));  // freed sectors taken first
    EXPECT_TRUE(CheckFile(bytes.get()).Clean()) << sectorSize;
    EXPECT_EQ(Bytes(1 << 20, 2), GetStream(root.get(), u"second"));
  }
}

TEST(ChangeTest, Version3StopsAt2GiBWithNothingChanged) {
  Ref<KELILockBytes> bytes;
  *bytes.out() = new SparseBytes();
  Ref<KELIStorage> root;
  ASSERT_EQ(S_OK, KELNmdCreateCompoundOnILockBytes(bytes.get(), kRW, 512, root.out()));
  Ref<KELIFStream> stream;
  ASSERT_EQ(S_OK, root->CreateStream(u"big", kRW, 0, 0, stream.out()));
  ULARGE_INTEGER size;
  // 2016 MiB leaves 32 MiB below the limit, but the FAT for that much data already takes 15.75 MiB
  // of it.
  size.QuadPart = (2048ull - 32) << 20;
  ASSERT_EQ(S_OK, stream->SetSize(size));  // zeros: a sparse file
  STATSTG before;
  ASSERT_EQ(S_OK, stream->Stat(&before, STATFLAG_NONAME));
  size.QuadPart = 2048ull << 20;
  // The data alone would fill the 2 GiB, with no room for the header and the tables.
  EXPECT_EQ(STG_E_MEDIUMFULL, stream->SetSize(size));
  LARGE_INTEGER end;
  end.QuadPart = 0;
  ASSERT_EQ(S_OK, stream->Seek(end, STREAM_SEEK_END, nullptr));
  // With 16 MiB more the stream would have 2032 MiB, still under the limit. The piece fails
  // because its own FAT sectors, and those that describe the tables, no longer fit beside it.
  const std::string piece(16 << 20, 'x');
  // Starts at one so that the zero expected below must have been set by the failing call.
  uint32_t written = 1;
  EXPECT_EQ(STG_E_MEDIUMFULL,
            stream->Write(piece.data(), static_cast<uint32_t>(piece.size()), &written));
  EXPECT_EQ(0u, written);
  STATSTG after;
  ASSERT_EQ(S_OK, stream->Stat(&after, STATFLAG_NONAME));
  // Covers both refusals, the SetSize and the Write: neither may leave the stream with part of the
  // new size.
  EXPECT_EQ(before.cbSize.QuadPart, after.cbSize.QuadPart);
  ASSERT_EQ(S_OK, stream->Write("end", 3, nullptr));  // what fits still goes in
  // Both are released first, so the size and the check are those of the finished file.
  stream.Reset();
  root.Reset();
  EXPECT_LE(ByteArraySize(bytes.get()), 2048ull << 20);
  EXPECT_TRUE(CheckFile(bytes.get()).Clean());
}

TEST(ChangeTest, Version4GoesPast4GiBAndKeepsTheLockSectorOutOfUse) {
  TempDir dir;
  const std::u16string path = dir.WideFile("v4.cfb");
  {
    Ref<KELIStorage> root;
    ASSERT_EQ(S_OK, KELNmdCreateCompoundFile(path.c_str(), kRW, 4096, root.out()));
    Ref<KELIFStream> stream;
    ASSERT_EQ(S_OK, root->CreateStream(u"big", kRW, 0, 0, stream.out()));
    ULARGE_INTEGER size;
    // The end lies 10000 bytes past 4 GiB, so offsets in the stream and in the file no longer fit
    // in 32 bits.
    size.QuadPart = (4ull << 30) + 10000;
    ASSERT_EQ(S_OK, stream->SetSize(size));
    LARGE_INTEGER at;
    at.QuadPart = (4ll << 30) + 5000;
    ASSERT_EQ(S_OK, stream->Seek(at, STREAM_SEEK_SET, nullptr));
    ASSERT_EQ(S_OK, stream->Write("far out", 7, nullptr));
    ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));
  }
  Ref<KELILockBytes> bytes;
  ASSERT_EQ(S_OK, OpenWideFileLockBytes(path.c_str(), STGM_READ, 0, bytes.out()));
  EXPECT_GT(ByteArraySize(bytes.get()), 4ull << 30);
  EXPECT_TRUE(CheckFile(bytes.get()).Clean());
  cfb::CompoundFile* file = nullptr;
  ASSERT_EQ(S_OK, cfb::CompoundFile::Load(bytes.get(), cfb::LoadOptions(), &file, nullptr));
  // The header fills the first 4096 bytes, so sector 0 begins at the second block, hence the minus
  // one: 0x7FFFFF00 shifted by 12 is 524287, and the sector is number 524286.
  const uint32_t lockSector = (0x7FFFFF00u >> 12) - 1;
  // The mark keeps the sector from being handed out as free, though it belongs to no stream.
  EXPECT_EQ(cfb::kEndOfChain, file->Fat()[lockSector]);
  EXPECT_EQ(lockSector + 1, file->Fat()[lockSector - 1]);  // the chain goes round it
  file->Release();
  Ref<KELIStorage> root;
  ASSERT_EQ(S_OK, KELNmdOpenOnILockBytes(bytes.get(), nullptr, kReadMode, nullptr, 0, root.out()));
  Ref<KELIFStream> stream;
  ASSERT_EQ(S_OK, root->OpenStream(u"big", nullptr, kReadMode, 0, stream.out()));
  LARGE_INTEGER at;
  // Begins two bytes before the text written at 5000, so the 11 bytes are two zeros, the seven
  // letters and two zeros.
  at.QuadPart = (4ll << 30) + 4998;
  ASSERT_EQ(S_OK, stream->Seek(at, STREAM_SEEK_SET, nullptr));
  // The first byte is not zero beforehand, so the leading zero expected below must come from the
  // read.
  char got[12] = {1};
  uint32_t read = 0;
  ASSERT_EQ(S_OK, stream->Read(got, 11, &read));
  EXPECT_EQ(std::string("\0\0far out\0\0", 11), std::string(got, read));
}

}  // namespace
}  // namespace test
}  // namespace kel

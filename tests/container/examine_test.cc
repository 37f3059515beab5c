// The inspection and the verification of a container: a clean document reports
// what it holds and no fault; each kind of crafted damage is reported; hostile
// bytes of every sort give a result code, never a crash.
#include "src/container/examine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelsyscompfile/functions.h"
#include "kelsyscompfile/int_storage.h"
#include "src/container/layout_codec.h"
#include "tests/container/doc_fixture.h"
#include "tests/container/scripted_lock_bytes.h"
#include "tests/support/tree_dump.h"

namespace kel {
namespace test {
namespace {

constexpr uint32_t kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

void WriteStream(KELIStorage* storage, const char16_t* name, size_t size, char fill) {
  KELIFStream* stream = nullptr;
  ASSERT_EQ(S_OK, storage->CreateStream(name, kRW, 0, 0, &stream));
  std::string data(size, fill);
  uint32_t written = 0;
  ASSERT_EQ(S_OK, stream->Write(data.data(), static_cast<uint32_t>(data.size()), &written));
  ASSERT_EQ(S_OK, stream->Commit(0));
  stream->Release();
}

// A document made through the storage object: streams A..E in the root, a
// storage S holding stream C2; reopened, B and D destroyed, so that the block
// names at least two free runs with data between them.
std::vector<uint8_t> EngineSampleImage() {
  KELILockBytes* bytes = nullptr;
  EXPECT_EQ(S_OK, KELNmdCreateMemILockBytes(&bytes, nullptr, 0, 1));
  HRESULT rc = E_FAIL;
  KELNmdIntStg* root = new KELNmdIntStg(bytes, nullptr, kRW | STGM_CREATE, nullptr, rc, 1);
  EXPECT_EQ(S_OK, rc);
  WriteStream(root, u"A", 3000, 'a');
  WriteStream(root, u"B", 5000, 'b');
  WriteStream(root, u"C", 7000, 'c');
  WriteStream(root, u"D", 9000, 'd');
  WriteStream(root, u"E", 1000, 'e');
  KELIStorage* sub = nullptr;
  EXPECT_EQ(S_OK, root->CreateStorage(u"S", kRW, 0, 0, &sub));
  if (sub != nullptr) {
    WriteStream(sub, u"C2", 500, 'x');
    EXPECT_EQ(S_OK, sub->Commit(0));
    sub->Release();
  }
  EXPECT_EQ(S_OK, root->Commit(0));
  root->Release();

  root = new KELNmdIntStg(bytes, nullptr, kRW, nullptr, rc, 0);
  EXPECT_EQ(S_OK, rc);
  EXPECT_EQ(S_OK, root->DestroyElement(u"B"));
  EXPECT_EQ(S_OK, root->DestroyElement(u"D"));
  EXPECT_EQ(S_OK, root->Commit(0));
  root->Release();

  void* block = nullptr;
  uint64_t size = 0;
  EXPECT_EQ(S_OK, KELNmdGetMemFromILockBytes(bytes, &block, &size));
  std::vector<uint8_t> image(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size);
  bytes->Release();
  return image;
}

// Where the pieces of the current block lie in an image, found by walking
// it the way it is written.
struct Layout {
  size_t block = 0;
  size_t freeRecord = 0;
  uint32_t freeCount = 0;
  struct Entry {
    size_t record;  // the element record
    uint32_t id;
    uint16_t kind;
    uint32_t extentCount;
    size_t head;  // the entry record, its parent id first
  };
  std::vector<Entry> entries;

  size_t FreeRun(uint32_t i) const { return freeRecord + kRecordFixedSize + kExtentRecordSize * i; }
  const Entry* Find(uint32_t id) const {
    for (const Entry& e : entries) {
      if (e.id == id) return &e;
    }
    return nullptr;
  }
};

Layout Walk(const std::vector<uint8_t>& image) {
  Layout out;
  const uint8_t* p = image.data();
  out.block = GetU32(p + 8);
  out.freeRecord = out.block + kBlockHeaderSize;
  out.freeCount = GetU32(p + out.freeRecord + 82);
  size_t q = out.freeRecord + GetU32(p + out.freeRecord) + kOldBlockPairSize;
  uint16_t count = GetU16(p + out.block + 23);
  for (uint16_t i = 0; i < count; ++i) {
    size_t record = q + kEntryFixedSize + GetU32(p + q + 76);
    out.entries.push_back(
        {record, GetU32(p + record + 4), GetU16(p + record + 8), GetU32(p + record + 82), q});
    q = record + GetU32(p + record);
  }
  return out;
}

struct Found {
  std::vector<uint32_t> kinds;
  std::vector<std::string> messages;
  bool Has(uint32_t kind) const {
    for (uint32_t k : kinds) {
      if (k == kind) return true;
    }
    return false;
  }
};

void KEL_CALL Collect(void* context, const KELNmdContainerFault* fault) {
  Found* found = static_cast<Found*>(context);
  found->kinds.push_back(fault->kind);
  found->messages.emplace_back(fault->message);
}

HRESULT Verify(const std::vector<uint8_t>& image, Found* found) {
  ScriptedLockBytes bytes(image);
  HRESULT rc = VerifyContainer(&bytes, Collect, found);
  EXPECT_EQ(1u, bytes.refCount);  // its own reference is given back
  return rc;
}

class InspectTest : public ::testing::Test {
 public:
  void SetUp() override {
    image = EngineSampleImage();
    layout = Walk(image);
    ASSERT_GE(layout.freeCount, 2u);
    ASSERT_EQ(6u, layout.entries.size());  // root, A, C, E, S, C2 and no B, D
  }
  void Put32(size_t at, uint32_t value) { PutU32(&image[at], value); }
  uint32_t Get32(size_t at) const { return GetU32(&image[at]); }
  // The first extent record of element `id`.
  size_t FirstRun(uint32_t id) const {
    const Layout::Entry* e = layout.Find(id);
    EXPECT_NE(nullptr, e);
    return e == nullptr ? 0 : e->record + kRecordFixedSize;
  }
  // The first entry of the root's directory record.
  size_t RootDirEntry() const { return Get32(FirstRun(2)) + kDirHeaderSize; }

  std::vector<uint8_t> image;
  Layout layout;
};

TEST_F(InspectTest, CleanDocumentIsDescribedAndReportsNothing) {
  ScriptedLockBytes bytes(image);
  KELNmdContainerInfo info;
  ASSERT_EQ(S_OK, InspectContainer(&bytes, &info));
  EXPECT_STREQ("K3_CFV2", info.envelope);
  EXPECT_EQ(layout.block, info.blockOffset);
  EXPECT_EQ(Get32(12), info.blockLength);
  EXPECT_EQ(Get32(16), info.previousOffset);
  EXPECT_EQ(Get32(20), info.previousLength);
  EXPECT_EQ(6u, info.entryCount);
  EXPECT_EQ(6u, info.elementCount);
  EXPECT_EQ(2u, info.storageCount);  // the root and S
  EXPECT_EQ(4u, info.streamCount);
  EXPECT_EQ(3000u + 7000 + 1000 + 500, info.streamBytesTotal);
  EXPECT_EQ(info.streamBytesTotal, info.streamBytes);
  EXPECT_EQ(layout.freeCount, info.freeRuns);
  EXPECT_GE(info.freeBytes, 5000u + 9000);
  EXPECT_EQ(image.size(), info.byteArraySize);
  EXPECT_NE(0u, info.oldBlockLength);
  EXPECT_EQ(image.size(), info.reach);
  EXPECT_EQ(0u, info.tailBytes);
  EXPECT_EQ(0u, info.neverCommitted);

  Found found;
  EXPECT_EQ(S_OK, Verify(image, &found));
  EXPECT_TRUE(found.messages.empty()) << found.messages[0];
}

TEST_F(InspectTest, BytesPastTheLastOneInUseAreFreeRoomNotAFault) {
  const size_t committed = image.size();
  image.resize(committed + 300000, 0x5A);  // a change that was never committed
  ScriptedLockBytes bytes(image);
  KELNmdContainerInfo info;
  ASSERT_EQ(S_OK, InspectContainer(&bytes, &info));
  EXPECT_EQ(committed, info.reach);
  EXPECT_EQ(300000u, info.tailBytes);
  EXPECT_EQ(layout.freeCount, info.freeRuns);  // the record's runs, as stored
  Found found;
  EXPECT_EQ(S_OK, Verify(image, &found));
  EXPECT_TRUE(found.kinds.empty());
}

TEST_F(InspectTest, TheReachCoversFreeRunsAsFarAsTheArrayHoldsThem) {
  const size_t lastRun = layout.FreeRun(layout.freeCount - 1);
  const uint32_t runOffset = Get32(lastRun);
  const size_t committed = image.size();
  struct Case {
    uint32_t runEnd;
    size_t arraySize, reach;
  };
  // A free run named past the array's end was cut off after the block was
  // written: the reach stops at the array's end.
  const Case cases[] = {{static_cast<uint32_t>(committed + 100), committed + 300, committed + 100},
                        {static_cast<uint32_t>(committed + 500), committed + 300, committed + 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runEnd);
    std::vector<uint8_t> grown = image;
    PutU32(&grown[lastRun + 4], c.runEnd - runOffset);
    grown.resize(c.arraySize, 0x5A);
    ScriptedLockBytes bytes(grown);
    KELNmdContainerInfo info;
    ASSERT_EQ(S_OK, InspectContainer(&bytes, &info));
    EXPECT_EQ(c.reach, info.reach);
    EXPECT_EQ(c.arraySize - c.reach, info.tailBytes);
  }
}

TEST_F(InspectTest, ADocumentNeverCommittedIsAnEmptyOneWithoutFaults) {
  std::vector<uint8_t> unsaved(64, 0);
  EncodeNewEnvelope(unsaved.data());
  for (size_t extra : {0, 5000}) {
    SCOPED_TRACE(extra);
    std::vector<uint8_t> bytesLeft = unsaved;
    bytesLeft.resize(64 + extra, 0x5A);  // what the create wrote before it died
    ScriptedLockBytes bytes(bytesLeft);
    KELNmdContainerInfo info;
    ASSERT_EQ(S_OK, InspectContainer(&bytes, &info));
    EXPECT_STREQ("K3_CFV2", info.envelope);
    EXPECT_EQ(1u, info.neverCommitted);
    EXPECT_EQ(0xFFFFFFFFu, info.blockOffset);
    EXPECT_EQ(0xFFFFFFFFu, info.blockLength);
    EXPECT_EQ(1u, info.elementCount);
    EXPECT_EQ(1u, info.storageCount);
    EXPECT_EQ(0u, info.streamCount);
    EXPECT_EQ(0u, info.entryCount);
    EXPECT_EQ(0u, info.freeRuns);
    EXPECT_EQ(64u, info.reach);
    EXPECT_EQ(extra, info.tailBytes);
    Found found;
    EXPECT_EQ(S_OK, Verify(bytesLeft, &found));
    EXPECT_TRUE(found.kinds.empty());
  }
  // One position unset is damage, not a document never committed.
  PutU32(&unsaved[8], 64);
  ScriptedLockBytes bytes(unsaved);
  KELNmdContainerInfo info;
  EXPECT_EQ(STG_E_INVALIDHEADER, InspectContainer(&bytes, &info));
  EXPECT_EQ(0u, info.neverCommitted);
  Found found;
  EXPECT_EQ(STG_E_INVALIDHEADER, Verify(unsaved, &found));
}

// One crafted damage per row, and the fault it must produce.
struct Damage {
  const char* name;
  void (*apply)(InspectTest*);
  uint32_t expected;
  // Part of the sentence that names this damage (null: any of the kind's).
  const char* message = nullptr;
};

TEST_F(InspectTest, EachCraftedDamageIsReported) {
  static const Damage kDamages[] = {
      {"a free run laid over a stream's run",
       [](InspectTest* t) {
         InspectTest* d = t;
         uint32_t streamRun = d->Get32(d->FirstRun(3));
         d->Put32(d->layout.FreeRun(0), streamRun);
       },
       KEL_FAULT_RUN_OVERLAP},
      {"two streams naming the same run",
       [](InspectTest* t) {
         InspectTest* d = t;
         const Layout::Entry& last = d->layout.entries.back();
         d->Put32(last.record + kRecordFixedSize, d->Get32(d->FirstRun(3)));
       },
       KEL_FAULT_RUN_OVERLAP},
      {"a run past the end of the byte array",
       [](InspectTest* t) {
         InspectTest* d = t;
         d->Put32(d->FirstRun(3) + 4, static_cast<uint32_t>(d->image.size()));
       },
       KEL_FAULT_RUN_OUTSIDE},
      {"a run over the envelope",
       [](InspectTest* t) {
         InspectTest* d = t;
         d->Put32(d->FirstRun(3), 16);
       },
       KEL_FAULT_RUN_OVERLAP},
      {"free runs out of order",
       [](InspectTest* t) {
         InspectTest* d = t;
         std::vector<uint8_t>& img = d->image;
         size_t a = d->layout.FreeRun(0);
         size_t b = d->layout.FreeRun(1);
         for (size_t i = 0; i < kExtentRecordSize; ++i) std::swap(img[a + i], img[b + i]);
       },
       KEL_FAULT_FREE_UNSORTED},
      {"free runs touching without being merged",
       [](InspectTest* t) {
         InspectTest* d = t;
         size_t a = d->layout.FreeRun(0);
         size_t b = d->layout.FreeRun(1);
         // The second run is moved down to where the first one ends.
         uint32_t firstEnd = d->Get32(a) + d->Get32(a + 4);
         uint32_t secondEnd = d->Get32(b) + d->Get32(b + 4);
         d->Put32(b, firstEnd);
         d->Put32(b + 4, secondEnd - firstEnd);
       },
       KEL_FAULT_FREE_UNMERGED},
      {"a wrong streamBytes",
       [](InspectTest* t) {
         InspectTest* d = t;
         size_t at = d->layout.block + 27;
         d->Put32(at, d->Get32(at) + 1);
       },
       KEL_FAULT_STREAM_BYTES},
      {"a wrong entryCount",
       [](InspectTest* t) {
         InspectTest* d = t;
         PutU16(&d->image[d->layout.block + 23], 5);
       },
       KEL_FAULT_ENTRY_COUNT},
      {"a lastId below the ids given out",
       [](InspectTest* t) {
         InspectTest* d = t;
         PutU16(&d->image[d->layout.block + 25], 3);
       },
       KEL_FAULT_LAST_ID},
      {"a directory entry whose id is missing",
       [](InspectTest* t) {
         InspectTest* d = t;
         d->Put32(d->RootDirEntry() + 4, 60000);
       },
       KEL_FAULT_DIR_MISSING},
      {"a directory entry of another kind",
       [](InspectTest* t) {
         InspectTest* d = t;
         size_t at = d->RootDirEntry() + 8;
         PutU16(&d->image[at], GetU16(&d->image[at]) == 1 ? 2 : 1);
       },
       KEL_FAULT_DIR_KIND},
      {"a listed child whose entry names another parent",
       [](InspectTest* t) {
         InspectTest* d = t;
         // The last entry is C2, in S; its entry now names the root.
         d->Put32(d->layout.entries.back().head, 2);
       },
       KEL_FAULT_DIR_PARENT},
      {"a directory record cut short",
       [](InspectTest* t) {
         InspectTest* d = t;
         size_t header = d->RootDirEntry() - kDirHeaderSize;
         d->Put32(header + 8, 1000);  // more entries than the record holds
       },
       KEL_FAULT_DIRECTORY},
      {"a root entry of a stream's kind",
       [](InspectTest* t) {
         InspectTest* d = t;
         PutU16(&d->image[d->layout.entries[0].record + 8], STGTY_STREAM);
       },
       KEL_FAULT_ID},
      {"a directory record naming another storage",
       [](InspectTest* t) {
         InspectTest* d = t;
         d->Put32(d->RootDirEntry() - kDirHeaderSize + 4, 0x01000002);
       },
       KEL_FAULT_DIRECTORY},
      {"an entry whose size is not its record's",
       [](InspectTest* t) {
         InspectTest* d = t;
         // The low half of the size in the entry's own stat of storage S.
         const Layout::Entry& s = d->layout.entries[4];
         d->Put32(s.head + 8, d->Get32(s.head + 8) + 6);
       },
       KEL_FAULT_RECORD},
      {"a stream entry whose own type is not its record's kind",
       [](InspectTest* t) {
         InspectTest* d = t;
         // The type in the entry's own stat of stream A: an opened element
         // takes its kind from the record.
         d->Put32(d->layout.entries[1].head + 4, 5439638);
       },
       KEL_FAULT_RECORD},
      {"a storage entry whose own type is not its record's kind",
       [](InspectTest* t) {
         InspectTest* d = t;
         d->Put32(d->layout.entries[4].head + 4, 769);
       },
       KEL_FAULT_RECORD},
      {"an element record whose stat type is not its kind",
       [](InspectTest* t) {
         InspectTest* d = t;
         d->Put32(d->layout.entries[1].record + 10, STGTY_STORAGE);
       },
       KEL_FAULT_RECORD},
      {"an element record of neither kind",
       [](InspectTest* t) {
         InspectTest* d = t;
         PutU16(&d->image[d->layout.entries[1].record + 8], 7);
       },
       KEL_FAULT_RECORD},
      {"ids out of order",
       [](InspectTest* t) {
         InspectTest* d = t;
         d->Put32(d->layout.entries.back().record + 4, 3);
       },
       KEL_FAULT_ID},
      {"an entry claiming 8 GiB",
       [](InspectTest* t) { t->Put32(t->layout.entries[1].head + 12, 2); },
       KEL_FAULT_SIZE},
      {"an element record claiming 4 GiB",
       [](InspectTest* t) { t->Put32(t->layout.entries[1].record + 18, 1); },
       KEL_FAULT_SIZE},
      {"a stream claiming more than its runs hold",
       [](InspectTest* t) {
         const Layout::Entry& e = t->layout.entries[1];
         t->Put32(e.head + 8, 1000000);
         t->Put32(e.record + 14, 1000000);
       },
       KEL_FAULT_HOLE},
      {"a name with a zero inside",
       [](InspectTest* t) {
         const Layout::Entry& e = t->layout.entries[1];
         t->image[e.head + 80] = 0;
         t->image[e.head + 81] = 0;
       },
       KEL_FAULT_RECORD},
      {"an entry record that cannot be read",
       [](InspectTest* t) {
         InspectTest* d = t;
         d->Put32(d->layout.entries[2].record, 7);  // a record length of no record
       },
       KEL_FAULT_RECORD},
      {"a free-space record that cannot be read",
       [](InspectTest* t) { t->Put32(t->layout.freeRecord, 7); },
       KEL_FAULT_RECORD, "the free-space record at block offset 64 cannot be read"},
      {"a block that ends inside the previous block's position",
       [](InspectTest* t) {
         // The envelope's block length stops four bytes into the pair.
         uint32_t freeLength = t->Get32(t->layout.freeRecord);
         t->Put32(12, kBlockHeaderSize + freeLength + 4);
       },
       KEL_FAULT_RECORD, "the previous block's position"},
      {"a block that ends inside an entry record",
       [](InspectTest* t) {
         const size_t second = t->layout.entries[1].head - t->layout.block;
         t->Put32(12, static_cast<uint32_t>(second + kEntryFixedSize / 2));
       },
       KEL_FAULT_RECORD, "an entry record (or the trailer)"},
      {"a lastId below the root's id",
       [](InspectTest* t) { PutU16(&t->image[t->layout.block + 25], 1); },
       KEL_FAULT_LAST_ID, "lastId 1 is below the root's id 2"},
      {"a first entry that is not the root",
       [](InspectTest* t) { t->Put32(t->layout.entries[0].head, 8); },
       KEL_FAULT_ID, "the first entry is id 2 with parent 8, not the root"},
      {"an entry other than the root with parent 0",
       [](InspectTest* t) { t->Put32(t->layout.entries[1].head, 0); },
       KEL_FAULT_ID, "entry id 3 has parent 0, which only the root may have"},
      {"a directory claiming more than the byte array holds",
       [](InspectTest* t) {
         // Storage S, in its entry and in its record alike.
         const Layout::Entry& s = t->layout.entries[4];
         const uint32_t claim = static_cast<uint32_t>(t->image.size() + 1);
         t->Put32(s.head + 8, claim);
         t->Put32(s.record + 14, claim);
       },
       KEL_FAULT_DIRECTORY, "more than the byte array holds"},
      {"a directory longer than its run",
       [](InspectTest* t) {
         const Layout::Entry& s = t->layout.entries[4];
         const uint32_t claim = t->Get32(s.record + kRecordFixedSize + 4) + 100;
         t->Put32(s.head + 8, claim);
         t->Put32(s.record + 14, claim);
       },
       KEL_FAULT_DIRECTORY, "cannot be read in full"},
      {"a directory shorter than its header",
       [](InspectTest* t) {
         const Layout::Entry& s = t->layout.entries[4];
         t->Put32(s.head + 8, kDirHeaderSize - 1);
         t->Put32(s.record + 14, kDirHeaderSize - 1);
       },
       KEL_FAULT_DIRECTORY, "has no readable header"},
      {"a run over the catalogue block",
       [](InspectTest* t) {
         t->Put32(t->FirstRun(3), static_cast<uint32_t>(t->layout.block + 8));
       },
       KEL_FAULT_RUN_OVERLAP, "the catalogue block"},
      {"a run over the previous block",
       [](InspectTest* t) {
         const size_t pair = t->layout.freeRecord + t->Get32(t->layout.freeRecord);
         t->Put32(t->FirstRun(3), t->Get32(pair) + 8);
       },
       KEL_FAULT_RUN_OVERLAP, "the previous block"},
      {"a stream whose runs leave a gap below its size",
       [](InspectTest* t) {
         // Stream A's one run now begins 100 bytes into its data.
         t->Put32(t->FirstRun(3) + 12, 100);
       },
       KEL_FAULT_HOLE, "of which 100 (from 0 on) lie in no run"},
  };
  const std::vector<uint8_t> clean = image;
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    image = clean;
    damage.apply(this);
    Found found;
    EXPECT_EQ(S_FALSE, Verify(image, &found));
    EXPECT_TRUE(found.Has(damage.expected));
    bool named = damage.message == nullptr;
    for (const std::string& m : found.messages) {
      EXPECT_FALSE(m.empty());
      if (damage.message != nullptr && m.find(damage.message) != std::string::npos) named = true;
    }
    EXPECT_TRUE(named) << "no fault says \"" << damage.message << "\"";
  }
}

TEST(VerifyLimits, AByteArrayOf4GiBOrMoreIsReported) {
  ScriptedLockBytes bytes(EngineSampleImage());
  bytes.reportedExtra = 1ull << 32;
  Found found;
  EXPECT_EQ(S_FALSE, VerifyContainer(&bytes, Collect, &found));
  EXPECT_TRUE(found.Has(KEL_FAULT_SIZE));
}

TEST(VerifyLimits, StoragesDeeperThanTheLibraryOpensAreReportedOnce) {
  for (uint32_t depth : {256u, 257u, 3000u}) {
    SCOPED_TRACE(depth);
    Found found;
    HRESULT rc = Verify(NestedImage(depth), &found);
    if (depth <= 256) {
      EXPECT_EQ(S_OK, rc);
      EXPECT_TRUE(found.kinds.empty());
    } else {
      EXPECT_EQ(S_FALSE, rc);
      EXPECT_EQ(std::vector<uint32_t>{KEL_FAULT_DEPTH}, found.kinds);
    }
  }
}

// Found by the tree fuzz target: a root whose record gives a stream's kind
// is opened as the storage it is, but the save counted its directory record
// in the header's streamBytes, so the saved document was inconsistent.
TEST_F(InspectTest, ASaveCountsADamagedRootAsTheStorageItIsWritten) {
  PutU16(&image[layout.entries[0].record + 8], STGTY_STREAM);
  void* block = nullptr;
  KELNmdMemAlloc(&block, image.size());
  ASSERT_NE(nullptr, block);
  std::memcpy(block, image.data(), image.size());
  KELILockBytes* bytes = nullptr;
  ASSERT_EQ(S_OK, KELNmdCreateMemILockBytes(&bytes, block, image.size(), 1));
  HRESULT rc = E_FAIL;
  KELNmdIntStg* root = new KELNmdIntStg(bytes, nullptr, kRW, nullptr, rc, 0);
  ASSERT_EQ(S_OK, rc);
  EXPECT_EQ(S_OK, root->Commit(0));
  root->Release();
  uint64_t size = 0;
  ASSERT_EQ(S_OK, KELNmdGetMemFromILockBytes(bytes, &block, &size));
  std::vector<uint8_t> saved(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size);
  bytes->Release();
  Found found;
  EXPECT_EQ(S_OK, Verify(saved, &found));
  for (const std::string& m : found.messages) ADD_FAILURE() << m;
}

// Found by the tree fuzz target: a root directory record that named another
// storage lent its id to the directory, whose children, published under it,
// were then dropped by the save while the record still listed them.
TEST_F(InspectTest, ADirectoryNamingAnotherStorageKeepsItsChildrenThroughASave) {
  Put32(RootDirEntry() - kDirHeaderSize + 4, 0x01000002);
  void* block = nullptr;
  KELNmdMemAlloc(&block, image.size());
  ASSERT_NE(nullptr, block);
  std::memcpy(block, image.data(), image.size());
  KELILockBytes* bytes = nullptr;
  ASSERT_EQ(S_OK, KELNmdCreateMemILockBytes(&bytes, block, image.size(), 1));
  HRESULT rc = E_FAIL;
  KELNmdIntStg* root = new KELNmdIntStg(bytes, nullptr, kRW, nullptr, rc, 0);
  ASSERT_EQ(S_OK, rc);
  EXPECT_EQ(S_OK, root->Commit(0));
  root->Release();
  root = new KELNmdIntStg(bytes, nullptr, kRW, nullptr, rc, 0);
  ASSERT_EQ(S_OK, rc);
  for (const char16_t* name : {u"A", u"C", u"E"}) {
    KELIFStream* stream = nullptr;
    EXPECT_EQ(S_OK, root->OpenStream(name, nullptr, kRW, 0, &stream));
    if (stream != nullptr) stream->Release();
  }
  KELIStorage* sub = nullptr;
  EXPECT_EQ(S_OK, root->OpenStorage(u"S", nullptr, kRW, nullptr, 0, &sub));
  if (sub != nullptr) sub->Release();
  root->Release();
  bytes->Release();
}

TEST_F(InspectTest, UnreadableDocumentsGiveACodeAndNoFault) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    HRESULT expected;
  };
  std::vector<uint8_t> blockPastEnd = image;
  PutU32(&blockPastEnd[12], static_cast<uint32_t>(image.size()));
  std::vector<uint8_t> badMagic = image;
  badMagic[layout.block] ^= 0xFF;
  std::vector<uint8_t> halfSet(64, 0);
  EncodeNewEnvelope(halfSet.data());
  PutU32(&halfSet[12], 2048);
  const Case cases[] = {
      {"shorter than the envelope", std::vector<uint8_t>(10, 0), STG_E_READFAULT},
      {"not a document", std::vector<uint8_t>(4096, 'x'), STG_E_INVALIDHEADER},
      {"one position unset", halfSet, STG_E_INVALIDHEADER},
      {"block past the end", blockPastEnd, STG_E_DOCFILECORRUPT},
      {"block magic wrong", badMagic, STG_E_INVALIDHEADER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Found found;
    EXPECT_EQ(c.expected, Verify(c.bytes, &found));
    EXPECT_TRUE(found.kinds.empty());
    ScriptedLockBytes bytes(c.bytes);
    KELNmdContainerInfo info;
    EXPECT_EQ(c.expected, InspectContainer(&bytes, &info));
    EXPECT_EQ(0u, info.elementCount);
  }
  KELNmdContainerInfo info;
  EXPECT_EQ(E_INVALIDARG, InspectContainer(nullptr, &info));
  EXPECT_EQ(E_INVALIDARG, VerifyContainer(nullptr, nullptr, nullptr));
}

TEST_F(InspectTest, DamagedRecordStillDescribesWhatCameBefore) {
  Put32(layout.entries[3].record, 7);
  ScriptedLockBytes bytes(image);
  KELNmdContainerInfo info;
  EXPECT_EQ(STG_E_DOCFILECORRUPT, InspectContainer(&bytes, &info));
  EXPECT_STREQ("K3_CFV2", info.envelope);
  EXPECT_EQ(3u, info.elementCount);
  EXPECT_EQ(layout.freeCount, info.freeRuns);
  // The records not read may name any room: none is claimed as a tail.
  EXPECT_EQ(0u, info.reach);
  EXPECT_EQ(0u, info.tailBytes);
}

// What the verification says of hostile bytes must hold: a failure code
// reports no fault, S_FALSE reports some, and S_OK (no fault) means that the
// document opens through the exported functions and every element of it,
// every stream to its end, can be read. The inspection of the same bytes
// gives a result code whatever they hold. Returns whether the bytes were
// verified sound.
bool ExpectVerdictHolds(const std::vector<uint8_t>& image, const std::string& what) {
  Found found;
  const HRESULT rc = Verify(image, &found);
  ScriptedLockBytes bytes(image);
  KELNmdContainerInfo info;
  const HRESULT inspected = InspectContainer(&bytes, &info);
  EXPECT_TRUE(inspected == S_OK || KEL_FAILED(inspected)) << what << ": " << std::hex << inspected;
  if (rc == S_FALSE) {
    EXPECT_FALSE(found.kinds.empty()) << what << ": S_FALSE without a fault";
    return false;
  }
  EXPECT_TRUE(found.kinds.empty()) << what << ": faults reported with " << std::hex << rc;
  if (rc != S_OK) {
    EXPECT_TRUE(KEL_FAILED(rc)) << what << ": " << std::hex << rc;
    return false;
  }
  TreeDump tree;
  EXPECT_EQ(S_OK, DumpImage(std::string(image.begin(), image.end()), &tree))
      << what << ": verified sound, but the document does not open and read whole";
  return true;
}

// Hostile bytes: every truncation of the image and byte flips all over the
// block and the directories must give a result code without a crash, a read
// outside the array or a leak (the sanitizer build watches), and a verdict
// that holds.
TEST_F(InspectTest, HostileBytesNeverCrash) {
  for (size_t cut = 0; cut < image.size(); cut += 97) {
    std::vector<uint8_t> shorter(image.begin(), image.begin() + cut);
    ExpectVerdictHolds(shorter, "cut at " + std::to_string(cut));
  }
  EXPECT_TRUE(ExpectVerdictHolds(image, "the whole image"));
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  const size_t from = layout.block;
  const size_t span = image.size() - from;
  int sound = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> damaged = image;
    for (int flips = 1 + next() % 6; flips > 0; --flips) {
      size_t at = round % 2 == 0 ? from + next() % span : next() % image.size();
      damaged[at] = static_cast<uint8_t>(next());
    }
    if (ExpectVerdictHolds(damaged, "round " + std::to_string(round))) ++sound;
    if (::testing::Test::HasFailure()) break;
  }
  // Flips that miss everything the verification reads leave sound documents.
  EXPECT_GT(sound, 0);
}

TEST_F(InspectTest, NullCallbackStillCountsFaults) {
  Put32(layout.block + 27, Get32(layout.block + 27) + 1);
  ScriptedLockBytes bytes(image);
  EXPECT_EQ(S_FALSE, VerifyContainer(&bytes, nullptr, nullptr));
}

}  // namespace
}  // namespace test
}  // namespace kel

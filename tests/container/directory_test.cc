/*
 * Checks the directory of a storage both as a list in memory and as the record it is stored in.
 * Most tests build a directory with AddEntry, turn it into bytes, place those bytes in a
 * container's byte array behind a storage element, and call Load on that element. Damaged or
 * contradictory records are made by changing the bytes or by adding entries that do not fit the
 * catalogue. The remaining tests work on names in memory alone: lookup, renaming and removal.
 */
#include "src/engine/directory.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/container/layout_codec.h"
#include "tests/container/container_fixture.h"

namespace kel {
namespace {

using test::BareContainer;

// Follows the list order, in which the entry added last comes first.
std::vector<std::u16string> Names(const KELNmdDirectory& d) {
  std::vector<std::u16string> out;
  for (const KELNmdDirEntry* e = d.firstEntry; e != nullptr; e = e->next)
    out.push_back(e->name.get());
  return out;
}

// A storage element of the bare container holding `record` as its data.
class StoredRecord {
 public:
  // Appends the record to the byte array and describes it with a single run. An empty record gets
  // no run and size 0. The element points into the container, so the BareContainer must outlive
  // this object.
  StoredRecord(BareContainer* b, const std::vector<uint8_t>& record) {
    element.container = b->container.get();
    element.context = b->container->block->context;
    element.kind = STGTY_STORAGE;
    element.stat.type = STGTY_STORAGE;
    // Taken before the insertion, while the array's size is still the position where the record
    // will start.
    uint32_t offset = static_cast<uint32_t>(b->bytes.bytes.size());
    b->bytes.bytes.insert(b->bytes.bytes.end(), record.begin(), record.end());
    if (!record.empty()) {
      element.extents = KELNmdExtent::Make(offset, static_cast<uint32_t>(record.size()));
      element.extentCount = 1;
    }
    element.stat.cbSize.QuadPart = record.size();
  }
  KELNmdElement element;
};

// The buffer is sized by RecordSize alone, so WriteRecord must write no more than that.
std::vector<uint8_t> Record(const KELNmdDirectory& d) {
  std::vector<uint8_t> out(d.RecordSize());
  d.WriteRecord(out.data());
  return out;
}

// The twelve bytes are three 32-bit fields: record size, directory id and entry count. A storage
// with no data at all also loads as an empty directory.
TEST(Directory, EmptyStorageStoresTwelveBytes) {
  KELNmdDirectory d(nullptr, 9);
  std::vector<uint8_t> r = Record(d);
  ASSERT_EQ(12u, r.size());
  EXPECT_EQ(12u, GetU32(&r[0]));
  EXPECT_EQ(9u, GetU32(&r[4]));
  EXPECT_EQ(0u, GetU32(&r[8]));
  BareContainer b(64, 64);
  StoredRecord empty(&b, {});
  KELNmdDirectory loaded(nullptr, 9);
  EXPECT_EQ(S_OK, loaded.Load(&empty.element));
  EXPECT_EQ(0u, loaded.count);
  EXPECT_EQ(E_FAIL, loaded.Load(nullptr));
}

// AddEntry puts new entries at the front and the record follows the list. Loading puts each entry
// in front again, so one trip through storage turns the order around.
TEST(Directory, ReadingReversesTheStoredOrder) {
  KELNmdDirectory d(nullptr, 2);
  ASSERT_EQ(S_OK, d.AddEntry(u"E3", 5, 2));
  ASSERT_EQ(S_OK, d.AddEntry(u"E2", 4, 1));
  ASSERT_EQ(S_OK, d.AddEntry(u"E1", 3, 2));
  EXPECT_EQ((std::vector<std::u16string>{u"E1", u"E2", u"E3"}), Names(d));
  std::vector<uint8_t> r = Record(d);
  // An entry has 14 fixed bytes (size 4, id 4, kind 2, name byte count 4) and its name with the
  // zero unit. E1 needs 3 units or 6 bytes, so each entry takes 20 and the record 12 + 60 = 72.
  EXPECT_EQ(12u + 3 * (14 + 6), r.size());
  EXPECT_EQ(20u, GetU32(&r[12]));   // entry size
  EXPECT_EQ(3u, GetU32(&r[16]));    // id of E1, first
  EXPECT_EQ(2u, GetU16(&r[20]));    // kind
  EXPECT_EQ(6u, GetU32(&r[22]));    // name byte count
  EXPECT_EQ(u'E', GetU16(&r[26]));  // big-endian units
  BareContainer b(64, 64);
  StoredRecord stored(&b, r);
  // Starts with id 0 and takes the id 2 from the record.
  KELNmdDirectory loaded(nullptr, 0);
  ASSERT_EQ(S_OK, loaded.Load(&stored.element));
  EXPECT_EQ(2u, loaded.id);
  EXPECT_EQ(3u, loaded.count);
  EXPECT_EQ((std::vector<std::u16string>{u"E3", u"E2", u"E1"}), Names(loaded));
  EXPECT_EQ(4u, loaded.Find(u"E2")->id);
  EXPECT_EQ(1u, loaded.Find(u"E2")->kind);
}

// The byte count includes the zero unit: 511 units make 1024 bytes and load, 512 make 1026 and are
// refused. AddEntry refuses the longer name itself, so the record is encoded by hand.
TEST(Directory, NameByteCountLimit) {
  for (uint32_t units : {511u, 512u}) {
    std::u16string name(units, u'n');
    std::vector<uint8_t> r(12 + 14 + 2 * (units + 1));
    EncodeDirHeader(static_cast<uint32_t>(r.size()), 2, 1, r.data());
    EncodeDirEntry(3, 2, name.c_str(), r.data() + 12);
    BareContainer b(64, 64);
    StoredRecord stored(&b, r);
    KELNmdDirectory loaded(nullptr, 2);
    EXPECT_EQ(units == 511 ? S_OK : STG_E_INSUFFICIENTMEMORY, loaded.Load(&stored.element));
  }
}

// The entry for "two" comes first in the record, at byte 12. Its name byte count lies at 12 + 10 =
// 22 and its name at 26 to 33, so byte 33 belongs to the zero unit.
TEST(Directory, DamagedRecordsAreRefused) {
  KELNmdDirectory d(nullptr, 2);
  ASSERT_EQ(S_OK, d.AddEntry(u"one", 3, 2));
  ASSERT_EQ(S_OK, d.AddEntry(u"two", 4, 2));
  const std::vector<uint8_t> good = Record(d);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> mutate;
  };
  std::vector<Case> cases = {
      {"count beyond the data", [](std::vector<uint8_t>& r) { PutU32(&r[8], 3); }},
      {"huge count", [](std::vector<uint8_t>& r) { PutU32(&r[8], 0xFFFFFFFF); }},
      {"name count past the data", [](std::vector<uint8_t>& r) { PutU32(&r[12 + 10], 1000); }},
      {"odd name count", [](std::vector<uint8_t>& r) { PutU32(&r[12 + 10], 7); }},
      {"zero name count", [](std::vector<uint8_t>& r) { PutU32(&r[12 + 10], 0); }},
      {"name without zero unit", [](std::vector<uint8_t>& r) { r[12 + 14 + 7] = 'z'; }},
      {"shorter than a header", [](std::vector<uint8_t>& r) { r.resize(11); }},
      {"cut inside an entry", [](std::vector<uint8_t>& r) { r.resize(r.size() - 3); }},
  };
  for (const Case& c : cases) {
    // Each case damages a fresh copy, so one change cannot hide behind another. The stored
    // element's size follows the changed length, while the header keeps the old one.
    std::vector<uint8_t> r = good;
    c.mutate(r);
    BareContainer b(64, 64);
    StoredRecord stored(&b, r);
    KELNmdDirectory loaded(nullptr, 2);
    EXPECT_EQ(STG_E_DOCFILECORRUPT, loaded.Load(&stored.element)) << c.what;
  }
}

// A record that lists the block, the free space, the root or the storage
// itself, a child of neither kind, or a child of another kind than its
// catalogue entry, would hand out an element that is not that child.
TEST(Directory, RecordListingWhatIsNoChildIsRefused) {
  // Kind is a plain number here so that values which are neither storage nor stream can be stored.
  struct Case {
    const char* what;
    uint32_t id;
    uint16_t kind;
    HRESULT expected;
  };
  const Case cases[] = {
      {"the catalogue's stream, as a stream", 6, STGTY_STREAM, S_OK},
      {"an id the catalogue lacks", 9, STGTY_STORAGE, S_OK},
      {"the block", 0, STGTY_STORAGE, STG_E_DOCFILECORRUPT},
      {"the free space", 1, STGTY_STREAM, STG_E_DOCFILECORRUPT},
      {"the root", 2, STGTY_STORAGE, STG_E_DOCFILECORRUPT},
      {"the root, of a garbage kind", 2, 21, STG_E_DOCFILECORRUPT},
      {"the storage itself", 5, STGTY_STORAGE, STG_E_DOCFILECORRUPT},
      {"a child of kind 0", 9, 0, STG_E_DOCFILECORRUPT},
      {"a child of kind 3", 9, 3, STG_E_DOCFILECORRUPT},
      {"the catalogue's stream, as a storage", 6, STGTY_STORAGE, STG_E_DOCFILECORRUPT},
  };
  for (const Case& c : cases) {
    KELNmdDirectory d(nullptr, 5);
    // This entry is acceptable in every case, so the odd one alone decides the result.
    ASSERT_EQ(S_OK, d.AddEntry(u"fine", 7, STGTY_STREAM));
    ASSERT_EQ(S_OK, d.AddEntry(u"odd", c.id, c.kind));
    BareContainer b(64, 64);
    // Only id 6 gets a catalogue entry, a stream under 5. Ids 7 and 9 have none, so there is no
    // catalogue kind for theirs to contradict.
    ASSERT_EQ(S_OK, b.container->catalogue.UpdateEntry(u"six", 6, 5, STGTY_STREAM, nullptr, nullptr));
    StoredRecord stored(&b, Record(d));
    KELNmdDirectory loaded(nullptr, 5);
    EXPECT_EQ(c.expected, loaded.Load(&stored.element)) << c.what;
    // A record read without a directory id of its own names it.
    KELNmdDirectory unnamed(nullptr, 0);
    EXPECT_EQ(c.expected, unnamed.Load(&stored.element)) << c.what;
  }
}

// The array is 64 + 12 = 76 bytes long, and a larger size is refused as corrupt before any read.
// The second size would become 12 if cut to 32 bits, so the comparison must use all 64. Size 20
// fits the array but not the 12-byte run, so it fails only as a read fault.
TEST(Directory, SizeBeyondTheByteArrayIsRefusedBeforeReading) {
  BareContainer b(64, 64);
  StoredRecord stored(&b, {0, 0, 0, 12, 0, 0, 0, 2, 0, 0, 0, 0});
  stored.element.stat.cbSize.QuadPart = 0x7FFFFFFF;
  KELNmdDirectory loaded(nullptr, 2);
  EXPECT_EQ(STG_E_DOCFILECORRUPT, loaded.Load(&stored.element));
  stored.element.stat.cbSize.QuadPart = 0x100000000ull + 12;
  EXPECT_EQ(STG_E_DOCFILECORRUPT, loaded.Load(&stored.element));
  stored.element.stat.cbSize.QuadPart = 20;  // more than the run holds
  EXPECT_EQ(STG_E_READFAULT, loaded.Load(&stored.element));
}

TEST(Directory, NamesAreExactAndCaseSensitive) {
  KELNmdDirectory d(nullptr, 2);
  ASSERT_EQ(S_OK, d.AddEntry(u"Name", 3, 2));
  ASSERT_EQ(S_OK, d.AddEntry(u"name", 4, 2));
  EXPECT_EQ(3u, d.Find(u"Name")->id);
  EXPECT_EQ(4u, d.Find(u"name")->id);
  EXPECT_EQ(nullptr, d.Find(u"Nam"));
  KELNmdDirEntry* same = nullptr;
  // The id decides, not the name: the existing entry comes back, keeps its name, and the count
  // stays at 2.
  ASSERT_EQ(S_OK, d.AddEntry(u"other", 3, 2, &same));  // an existing id
  EXPECT_EQ(3u, same->id);
  EXPECT_EQ(2u, d.count);
  std::u16string tooLong(512, u'x');
  EXPECT_EQ(STG_E_INVALIDNAME, d.AddEntry(tooLong.c_str(), 9, 2));
}

// RenameEntry looks at the new name first. Renaming "a" to itself therefore reports that the name
// exists, and so does a missing old name when the new one is taken; a missing old name is reported
// only when the new name is free.
TEST(Directory, RenameAndRemove) {
  KELNmdDirectory empty(nullptr, 2);
  EXPECT_EQ(STG_E_FILENOTFOUND, empty.RenameEntry(u"a", u"b"));
  EXPECT_EQ(STG_E_FILENOTFOUND, empty.RemoveEntry(u"a"));
  KELNmdDirectory d(nullptr, 2);
  ASSERT_EQ(S_OK, d.AddEntry(u"a", 3, 2));
  ASSERT_EQ(S_OK, d.AddEntry(u"b", 4, 2));
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, d.RenameEntry(u"a", u"a"));
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, d.RenameEntry(u"absent", u"b"));
  EXPECT_EQ(STG_E_FILENOTFOUND, d.RenameEntry(u"absent", u"c"));
  // Only the name changes; the entry keeps id 3, and the old name no longer finds it.
  ASSERT_EQ(S_OK, d.RenameEntry(u"a", u"c"));
  EXPECT_EQ(3u, d.Find(u"c")->id);
  EXPECT_EQ(nullptr, d.Find(u"a"));
  EXPECT_EQ(STG_E_FILENOTFOUND, d.RemoveEntry(u"a"));
  ASSERT_EQ(S_OK, d.RemoveEntry(u"b"));
  EXPECT_EQ(1u, d.count);
  EXPECT_EQ((std::vector<std::u16string>{u"c"}), Names(d));
}

}  // namespace
}  // namespace kel

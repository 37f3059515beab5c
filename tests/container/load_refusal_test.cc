// Every refusal of the loader, each on a small crafted image: a saved sample
// with one field changed.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "src/container/extent.h"
#include "src/container/layout_codec.h"
#include "tests/container/doc_fixture.h"

namespace kel {
namespace {

using test::Doc;

// Where the fields of the sample's block lie (absolute offsets).
struct BlockMap {
  // Walks an intact image in stored order: 64 bytes of header, the free space record, eight bytes
  // for the previous block's offset and length, the entries, then the trailer. Nothing is
  // bounds-checked, so build the map before damaging the image.
  explicit BlockMap(const std::vector<uint8_t>& image) {
    block = GetU32(&image[8]);
    length = GetU32(&image[12]);
    freeRecord = block + 64;
    uint32_t q = freeRecord + GetU32(&image[freeRecord]);
    oldPair = q;
    q += 8;
    // The entry count is at byte 23 of the header. An entry has 76 fixed bytes, starting with the
    // parent id, then a four-byte name length, the name and a record. The record's first field is
    // its own length, which leads to the next entry.
    for (uint32_t i = 0; i < GetU16(&image[block + 23]); ++i) {
      Entry e;
      e.at = q;
      e.nameLength = GetU32(&image[q + 76]);
      e.record = q + 80 + e.nameLength;
      q = e.record + GetU32(&image[e.record]);
      entries.push_back(e);
    }
    trailer = q;
  }
  struct Entry {
    uint32_t at, nameLength, record;
    // Extents follow the 86 fixed bytes of a record, 20 bytes each, with the offset first and the
    // length at +4.
    uint32_t Extent(uint32_t i) const { return record + 86 + 20 * i; }
  };
  uint32_t block, length, freeRecord, oldPair, trailer;
  std::vector<Entry> entries;
};

using Mutation = std::function<void(std::vector<uint8_t>&, const BlockMap&)>;

// One row of the table: the label shown on failure, the exact code Open must return, and the
// damage to do.
struct Refusal {
  const char* what;
  HRESULT expected;
  Mutation mutate;
};

// gtest finds this by argument-dependent lookup, so it must stay in Refusal's namespace; without
// it a failing row would be printed as raw bytes.
void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.what; }

void Put(std::vector<uint8_t>& image, uint32_t at, uint32_t value) { PutU32(&image[at], value); }

class LoadRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(LoadRefusal, IsRefusedWithItsCode) {
  std::vector<uint8_t> image = test::SampleImage();
  // Taken from the undamaged sample, since a mutation may change the very lengths the walk relies
  // on.
  BlockMap map(image);
  ASSERT_EQ(5u, map.entries.size());  // root, A, B, S, C
  GetParam().mutate(image, map);
  Doc doc(image);
  EXPECT_EQ(GetParam().expected, doc.Open()) << GetParam().what;
  // A refused block leaves nothing behind: the image is untouched.
  doc.Close();
  EXPECT_EQ(image, doc.bytes.bytes) << GetParam().what;
}

// Each row should break one rule while the fields around it still agree, or an earlier check would
// answer instead. Thus 1026 is even and fails only the limit, while 1024 is allowed but runs past
// the block from the last entry. Sizes keep their high half second: entry + 12 set to 2 means 2 *
// 4 GiB, and record + 18 set to 1 means 4 GiB. Sample ids run from 2 for the root to 6, so giving
// B the id 3 repeats A's. The length 0xFFFFFFF0 would wrap a 32-bit sum to offset - 16.
const Refusal kRefusals[] = {
    {"block longer than the array", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap&) { Put(im, 12, static_cast<uint32_t>(im.size())); }},
    {"block past the array's end", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) {
       // The block then ends at size + 1, a single byte too far.
       Put(im, 8, static_cast<uint32_t>(im.size()) - m.length + 1);
     }},
    {"block over the envelope", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap&) { Put(im, 8, 10); }},
    {"block shorter than its header", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap&) { Put(im, 12, 63); }},
    {"wrong magic", STG_E_INVALIDHEADER,
     [](auto& im, const BlockMap& m) { im[m.block + 3] = 'Q'; }},
    {"1001 for 1000", STG_E_INVALIDHEADER,
     [](auto& im, const BlockMap& m) { PutU16(&im[m.block + 17], 1001); }},
    {"header length 65", STG_E_INVALIDHEADER,
     [](auto& im, const BlockMap& m) { PutU16(&im[m.block + 19], 65); }},
    {"trailer length 13", STG_E_INVALIDHEADER,
     [](auto& im, const BlockMap& m) { PutU16(&im[m.block + 21], 13); }},
    {"no entries", STG_E_INVALIDHEADER,
     [](auto& im, const BlockMap& m) { PutU16(&im[m.block + 23], 0); }},
    {"lastId below the root's", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) { PutU16(&im[m.block + 25], 1); }},
    {"trailer value off by one", STG_E_INVALIDHEADER,
     [](auto& im, const BlockMap& m) { Put(im, m.trailer, GetU32(&im[m.trailer]) + 1); }},
    {"trailer marker", STG_E_INVALIDHEADER,
     [](auto& im, const BlockMap& m) { im[m.trailer + 5] = 'x'; }},
    {"entry count beyond the records", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) { PutU16(&im[m.block + 23], 60000); }},
    {"free record length not 86 + 20n", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) { Put(im, m.freeRecord, GetU32(&im[m.freeRecord]) + 20); }},
    {"free record past the block", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) {
       // Length and count are changed together, 86 + 20 * 500 = 10086, so the length formula holds
       // and only the bound is broken.
       Put(im, m.freeRecord, 86 + 20 * 500);
       Put(im, m.freeRecord + 82, 500);
     }},
    {"name length above 1024", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) { Put(im, m.entries[1].at + 76, 1026); }},
    {"odd name length", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) { Put(im, m.entries[1].at + 76, 3); }},
    {"name length 0", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) { Put(im, m.entries[1].at + 76, 0); }},
    {"name length past the block", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) { Put(im, m.entries[4].at + 76, 1024); }},
    {"name with a zero inside", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) {
       // A's name takes four bytes. Clearing the first unit keeps the closing zero at 82 and 83
       // valid but puts a zero before it.
       im[m.entries[1].at + 80] = 0;
       im[m.entries[1].at + 81] = 0;
     }},
    {"entry size of 8 GiB", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) { Put(im, m.entries[1].at + 12, 2); }},
    {"record size of 4 GiB", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) { Put(im, m.entries[1].record + 18, 1); }},
    {"name without its zero unit", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) { im[m.entries[1].at + 83] = 'x'; }},
    {"extent count past the block", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) {
       // The same pairing on the record of S: 86 + 20 * 1000 = 20086 agrees with a count of 1000.
       uint32_t r = m.entries[3].record;
       Put(im, r, 86 + 20 * 1000);
       Put(im, r + 82, 1000);
     }},
    {"record length not 86 + 20n", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) { Put(im, m.entries[1].record + 82, 2); }},
    {"first entry not the root", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) { Put(im, m.entries[0].at, 2); }},
    {"root id not 2", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) { Put(im, m.entries[0].record + 4, 3); }},
    {"a second entry with parent 0", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) { Put(im, m.entries[2].at, 0); }},
    {"a second root id", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) { Put(im, m.entries[1].record + 4, 2); }},
    {"id 1 in an entry", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) { Put(im, m.entries[1].record + 4, 1); }},
    {"id 0 in an entry", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) { Put(im, m.entries[1].record + 4, 0); }},
    {"ids not ascending", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) { Put(im, m.entries[2].record + 4, 3); }},
    {"id above lastId", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) { Put(im, m.entries[4].record + 4, 7); }},
    {"extent over another entry's", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) {
       // B's extent now starts five bytes into A's.
       Put(im, m.entries[2].Extent(0), GetU32(&im[m.entries[1].Extent(0)]) + 5);
     }},
    {"extent over the block", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) { Put(im, m.entries[1].Extent(0), m.block + 100); }},
    {"extent over the envelope", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) { Put(im, m.entries[1].Extent(0), 0); }},
    {"extent past the array", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) {
       // With a start after the envelope, a length equal to the whole array must end beyond it.
       Put(im, m.entries[1].Extent(0) + 4, static_cast<uint32_t>(im.size()));
     }},
    {"extent wrapping 4 GiB", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) { Put(im, m.entries[1].Extent(0) + 4, 0xFFFFFFF0u); }},
    {"free run over an extent", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) {
       // Byte 86 is the offset of the first free run, so the sample needs at least one; with none,
       // this write would land in the previous block's pair.
       Put(im, m.freeRecord + 86, GetU32(&im[m.entries[1].Extent(0)]));
     }},
    {"previous block over an extent", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) {
       // Both halves of the pair are set, so the overlap does not depend on what the sample held
       // there.
       Put(im, m.oldPair, GetU32(&im[m.entries[1].Extent(0)]));
       Put(im, m.oldPair + 4, 10);
     }},
    {"previous block over the block", STG_E_DOCFILECORRUPT,
     [](auto& im, const BlockMap& m) {
       // Ten bytes from the block's own start, which would free the header being read.
       Put(im, m.oldPair, m.block);
       Put(im, m.oldPair + 4, 10);
     }},
};

// Cases are numbered by row, so a row inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(All, LoadRefusal, ::testing::ValuesIn(kRefusals));

TEST(LoadRefusalOfSize, ByteArrayOf4GiBOrMoreIsRefusedBeforeAnythingChanges) {
  for (uint32_t mode : {STGM_READ, STGM_READWRITE}) {
    Doc doc(test::SampleImage());
    const std::vector<uint8_t> before = doc.bytes.bytes;
    // Only the reported size grows; the bytes held stay those of the sample, so no 4 GiB are
    // allocated. Block offsets and lengths have 32 bits and could not reach such an end.
    doc.bytes.reportedExtra = 1ull << 32;
    EXPECT_EQ(STG_E_DOCFILETOOLARGE, doc.Open(mode));
    doc.Close();
    EXPECT_EQ(before, doc.bytes.bytes);
    // Opening may cut the array, as PreviousBlockCutAtTheEndIsClipped shows, so the size has to be
    // refused before that step.
    EXPECT_TRUE(doc.bytes.Calls('W').empty());
    EXPECT_TRUE(doc.bytes.Calls('S').empty());
  }
}

// Extents that hold no byte are dropped as the block is read: thousands of
// them would otherwise be looked at on every read.
TEST(LoadLenience, EmptyExtentsAreDropped) {
  Doc fresh;
  ASSERT_EQ(S_OK, fresh.Create());
  uint32_t id = fresh.Add(u"E", "hello");
  KELNmdElement* element = fresh.C()->catalogue.LookupEntry(id)->element;
  for (uint32_t i = 0; i < 5000; ++i) {
    KELNmdExtent* empty = KELNmdExtent::Make(0, 0);
    ASSERT_NE(nullptr, empty);
    // Stays within the five bytes of "hello", so only the lack of bytes sets these extents apart.
    empty->dataOffset = i % 5;
    empty->next = element->extents;
    element->extents = empty;
    // List and count must agree, as the record's length depends on the count: one real extent and
    // 5000 empty ones need 86 + 20 * 5001 = 100106 bytes.
    ++element->extentCount;
  }
  ASSERT_EQ(S_OK, fresh.Save());
  Doc doc(fresh.bytes.bytes);
  fresh.Close();
  ASSERT_EQ(S_OK, doc.Open());
  // The one left is the extent that holds "hello".
  EXPECT_EQ(1u, doc.C()->catalogue.LookupEntry(id)->element->extentCount);
  EXPECT_EQ("hello", doc.Read(id));
}

TEST(LoadLenience, FreeRoomPastTheEndIsDropped) {
  std::vector<uint8_t> image = test::SampleImage();
  BlockMap map(image);
  uint32_t size = static_cast<uint32_t>(image.size());
  // The previous block lies wholly past the end.
  Put(image, map.oldPair, size + 100);
  // Unlike the overlaps in the table above, a run that touches nothing inside the array is no
  // reason to refuse the file.
  Put(image, map.oldPair + 4, 2048);
  Doc doc(image);
  ASSERT_EQ(S_OK, doc.Open());
  // Keeping the run would have moved the end to size + 100 + 2048.
  EXPECT_EQ(size, doc.C()->space.End());
  EXPECT_EQ(size, doc.bytes.bytes.size());
  EXPECT_EQ(std::string(100, 'a'), doc.Read(3));
}

TEST(LoadLenience, PreviousBlockCutAtTheEndIsClipped) {
  // Three saves: the block is at 64 and names the second block, which the
  // end rule cut off, as its previous block. With 100 bytes after the end,
  // the part of that run inside the array is freed (and cut off again).
  Doc fresh;
  ASSERT_EQ(S_OK, fresh.Create());
  ASSERT_EQ(S_OK, fresh.Save());
  uint32_t x = fresh.Add(u"X", std::string(100, 'x'));
  ASSERT_EQ(S_OK, fresh.Save());
  ASSERT_EQ(S_OK, fresh.Save());
  std::vector<uint8_t> image = fresh.bytes.bytes;
  fresh.Close();
  ASSERT_EQ(2212u, image.size());
  BlockMap map(image);
  // The previous block began exactly where the array now ends, so at this size none of it is
  // inside.
  EXPECT_EQ(2212u, GetU32(&image[map.oldPair]));
  // Brings the first 100 bytes of that run, 2212 to 2312, back into the array.
  image.resize(2312, 0);
  Doc doc(image);
  ASSERT_EQ(S_OK, doc.Open());
  // The clipped run touches the end, so it is cut off again and no free run remains.
  EXPECT_EQ(2212u, doc.bytes.bytes.size());
  EXPECT_EQ(2212u, doc.C()->space.End());
  EXPECT_EQ(nullptr, doc.C()->space.FreeList().extents);
  EXPECT_EQ(std::string(100, 'x'), doc.Read(x));
}

TEST(LoadLenience, CyclicParentIdsLoadAndMarkingEnds) {
  std::vector<uint8_t> image = test::SampleImage();
  BlockMap map(image);
  Put(image, map.entries[1].at, 4);  // A's parent is B
  Put(image, map.entries[2].at, 3);  // B's parent is A
  Doc doc(image);
  ASSERT_EQ(S_OK, doc.Open());
  // From 4 the parents lead to 3 and back to 4, so returning at all is part of the check; both
  // entries must end up marked.
  EXPECT_EQ(S_OK, doc.C()->MarkLive(KELNmdContainerFace::kNoChildId, 4));
  EXPECT_EQ(1u, doc.C()->catalogue.LookupEntry(3)->live);
  EXPECT_EQ(1u, doc.C()->catalogue.LookupEntry(4)->live);
  KELNmdElement* child = nullptr;
  // The root cannot open 3, since that entry now names 4 as its parent and not 2.
  EXPECT_EQ(STG_E_DOCFILECORRUPT, doc.root->OpenChild(3, 0, &child));
}

TEST(LoadLenience, DirectoryListingItsOwnStorageOrAnAncestorCannotLoop) {
  Doc doc(test::SampleImage());
  ASSERT_EQ(S_OK, doc.Open());
  KELNmdElement* child = nullptr;
  // The root listing itself, a storage listing itself, a storage listing the root.
  EXPECT_EQ(STG_E_DOCFILECORRUPT, doc.root->OpenChild(2, STGM_TRANSACTED, &child));
  // S has the id 5 and is the parent of 6. The ids passed to OpenChild stand for what a damaged
  // directory might list.
  KELNmdElement* storage = doc.C()->catalogue.LookupEntry(5)->element;
  EXPECT_EQ(STG_E_DOCFILECORRUPT, storage->OpenChild(5, STGM_TRANSACTED, &child));
  EXPECT_EQ(STG_E_DOCFILECORRUPT, storage->OpenChild(2, STGM_TRANSACTED, &child));
  EXPECT_EQ(nullptr, child);
  // The true child still opens, so the refusals above come from the parent check and not from a
  // broken storage. Only this call yields an element to release.
  ASSERT_EQ(S_OK, storage->OpenChild(6, STGM_TRANSACTED, &child));
  child->Release(0);
}

}  // namespace
}  // namespace kel

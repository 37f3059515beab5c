/*
 * Exercises creating, opening and saving a container held in a byte array or a file, and checks
 * the exact bytes and free-space runs that result. A container starts with a 64-byte envelope; a
 * save writes a catalogue block elsewhere, flushes, then rewrites the envelope to point at it and
 * flushes again. Most tests drive a Doc through Create, Add and Save, then open a second Doc on a
 * copy of its bytes, so what is compared has gone through the stored form. The recurring rule is
 * that room named by the block on the medium is not reused or cut off until a later save has
 * replaced that block.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelsyscompfile/functions.h"
#include "src/bytearrays/file_ops.h"
#include "src/container/catalog.h"
#include "src/container/extent.h"
#include "src/container/free_space.h"
#include "src/container/open_container.h"
#include "src/container/save_catalogue.h"
#include "tests/container/container_fixture.h"
#include "tests/container/doc_fixture.h"
#include "tests/support/bounded_lock_bytes.h"
#include "tests/support/temp_dir.h"

namespace kel {
namespace {

using test::Doc;
using test::RunList;
using test::RunsOf;

// A catalogue entry copied out by value, so that it can be compared after the container it came
// from is closed. Runs are part of the comparison: an entry whose data moved counts as different
// even if its content is the same. The live mark is left out.
struct EntryView {
  uint32_t id, parentId;
  uint16_t kind;
  std::u16string name;
  RunList runs;
  bool operator==(const EntryView& o) const {
    return id == o.id && parentId == o.parentId && kind == o.kind && name == o.name &&
           runs == o.runs;
  }
};

// Walks the circular entry list once, starting at the root. The test sits at the bottom of the
// loop because a root that is alone links to itself, and a test at the top would end the walk
// before visiting it. Entries without an element are skipped, so the root of a container that was
// never saved yields an empty vector.
std::vector<EntryView> Catalogue(KELNmdContainer* c) {
  std::vector<EntryView> out;
  KELNmdCatalogEntry* e = c->catalogue.Root();
  do {
    if (e->element != nullptr) {
      out.push_back({e->id, e->parentId, e->kind, e->name.get(), RunsOf(e->element)});
    }
    e = e->next;
  } while (e != c->catalogue.Root());
  return out;
}

TEST(Create, OnAByteArrayWritesThePreambleOnly) {
  Doc doc;
  ASSERT_EQ(S_OK, doc.Create());
  ASSERT_EQ(64u, doc.bytes.bytes.size());
  ASSERT_EQ(1u, doc.bytes.Calls('W').size());
  EXPECT_EQ(0u, doc.bytes.Calls('W')[0].offset);
  // Eight bytes take in the terminating NUL, so the signature is seven characters and a zero byte.
  EXPECT_EQ(0, std::memcmp(doc.bytes.bytes.data(), "K3_CFV2", 8));
  ASSERT_NE(nullptr, doc.name);
  EXPECT_EQ(u'.', doc.name[0]);
  KELNmdCatalogEntry* root = doc.C()->catalogue.Root();
  EXPECT_EQ(2u, root->id);
  EXPECT_EQ(0u, root->parentId);
  EXPECT_EQ(root, root->next);
  EXPECT_EQ(std::u16string(doc.name), std::u16string(root->name.get()));
  // The count is 1 while the root entry has no stored version; opening a container that has been
  // saved gives 2, as the round-trip and file tests check.
  EXPECT_EQ(1u, doc.root->refCount);
  EXPECT_EQ(2u, doc.root->id);
  EXPECT_EQ(STGTY_STORAGE, doc.root->stat.type);
  EXPECT_EQ(STGM_READWRITE, doc.root->stat.grfMode);
}

TEST(Open, NeitherPathNorByteArray) {
  KELNmdElement* root = nullptr;
  KELCHAR* name = nullptr;
  EXPECT_EQ(E_INVALIDARG, MakeRootElement(nullptr, nullptr, &name, STGM_READ, 0, &root));
  EXPECT_EQ(nullptr, name);
  // An element comes back even when the call fails. It has no context, and the caller still has to
  // release it; the name stays null, so there is nothing to delete.
  ASSERT_NE(nullptr, root);
  EXPECT_EQ(nullptr, root->context);
  root->Release(1);
}

// --- A container created and never saved ---

TEST(Open, NeverSavedContainerOpensAsTheRootAlone) {
  // Both modes must give the same result: opening for writing must not write a block or touch the
  // envelope by itself.
  for (uint32_t mode : {STGM_READ, STGM_READWRITE}) {
    SCOPED_TRACE(mode);
    Doc created;
    ASSERT_EQ(S_OK, created.Create());
    Doc opened(created.bytes.bytes);
    ASSERT_EQ(S_OK, opened.Open(mode));
    // As a create leaves it: the root entry alone, without a version, named
    // anew; nothing written.
    ASSERT_NE(nullptr, opened.name);
    EXPECT_EQ(u'.', opened.name[0]);
    KELNmdCatalogEntry* root = opened.C()->catalogue.Root();
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(2u, root->id);
    EXPECT_EQ(0u, root->parentId);
    EXPECT_EQ(root, root->next);
    EXPECT_EQ(nullptr, root->element);
    EXPECT_EQ(std::u16string(opened.name), std::u16string(root->name.get()));
    EXPECT_EQ(1u, opened.root->refCount);
    EXPECT_EQ(nullptr, opened.root->extents);
    EXPECT_EQ(0u, opened.C()->space.FreeList().extentCount);
    EXPECT_EQ(64u, opened.C()->space.End());
    EXPECT_EQ(created.bytes.bytes, opened.bytes.bytes);
    EXPECT_TRUE(opened.bytes.Calls('W').empty());
  }
}

TEST(Open, NeverSavedContainerTakesItsFirstSave) {
  Doc created;
  ASSERT_EQ(S_OK, created.Create());
  Doc opened(created.bytes.bytes);
  ASSERT_EQ(S_OK, opened.Open());
  uint32_t id = opened.Add(u"A", "late");
  ASSERT_EQ(S_OK, opened.Save());
  // A first save: nothing before it to name as the previous block.
  EXPECT_EQ(0xFFFFFFFFu, GetU32(&opened.bytes.bytes[16]));
  Doc reader(opened.bytes.bytes);
  ASSERT_EQ(S_OK, reader.Open(STGM_READ));
  EXPECT_EQ("late", reader.Read(id));
  // The block's own previous-block pair is 0, 0 after a first save, while the envelope marks the
  // same absence with 0xFFFFFFFF.
  EXPECT_EQ(0u, reader.C()->oldBlockOffset);
}

TEST(Open, OnlyAnEnvelopeWithBothPositionsUnsetIsNeverSaved) {
  // The offsets of the two position fields in the envelope. Each pass sets one of them to 64 and
  // leaves the other as the create wrote it, so a half-set envelope is refused and not taken for a
  // fresh container.
  for (int unset : {8, 12}) {
    Doc created;
    ASSERT_EQ(S_OK, created.Create());
    std::vector<uint8_t> image = created.bytes.bytes;
    PutU32(&image[unset], 64);
    Doc opened(image);
    EXPECT_EQ(STG_E_INVALIDHEADER, opened.Open()) << unset;
    EXPECT_EQ(nullptr, opened.name);
  }
}

TEST(Open, NeverSavedContainerGivesBackWhatFollowsItsEnvelopeOnlyToAWriter) {
  // A create whose process died after writing data but before any save.
  Doc created;
  ASSERT_EQ(S_OK, created.Create());
  // Add puts the data into the byte array at once, before a save, which is why the image is
  // already past 5000 bytes while its envelope still has both positions unset.
  created.Add(u"A", std::string(5000, 'a'));
  std::vector<uint8_t> image = created.bytes.bytes;
  ASSERT_GT(image.size(), 5000u);
  {
    Doc reader(image);
    ASSERT_EQ(S_OK, reader.Open(STGM_READ));
    EXPECT_EQ(image, reader.bytes.bytes);
    EXPECT_TRUE(reader.bytes.Calls('S').empty());
    // Trims() is false for a reader, so room freed at the end of the array is not cut off in this
    // mode.
    EXPECT_FALSE(reader.C()->space.Trims());
  }
  Doc writer(image);
  ASSERT_EQ(S_OK, writer.Open(STGM_READWRITE));
  // No block names the 5000 bytes, so the writer cuts back to the 64-byte envelope. The free list
  // stays empty because the room is given back to the byte array and not kept as a run.
  EXPECT_EQ(64u, writer.bytes.bytes.size());
  EXPECT_EQ(64u, writer.C()->space.End());
  EXPECT_EQ(0u, writer.C()->space.FreeList().extentCount);
}

TEST(Open, ObjectsThatAreNotByteArraysAreRefused) {
  struct NotBytes : test::ScriptedLockBytes {
    // Refuses whatever interface is asked for. The error must reach the caller of MakeRootElement
    // unchanged, and the element must still be released.
    HRESULT KEL_CALL QueryInterface(REFIID, void** ppv) override {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
  } bytes;
  KELNmdElement* root = nullptr;
  KELCHAR* name = nullptr;
  EXPECT_EQ(E_NOINTERFACE, MakeRootElement(&bytes, nullptr, &name, STGM_READ, 0, &root));
  root->Release(1);
}

TEST(RoundTrip, CatalogueFreeListAndDataComeBack) {
  Doc doc;
  ASSERT_EQ(S_OK, doc.Create());
  uint32_t a = doc.Add(u"A", std::string(100, 'a'));
  uint32_t big = doc.Add(u"Big", std::string(40000, 'g'));
  uint32_t s = doc.Add(u"S", std::string("dir"), STGTY_STORAGE);
  uint32_t c = doc.Add(u"C", std::string(50, 'c'), STGTY_STREAM, s);
  uint32_t b = doc.Add(u"B", std::string(300, 'b'));
  doc.Add(u"tail", std::string(10, 't'));
  // Replaces 300 bytes by 5, so that B's former room is free after the save and the free list
  // compared below is not empty.
  doc.Rewrite(b, "short");
  ASSERT_EQ(S_OK, doc.Save());
  // Entries, runs and the last id are copied out before Close. The byte array itself stays
  // readable afterwards and becomes the image for the next Doc.
  std::vector<EntryView> before = Catalogue(doc.C());
  RunList freeBefore = RunsOf(&doc.C()->space.FreeList());
  EXPECT_FALSE(freeBefore.empty());
  uint16_t lastId = doc.C()->catalogue.LastId();
  doc.Close();

  Doc again(doc.bytes.bytes);
  ASSERT_EQ(S_OK, again.Open());
  EXPECT_EQ(before, Catalogue(again.C()));
  EXPECT_EQ(freeBefore, RunsOf(&again.C()->space.FreeList()));
  EXPECT_EQ(lastId, again.C()->catalogue.LastId());
  EXPECT_EQ(2u, again.root->refCount);
  EXPECT_EQ(std::string(100, 'a'), again.Read(a));
  EXPECT_EQ(std::string(40000, 'g'), again.Read(big));
  EXPECT_EQ(std::string(50, 'c'), again.Read(c));
  EXPECT_EQ("short", again.Read(b));
  // Live marks do not survive loading: an entry starts at 0 and must be reached again before a
  // save to be kept.
  EXPECT_EQ(0u, again.C()->catalogue.LookupEntry(a)->live);
  EXPECT_EQ(std::u16string(again.name), std::u16string(again.C()->catalogue.Root()->name.get()));

  // Saved again unchanged and reopened: the same catalogue and data.
  ASSERT_EQ(S_OK, again.Save());
  again.Close();
  Doc third(again.bytes.bytes);
  ASSERT_EQ(S_OK, third.Open());
  EXPECT_EQ(before, Catalogue(third.C()));
  EXPECT_EQ(std::string(40000, 'g'), third.Read(big));
}

TEST(RoundTrip, EmptyStreamsAndStoragesKeepTheirRecords) {
  Doc doc;
  ASSERT_EQ(S_OK, doc.Create());
  const uint32_t empty = doc.Add(u"E", std::string());
  const uint32_t box = doc.Add(u"S", std::string(), STGTY_STORAGE);
  const uint32_t inner = doc.Add(u"F", std::string(), STGTY_STREAM, box);
  const uint32_t full = doc.Add(u"A", std::string(30, 'a'));
  ASSERT_EQ(S_OK, doc.Save());
  const std::vector<EntryView> before = Catalogue(doc.C());
  // The root, the three empty elements and the stream with bytes.
  ASSERT_EQ(5u, before.size());
  doc.Close();

  // Loaded and saved again twice: no record of an empty element is lost.
  std::vector<uint8_t> image = doc.bytes.bytes;
  // Each round opens the image the previous round saved, so a record lost by either loading or
  // saving shows up in the next comparison.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Doc again(image);
    ASSERT_EQ(S_OK, again.Open());
    EXPECT_EQ(before, Catalogue(again.C()));
    for (uint32_t id : {empty, box, inner}) {
      KELNmdCatalogEntry* e = again.C()->catalogue.LookupEntry(id);
      ASSERT_NE(nullptr, e) << id;
      ASSERT_NE(nullptr, e->element) << id;
      EXPECT_EQ(0u, e->element->stat.cbSize.QuadPart) << id;
    }
    EXPECT_EQ(std::string(30, 'a'), again.Read(full));
    ASSERT_EQ(S_OK, again.Save());
    image = again.bytes.bytes;
  }
}

// The length is content divided by 1024, rounded down, plus two kilobytes, in the cases below. A
// 342-unit name gives 1022 bytes of content and a 2048-byte block; one unit more gives exactly
// 1024 and already moves to 3072, so a content that fills whole kilobytes still gets spare room.
TEST(RoundTrip, BlockLengthIsRoundedToKilobytes) {
  // Free-space record 86 bytes, entry records 300 bytes: a 2048-byte block;
  // content of 1024 bytes: 3072.
  struct Case {
    uint32_t nameUnits;
    uint32_t blockLength;
  } cases[] = {{66, 2048}, {343, 3072}, {342, 2048}};
  for (const Case& k : cases) {
    Doc doc;
    ASSERT_EQ(S_OK, doc.Create());
    std::u16string rootName(k.nameUnits, u'r');
    // The root's name is held twice, in its catalogue entry and in doc.name. Both are replaced
    // before the save so that they agree, and the old array is freed with delete[].
    doc.C()->catalogue.Root()->name = EntryName::Copy(rootName.c_str());
    delete[] doc.name;
    doc.name = CopyName(rootName.c_str());
    ASSERT_EQ(S_OK, doc.Save());
    EXPECT_EQ(k.blockLength, doc.BlockLength()) << k.nameUnits;
    EXPECT_EQ(64u, doc.BlockOffset());
    const uint8_t* block = &doc.bytes.bytes[64];
    // Adds up what precedes the trailer: 64 bytes of header, the 86-byte free-space record, the
    // 8-byte previous-block pair, then the root's record of 80 bytes, its name with the terminator
    // and 86 more. For 343 units that is 64 + 86 + 8 + 80 + 688 + 86 = 1012.
    uint32_t trailer = 64 + 86 + 8 + 80 + 2 * (k.nameUnits + 1) + 86;
    // The trailer starts with the content length, which counts the 12 bytes of the trailer itself:
    // 4 for this number and 8 for the end mark with its NUL. For 343 units it reads 1024.
    EXPECT_EQ(trailer + 12, GetU32(block + trailer));
    EXPECT_EQ(0, std::memcmp(block + trailer + 4, "CB__END", 8));
    // The rest of the block after the trailer must be zero, so no leftover memory reaches the
    // medium.
    for (uint32_t i = trailer + 12; i < k.blockLength; ++i) ASSERT_EQ(0, block[i]) << i;
    EXPECT_EQ(64u + k.blockLength, GetU32(block + 31));  // end includes the block
    EXPECT_EQ(1u, GetU16(block + 23));
    EXPECT_EQ(0u, GetU32(block + 64 + 86));  // previous block pair 0, 0
    EXPECT_EQ(0xFFFFFFFFu, GetU32(&doc.bytes.bytes[16]));
    EXPECT_EQ(0xFFFFFFFFu, GetU32(&doc.bytes.bytes[20]));
  }
}

TEST(RoundTrip, LeftoverOfATakenRunGoesBackToFreeSpace) {
  test::BareContainer b(8192, 8192);
  KELNmdContainer* c = b.container.get();
  std::u16string rootName(343, u'r');
  c->catalogue.Root()->name = EntryName::Copy(rootName.c_str());
  KELNmdElement* version = KELNmdElement::NewLoaded(*c->block);
  version->id = 2;
  c->catalogue.Root()->element = version;
  // Entries that are not live are dropped from a save. Marking the root makes its record count,
  // and its 343-unit name brings the block to 3072 bytes.
  c->catalogue.Root()->live = 1;
  b.Free(1000, 5000);
  uint32_t offset, length, size;
  ASSERT_EQ(S_OK, ReserveBlock(c, &offset, &length, &size));
  EXPECT_EQ(3072u, size);
  EXPECT_EQ(1000u, offset);
  EXPECT_EQ(3072u, length);
  // The block takes the front of the free run at 1000. What remains starts at 1000 + 3072 = 4072
  // and is 5000 - 3072 = 1928 bytes long.
  EXPECT_EQ((RunList{{4072, 1928}}), b.Runs());
}

TEST(RoundTrip, ThreeSavesInARowReuseAndTrim) {
  Doc doc;
  ASSERT_EQ(S_OK, doc.Create());
  ASSERT_EQ(S_OK, doc.Save());
  EXPECT_EQ(64u, doc.BlockOffset());
  uint32_t x = doc.Add(u"X", std::string(100, 'x'));  // after the first block
  ASSERT_EQ(S_OK, doc.Save());
  // The first block covers 64 to 2112 and X the next 100 bytes, so the second block starts at
  // 2212. Only once the envelope points there does the first block's room appear in the free list.
  EXPECT_EQ(2212u, doc.BlockOffset());  // never over the first block
  EXPECT_EQ((RunList{{64, 2048}}), RunsOf(&doc.C()->space.FreeList()));
  ASSERT_EQ(S_OK, doc.Save());
  EXPECT_EQ(64u, doc.BlockOffset());  // the first block's room
  // The second block's room reached the end and went back to the byte array.
  EXPECT_EQ(2212u, doc.bytes.bytes.size());
  EXPECT_TRUE(RunsOf(&doc.C()->space.FreeList()).empty());
  doc.Close();
  // The stored previous-block pair now lies past the end: it is dropped.
  Doc again(doc.bytes.bytes);
  ASSERT_EQ(S_OK, again.Open());
  EXPECT_EQ(std::string(100, 'x'), again.Read(x));
  EXPECT_TRUE(RunsOf(&again.C()->space.FreeList()).empty());
}

TEST(RoundTrip, EntriesNotLiveAreDropped) {
  std::vector<uint8_t> image = test::SampleImage();
  Doc doc(image);
  ASSERT_EQ(S_OK, doc.Open());
  // Only "A" (3) is reached again; everything else goes.
  doc.C()->MarkLive(3, 2);
  // Flushes the root directly. doc.Save() would keep the other entries too, while here only the
  // chain marked by MarkLive may survive.
  ASSERT_EQ(S_OK, doc.root->Flush(doc.name, 0));
  doc.Close();
  Doc again(doc.bytes.bytes);
  ASSERT_EQ(S_OK, again.Open());
  std::vector<EntryView> cat = Catalogue(again.C());
  ASSERT_EQ(2u, cat.size());
  // The root comes first in the walk, so index 1 is the surviving stream.
  EXPECT_EQ(3u, cat[1].id);
  EXPECT_EQ(std::string(100, 'a'), again.Read(3));
  EXPECT_EQ(2, GetU16(&again.bytes.bytes[again.BlockOffset() + 23]));
}

TEST(RoundTrip, OldEnvelopeIsSavedAsTheNewOne) {
  std::vector<uint8_t> image = test::SampleImage();
  // The same block, found from its trailer behind an old-style preamble.
  std::memcpy(image.data(), "K3_CFV1", 8);
  // Overwrites the rest of the envelope with a pattern that differs at each byte. The positions
  // become useless for finding the block, and the check after the save can tell which bytes were
  // carried over.
  for (int i = 8; i < 64; ++i) image[i] = static_cast<uint8_t>(0xA0 + i);
  Doc doc(image);
  ASSERT_EQ(S_OK, doc.Open());
  EXPECT_EQ(std::string(100, 'a'), doc.Read(3));
  ASSERT_EQ(S_OK, doc.Save());
  const std::vector<uint8_t>& saved = doc.bytes.bytes;
  EXPECT_EQ(0, std::memcmp(saved.data(), "K3_CFV2", 8));
  // The save changes the signature, the positions and the last four bytes, but bytes 24 to 59 keep
  // what the old envelope held.
  for (int i = 24; i < 60; ++i) EXPECT_EQ(0xA0 + i, saved[i]) << i;
  EXPECT_EQ(0, std::memcmp(&saved[60], "_\r\n", 4));
  doc.Close();
  Doc again(saved);
  ASSERT_EQ(S_OK, again.Open());
  EXPECT_EQ(std::string(50, 'c'), again.Read(6));
}

// --- Committed room is never reused before the next save ---

class CommittedRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    image = test::SampleImage();
    doc.bytes.bytes = image;
    ASSERT_EQ(S_OK, doc.Open());
    aRuns = RunsOf(doc.C()->catalogue.LookupEntry(3)->element);
    // The checks in this fixture look at the first run only, so they hold only if the stream has
    // exactly one.
    ASSERT_EQ(1u, aRuns.size());
  }
  // Treats runs as half-open ranges, so neighbours that merely touch do not overlap: a run at 64
  // of length 100 overlaps a piece at 163 but not one at 164.
  bool Overlaps(const RunList& runs, uint32_t offset, uint32_t length) {
    for (const auto& r : runs) {
      if (offset < r.first + r.second && r.first < offset + length) return true;
    }
    return false;
  }
  // The document on the medium is still the saved one.
  void ExpectSavedDocumentIntact() {
    std::vector<uint8_t> now = doc.bytes.bytes;
    for (uint32_t i = aRuns[0].first; i < aRuns[0].first + aRuns[0].second; ++i) {
      ASSERT_EQ(image[i], now[i]) << i;
    }
    Doc reader(now);
    ASSERT_EQ(S_OK, reader.Open());
    EXPECT_EQ(std::string(100, 'a'), reader.Read(3));
  }
  std::vector<uint8_t> image;
  Doc doc;
  RunList aRuns;
};

TEST_F(CommittedRoom, DirectWriteKeepsTheSavedVersionsRuns) {
  // A direct open hands the catalogue's version over; the write replaces it.
  STATSTG stat;
  KELNmdElement* version = nullptr;
  ASSERT_EQ(S_OK, doc.C()->catalogue.FindEntry(3, STGM_READWRITE, &stat, &version, 0));
  KELNmdElement* copy = nullptr;
  ASSERT_EQ(S_OK, KELNmdElement::NewCopy(*version, &copy));
  version->Release(0);
  // Writing must start at the beginning so that all 100 bytes are replaced and no part of the copy
  // still needs the old run.
  copy->position = 0;
  uint32_t written = 0;
  ASSERT_EQ(S_OK, copy->WriteData(std::string(100, 'z').data(), 100, &written));
  EXPECT_FALSE(Overlaps(RunsOf(copy), aRuns[0].first, aRuns[0].second));
  // The replaced run waits in the pending list, apart from the free list that allocations draw
  // from, until a save has switched blocks.
  EXPECT_EQ(aRuns, RunsOf(&doc.C()->space.PendingList()));
  EXPECT_FALSE(Overlaps(RunsOf(&doc.C()->space.FreeList()), aRuns[0].first, aRuns[0].second));
  ExpectSavedDocumentIntact();
  // After the next save the runs are free, and the block counted them so.
  ASSERT_EQ(S_OK, copy->Flush(u"A", 2));
  copy->Release(0);
  ASSERT_EQ(S_OK, doc.Save());
  EXPECT_TRUE(RunsOf(&doc.C()->space.PendingList()).empty());
  EXPECT_TRUE(Overlaps(RunsOf(&doc.C()->space.FreeList()), aRuns[0].first, aRuns[0].second));
  std::vector<uint8_t> saved = doc.bytes.bytes;
  doc.Close();
  Doc reader(saved);
  ASSERT_EQ(S_OK, reader.Open());
  EXPECT_EQ(std::string(100, 'z'), reader.Read(3));
  EXPECT_TRUE(Overlaps(RunsOf(&reader.C()->space.FreeList()), aRuns[0].first, aRuns[0].second));
}

TEST_F(CommittedRoom, DestroyedDirectChildWaitsAside) {
  STATSTG stat;
  KELNmdElement* version = nullptr;
  ASSERT_EQ(S_OK, doc.C()->catalogue.FindEntry(3, STGM_READWRITE, &stat, &version, 0));
  version->Release(0);  // its handle ends
  EXPECT_EQ(aRuns, RunsOf(&doc.C()->space.PendingList()));
  // A new piece of exactly that size does not land there.
  uint32_t offset, allocated, usable;
  // Asks for exactly the stream's 100 bytes. If the run had gone to the free list it would be a
  // perfect fit, so this is where a premature release would show.
  ASSERT_EQ(S_OK, Allocate(doc.C(), 100, 100, &offset, &allocated, &usable, 0, nullptr));
  EXPECT_FALSE(Overlaps(aRuns, offset, allocated));
  ExpectSavedDocumentIntact();
}

TEST(CommittedRoomOfDroppedVersions, ReserveBlockDoesNotReuseThem) {
  // A stream large enough to hold the next block is dropped by the save (it
  // is not reached again); the block must not go over its run, which the
  // block on the medium still names.
  Doc fresh;
  ASSERT_EQ(S_OK, fresh.Create());
  uint32_t x = fresh.Add(u"X", std::string(5000, 'x'));
  ASSERT_EQ(S_OK, fresh.Save());
  std::vector<uint8_t> saved = fresh.bytes.bytes;
  fresh.Close();
  Doc doc(saved);
  ASSERT_EQ(S_OK, doc.Open());
  // The runs have to be noted before the flush, because the flush removes the entry they are read
  // from.
  RunList xRuns = RunsOf(doc.C()->catalogue.LookupEntry(x)->element);
  ASSERT_EQ(1u, xRuns.size());
  ASSERT_EQ(S_OK, doc.root->Flush(doc.name, 0));  // nothing marked live
  uint32_t at = doc.BlockOffset();
  EXPECT_FALSE(at < xRuns[0].first + xRuns[0].second && xRuns[0].first < at + doc.BlockLength());
  // The block counts X's room as free; after the switch it is.
  EXPECT_EQ(xRuns[0].first, doc.C()->space.FreeList().extents->offset);
  Doc reader(doc.bytes.bytes);
  ASSERT_EQ(S_OK, reader.Open());
  EXPECT_EQ(nullptr, reader.C()->catalogue.LookupEntry(x));
  EXPECT_EQ(xRuns[0].first, reader.C()->space.FreeList().extents->offset);
}

TEST_F(CommittedRoom, ClosingAfterDirectOpensNeverTruncates) {
  // A child whose run ends the byte array: freeing it must not cut the
  // array while the saved block still names it.
  Doc fresh;
  ASSERT_EQ(S_OK, fresh.Create());
  ASSERT_EQ(S_OK, fresh.Save());
  uint32_t x = fresh.Add(u"X", std::string(100, 'x'));
  ASSERT_EQ(S_OK, fresh.Save());
  // The second save put its block at 2212, behind X. This third one goes back to 64, and the
  // second block's room is cut off the end, which leaves X as the last thing in the array: 64 +
  // 2048 + 100 = 2212.
  ASSERT_EQ(S_OK, fresh.Save());  // block at 64, X ends the array
  std::vector<uint8_t> saved = fresh.bytes.bytes;
  fresh.Close();
  ASSERT_EQ(2212u, saved.size());
  Doc d(saved);
  ASSERT_EQ(S_OK, d.Open());
  STATSTG stat;
  KELNmdElement* version = nullptr;
  ASSERT_EQ(S_OK, d.C()->catalogue.FindEntry(x, STGM_READWRITE, &stat, &version, 0));
  version->Release(0);
  // X's run ends the array and is no longer used by an element, yet the size must not change: the
  // block at 64 still names it.
  EXPECT_EQ(2212u, d.bytes.bytes.size());
  d.Close();  // the teardown never shrinks either
  EXPECT_EQ(saved, d.bytes.bytes);
}

TEST(Teardown, NeverShrinksTheByteArray) {
  Doc doc;
  ASSERT_EQ(S_OK, doc.Create());
  ASSERT_EQ(S_OK, doc.Save());
  doc.Add(u"late", std::string(500, 'l'));  // handed out after the save, ends the array
  size_t size = doc.bytes.bytes.size();
  // Closing without a save leaves even data that no block names in place. Only a later open for
  // writing gives such room back.
  doc.Close();
  EXPECT_EQ(size, doc.bytes.bytes.size());
  EXPECT_TRUE(doc.bytes.Calls('S').empty());
}

// --- Room past what the current block names ---

// An image whose previous block ends the byte array: the save's shrink
// failed after its switch. Stream 3 holds "kept".
std::vector<uint8_t> PreviousBlockAtTheEnd(uint32_t* previousOffset) {
  Doc doc;
  EXPECT_EQ(S_OK, doc.Create());
  uint32_t id = doc.Add(u"X", std::string(3000, 'x'));
  // X covers 64 to 3064, so the first block follows it. Rewriting X and saving again leaves room
  // in front that is large enough for a third block of 2048 bytes.
  EXPECT_EQ(S_OK, doc.Save());
  doc.Rewrite(id, "kept");
  EXPECT_EQ(S_OK, doc.Save());  // the next block goes after the first
  *previousOffset = doc.BlockOffset();
  // The third save frees the second block's room at the end but cannot cut it off. It still
  // answers S_OK, since the envelope already points at the new block, and the array keeps its old
  // length.
  doc.bytes.failSetSize = true;
  EXPECT_EQ(S_OK, doc.Save());  // into the room freed before the last block
  EXPECT_LT(doc.BlockOffset(), *previousOffset);
  return doc.bytes.bytes;
}

// One image with something to give back at its end, and the sizes expected of it. The two ends
// differ when the previous block lies last: the current block still names it, but as room that is
// free once the container is loaded.
struct TailCase {
  const char* name;
  std::vector<uint8_t> image;
  size_t committedEnd;  // where everything the block names ends
  size_t writerEnd;     // the byte array's size once a writer has opened it
};

std::vector<TailCase> TailCases() {
  std::vector<TailCase> cases;
  std::vector<uint8_t> sample = test::SampleImage();
  std::vector<uint8_t> grown = sample;
  grown.resize(sample.size() + 300000, 0x5A);  // a change that was never committed
  cases.push_back({"data past the last run", grown, sample.size(), sample.size()});
  uint32_t previous = 0;
  std::vector<uint8_t> ending = PreviousBlockAtTheEnd(&previous);
  // The block stores the position of its predecessor, so the named room reaches the end of the
  // array. A writer treats the predecessor as free and cuts at its start, which is the offset
  // returned above.
  cases.push_back({"previous block at the end", ending, ending.size(), previous});
  std::vector<uint8_t> both = ending;
  both.resize(ending.size() + 5000, 0x5A);
  cases.push_back({"data after the previous block", both, ending.size(), previous});
  return cases;
}

TEST(Open, RoomPastWhatTheBlockNamesGoesBackToTheByteArrayForAWriter) {
  for (const TailCase& c : TailCases()) {
    SCOPED_TRACE(c.name);
    Doc writer(c.image);
    ASSERT_EQ(S_OK, writer.Open(STGM_READWRITE));
    EXPECT_EQ(c.writerEnd, writer.bytes.bytes.size());
    EXPECT_EQ(c.writerEnd, writer.C()->space.End());
    for (const auto& run : RunsOf(&writer.C()->space.FreeList())) {
      EXPECT_LE(run.first + run.second, c.writerEnd);
    }
    // Nothing the block names was cut: the document reads and saves as before.
    EXPECT_TRUE(std::equal(writer.bytes.bytes.begin(), writer.bytes.bytes.end(), c.image.begin()));
    uint32_t id = writer.Add(u"new", "after");
    ASSERT_EQ(S_OK, writer.Save());
    Doc reader(writer.bytes.bytes);
    ASSERT_EQ(S_OK, reader.Open(STGM_READ));
    EXPECT_EQ("after", reader.Read(id));
    // A new stream and a new block may add some kilobytes, but not the 300000 bytes of the first
    // case: the uncommitted tail must be gone and not carried along.
    EXPECT_LT(reader.bytes.bytes.size(), c.committedEnd + 8192);
  }
}

TEST(Open, AReaderNeverShrinksTheByteArray) {
  for (const TailCase& c : TailCases()) {
    SCOPED_TRACE(c.name);
    Doc reader(c.image);
    ASSERT_EQ(S_OK, reader.Open(STGM_READ));
    EXPECT_FALSE(reader.C()->space.Trims());
    EXPECT_TRUE(reader.bytes.Calls('S').empty());
    reader.Close();
    EXPECT_EQ(c.image, reader.bytes.bytes);
  }
}

TEST(Open, AWriterGivesBackTheTailOfAByteArrayPastWhatItAddresses) {
  // A change that failed after pushing the array past its reach: the writer
  // that opens it next cuts it back, and small changes go in again.
  auto* bytes = new test::BoundedLockBytes(1u << 20, test::BoundedLockBytes::Crossing::kWhole);
  std::vector<uint8_t> sample = test::SampleImage();
  bytes->bytes.assign(sample.begin(), sample.end());
  // Fills the vector directly and so gets past the bound of 1 MiB, leaving 5000 bytes that lie
  // beyond what the object addresses.
  bytes->bytes.resize((1u << 20) + 5000, 'z');
  KELNmdElement* root = nullptr;
  KELCHAR* name = nullptr;
  ASSERT_EQ(S_OK, MakeRootElement(bytes, nullptr, &name, STGM_READWRITE, 0, &root));
  EXPECT_EQ(sample.size(), bytes->Size());
  root->Release(1);
  delete[] name;
  // A result of 0 shows that the released root holds no reference to the byte array any more.
  EXPECT_EQ(0u, bytes->Release());
}

// --- The save survives a power loss ---

TEST(SaveOrder, BlockThenFlushThenEnvelopeThenFlush) {
  Doc doc;
  doc.bytes.flushAnswer = S_OK;
  // The first save only provides a predecessor at 64. The call log is cleared after it, so the
  // sequence below belongs to a save that has an old block to free.
  ASSERT_EQ(S_OK, doc.Create());
  ASSERT_EQ(S_OK, doc.Save());
  doc.bytes.calls.clear();
  ASSERT_EQ(S_OK, doc.Save());
  std::string ops;
  for (const auto& call : doc.bytes.calls) {
    // Keeps a read only if it is at offset 0, where the envelope lies. Other reads do not matter
    // for the order being checked.
    if (call.op != 'R' || call.offset == 0) ops.push_back(call.op);
  }
  // The block, a flush, the envelope read and write, a flush; then the old
  // block's room is freed (and, reaching no end, nothing is cut).
  EXPECT_EQ("WFRWF", ops);
  auto writes = doc.bytes.Calls('W');
  ASSERT_EQ(2u, writes.size());
  EXPECT_EQ(2112u, writes[0].offset);
  EXPECT_EQ(0u, writes[1].offset);
  EXPECT_EQ(64u, writes[1].count);
}

TEST(SaveOrder, FlushFailureBeforeTheSwitchFailsTheSave) {
  std::vector<uint8_t> image = test::SampleImage();
  Doc doc(image);
  doc.bytes.flushAnswer = S_OK;
  ASSERT_EQ(S_OK, doc.Open());
  RunList freeBefore = RunsOf(&doc.C()->space.FreeList());
  // Makes the first flush of the save fail, the one between the block and the envelope. The
  // envelope must then still be the old one, byte for byte.
  doc.bytes.failFlushAfter = 1;
  doc.bytes.failFlushCode = STG_E_WRITEFAULT;
  EXPECT_EQ(STG_E_WRITEFAULT, doc.Save());
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 64, doc.bytes.bytes.begin()));
  // The reserved region went back; the previous block is still named.
  EXPECT_EQ(freeBefore, RunsOf(&doc.C()->space.FreeList()));
  {
    Doc reader(doc.bytes.bytes);
    ASSERT_EQ(S_OK, reader.Open());
    EXPECT_EQ(std::string(100, 'a'), reader.Read(3));
  }
  // The same document can be saved again after the failure, so the failed attempt must not have
  // lost entries or their live state.
  ASSERT_EQ(S_OK, doc.Save());
  Doc reader(doc.bytes.bytes);
  ASSERT_EQ(S_OK, reader.Open());
  EXPECT_EQ(std::string(50, 'c'), reader.Read(6));
}

TEST(SaveOrder, FlushFailureAfterTheSwitchKeepsBothBlocks) {
  std::vector<uint8_t> image = test::SampleImage();
  Doc doc(image);
  doc.bytes.flushAnswer = S_OK;
  ASSERT_EQ(S_OK, doc.Open());
  uint32_t oldOffset = doc.BlockOffset();
  uint32_t oldLength = doc.BlockLength();
  // Fails the second flush, the one after the envelope was written. Memory and array already use
  // the new block, but it is unknown which envelope the medium holds, so the old block's room must
  // not become free.
  doc.bytes.failFlushAfter = 2;
  EXPECT_EQ(STG_E_WRITEFAULT, doc.Save());
  EXPECT_NE(oldOffset, doc.BlockOffset());  // switched, but maybe not on the medium
  for (const auto& r : RunsOf(&doc.C()->space.FreeList())) {
    EXPECT_FALSE(r.first < oldOffset + oldLength && oldOffset < r.first + r.second);
  }
  // Writing more never lands in either block.
  uint32_t offset, allocated, usable;
  ASSERT_EQ(S_OK,
            Allocate(doc.C(), oldLength, oldLength, &offset, &allocated, &usable, 0, nullptr));
  EXPECT_FALSE(offset < oldOffset + oldLength && oldOffset < offset + allocated);
  std::vector<uint8_t> withOld = doc.bytes.bytes;
  // Puts the old envelope back over the new state. The old block and the data it names must still
  // be readable, even after the allocation above.
  std::memcpy(withOld.data(), image.data(), 64);  // as if the envelope never arrived
  Doc reader(withOld);
  ASSERT_EQ(S_OK, reader.Open());
  EXPECT_EQ(std::string(100, 'a'), reader.Read(3));
}

TEST(SaveOrder, FailedBlockWriteLeavesTheEnvelope) {
  std::vector<uint8_t> image = test::SampleImage();
  Doc doc(image);
  ASSERT_EQ(S_OK, doc.Open());
  RunList freeBefore = RunsOf(&doc.C()->space.FreeList());
  // The first write of a save is the block, so the envelope is not reached and the reserved room
  // has to return to the free list.
  doc.bytes.failWriteAfter = 1;
  EXPECT_EQ(STG_E_WRITEFAULT, doc.Save());
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 64, doc.bytes.bytes.begin()));
  EXPECT_EQ(freeBefore, RunsOf(&doc.C()->space.FreeList()));
  ASSERT_EQ(S_OK, doc.Save());
  Doc reader(doc.bytes.bytes);
  ASSERT_EQ(S_OK, reader.Open());
  EXPECT_EQ(std::string(10, 'B'), reader.Read(4));
}

TEST(SaveOrder, MemoryByteArrayWithoutFlushStillSaves) {
  KELILockBytes* mem = nullptr;
  ASSERT_EQ(S_OK, KELNmdCreateMemILockBytes(&mem, nullptr, 0, 1));
  KELNmdElement* root = nullptr;
  KELCHAR* name = nullptr;
  ASSERT_EQ(S_OK, MakeRootElement(mem, nullptr, &name, STGM_READWRITE, 1, &root));
  EXPECT_EQ(S_OK, root->Flush(name, 0));
  root->Release(1);
  delete[] name;
  // The name was deleted and is set to null before it is passed in again, so no stale pointer
  // remains if the second open fails.
  name = nullptr;
  ASSERT_EQ(S_OK, MakeRootElement(mem, nullptr, &name, STGM_READWRITE, 0, &root));
  root->Release(1);
  delete[] name;
  mem->Release();
}

// Two states without a usable catalogue give different errors: a container after Teardown answers
// STG_E_INVALIDPOINTER, one whose catalogue was merely cleared STG_E_INVALIDHEADER. The cleared
// one must fail before its first write.
TEST(SaveCatalogue, EmptyCatalogueWritesNothing) {
  test::BareContainer b(64, 64);
  b.container->Teardown();
  EXPECT_EQ(STG_E_INVALIDPOINTER, SaveCatalogue(b.container.get()));
  test::BareContainer c(64, 64);
  c.container->catalogue.Clear();
  EXPECT_EQ(STG_E_INVALIDHEADER, SaveCatalogue(c.container.get()));
  EXPECT_TRUE(c.bytes.Calls('W').empty());
}

// --- Files ---

TEST(Files, CreateSaveAndOpenOnAPath) {
  test::TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  std::u16string path = dir.WideFile("doc.k3");
  KELNmdElement* root = nullptr;
  KELCHAR* name = nullptr;
  ASSERT_EQ(S_OK,
            MakeRootElement(nullptr, path.c_str(), &name, STGM_READWRITE | STGM_CREATE, 1, &root));
  ASSERT_EQ(S_OK, root->Flush(name, 0));
  root->Release(1);
  delete[] name;
  std::string content;
  ASSERT_TRUE(test::ReadWholeFile(dir.File("doc.k3"), &content));
  // The envelope plus one block of the smallest size seen here; a root without children needs no
  // more.
  EXPECT_EQ(64u + 2048u, content.size());
  name = nullptr;
  ASSERT_EQ(S_OK, MakeRootElement(nullptr, path.c_str(), &name, STGM_READ, 0, &root));
  EXPECT_EQ(2u, root->refCount);
  root->Release(1);
  delete[] name;
}

TEST(Files, LastPathComponentIsChecked) {
  test::TempDir dir;
  struct Case {
    std::u16string component;
    HRESULT expected;
  };
  std::u16string high = u"a";
  high.push_back(static_cast<char16_t>(0x80));
  std::u16string del = u"d";
  // 0x7F is accepted while 0x80 is refused, which pins the upper limit between them. The tab
  // stands for the control characters below the space.
  del.push_back(static_cast<char16_t>(0x7F));
  std::u16string tab = u"t";
  tab.push_back(u'\t');
  Case cases[] = {{u"what?", STG_E_INVALIDNAME}, {u"a*b", STG_E_INVALIDNAME},
                  {u"a:b", STG_E_INVALIDNAME},   {u"q\"", STG_E_INVALIDNAME},
                  {u"<>", STG_E_INVALIDNAME},    {u"p|", STG_E_INVALIDNAME},
                  {high, STG_E_INVALIDNAME},     {tab, STG_E_INVALIDNAME},
                  {u"with space", S_OK},         {del, S_OK}};
  for (const Case& k : cases) {
    std::u16string path = test::Widen(dir.Path()) + u"/" + k.component;
    KELNmdElement* root = nullptr;
    KELCHAR* name = nullptr;
    EXPECT_EQ(k.expected, MakeRootElement(nullptr, path.c_str(), &name, STGM_READWRITE, 1, &root));
    if (k.expected != S_OK) {
      EXPECT_EQ(nullptr, name);
    }
    // Runs for refused names as well, since an element is handed back in both cases. delete[] on
    // the null name of a failed call does nothing.
    root->Release(1);
    delete[] name;
  }
  // Earlier components are not checked.
  test::TempDir odd;
  std::u16string earlier = test::Widen(odd.Path()) + u"/x?y";
  KELNmdElement* root = nullptr;
  KELCHAR* name = nullptr;
  HRESULT rc = MakeRootElement(nullptr, (earlier + u"/f").c_str(), &name, STGM_READWRITE, 1, &root);
  // The directory named here was not created, so the call may fail for other reasons. The one
  // answer ruled out is the name error, which would mean that the question mark in the earlier
  // component had been looked at.
  EXPECT_NE(STG_E_INVALIDNAME, rc);
  root->Release(1);
  delete[] name;
}

}  // namespace
}  // namespace kel

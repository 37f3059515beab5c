// The exported examination of standard compound files: what the inspection
// counts on the files of other writers, the records the verification hands
// out for a fault, a note and lost space, and what ends it before it reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelsyscompfile/examine.h"
#include "kelsyscompfile/functions.h"
#include "src/cfb/cfb_file.h"
#include "tests/cfb/cfb_fixture.h"
#include "tests/support/failing_lock_bytes.h"
#include "tests/support/interface_ref.h"

namespace kel {
namespace test {
namespace {

// A finding as the callback saw it; the message and name copied.
struct Seen {
  // The order of the fields matters, because Record fills them by position and most share one
  // type, so a swap would still compile.
  uint32_t kind, note;
  HRESULT code;
  uint32_t entry, sector, count, mini;
  std::u16string name;
  std::string message;
};

// `context` must be the vector given to Verify. A finding without a name is kept as an empty
// string, while the message is taken to be present.
void KEL_CALL Record(void* context, const KELNmdCompoundFileFinding* f) {
  static_cast<std::vector<Seen>*>(context)->push_back(
      Seen{f->kind, f->note, f->code, f->entry, f->sector, f->count, f->mini,
           f->name != nullptr ? std::u16string(f->name) : std::u16string(), f->message});
}

// Adds to `seen` without clearing it, so a test that reuses a vector sees the findings of all its
// calls. The result is S_OK when there are at most notes and S_FALSE when a fault was found.
HRESULT Verify(const std::string& bytes, std::vector<Seen>* seen) {
  Ref<KELILockBytes> array;
  *array.out() = MemoryBytesOf(bytes);
  return KELNmdVerifyCompoundFile(array.get(), Record, seen);
}

HRESULT Inspect(const std::string& bytes, KELNmdCompoundFileInfo* info) {
  Ref<KELILockBytes> array;
  *array.out() = MemoryBytesOf(bytes);
  return KELNmdInspectCompoundFile(array.get(), info);
}

class CfbExamineCorpus : public ::testing::TestWithParam<const char*> {};

// Compares the inspection's numbers with those in the JSON file beside each fixture, then runs the
// verification on the same bytes and checks that the two exported calls agree.
TEST_P(CfbExamineCorpus, CountsWhatTheIndependentReaderSaw) {
  const std::string bytes = ReadCfbFixture(GetParam());
  JsonValue json;
  ASSERT_TRUE(ReadCfbExpectation(GetParam(), &json));
  KELNmdCompoundFileInfo info;
  ASSERT_EQ(S_OK, Inspect(bytes, &info));
  const JsonValue& h = json["header"];
  EXPECT_EQ(1u, info.headerRead);
  EXPECT_EQ(h["major_version"].AsUint(), info.majorVersion);
  EXPECT_EQ(h["sector_size"].AsUint(), info.sectorSize);
  EXPECT_EQ(h["num_fat_sectors"].AsUint(), info.fatSectors);
  EXPECT_EQ(h["first_dir_sector"].AsUint(), info.firstDirectorySector);
  EXPECT_EQ(h["num_sectors_in_file"].AsUint(), info.sectorCount);
  EXPECT_EQ(bytes.size(), info.byteArraySize);
  // A sector is used, free or orphaned and never two of these, so the three counts must add up to
  // the total.
  EXPECT_EQ(info.sectorCount, info.usedSectors + info.freeSectors + info.orphanSectors);
  EXPECT_EQ(0u, info.orphanSectors);
  EXPECT_LE(info.usedMiniSectors + info.orphanMiniSectors, info.miniSectors);
  // The JSON counts the storages below the root, while the inspection counts the root as well.
  EXPECT_EQ(json["counts"]["storages"].AsUint() + 1, info.storageCount);
  EXPECT_EQ(json["counts"]["streams"].AsUint(), info.streamCount);
  uint64_t streamBytes = 0;
  for (const JsonValue& e : json["entries"].items) {
    if (e["type"].text == "stream") streamBytes += e["size"].AsUint();
  }
  EXPECT_EQ(streamBytes, info.streamBytes);
  EXPECT_EQ(0u, info.faults);
  std::vector<Seen> seen;
  EXPECT_EQ(S_OK, Verify(bytes, &seen));
  // These files have no faults, so the callback must have run once for each note that the
  // inspection counted.
  EXPECT_EQ(info.notes, seen.size());
  for (const Seen& s : seen) EXPECT_EQ(1u, s.note) << s.message;
}

INSTANTIATE_TEST_SUITE_P(Files, CfbExamineCorpus, ::testing::ValuesIn(kCfbFixtures),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* c = info.param; *c != 0; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

// The pristine file's FAT places and the entry of a stream, by name.
struct Places {
  // A constructor cannot use the fatal assertions, so a failed load leaves `file` null and each
  // test checks that before going on.
  explicit Places(const std::string& bytes) {
    Ref<KELILockBytes> array;
    *array.out() = MemoryBytesOf(bytes);
    EXPECT_EQ(S_OK, cfb::CompoundFile::Load(array.get(), cfb::LoadOptions(), &file, nullptr));
  }
  ~Places() {
    if (file != nullptr) file->Release();
  }
  // Goes through the directory by number instead of down the tree, so it finds a stream in any
  // storage without knowing its parent. If a name occurs twice, the lowest id wins. Entries
  // without a usable name are skipped.
  uint32_t Id(const std::u16string& name) const {
    for (uint32_t id = 0; id < file->EntryCount(); ++id) {
      if (file->EntryAt(id).nameOk && name == file->EntryAt(id).name) return id;
    }
    return cfb::kNoStream;
  }
  // Follows the FAT only, so it suits streams kept in regular sectors. The walk has no limit on
  // its steps and needs an undamaged file, where the end marker lies beyond the table and stops
  // it.
  std::vector<uint32_t> Chain(uint32_t id) const {
    std::vector<uint32_t> chain;
    for (uint32_t s = file->EntryAt(id).firstSector; s < file->Fat().size(); s = file->Fat()[s]) {
      chain.push_back(s);
    }
    return chain;
  }
  uint64_t FatEntry(uint32_t sector) const {
    const uint32_t per = file->SectorSize() / 4;
    return (uint64_t{file->FatSectors()[sector / per]} + 1) * file->SectorSize() +
           4 * (sector % per);
  }
  cfb::CompoundFile* file = nullptr;
};

TEST(CfbExamine, AFaultNamesItsEntryAndTheCodeAnOpenAnswers) {
  std::string bytes = ReadCfbFixture("gsf_createole_folder.cfb");
  uint32_t id = 0;
  std::vector<uint32_t> chain;
  {
    Places at(bytes);
    ASSERT_NE(nullptr, at.file);
    id = at.Id(u"seventy_k.bin");
    chain = at.Chain(id);
    ASSERT_GT(chain.size(), 4u);
    // After the fourth sector the walk returns to the second: 0, 1, 2, 3, 1. The fault is thus
    // reported at chain[1], the first sector met again, and not at chain[3], whose link was
    // changed.
    Put32(&bytes, at.FatEntry(chain[3]), chain[1]);
  }
  std::vector<Seen> seen;
  ASSERT_EQ(S_FALSE, Verify(bytes, &seen));
  ASSERT_FALSE(seen.empty());
  const Seen& loop = seen[0];
  EXPECT_EQ(KEL_CFB_CHAIN_LOOP, loop.kind);
  EXPECT_EQ(0u, loop.note);
  EXPECT_EQ(STG_E_DOCFILECORRUPT, loop.code);
  EXPECT_EQ(id, loop.entry);
  EXPECT_EQ(chain[1], loop.sector);
  EXPECT_EQ(1u, loop.count);
  EXPECT_EQ(0u, loop.mini);
  EXPECT_EQ(u"seventy_k.bin", loop.name);
  KELNmdCompoundFileInfo info;
  EXPECT_EQ(S_FALSE, Inspect(bytes, &info));
  EXPECT_EQ(1u, info.headerRead);
  // The number of faults is left open, since one broken link may lead to more than one.
  EXPECT_GE(info.faults, 1u);
}

TEST(CfbExamine, SectorsNothingReachesAreOneFaultPerRunAndTheFileStillOpens) {
  std::string bytes = ReadCfbFixture("gsf_createole_folder.cfb");
  const uint32_t size = 512;
  // The header takes one sector's space, so a file of 10 * 512 bytes has sectors 0 to 8 and the
  // first one appended is number 9, which is 10 - 1.
  const uint32_t first = static_cast<uint32_t>(bytes.size() / size - 1);
  {
    Places at(bytes);
    ASSERT_NE(nullptr, at.file);
    bytes.append(3 * size, '\0');
    // Links the three new sectors into a chain of their own that no directory entry starts. Their
    // slots must already exist in the file's FAT, as no FAT sector is added.
    Put32(&bytes, at.FatEntry(first), first + 1);
    Put32(&bytes, at.FatEntry(first + 1), first + 2);
    Put32(&bytes, at.FatEntry(first + 2), 0xFFFFFFFEu);
  }
  std::vector<Seen> seen;
  ASSERT_EQ(S_FALSE, Verify(bytes, &seen));
  // Three neighbouring sectors give one finding with a count of 3. Its code is S_OK because such a
  // file still opens, yet it is a fault here, whereas the loader itself lists lost sectors among
  // its notes.
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(KEL_CFB_ORPHAN_SECTORS, seen[0].kind);
  EXPECT_EQ(0u, seen[0].note);
  EXPECT_EQ(S_OK, seen[0].code);
  EXPECT_EQ(first, seen[0].sector);
  EXPECT_EQ(3u, seen[0].count);
  KELNmdCompoundFileInfo info;
  EXPECT_EQ(S_FALSE, Inspect(bytes, &info));
  EXPECT_EQ(3u, info.orphanSectors);
  EXPECT_EQ(1u, info.faults);
  Ref<KELILockBytes> array;
  *array.out() = MemoryBytesOf(bytes);
  Ref<KELIStorage> root;
  EXPECT_EQ(S_OK, KELNmdOpenOnILockBytes(array.get(), nullptr, kReadMode, nullptr, 0, root.out()));
}

TEST(CfbExamine, ATolerableDepartureIsANoteAndNoFault) {
  std::vector<Seen> seen;
  ASSERT_EQ(S_OK, Verify(ReadCfbFixture("gsf_tree_v4_4096_libgsf_bug.cfb"), &seen));
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(KEL_CFB_FAT_SECTOR_PAST_END, seen[0].kind);
  // The note flag is what keeps the result at S_OK. The sector reported is the number in the FAT
  // list that points past the end of the file.
  EXPECT_EQ(1u, seen[0].note);
  EXPECT_EQ(134u, seen[0].sector);
}

TEST(CfbExamine, WhatIsNoCompoundFileOrCannotBeReadIsAFailureWithNothingReported) {
  std::vector<Seen> seen;
  // Bytes without the signature are not treated as a damaged compound file, so the call fails and
  // the callback does not run.
  EXPECT_EQ(STG_E_INVALIDHEADER, Verify(std::string(4096, 'x'), &seen));
  KELNmdCompoundFileInfo info;
  EXPECT_EQ(STG_E_INVALIDHEADER, Inspect(std::string(4096, 'x'), &info));
  EXPECT_EQ(0u, info.headerRead);

  FailingLockBytes* failing = new FailingLockBytes();
  Ref<KELILockBytes> bytes;
  *bytes.out() = failing;
  failing->SetBytes(ReadCfbFixture("gsf_small_v3_512.cfb"));
  failing->FailFrom(FailingLockBytes::kReadAt, 4, STG_E_READFAULT);
  // An error from the byte array comes back with its own code and is not turned into a finding
  // about the file. `seen` is shared with the first call, so the check below covers both.
  EXPECT_EQ(STG_E_READFAULT, KELNmdVerifyCompoundFile(bytes.get(), Record, &seen));
  EXPECT_TRUE(seen.empty());

  EXPECT_EQ(E_INVALIDARG, KELNmdVerifyCompoundFile(nullptr, Record, &seen));
  EXPECT_EQ(E_INVALIDARG, KELNmdInspectCompoundFile(nullptr, &info));
  EXPECT_EQ(E_INVALIDARG, KELNmdInspectCompoundFile(bytes.get(), nullptr));
}

// With the signature in place the file counts as a damaged compound file: the verification
// succeeds with one finding. The inspection still fails, since nothing beyond the header can be
// read without a sector size, but it counts the fault.
TEST(CfbExamine, AHeaderWithTheSignatureThatDoesNotHoldIsReportedAsAFault) {
  std::string bytes = ReadCfbFixture("gsf_small_v3_512.cfb");
  Put16(&bytes, 30, 10);  // a sector shift of neither version
  std::vector<Seen> seen;
  ASSERT_EQ(S_FALSE, Verify(bytes, &seen));
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(KEL_CFB_HEADER, seen[0].kind);
  EXPECT_EQ(STG_E_INVALIDHEADER, seen[0].code);
  KELNmdCompoundFileInfo info;
  EXPECT_EQ(STG_E_INVALIDHEADER, Inspect(bytes, &info));
  EXPECT_EQ(0u, info.headerRead);
  EXPECT_EQ(1u, info.faults);
}

}  // namespace
}  // namespace test
}  // namespace kel

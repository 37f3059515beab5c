// Damaged variants of real files, one per hazard: each gives its clear code
// through the entry points, and the loader names the fault when asked for
// all of them. Departures that real writers make are read as if absent.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kelsyscompfile/functions.h"
#include "src/cfb/cfb_file.h"
#include "tests/cfb/cfb_fixture.h"
#include "tests/cfb/large_cfb.h"
#include "tests/support/interface_ref.h"

namespace kel {
namespace test {
namespace {

using cfb::FindingKind;

// Where things lie in the pristine file, found by loading it.
struct Layout {
  uint32_t sectorSize = 0;
  std::vector<uint32_t> fatSectors, miniFatSectors, directorySectors;
  // Entry ids and chains (regular or mini sectors) by name.
  uint32_t Id(const char16_t* name, uint32_t parent = 0) const {
    // A parent of 0 is the root entry, so a lookup without one finds only direct children of the
    // root.
    return file->FindChild(parent, name, std::char_traits<char16_t>::length(name));
  }
  std::vector<uint32_t> Chain(uint32_t id) const {
    std::vector<uint32_t> chain;
    // The place says which table the stream's chain runs through, so one walk serves both small
    // streams in mini sectors and large ones in regular sectors.
    cfb::StreamPlace place = file->PlaceOf(id);
    const std::vector<uint32_t>& table = place.mini ? file->MiniFat() : file->Fat();
    // The end marker 0xFFFFFFFE is larger than any table index, so the bounds test also ends a
    // normal chain. The cap of 100000 steps keeps a looping table from hanging the test.
    for (uint32_t s = place.first; s < table.size() && chain.size() < 100000; s = table[s]) {
      chain.push_back(s);
    }
    return chain;
  }
  // The header fills the space of one sector before sector 0, hence the added 1. With 512-byte
  // sectors, sector 3 begins at byte 2048.
  uint64_t SectorAt(uint32_t sector) const { return (uint64_t(sector) + 1) * sectorSize; }
  // File offset of the 4-byte FAT slot that holds the successor of `sector`. With 512-byte sectors
  // a FAT sector has 128 slots, so the slot of sector 200 is number 72 of the second FAT sector,
  // 288 bytes in.
  uint64_t FatEntry(uint32_t sector) const {
    return SectorAt(fatSectors[sector / (sectorSize / 4)]) + 4 * (sector % (sectorSize / 4));
  }
  uint64_t MiniFatEntry(uint32_t sector) const {
    return SectorAt(miniFatSectors[sector / (sectorSize / 4)]) + 4 * (sector % (sectorSize / 4));
  }
  // A directory entry is 128 bytes, so a 512-byte sector holds four. Entry 6 lies 256 bytes into
  // the second directory sector. The directory's own chain order counts, not the sector numbers.
  uint64_t Entry(uint32_t id) const {
    const uint32_t per = sectorSize / 128;
    return SectorAt(directorySectors[id / per]) + 128 * (id % per);
  }
  cfb::CompoundFile* file = nullptr;
};

using Damage = std::function<void(std::string* bytes, const Layout& at)>;

// One row of the damage table. `what` also becomes the test's name, `code` is the result expected
// from both the exported open and the direct load, and `kind` must be among the faults of a full
// load.
struct DamageCase {
  const char* what;
  const char* fixture;
  Damage damage;
  HRESULT code;
  FindingKind kind;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.what; }

// Loads `bytes` and fills `layout` (the caller releases layout->file).
void Look(const std::string& bytes, Layout* layout) {
  Ref<KELILockBytes> array;
  *array.out() = MemoryBytesOf(bytes);
  // A failed assertion leaves only this helper, not the test that called it, so callers check
  // `layout->file` for null before they use the layout.
  ASSERT_EQ(S_OK, cfb::CompoundFile::Load(array.get(), cfb::LoadOptions(), &layout->file, nullptr));
  layout->sectorSize = layout->file->SectorSize();
  layout->fatSectors = layout->file->FatSectors();
  layout->miniFatSectors = layout->file->MiniFatSectors();
  layout->directorySectors = layout->file->DirectorySectors();
}

// Undamaged bytes of a case's file. The name "large" stands for a file built in memory, and every
// other name is read from the fixtures.
std::string Original(const char* fixture) {
  if (std::string(fixture) == "large") {
    LargeCfb large;
    // A 512-byte FAT sector covers 128 sectors. The header lists 109 FAT sectors and the first
    // DIFAT sector 127 more, so the extra 200 sectors need two further FAT sectors and with them a
    // second DIFAT sector. That gives the DIFAT cases a link to damage.
    large.sectors = 109 * 128 + 127 * 128 + 200;
    large.streamBytes = 70000;
    EXPECT_TRUE(Plan(&large));
    return BuildLargeCfb(large);
  }
  return ReadCfbFixture(fixture);
}

class DamageTest : public ::testing::TestWithParam<DamageCase> {};

// Loads the clean bytes to learn the layout, damages them, then takes them through the exported
// open and through the loader. The two must agree on the code, and the loader must also name the
// expected kind.
TEST_P(DamageTest, GivesItsClearCodeAndNamesTheFault) {
  std::string bytes = Original(GetParam().fixture);
  ASSERT_FALSE(bytes.empty());
  Layout layout;
  Look(bytes, &layout);
  ASSERT_NE(nullptr, layout.file);
  GetParam().damage(&bytes, layout);
  // The damage functions look things up through `layout.file`, so the release has to follow the
  // damage. The loaded file works on its own copy of the bytes and does not see the edits.
  layout.file->Release();

  Ref<KELILockBytes> array;
  *array.out() = MemoryBytesOf(bytes);
  // A non-null start value shows that a failing open really clears the output pointer. Starting
  // from null, the check below would pass even if the call never touched it.
  KELIStorage* root = reinterpret_cast<KELIStorage*>(1);
  EXPECT_EQ(GetParam().code,
            KELNmdOpenOnILockBytes(array.get(), nullptr, kReadMode, nullptr, 0, &root));
  EXPECT_EQ(nullptr, root);

  cfb::LoadOptions all;
  // One edit can break several rules at once, such as a link that both crosses another chain and
  // leaves its own too short. The load therefore goes on past the first fault, and the expected
  // kind may stand anywhere in the list.
  all.allFaults = true;
  cfb::LoadReport report;
  cfb::CompoundFile* file = nullptr;
  EXPECT_EQ(GetParam().code, cfb::CompoundFile::Load(array.get(), all, &file, &report));
  bool named = false;
  for (const cfb::Finding& fault : report.faults) named = named || fault.kind == GetParam().kind;
  EXPECT_TRUE(named) << "first fault found: "
                     << (report.faults.empty() ? -1 : static_cast<int>(report.faults[0].kind));
  if (file != nullptr) file->Release();
}

// Shorthands for the table.
constexpr uint32_t kFreeSect = 0xFFFFFFFFu;
constexpr uint32_t kEnd = 0xFFFFFFFEu;

// Overwrites the FAT slot of the sector at position `step` in the named stream's chain, counted
// from 0, so that the link after that sector changes. The stream must be a child of the root, be
// kept in regular sectors and have more than `step` of them, as the chain is indexed without a
// check.
Damage FatOf(const char16_t* name, size_t step, std::function<uint32_t(const Layout&)> value) {
  return [=](std::string* b, const Layout& at) {
    Put32(b, at.FatEntry(at.Chain(at.Id(name))[step]), value(at));
  };
}

// The same edit in the mini FAT, for a stream small enough to be kept in mini sectors. A step and
// a value taken from such a stream are mini sector numbers.
Damage MiniFatOf(const char16_t* name, size_t step, std::function<uint32_t(const Layout&)> value) {
  return [=](std::string* b, const Layout& at) {
    Put32(b, at.MiniFatEntry(at.Chain(at.Id(name))[step]), value(at));
  };
}

// Wraps a constant so that it fits where a value worked out from the layout is expected.
std::function<uint32_t(const Layout&)> Fixed(uint32_t v) {
  return [v](const Layout&) { return v; };
}

// Gives the sector at a position of a stream's chain. It is worked out only when the damage is
// applied, because no layout exists yet while the table is being built. FatOf at step 5 with
// StepOf at step 2 of the same stream makes the walk go 0 to 5 and then back to 2.
std::function<uint32_t(const Layout&)> StepOf(const char16_t* name, size_t step) {
  return [=](const Layout& at) { return at.Chain(at.Id(name))[step]; };
}

// Writes a 32-bit field of a directory entry, and a null name picks the root, entry 0. The offsets
// used are those of the entry format: 68 and 72 for the sibling links, 76 for the child, 120 and
// 124 for the low and high halves of the size.
Damage EntryField(const char16_t* name, uint32_t offset, uint32_t value) {
  return [=](std::string* b, const Layout& at) {
    Put32(b, at.Entry(name == nullptr ? 0 : at.Id(name)) + offset, value);
  };
}

// Writes a single byte of an entry. Offset 66 is the entry's type, where 0 is unused, 1 a storage,
// 2 a stream and 5 the root.
Damage EntryByte(const char16_t* name, uint32_t offset, uint8_t value) {
  return [=](std::string* b, const Layout& at) {
    (*b)[at.Entry(name == nullptr ? 0 : at.Id(name)) + offset] = static_cast<char>(value);
  };
}

// Header fields lie at fixed offsets, so no layout is needed: 24 and 26 for the minor and major
// version, 30 and 32 for the sector and mini sector shifts.
Damage HeaderField16(uint32_t offset, uint16_t value) {
  return [=](std::string* b, const Layout&) { Put16(b, offset, value); };
}

// Offset 48 is the first directory sector and 76 begins the header's list of FAT sectors, four
// bytes each, so 76 + 4 * 5 is the sixth place in that list.
Damage HeaderField32(uint32_t offset, uint32_t value) {
  return [=](std::string* b, const Layout&) { Put32(b, offset, value); };
}

// The DIFAT sector's link to the next one.
Damage DifatNext(std::function<uint32_t(const Layout&)> value) {
  return [=](std::string* b, const Layout& at) {
    // Offset 68 of the header holds the first DIFAT sector, and the last four bytes of a DIFAT
    // sector link to the next. The file must have a DIFAT sector, so this goes with the "large"
    // file.
    const uint32_t first = Get32(*b, 68);
    Put32(b, at.SectorAt(first) + at.sectorSize - 4, value(at));
  };
}

const char kSmall[] = "gsf_small_v3_512.cfb";

// Rows hold functions rather than offsets, so a row keeps working when a fixture's sectors move.
// The sizes in the mini stream rows count from 5888 bytes, which is 92 mini sectors of 64 and
// takes 12 regular sectors: 4096 bytes more would need 20 sectors, and 30 bytes fewer ends inside
// the 92nd mini sector.
const DamageCase kDamage[] = {
    {"a FAT chain that loops", kSmall, FatOf(u"regular_a", 5, StepOf(u"regular_a", 2)),
     STG_E_DOCFILECORRUPT, FindingKind::kChainLoop},
    {"a FAT chain that leaves the file", kSmall, FatOf(u"regular_a", 3, Fixed(5000)),
     STG_E_DOCFILECORRUPT, FindingKind::kChainOutside},
    {"a FAT chain that meets a free sector", kSmall, FatOf(u"regular_a", 3, Fixed(kFreeSect)),
     STG_E_DOCFILECORRUPT, FindingKind::kChainMarker},
    {"a FAT chain that meets the FAT's marker", kSmall, FatOf(u"regular_a", 3, Fixed(0xFFFFFFFD)),
     STG_E_DOCFILECORRUPT, FindingKind::kChainMarker},
    {"a FAT chain that meets the reserved value", kSmall, FatOf(u"regular_a", 3, Fixed(0xFFFFFFFB)),
     STG_E_DOCFILECORRUPT, FindingKind::kChainMarker},
    {"two FAT chains that share a sector", kSmall, FatOf(u"regular_a", 3, StepOf(u"regular_b", 4)),
     STG_E_DOCFILECORRUPT, FindingKind::kChainCrossed},
    {"a stream chain shorter than its size", kSmall, FatOf(u"regular_a", 3, Fixed(kEnd)),
     STG_E_DOCFILECORRUPT, FindingKind::kChainShort},
    {"a stream size beyond its chain", kSmall, EntryField(u"regular_a", 120, 50000),
     STG_E_DOCFILECORRUPT, FindingKind::kChainShort},
    {"a mini FAT chain that loops", kSmall, MiniFatOf(u"mini_b", 5, StepOf(u"mini_b", 1)),
     STG_E_DOCFILECORRUPT, FindingKind::kChainLoop},
    {"two mini chains that share a mini sector", kSmall,
     MiniFatOf(u"mini_b", 5, StepOf(u"mini_a", 0)), STG_E_DOCFILECORRUPT,
     FindingKind::kChainCrossed},
    {"a mini chain reaching outside the mini stream", kSmall, MiniFatOf(u"mini_b", 5, Fixed(10000)),
     STG_E_DOCFILECORRUPT, FindingKind::kChainOutside},
    {"a mini chain shorter than its size", kSmall, MiniFatOf(u"mini_b", 5, Fixed(kEnd)),
     STG_E_DOCFILECORRUPT, FindingKind::kChainShort},
    {"a mini stream larger than its own chain", kSmall, EntryField(nullptr, 120, 5888 + 4096),
     STG_E_DOCFILECORRUPT, FindingKind::kChainShort},
    {"a mini stream that ends inside a stream's last mini sector", kSmall,
     EntryField(nullptr, 120, 5888 - 30), STG_E_DOCFILECORRUPT, FindingKind::kChainOutside},
    {"a directory chain that loops", kSmall,
     [](std::string* b, const Layout& at) {
       // Links the fourth directory sector back to the second. The directory's chain has to be at
       // least four sectors long for this.
       Put32(b, at.FatEntry(at.directorySectors[3]), at.directorySectors[1]);
     },
     STG_E_DOCFILECORRUPT, FindingKind::kChainLoop},
    {"a directory that begins past the end", kSmall, HeaderField32(48, 9999), STG_E_DOCFILECORRUPT,
     FindingKind::kChainOutside},
    {"a mini FAT chain that leaves the file", kSmall,
     [](std::string* b, const Layout& at) { Put32(b, at.FatEntry(at.miniFatSectors[0]), 7777); },
     STG_E_DOCFILECORRUPT, FindingKind::kChainOutside},
    {"a storage whose child is itself", kSmall,
     [](std::string* b, const Layout& at) {
       // Offset 76 is the child link. The walk reaches `Sub` once from its parent and a second
       // time from itself.
       Put32(b, at.Entry(at.Id(u"Sub")) + 76, at.Id(u"Sub"));
     },
     STG_E_DOCFILECORRUPT, FindingKind::kEntryTwice},
    {"a sibling link back to the entry", kSmall,
     [](std::string* b, const Layout& at) {
       const uint32_t top = at.file->EntryAt(0).child;
       // Offset 68 is the left sibling link, here of the entry at the top of the root's tree.
       Put32(b, at.Entry(top) + 68, top);
     },
     STG_E_DOCFILECORRUPT, FindingKind::kEntryTwice},
    {"a sibling link back to the root", kSmall, EntryField(u"mini_a", 72, 0), STG_E_DOCFILECORRUPT,
     FindingKind::kEntryTwice},
    {"an entry reached from two storages", kSmall,
     [](std::string* b, const Layout& at) {
       // The root's whole tree now also hangs below `Sub`, which is itself part of that tree.
       Put32(b, at.Entry(at.Id(u"Sub")) + 76, at.file->EntryAt(0).child);
     },
     STG_E_DOCFILECORRUPT, FindingKind::kEntryTwice},
    {"a link past the directory", kSmall, EntryField(u"mini_a", 72, 100000), STG_E_DOCFILECORRUPT,
     FindingKind::kLinkOutside},
    {"a name without its terminator", kSmall,
     [](std::string* b, const Layout& at) {
       const uint64_t e = at.Entry(at.Id(u"mini_a"));
       // All 32 units are filled, so no zero is left to end the name. The length written next is
       // 64 bytes, the largest a name may have, which leaves the terminator as the only thing
       // wrong.
       for (int i = 0; i < 32; ++i) Put16(b, e + 2 * i, u'x');
       Put16(b, e + 64, 64);
     },
     STG_E_DOCFILECORRUPT, FindingKind::kBadName},
    {"a name longer than 32 units", kSmall,
     [](std::string* b, const Layout& at) { Put16(b, at.Entry(at.Id(u"mini_a")) + 64, 66); },
     STG_E_DOCFILECORRUPT, FindingKind::kBadName},
    {"an empty name", kSmall,
     [](std::string* b, const Layout& at) {
       const uint64_t e = at.Entry(at.Id(u"mini_a"));
       // A zero first unit with a length of 2 bytes is a name made of its terminator alone.
       Put16(b, e, 0);
       Put16(b, e + 64, 2);
     },
     STG_E_DOCFILECORRUPT, FindingKind::kBadName},
    {"an unused entry in a sibling tree", kSmall, EntryByte(u"mini_a", 66, 0), STG_E_DOCFILECORRUPT,
     FindingKind::kEntryKind},
    {"a second root", kSmall, EntryByte(u"mini_a", 66, 5), STG_E_DOCFILECORRUPT,
     FindingKind::kEntryKind},
    {"a first entry that is not the root", kSmall, EntryByte(nullptr, 66, 1), STG_E_DOCFILECORRUPT,
     FindingKind::kNoRoot},
    {"two children whose names match", kSmall,
     [](std::string* b, const Layout& at) {
       // Names are compared without regard to case, so the capitals must still clash with
       // `regular_a`. Both names have nine units, so the length field and terminator of the
       // renamed entry stay right.
       const uint64_t e = at.Entry(at.Id(u"regular_b"));
       const char16_t name[] = u"REGULAR_A";
       for (int i = 0; i < 9; ++i) Put16(b, e + 2 * i, name[i]);
     },
     STG_E_DOCFILECORRUPT, FindingKind::kDuplicateName},
    {"a sector shift of 10", kSmall, HeaderField16(30, 10), STG_E_INVALIDHEADER,
     FindingKind::kHeader},
    {"a mini sector shift of 7", kSmall, HeaderField16(32, 7), STG_E_INVALIDHEADER,
     FindingKind::kHeader},
    {"version 4 with 512-byte sectors", kSmall, HeaderField16(26, 4), STG_E_INVALIDHEADER,
     FindingKind::kHeader},
    {"a FAT sector given as a marker", kSmall, HeaderField32(76, kFreeSect), STG_E_DOCFILECORRUPT,
     FindingKind::kFatSectorMarker},
    {"a DIFAT chain that loops", "large",
     [](std::string* b, const Layout& at) {
       const uint32_t first = Get32(*b, 68);
       Put32(b, at.SectorAt(first) + at.sectorSize - 4, first);
     },
     STG_E_DOCFILECORRUPT, FindingKind::kDifatLoop},
    {"a DIFAT chain that leaves the file", "large", DifatNext(Fixed(999999)), STG_E_DOCFILECORRUPT,
     FindingKind::kDifatOutside},
    {"a DIFAT chain that ends too soon", "large", DifatNext(Fixed(kEnd)), STG_E_DOCFILECORRUPT,
     FindingKind::kDifatShort},
    {"a FAT sector listed twice", "large", HeaderField32(76 + 4 * 5, 4), STG_E_DOCFILECORRUPT,
     FindingKind::kFatSectorTwice},
    {"a DIFAT sector that is also a FAT sector", "large",
     [](std::string* b, const Layout&) { Put32(b, 76 + 4 * 7, Get32(*b, 68)); },
     STG_E_DOCFILECORRUPT, FindingKind::kFatSectorTwice},
};

// Test names may hold only letters, digits and underscores, so "a FAT chain that loops" becomes
// a_FAT_chain_that_loops. Two descriptions that differ only in punctuation would give the same
// name, which the framework rejects.
INSTANTIATE_TEST_SUITE_P(Hazards, DamageTest, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                           std::string name;
                           for (const char* c = info.param.what; *c != 0; ++c) {
                             name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

struct ToleranceCase {
  const char* what;
  const char* fixture;
  Damage change;
  bool noted;  // the loader lists it among its notes
  // Ignored when `noted` is false, since such a case expects no notes of any kind; those rows hold
  // kMinorVersion merely to fill the field.
  FindingKind note;
};

void PrintTo(const ToleranceCase& c, std::ostream* os) { *os << c.what; }

class ToleranceTest : public ::testing::TestWithParam<ToleranceCase> {};

// Reads the clean and the changed bytes through the exported interface into two trees and compares
// them. The changed bytes also go through a full load, which must find no fault and give exactly
// the note the case promises.
TEST_P(ToleranceTest, ReadsAsIfTheDepartureWereAbsent) {
  const std::string pristine = Original(GetParam().fixture);
  std::string bytes = pristine;
  Layout layout;
  Look(bytes, &layout);
  ASSERT_NE(nullptr, layout.file);
  GetParam().change(&bytes, layout);
  layout.file->Release();
  Tree before, after;
  // Both pointers need one type for the list to be deduced, hence the cast. Comparing addresses
  // then tells the two passes apart.
  for (const std::string* content : {&pristine, static_cast<const std::string*>(&bytes)}) {
    Ref<KELILockBytes> array;
    *array.out() = MemoryBytesOf(*content);
    Ref<KELIStorage> root;
    ASSERT_EQ(S_OK,
              KELNmdOpenOnILockBytes(array.get(), nullptr, kReadMode, nullptr, 0, root.out()));
    ASSERT_EQ(S_OK, ReadTree(root.get(), content == &pristine ? &before : &after));
    if (content == &bytes) {
      cfb::LoadReport report;
      cfb::LoadOptions all;
      all.allFaults = true;
      cfb::CompoundFile* file = nullptr;
      ASSERT_EQ(S_OK, cfb::CompoundFile::Load(array.get(), all, &file, &report));
      file->Release();
      bool noted = false;
      for (const cfb::Finding& note : report.notes) noted = noted || note.kind == GetParam().note;
      // For a case without a note, the flag is turned into "there was a note of some kind", so the
      // comparison below fails if the loader lists anything.
      if (!GetParam().noted) noted = !report.notes.empty();
      EXPECT_EQ(GetParam().noted, noted);
      EXPECT_TRUE(report.faults.empty());
    }
  }
  EXPECT_EQ(before, after);
  // Two empty trees would be equal too, so this makes sure something was really read.
  EXPECT_FALSE(before.empty());
}

const ToleranceCase kTolerated[] = {
    {"minor version 0x3B", kSmall, HeaderField16(24, 0x3B), true, FindingKind::kMinorVersion},
    {"any colour flags", kSmall,
     [](std::string* b, const Layout& at) {
       // Offset 67 is the colour flag, for which the format knows only 0 and 1. The entries that
       // are not in use get the odd value as well.
       for (uint32_t id = 0; id < at.file->EntryCount(); ++id) (*b)[at.Entry(id) + 67] = 7;
     },
     false, FindingKind::kMinorVersion},
    {"unused entries filled with bytes", "gsf_small_v4_4096.cfb",
     [](std::string* b, const Layout& at) {
       for (uint32_t id = 0; id < at.file->EntryCount(); ++id) {
         if (at.file->EntryAt(id).kind != 0) continue;
         // Fills the entry whole, links and size included. The type byte at 66 is then set back to
         // 0, or the entry would no longer count as unused.
         for (uint32_t i = 0; i < 128; ++i) (*b)[at.Entry(id) + i] = static_cast<char>(0xA5);
         (*b)[at.Entry(id) + 66] = 0;
       }
     },
     false, FindingKind::kMinorVersion},
    {"a last sector not padded to its size", kSmall,
     [](std::string* b, const Layout&) { b->resize(b->size() - 100); }, true,
     FindingKind::kUnpaddedLastSector},
    {"a version 3 size with upper bits set", kSmall, EntryField(u"regular_a", 124, 1), true,
     FindingKind::kHighSizeBits},
    {"free sectors past the last used one", kSmall,
     [](std::string* b, const Layout&) { b->append(8192, '\0'); }, false,
     FindingKind::kMinorVersion},
    {"a listed FAT sector past the end of the file", "large", HeaderField32(76 + 4 * 100, 999999),
     true, FindingKind::kFatSectorPastEnd},
    {"a sector its FAT holds as taken that nothing reaches", kSmall,
     [](std::string* b, const Layout& at) {
       // Sector 63 covers bytes 32768 to 33279, the room added here. Its FAT slot marks it as a
       // chain of one sector, but no entry or table leads to it.
       b->append(512, '\0');
       Put32(b, at.FatEntry(63), kEnd);
     },
     true, FindingKind::kOrphanSector},
    {"a stream chain longer than its size", kSmall,
     [](std::string* b, const Layout& at) {
       const std::vector<uint32_t> chain = at.Chain(at.Id(u"regular_a"));
       // The free sector past the end of the file's content takes the tail.
       b->append(512, '\0');
       // The old last sector now leads to sector 63, which ends the chain. The size in the entry
       // is unchanged, so the stream must still read as before, without the extra sector.
       Put32(b, at.FatEntry(chain.back()), 63);
       Put32(b, at.FatEntry(63), kEnd);
     },
     true, FindingKind::kLongChain},
};

INSTANTIATE_TEST_SUITE_P(Departures, ToleranceTest, ::testing::ValuesIn(kTolerated),
                         [](const ::testing::TestParamInfo<ToleranceCase>& info) {
                           std::string name;
                           for (const char* c = info.param.what; *c != 0; ++c) {
                             name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace test
}  // namespace kel

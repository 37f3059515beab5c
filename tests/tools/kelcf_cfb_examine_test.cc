// info and check on standard compound files: the files of other writers with
// the header their independent reader saw, tolerated departures as notes
// (exit 0), damaged variants as faults (exit 1), and every read command on a
// file past 2 GiB.
#include <cstdio>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/json_value.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/kelcf_fixture.h"

namespace kel {
namespace test {
namespace {

// Chain marks of the format, too high to be sector numbers: kEnd closes a chain and kFree marks an
// unused sector. FarCfb also uses kFree for a directory link that leads nowhere.
constexpr uint32_t kEnd = 0xFFFFFFFEu;
constexpr uint32_t kFree = 0xFFFFFFFFu;

// Gives an empty string when the file can't be read, which is why the corpus SetUp requires
// content before it writes the document.
std::string Fixture(const std::string& name) {
  std::string content;
  if (!ReadWholeFile(std::string(KEL_CFB_DATA) + "/" + name, &content)) content.clear();
  return content;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// True when a line of `text` begins with `start` and holds `part` after it.
bool HasLine(const std::string& text, const std::string& start, const std::string& part) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // `end` is moved past the newline, so `line` keeps it and a `part` such as "a loop\n" also
    // pins the end of the line. A last line without a newline runs to the end of the text.
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(at, end - at);
    if (line.compare(0, start.size(), start) == 0 &&
        line.find(part, start.size()) != std::string::npos) {
      return true;
    }
    at = end;
  }
  return false;
}

// Either mark in a header field means there is no such chain, which info prints as "none".
std::string SectorText(uint64_t sector) {
  return sector == kEnd || sector == kFree ? "none" : std::to_string(sector);
}

// Only 1 takes the singular: "0 streams", "1 stream", "2 streams".
std::string Plural(uint64_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// --- The files of other writers ---------------------------------------------

class KelcfCfbCorpus : public KelcfTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    KelcfTest::SetUp();
    const std::string content = Fixture(GetParam());
    ASSERT_FALSE(content.empty());
    ASSERT_TRUE(WriteWholeFile(At("doc"), content));
    std::string text;
    // Each corpus file has a JSON file beside it with the values another reader found. The
    // expected output is built from those, so the program is not compared with its own reading.
    ASSERT_TRUE(ReadWholeFile(std::string(KEL_CFB_DATA) + "/" + GetParam() + ".json", &text));
    std::string error;
    ASSERT_TRUE(ParseJson(text, &json, &error)) << error;
  }
  JsonValue json;
};

TEST_P(KelcfCfbCorpus, InfoShowsTheHeaderAndTheSectors) {
  const ProgramResult r = Kelcf({"info", "doc"});
  ASSERT_EQ(r.status, 0) << r.err;
  const JsonValue& h = json["header"];
  char format[96];
  // Formatted with snprintf for the four padded hex digits: a minor version of 62 has to appear as
  // 0x003E.
  std::snprintf(format, sizeof format,
                "format           standard compound file, version %u (minor 0x%04X)\n",
                static_cast<unsigned>(h["major_version"].AsUint()),
                static_cast<unsigned>(h["minor_version"].AsUint()));
  EXPECT_TRUE(Has(r.out, format)) << r.out;
  // Only the sector size differs between the files; the mini sector size and the cutoff are
  // expected to be the same in all of them.
  EXPECT_TRUE(Has(r.out, "sector size      " + std::to_string(h["sector_size"].AsUint()) +
                             " bytes; mini sectors 64 bytes, for streams below 4096 bytes\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "header sectors   FAT " + std::to_string(h["num_fat_sectors"].AsUint()) +
                             ", DIFAT " + std::to_string(h["num_difat_sectors"].AsUint()) +
                             ", mini FAT " + std::to_string(h["num_minifat_sectors"].AsUint()) +
                             ", directory " + std::to_string(h["num_dir_sectors"].AsUint()) + "\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "first sectors    directory " +
                             SectorText(h["first_dir_sector"].AsUint()) + ", mini FAT " +
                             SectorText(h["first_minifat_sector"].AsUint()) + ", DIFAT " +
                             SectorText(h["first_difat_sector"].AsUint()) + "\n"))
      << r.out;
  EXPECT_TRUE(
      Has(r.out, "sectors          " + std::to_string(h["num_sectors_in_file"].AsUint()) + ": "))
      << r.out;
  // Pins only that the count is shown. Its value is left open, as the JSON is not consulted for
  // it.
  EXPECT_TRUE(Has(r.out, "taken but unreached\n")) << r.out;
  const JsonValue& counts = json["counts"];
  // The JSON count leaves out the root, while info counts it as a storage. With 2 storages and 3
  // streams in the JSON, the line must read "6 (3 storages, 3 streams)".
  const uint64_t storages = counts["storages"].AsUint() + 1;  // and the root
  const uint64_t streams = counts["streams"].AsUint();
  EXPECT_TRUE(Has(r.out, "elements         " + std::to_string(storages + streams) + " (" +
                             Plural(storages, "storage") + ", " + Plural(streams, "stream") +
                             ")\n"))
      << r.out;
  EXPECT_FALSE(Has(r.out, "faults")) << r.out;
}

TEST_P(KelcfCfbCorpus, CheckFindsNoFaultAndReadsEveryStream) {
  const ProgramResult r = Kelcf({"check", "--read", "doc"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(Has(r.out, ": fault: ")) << r.out;
  const uint64_t streams = json["counts"]["streams"].AsUint();
  EXPECT_TRUE(Has(r.out, "doc: ok: standard compound file version " +
                             std::to_string(json["header"]["major_version"].AsUint()) + ", "))
      << r.out;
  // The number of streams read must equal the number in the JSON, so a stream that was skipped
  // without a message fails the test.
  EXPECT_TRUE(Has(r.out, "; " + Plural(streams, "stream") + " read to the end; no faults"))
      << r.out;
}

INSTANTIATE_TEST_SUITE_P(Files, KelcfCfbCorpus,
                         ::testing::Values("gsf_small_v3_512.cfb", "gsf_small_v4_4096.cfb",
                                           "gsf_tree_v3_512.cfb", "gsf_tree_v4_4096_libgsf_bug.cfb",
                                           "gsf_createole_folder.cfb", "wine_small_v3_512.cfb",
                                           "lo_hello_from_txt.doc", "lo_sheet_from_csv.xls",
                                           "lo_slides_from_fodp.ppt", "wixl_minimal.msi"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* c = info.param; *c != 0; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

// --- Tolerated departures -----------------------------------------------------

struct NoteCase {
  const char* name;
  const char* fixture;
  const char* note;
};
void PrintTo(const NoteCase& c, std::ostream* os) { *os << c.name; }

class KelcfCfbNotes : public KelcfTest, public ::testing::WithParamInterface<NoteCase> {};

// The count "(1 note)" is exact, so a fixture for this suite must depart from the format in one
// way only. Status 0 from both commands is what separates a note from a fault.
TEST_P(KelcfCfbNotes, AreListedAndTheCheckPasses) {
  ASSERT_TRUE(WriteWholeFile(At("doc"), Fixture(GetParam().fixture)));
  const ProgramResult r = Kelcf({"check", "doc"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, std::string("doc: note: ") + GetParam().note + "\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "; no faults (1 note)\n")) << r.out;
  const ProgramResult info = Kelcf({"info", "doc"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_TRUE(Has(info.out, "notes            1 tolerated departure from the format")) << info.out;
}

// Both fixtures are in the corpus list as well, where check must find no fault in them. The note
// is matched up to the end of its line, so the text here must be complete.
const NoteCase kNoteCases[] = {
    {"AFatSectorListedPastTheEnd", "gsf_tree_v4_4096_libgsf_bug.cfb",
     "the header lists FAT sector 134, which lies past the end of the file: its entries are "
     "taken as free"},
    {"AnOlderMinorVersion", "lo_hello_from_txt.doc", "minor version 0x003B, not 0x003E"},
};

INSTANTIATE_TEST_SUITE_P(Cases, KelcfCfbNotes, ::testing::ValuesIn(kNoteCases),
                         [](const ::testing::TestParamInfo<NoteCase>& info) {
                           return std::string(info.param.name);
                         });

// --- Damaged variants -----------------------------------------------------------

// A small version 3 file, read just enough to damage it: its FAT sectors are
// all in the header, its entries found by name.
struct SmallCfb {
  std::string bytes;
  // The sector size. One sector holds size / 4 = 128 FAT entries or size / 128 = 4 directory
  // entries.
  uint32_t size = 512;

  // Reads a little-endian number from its top byte down: FE FF FF FF gives 0xFFFFFFFE. The cast to
  // uint8_t keeps bytes of 0x80 and above from being sign-extended. All four bytes must lie within
  // `bytes`.
  uint32_t Get(uint64_t at) const {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
    return v;
  }
  // Writes the low byte first, the reverse of Get. It overwrites in place and never makes the file
  // longer, so a sector must be appended before it is filled.
  void Set(uint64_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
  }
  // The header takes up the first 512 bytes, so sector 0 starts at 512 and sector 2 at 1536.
  uint64_t At(uint32_t sector) const { return (static_cast<uint64_t>(sector) + 1) * size; }
  // Leaves out the header: a file of 5120 bytes has 9 sectors, 0 to 8. The result is therefore
  // also the number the next appended sector will get.
  uint32_t Sectors() const { return static_cast<uint32_t>(bytes.size() / size - 1); }
  // The header lists the FAT sectors from offset 76. For sector 300, 300 / 128 = 2 picks the third
  // listed one and 300 % 128 = 44 gives byte 176 in it. This holds only while the list fits in the
  // header, which has 109 slots.
  uint64_t FatEntry(uint32_t sector) const {
    return At(Get(76 + 4 * (sector / (size / 4)))) + 4 * (sector % (size / 4));
  }
  std::vector<uint32_t> Chain(uint32_t first) const {
    std::vector<uint32_t> chain;
    // kEnd, kFree and the other marks are all above the sector count, so one comparison ends the
    // walk on each of them. The length limit ends it when the chain loops.
    for (uint32_t s = first; s < Sectors() && chain.size() < 10000; s = Get(FatEntry(s))) {
      chain.push_back(s);
    }
    return chain;
  }
  // Offset 48 holds the first directory sector. Entry 5 is in the second sector of that chain, 5 /
  // 4 = 1, at byte 128 * (5 % 4) = 128. The id must be within the directory, as the chain is
  // indexed directly.
  uint64_t Entry(uint32_t id) const {
    const std::vector<uint32_t> directory = Chain(Get(48));
    return At(directory[id / (size / 128)]) + 128 * (id % (size / 128));
  }
  // The entry named `name` (ASCII) anywhere in the directory.
  uint32_t Find(const std::string& name) const {
    const uint32_t count = static_cast<uint32_t>(Chain(Get(48)).size() * (size / 128));
    for (uint32_t id = 0; id < count; ++id) {
      const uint64_t e = Entry(id);
      std::string stored;
      for (size_t i = 0; i < name.size(); ++i) stored += bytes[e + 2 * i];
      // Names are stored as two-byte units with a terminator, and offset 64 holds the length in
      // bytes including it: 14 for "olesrc". The terminator and the length together keep a longer
      // name with the same beginning from matching.
      if (stored == name && bytes[e + 2 * name.size()] == 0 &&
          static_cast<uint8_t>(bytes[e + 64]) == 2 * (name.size() + 1)) {
        return id;
      }
    }
    // This does not stop the caller. The test looks for failures right after the damage function
    // and ends there, before the wrong entry's file is checked.
    ADD_FAILURE() << "no entry " << name;
    return 0;
  }
  // Offset 116 holds the first sector of the stream. Use it only for streams of 4096 bytes or
  // more: a smaller one lives in the mini stream, and its number does not index the main FAT.
  std::vector<uint32_t> ChainOf(const std::string& name) const {
    return Chain(Get(Entry(Find(name)) + 116));
  }
};

struct DamageCase {
  const char* name;
  // Damages the file and says what a line of check must hold after "doc: fault: ".
  std::function<std::string(SmallCfb*)> damage;
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class KelcfCfbDamage : public KelcfTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(KelcfCfbDamage, CheckNamesTheFaultAndFails) {
  SmallCfb file;
  file.bytes = Fixture("gsf_createole_folder.cfb");
  // An appended sector must start on a sector boundary, which needs a file of whole sectors.
  ASSERT_EQ(0u, file.bytes.size() % file.size);
  // The function changes the bytes and builds the expected message from the same file, so sector
  // and entry numbers are not fixed in the test.
  const std::string fault = GetParam().damage(&file);
  // The checks inside the damage functions are not fatal and only record a failure, so the test
  // has to stop here itself.
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(WriteWholeFile(At("doc"), file.bytes));
  const ProgramResult r = Kelcf({"check", "doc"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "doc: fault: ", fault)) << r.out;
  // The number of faults is left open, since one change can cause more than one: a loop, for
  // example, also cuts off the rest of its chain.
  EXPECT_TRUE(Has(r.out, " found\n")) << r.out;
  EXPECT_FALSE(Has(r.out, ": ok: ")) << r.out;
  // The layout is still shown, with the faults counted.
  const ProgramResult info = Kelcf({"info", "doc"});
  // The header still holds, so info can show the layout and returns 0 where check returns 1.
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_TRUE(Has(info.out, "\nfaults           ")) << info.out;
}

const DamageCase kDamageCases[] = {
    {"AFatLoop",
     [](SmallCfb* f) {
       // The chain must be read before the FAT is changed; afterwards the walk would go round
       // until the length limit.
       const std::vector<uint32_t> chain = f->ChainOf("seventy_k.bin");
       // Sector chain[3] now leads back to chain[1] instead of on to chain[4], so a walk visits
       // chain[0] to chain[3] and then meets chain[1] again. The later call to Find is unaffected,
       // because it follows only the directory chain.
       f->Set(f->FatEntry(chain[3]), chain[1]);
       return "the chain of entry " + std::to_string(f->Find("seventy_k.bin")) +
              " 'seventy_k.bin' comes back to sector " + std::to_string(chain[1]) + ": a loop\n";
     }},
    {"CrossedChains",
     [](SmallCfb* f) {
       const std::vector<uint32_t> five = f->ChainOf("five_k.txt");
       const std::vector<uint32_t> seventy = f->ChainOf("seventy_k.bin");
       // The last sector of five_k.txt held the end mark. Pointing it at the sixth sector of
       // seventy_k.bin makes the two streams share everything from there on.
       f->Set(f->FatEntry(five.back()), seventy[5]);
       // Whichever chain is walked second runs into the other's sector.
       return "runs into sector " + std::to_string(seventy[5]) +
              ", which another chain holds: crossed chains\n";
     }},
    {"AnOrphanSector",
     [](SmallCfb* f) {
       // Taken before the append, while the sector count is still the number of the sector to be
       // added.
       const uint32_t added = f->Sectors();
       // Offset 44 holds the number of FAT sectors, each covering 128 sectors. An added sector
       // beyond that range would have no entry to mark.
       EXPECT_LT(added, f->Get(44) * (f->size / 4)) << "the FAT must cover the added sector";
       f->bytes.append(f->size, '\0');
       // The end mark makes this a taken sector, a chain of one, but no directory entry starts
       // there.
       f->Set(f->FatEntry(added), kEnd);
       return "sector " + std::to_string(added) +
              " is taken in the FAT but no chain reaches it: lost space\n";
     }},
    {"ADirectoryCycle",
     [](SmallCfb* f) {
       // A stream deep in the tree names a storage above it as its sibling.
       const uint32_t above = f->Find("olesrc");
       // Offset 68 is the left sibling link. The stream lies at olesrc/sub/deeper, so the link
       // leads back up to an ancestor and closes a circle.
       f->Set(f->Entry(f->Find("seventy_k.bin")) + 68, above);
       return "entry " + std::to_string(above) +
              " 'olesrc' is reached twice: a cycle through child or sibling links, or two "
              "parents\n";
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, KelcfCfbDamage, ::testing::ValuesIn(kDamageCases),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                           return std::string(info.param.name);
                         });

// Applies the same damage as the AnOrphanSector case, which check reports as a fault. Listing must
// still succeed down to the deepest stream.
TEST_F(KelcfTest, AnOrphanSectorLosesSpaceButTheFileStillReads) {
  SmallCfb file;
  file.bytes = Fixture("gsf_createole_folder.cfb");
  const uint32_t added = file.Sectors();
  file.bytes.append(file.size, '\0');
  file.Set(file.FatEntry(added), kEnd);
  ASSERT_TRUE(WriteWholeFile(At("doc"), file.bytes));
  const ProgramResult r = Kelcf({"ls", "-R", "doc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "olesrc/sub/deeper/seventy_k.bin\n")) << r.out;
}

TEST_F(KelcfTest, ACompoundFileHeaderThatDoesNotHoldIsAFault) {
  std::string bytes = Fixture("gsf_small_v3_512.cfb");
  // The field is stored as FE FF, so changing its first byte gives FFFF. The signature before it
  // is untouched, and the file is still recognised as a compound file.
  bytes[28] = static_cast<char>(0xFF);  // byte order FFFF
  ASSERT_TRUE(WriteWholeFile(At("doc"), bytes));
  const ProgramResult check = Kelcf({"check", "doc"});
  EXPECT_EQ(check.status, 1);
  EXPECT_TRUE(Has(check.out,
                  "doc: fault: the header has the signature but its fixed fields do "
                  "not hold"))
      << check.out;
  EXPECT_TRUE(Has(check.out, "doc: 1 fault found\n")) << check.out;
  const ProgramResult info = Kelcf({"info", "doc"});
  // Unlike the damaged variants above, where info returns 0, here the header itself does not hold
  // and there is no layout to show.
  EXPECT_EQ(info.status, 1);
  EXPECT_TRUE(Has(info.err, "cannot inspect 'doc'")) << info.err;
}

// --- Past 2 GiB -----------------------------------------------------------------

// A sparse version 4 file of 2.5 GiB: 640 FAT sectors (109 in the header, the
// rest in one DIFAT sector), the directory, free sectors, and the stream
// "far" in the last three sectors, past 2 GiB.
struct FarCfb {
  // A FAT sector of 4096 bytes holds 1024 entries, so 640 of them cover exactly these 655360
  // sectors. Changing one number means changing the other.
  static constexpr uint32_t kSectors = 640 * 1024;
  static constexpr uint32_t kFatSectors = 640;
  // The layout runs in order: FAT in sectors 0 to 639, DIFAT in 640, directory in 641. Write
  // depends on this, as it keeps all of them in one buffer from the start of the file.
  static constexpr uint32_t kDifat = 640;
  static constexpr uint32_t kDirectory = 641;
  static constexpr uint32_t kFar = kSectors - 3;
  // 10000 bytes need three sectors of 4096, which is why kFar is kSectors - 3. The size is also
  // above the 4096-byte cutoff, so the stream stays out of the mini stream.
  static constexpr uint32_t kFarBytes = 10000;

  // The header fills one whole sector of 4096 bytes here, hence the + 1. At(kFar) is 655358 * 4096
  // = 2684346368, more than a signed 32-bit offset can hold.
  static uint64_t At(uint32_t sector) { return (static_cast<uint64_t>(sector) + 1) << 12; }
  static std::string FarBytes() {
    std::string bytes(kFarBytes, '\0');
    // The i / 251 term makes each sector start differently: bytes 0, 4096 and 8192 are 0, 16 and
    // 32. With i * 7 alone all three would be 0, and swapped sectors would go unnoticed.
    for (uint32_t i = 0; i < kFarBytes; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
  }
  static void Put16(std::string* b, size_t at, uint16_t v) {
    (*b)[at] = static_cast<char>(v);
    (*b)[at + 1] = static_cast<char>(v >> 8);
  }
  static void Put32(std::string* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<char>(v >> (8 * i));
  }
  static uint32_t FatEntry(uint32_t sector) {
    if (sector < kFatSectors) return 0xFFFFFFFDu;
    if (sector == kDifat) return 0xFFFFFFFCu;
    // Must come before the kFar test, which would otherwise send the last sector on to 655360,
    // past the end of the file. The stream's chain is 655357, 655358, 655359, then kEnd.
    if (sector == kDirectory || sector == kSectors - 1) return kEnd;
    if (sector >= kFar) return sector + 1;
    return kFree;
  }
  static void Entry(std::string* d, size_t at, const std::string& name, uint8_t kind,
                    uint32_t child, uint32_t start, uint32_t size) {
    // Writes no terminator and no padding: the buffer must already be zero there. The length below
    // counts the terminator, so "far" is stored with 8.
    for (size_t i = 0; i < name.size(); ++i) Put16(d, at + 2 * i, static_cast<uint8_t>(name[i]));
    Put16(d, at + 64, static_cast<uint16_t>(2 * (name.size() + 1)));
    (*d)[at + 66] = static_cast<char>(kind);
    (*d)[at + 67] = 1;
    // No left or right sibling. The root has a single child, so the tree needs none.
    Put32(d, at + 68, kFree);
    Put32(d, at + 72, kFree);
    Put32(d, at + 76, child);
    Put32(d, at + 116, start);
    Put32(d, at + 120, size);
  }
  static bool Write(const std::string& path) {
    // Holds the header and sectors 0 to 641, everything in front of the free sectors, and starts
    // as zeros so that only the other values need to be set.
    std::string head(At(kDirectory + 1), '\0');
    static const uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    for (int i = 0; i < 8; ++i) head[i] = static_cast<char>(kSignature[i]);
    Put16(&head, 24, 0x3E);
    Put16(&head, 26, 4);
    Put16(&head, 28, 0xFFFE);
    // Sizes are stored as powers of two: 12 gives sectors of 4096 bytes, and the 6 below gives
    // mini sectors of 64.
    Put16(&head, 30, 12);
    Put16(&head, 32, 6);
    Put32(&head, 40, 1);
    Put32(&head, 44, kFatSectors);
    Put32(&head, 48, kDirectory);
    Put32(&head, 56, 4096);
    Put32(&head, 60, kEnd);
    Put32(&head, 68, kDifat);
    Put32(&head, 72, 1);
    // 109 slots of 4 bytes from offset 76 end exactly at 512. The other 531 FAT sectors are listed
    // in the DIFAT sector.
    for (uint32_t i = 0; i < 109; ++i) Put32(&head, 76 + 4 * i, i);
    // FAT sector n is sector n of the file, so s / 1024 is directly the sector to write to. For s
    // = 655357 that is sector 639, slot 1021.
    for (uint32_t s = 0; s < kSectors; ++s)
      Put32(&head, At(s / 1024) + 4 * (s % 1024), FatEntry(s));
    // Slots 0 to 530 list FAT sectors 109 to 639 and the rest are free. Slot 1023 is left out
    // because it holds the link to the next DIFAT sector, set to kEnd below.
    for (uint32_t i = 0; i < 1023; ++i) {
      Put32(&head, At(kDifat) + 4 * i, 109 + i < kFatSectors ? 109 + i : kFree);
    }
    Put32(&head, At(kDifat) + 4 * 1023, kEnd);
    // The root is entry 0, and its child link 1 is the entry written 128 bytes further on. Start
    // kEnd and size 0 say that there is no mini stream.
    Entry(&head, At(kDirectory), "Root Entry", 5, 1, kEnd, 0);
    Entry(&head, At(kDirectory) + 128, "far", 2, kFree, kFar, kFarBytes);
    std::ofstream out(path, std::ios::binary);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    std::string tail = FarBytes();
    // Filled up to three whole sectors so that the file ends on a sector boundary, at the size the
    // test expects info to print.
    tail.resize(3 * 4096, '\0');
    // Seeking past the written part leaves a gap that reads as zeros. Where the file system
    // supports sparse files, the 2.5 GiB take up little disk space.
    out.seekp(static_cast<std::streamoff>(At(kFar)));
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    return static_cast<bool>(out);
  }
};

TEST_F(KelcfTest, EveryReadCommandWorksOnACompoundFilePast2GiB) {
  ASSERT_TRUE(FarCfb::Write(At("big.cfb")));
  // Guards the purpose of the test: a change to the layout constants that moved the stream below 2
  // GiB would fail here.
  ASSERT_GT(FarCfb::At(FarCfb::kFar), 2ull << 30);
  const std::string far = FarCfb::FarBytes();

  ProgramResult r = Kelcf({"ls", "big.cfb"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ("far\n", r.out);
  r = Kelcf({"cat", "big.cfb", "/far"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == far) << r.out.size() << " bytes";
  r = Kelcf({"info", "big.cfb"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "file size        2684358656 bytes\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "header sectors   FAT 640, DIFAT 1, mini FAT 0, directory 1\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "chains found     FAT 640, DIFAT 1, mini FAT 0, directory 1\n")) << r.out;
  // The 645 used sectors are 640 FAT, 1 DIFAT, 1 directory and 3 of the stream; 655360 - 645
  // leaves 654715 free.
  EXPECT_TRUE(Has(r.out, "sectors          655360: 645 used, 654715 free, 0 taken but unreached\n"))
      << r.out;
  r = Kelcf({"check", "--read", "big.cfb"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "645 of 655360 sectors used; 1 stream read to the end; no faults\n"))
      << r.out;
  r = Kelcf({"export", "big.cfb", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ((HostTree{{"far", far}}), ReadTree("out"));
  r = Kelcf({"copy", "big.cfb", "copy.k3"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The copy is read back from the new file, so the content past 2 GiB must have arrived there
  // whole.
  EXPECT_EQ((DocTree{{"/far", far}}), Tree("copy.k3"));
}

}  // namespace
}  // namespace test
}  // namespace kel

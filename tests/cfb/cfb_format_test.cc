// The records and rules of the standard compound file on their own: header
// checks, directory entries, the order and matching of names, and reading
// every stream of a fixture through the loaded file's chains.
#include "src/cfb/cfb_format.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "src/cfb/cfb_file.h"
#include "src/cfb/cfb_names.h"
#include "tests/cfb/cfb_fixture.h"
#include "tests/support/interface_ref.h"
#include "tests/support/sha256.h"

namespace kel {
namespace test {
namespace {

using cfb::CompareNames;
using cfb::UpperUnit;

// Exercises the header, name and entry functions directly on raw bytes, then loads whole files to
// read their streams. Each header case patches one 16-bit field in a fresh copy of a good file, so
// the result can only come from that field. The last test takes the full path: Load over a memory
// byte array, PlaceOf for a directory index, then ReadStream until nothing more comes.
struct HeaderCase {
  const char* what;
  uint32_t offset;  // of a 16-bit field
  uint16_t value;
  HRESULT expected;
};

// GoogleTest finds this through argument-dependent lookup and shows the case's text in its
// messages instead of the struct's raw bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.what; }

class HeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTest, FixedFieldsDecideTheHeader) {
  std::string file = ReadCfbFixture("gsf_small_v3_512.cfb");
  ASSERT_FALSE(file.empty());
  Put16(&file, GetParam().offset, GetParam().value);
  cfb::Header header;
  EXPECT_EQ(GetParam().expected,
            cfb::DecodeHeader(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &header));
}

// The fixture is version 3 with shift 9, so raising only the version to 4, or only the shift to
// 12, breaks the pair. A wrong signature gives S_FALSE rather than an error, which keeps "not this
// format" apart from "damaged".
INSTANTIATE_TEST_SUITE_P(
    Fields, HeaderTest,
    ::testing::Values(HeaderCase{"minor version 0x3B is taken", 24, 0x3B, S_OK},
                      HeaderCase{"major version 4 needs shift 12", 26, 4, STG_E_INVALIDHEADER},
                      HeaderCase{"major version 5", 26, 5, STG_E_INVALIDHEADER},
                      HeaderCase{"byte order swapped", 28, 0xFEFF, STG_E_INVALIDHEADER},
                      HeaderCase{"sector shift 10", 30, 10, STG_E_INVALIDHEADER},
                      HeaderCase{"sector shift 12 in version 3", 30, 12, STG_E_INVALIDHEADER},
                      HeaderCase{"mini sector shift 7", 32, 7, STG_E_INVALIDHEADER},
                      HeaderCase{"mini stream cutoff 8192", 56, 8192, STG_E_INVALIDHEADER},
                      HeaderCase{"no signature", 0, 0x4B33, S_FALSE}));

TEST(CfbFormat, AShortHeaderIsRefusedAndAMissingSignatureIsNoCompoundFile) {
  const std::string file = ReadCfbFixture("gsf_small_v3_512.cfb");
  cfb::Header header;
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  // 511 bytes hold the signature but not the 512-byte header, so this is an error; 7 bytes cannot
  // even hold the 8-byte signature.
  EXPECT_EQ(STG_E_INVALIDHEADER, cfb::DecodeHeader(bytes, 511, &header));
  EXPECT_EQ(S_FALSE, cfb::DecodeHeader(bytes, 7, &header));
  EXPECT_EQ(S_OK, cfb::DecodeHeader(bytes, 512, &header));
}

TEST(CfbFormat, NamesSortShorterFirstThenByUpperCase) {
  // Length decides first, so "Zzz" follows every two-unit name. Within one length the upper-case
  // units decide: "Ab" comes before "aC" because B is below C.
  const std::u16string sorted[] = {u"a", u"B", u"Ab", u"aC", u"éa", u"Zzz", u"\u00e9\u00e9\u00e9"};
  for (size_t i = 0; i + 1 < sizeof sorted / sizeof sorted[0]; ++i) {
    const std::u16string& a = sorted[i];
    const std::u16string& b = sorted[i + 1];
    EXPECT_LT(CompareNames(a.data(), a.size(), b.data(), b.size()), 0) << i;
    EXPECT_GT(CompareNames(b.data(), b.size(), a.data(), a.size()), 0) << i;
  }
  const std::u16string lower = u"r\u00e9sum\u00e9_\u0101\u03b1\u0436";
  const std::u16string upper = u"R\u00c9SUM\u00c9_\u0100\u0391\u0416";
  EXPECT_EQ(0, CompareNames(lower.data(), lower.size(), upper.data(), upper.size()));
  // The upper case of U+00FF lies outside Latin-1, and U+00F7 is a sign among lower-case letters,
  // so subtracting 0x20 would be wrong for both.
  EXPECT_EQ(u'\u0178', UpperUnit(u'\u00ff'));
  EXPECT_EQ(u'\u00f7', UpperUnit(u'\u00f7'));
  EXPECT_EQ(u'\u3400', UpperUnit(u'\u3400'));
}

TEST(CfbFormat, EntriesDecodeTheirNameOnlyWithItsTerminator) {
  std::string raw(cfb::kEntryBytes, '\0');
  raw[0] = 'A';
  raw[2] = 'b';
  // The length at offset 64 counts bytes including the terminator: two units and a zero unit make
  // 6.
  Put16(&raw, 64, 6);
  raw[66] = cfb::kStreamEntry;
  cfb::Entry entry;
  ASSERT_TRUE(cfb::DecodeEntry(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), &entry));
  EXPECT_TRUE(entry.nameOk);
  EXPECT_EQ(2u, entry.nameUnits);
  // In turn: no terminator, two odd lengths, more than the 64-byte name field, and a length whose
  // last unit is 'b' instead of zero. The entry still decodes each time; only nameOk turns false.
  for (uint16_t length : {0, 1, 5, 66, 4}) {
    Put16(&raw, 64, length);
    ASSERT_TRUE(cfb::DecodeEntry(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), &entry));
    EXPECT_FALSE(entry.nameOk) << length;
  }
  EXPECT_FALSE(cfb::DecodeEntry(reinterpret_cast<const uint8_t*>(raw.data()), 127, &entry));
}

TEST(CfbFormat, EveryStreamReadsThroughItsChainAsTheIndependentReaderSawIt) {
  for (const char* name : kCfbFixtures) {
    JsonValue json;
    ASSERT_TRUE(ReadCfbExpectation(name, &json));
    Ref<KELILockBytes> bytes;
    *bytes.out() = MemoryBytesOf(ReadCfbFixture(name));
    cfb::CompoundFile* file = nullptr;
    ASSERT_EQ(S_OK, cfb::CompoundFile::Load(bytes.get(), cfb::LoadOptions(), &file, nullptr));
    for (const JsonValue& e : json["entries"].items) {
      if (e["type"].text != "stream") continue;
      const uint32_t id = static_cast<uint32_t>(e["dir_index"].AsUint());
      ASSERT_LT(id, file->EntryCount());
      EXPECT_TRUE(file->Reached(id));
      cfb::StreamPlace place = file->PlaceOf(id);
      EXPECT_EQ(e["location"].text == "mini", place.mini) << name << " " << id;
      // 1000 is no multiple of 64 or 512, so later reads start inside a sector.
      std::vector<uint8_t> buffer(1000);
      Sha256 hash;
      uint64_t at = 0;
      uint32_t got = 0;
      // The end of a stream is S_OK with zero bytes, not an error.
      do {
        ASSERT_EQ(S_OK, file->ReadStream(&place, at, buffer.data(), 1000, &got));
        hash.Update(buffer.data(), got);
        at += got;
      } while (got != 0);
      EXPECT_EQ(e["sha256"].text, hash.HexDigest()) << name << " " << id;
    }
    file->Release();
  }
}

}  // namespace
}  // namespace test
}  // namespace kel

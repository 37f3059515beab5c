// convert between the formats, with what each keeps; compact of a standard
// compound file.
#include <cctype>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "kelsyscompfile/kelsyscompfile.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/kelcf_fixture.h"

namespace kel {
namespace test {
namespace {

constexpr uint32_t kRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr uint32_t kWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// A file that cannot be read gives an empty string, not a failure at this point.
std::string Fixture(const std::string& name) {
  std::string content;
  if (!ReadWholeFile(std::string(KEL_CFB_DATA) + "/" + name, &content)) content.clear();
  return content;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The line of 'kelcf info' that counts the file's sectors.
std::string SectorsLine(const std::string& info) {
  // The leading newline makes the match start at the beginning of a line. In "a\nsectors 9\nb" it
  // is found at 1 and the next newline at 11, so 9 characters from 2 on are returned. On a last
  // line without a newline the length is larger than the rest, and substr stops at the end of the
  // text.
  const size_t at = info.find("\nsectors ");
  if (at == std::string::npos) return std::string();
  return info.substr(at + 1, info.find('\n', at + 1) - at - 1);
}

// The root of `file` through a file byte array: opened, or made new as a
// standard compound file of `sectorSize` bytes when that is nonzero. Null on
// failure.
KELIStorage* Root(const std::string& file, uint32_t mode, uint32_t sectorSize = 0) {
  // Allocated with new[] because the byte array takes the name over once its constructor succeeds.
  // The constructor answers through rc, and only after a failure is the name still ours to delete.
  char* narrow = new char[file.size() + 1];
  std::copy(file.begin(), file.end(), narrow);
  narrow[file.size()] = '\0';
  HRESULT rc = S_OK;
  KELNmdFileLockBytes* bytes =
      new KELNmdFileLockBytes(Widen(file).c_str(), narrow, mode, sectorSize != 0 ? 1 : 0, rc);
  if (rc != S_OK) delete[] narrow;
  KELIStorage* root = nullptr;
  if (rc == S_OK && sectorSize != 0) {
    rc = KELNmdCreateCompoundOnILockBytes(bytes, mode, sectorSize, &root);
  } else if (rc == S_OK) {
    rc = KELNmdOpenOnILockBytes(bytes, nullptr, mode, nullptr, 0, &root);
  }
  // Drops the reference from new on every path. A root that was opened holds its own, so the byte
  // array lives as long as the root does.
  bytes->Release();
  return rc == S_OK ? root : nullptr;
}

// Two digits for each byte, in memory order. On a little-endian machine a class id starting with
// 0xABCDEF01 therefore reads "01efcdab"; that does no harm, as both sides of a comparison are made
// by the same code.
std::string Hex(const void* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// Joins the two halves into one number: high 0x01D00000 and low 0x11223344 give
// 0x01D0000011223344.
uint64_t Ticks(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// What kelcf's tree leaves out, for every storage (the root as "/"): its
// class id, and when asked its state bits and times.
struct MarkOptions {
  // Switched on only to compare one standard compound file with another; comparisons that involve
  // the own format leave the state bits out.
  bool bits = false;
  // Switched on only where the target of the conversion is a standard compound file.
  bool times = false;
};
using Marks = std::map<std::string, std::string>;

// Writes one mark for this storage, then calls itself for each storage inside it. A path always
// ends in '/', so the root's child "sub" is listed as "/sub/". It returns void because the ASSERT
// macros need that; a failed one leaves only the current call, while the callers go on with the
// marks made so far.
void MarkStorage(KELIStorage* storage, const std::string& path, const MarkOptions& o, Marks* out) {
  STATSTG stat;
  KELNmdClearStatStg(&stat);
  ASSERT_EQ(S_OK, storage->Stat(&stat, STATFLAG_NONAME));
  std::string mark = "id " + Hex(&stat.clsid, sizeof stat.clsid);
  if (o.bits) mark += " bits " + std::to_string(stat.grfStateBits);
  // The root's times are the format's to keep (its creation time stays 0).
  if (o.times && path != "/") {
    mark += " c " + std::to_string(Ticks(stat.ctime)) + " m " + std::to_string(Ticks(stat.mtime));
  }
  (*out)[path] = mark;
  KELIEnumSTATSTG* items = nullptr;
  ASSERT_EQ(S_OK, storage->EnumElements(0, nullptr, 0, &items));
  // The names are gathered first, so that the enumerator is released before any substorage is
  // opened.
  std::vector<std::u16string> storages;
  STATSTG item;
  uint32_t got = 0;
  while (items->Next(1, &item, &got) == S_OK && got == 1) {
    if (item.type == STGTY_STORAGE) storages.push_back(item.pwcsName);
    // The names of streams are freed here too, although only those of storages are kept.
    KELNmdTaskMemFree(item.pwcsName);
  }
  items->Release();
  for (const std::u16string& name : storages) {
    KELIStorage* sub = nullptr;
    ASSERT_EQ(S_OK, storage->OpenStorage(name.c_str(), nullptr, kRead, nullptr, 0, &sub));
    std::string narrow;
    // ASCII units are kept as they are, others are written as the hex of their two bytes in memory
    // order, which keeps different names on different keys.
    for (char16_t u : name)
      narrow += u < 0x80 ? std::string(1, static_cast<char>(u)) : "\\u" + Hex(&u, sizeof u);
    MarkStorage(sub, path + narrow + "/", o, out);
    sub->Release();
  }
}

// A file that does not open gives no marks. Two such results would compare equal, so the EXPECT is
// what makes the test fail then.
Marks MarksOf(const std::string& file, const MarkOptions& o = MarkOptions()) {
  Marks out;
  KELIStorage* root = Root(file, STGM_READ | STGM_SHARE_DENY_WRITE);
  EXPECT_NE(root, nullptr) << file;
  if (root == nullptr) return out;
  MarkStorage(root, "/", o, &out);
  root->Release();
  return out;
}

// The first bytes of a file: "K3_CFV" for the own format, the signature of
// a standard compound file, and that file's major version.
std::string Kind(const std::string& file) {
  // A file that is absent, unreadable or shorter than 512 bytes, the size of a compound file's
  // header, counts as "none".
  std::string content;
  if (!ReadWholeFile(file, &content) || content.size() < 512) return "none";
  if (content.compare(0, 6, "K3_CFV") == 0) return "k3";
  if (content.compare(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") != 0) return "other";
  // The major version is stored low byte first at offset 26: 3 goes with 512-byte sectors, 4 with
  // 4096-byte ones.
  return content[26] == 3 ? "cfb" : content[26] == 4 ? "cfb4" : "cfb?";
}

// Small and nested documents in both versions, along with office and installer files. Each one
// becomes a test case of its own.
const char* const kCorpus[] = {"gsf_small_v3_512.cfb",     "gsf_small_v4_4096.cfb",
                               "gsf_tree_v3_512.cfb",      "gsf_tree_v4_4096_libgsf_bug.cfb",
                               "gsf_createole_folder.cfb", "wine_small_v3_512.cfb",
                               "lo_hello_from_txt.doc",    "lo_sheet_from_csv.xls",
                               "lo_slides_from_fodp.ppt",  "wixl_minimal.msi"};

// GoogleTest accepts only letters, digits and underscores in a parameter's name, so
// "wixl_minimal.msi" becomes "wixl_minimal_msi". Two corpus files that differ only in such a
// character would clash.
std::string TestName(const char* file) {
  std::string name;
  for (const char* c = file; *c != 0; ++c) name.push_back(isalnum(*c) != 0 ? *c : '_');
  return name;
}

// --- convert -------------------------------------------------------------

class KelcfConvertCorpus : public KelcfTest, public ::testing::WithParamInterface<const char*> {};

// Without a --format option convert goes to the other format: a compound file becomes K3_CFV, and
// that becomes a compound file again. The result is version 3 whatever the source was, so the
// version 4 files of the corpus also come back as "cfb".
TEST_P(KelcfConvertCorpus, RoundTripKeepsTreeBytesAndClassIds) {
  ASSERT_TRUE(WriteWholeFile(At("src"), Fixture(GetParam())));
  const DocTree tree = Tree("src");
  // The tree holds no class ids, so these are compared on their own, after each of the two steps.
  const Marks marks = MarksOf(At("src"));
  ProgramResult r = Kelcf({"convert", "src", "own"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ("k3", Kind(At("own")));
  EXPECT_EQ(tree, Tree("own"));
  EXPECT_EQ(marks, MarksOf(At("own")));
  r = Kelcf({"convert", "own", "back"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ("cfb", Kind(At("back")));
  EXPECT_EQ(tree, Tree("back"));
  EXPECT_EQ(marks, MarksOf(At("back")));
  EXPECT_EQ(0, Kelcf({"check", "--read", "back"}).status);
}

INSTANTIATE_TEST_SUITE_P(Files, KelcfConvertCorpus, ::testing::ValuesIn(kCorpus),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return TestName(info.param);
                         });

class KelcfConvert : public KelcfTest {
 protected:
  // "marked": a version 3 file whose storages carry class ids, state bits
  // and times, as another writer leaves them.
  void MakeMarked() {
    // Sectors of 512 bytes are what makes the new file version 3.
    KELIStorage* root = Root(At("marked"), kWrite, 512);
    ASSERT_NE(root, nullptr);
    const CLSID rootId = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
    const CLSID subId = {0x44444444, 0x5555, 0x6666, {9, 10, 11, 12, 13, 14, 15, 16}};
    const FILETIME created = {0x11223344, 0x01D00000};
    const FILETIME changed = {0x55667788, 0x01D80000};
    KELIStorage* sub = nullptr;
    KELIFStream* stream = nullptr;
    // 5000 bytes lie above the 4096-byte limit for the mini stream, so the data takes ordinary
    // sectors.
    const std::string data(5000, 'q');
    uint32_t written = 0;
    ASSERT_EQ(S_OK, root->SetClass(rootId));
    ASSERT_EQ(S_OK, root->SetStateBits(0x5A, 0xFFFFFFFFu));
    ASSERT_EQ(S_OK, root->CreateStorage(u"sub", kWrite, 0, 0, &sub));
    ASSERT_EQ(S_OK, sub->SetClass(subId));
    // The highest and the lowest bit are set, so a copy that narrows the value or loses its sign
    // bit shows up.
    ASSERT_EQ(S_OK, sub->SetStateBits(0x80000001u, 0xFFFFFFFFu));
    ASSERT_EQ(S_OK, sub->CreateStream(u"s", kWrite, 0, 0, &stream));
    ASSERT_EQ(S_OK, stream->Write(data.data(), static_cast<uint32_t>(data.size()), &written));
    stream->Release();
    sub->Release();
    // Set through the parent after the stream and the storage are released, so that no later write
    // to them can move the times. The null leaves the access time alone.
    ASSERT_EQ(S_OK, root->SetElementTimes(u"sub", &created, nullptr, &changed));
    ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));
    root->Release();
  }
};

TEST_F(KelcfConvert, OwnFormatBecomesAVersion3FileWithStorageTimesAndBack) {
  MakeSample("d.k3");
  const CLSID id = {0xABCDEF01, 0x2345, 0x6789, {0xA, 0xB, 0xC, 0xD, 0xE, 0xF, 1, 2}};
  SetClassOfChild("d.k3", u"", id);
  SetClassOfChild("d.k3", u"dir", id);
  // Bits off, times on.
  const MarkOptions times{false, true};
  ProgramResult r = Kelcf({"convert", "d.k3", "d.cfb"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "d.cfb: a standard compound file, version 3")) << r.out;
  EXPECT_EQ("cfb", Kind(At("d.cfb")));
  EXPECT_EQ(SampleTree(), Tree("d.cfb"));
  EXPECT_EQ(MarksOf(At("d.k3"), times), MarksOf(At("d.cfb"), times));
  r = Kelcf({"convert", "d.cfb", "back.k3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ("k3", Kind(At("back.k3")));
  EXPECT_EQ(SampleTree(), Tree("back.k3"));
  // On the way back to the own format only the class ids are compared, not the times.
  EXPECT_EQ(MarksOf(At("d.k3")), MarksOf(At("back.k3")));
}

// Goes from version 3 to 4, back to 3 and then to the own format. The option is given in a
// different way each time: as a separate word, joined with '=', and after the file names.
TEST_F(KelcfConvert, TheFormatOptionChoosesTheTarget) {
  MakeMarked();
  const MarkOptions all{true, true};
  ProgramResult r = Kelcf({"convert", "--format", "cfb4", "marked", "v4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ("cfb4", Kind(At("v4")));
  EXPECT_EQ(Tree("marked"), Tree("v4"));
  // Class ids, state bits and storage times all go across.
  EXPECT_EQ(MarksOf(At("marked"), all), MarksOf(At("v4"), all));
  // 2147483649 is 0x80000001, the value MakeMarked sets. Looking for the number itself rules out
  // that both sides match only because neither has the bits.
  EXPECT_TRUE(Has(MarksOf(At("v4"), all)["/sub/"], "bits 2147483649"))
      << MarksOf(At("v4"), all)["/sub/"];
  r = Kelcf({"convert", "--format=cfb", "v4", "v3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ("cfb", Kind(At("v3")));
  EXPECT_EQ(MarksOf(At("marked"), all), MarksOf(At("v3"), all));
  r = Kelcf({"convert", "v3", "own", "--format", "k3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ("k3", Kind(At("own")));
  EXPECT_EQ(Tree("marked"), Tree("own"));
  EXPECT_EQ(MarksOf(At("marked")), MarksOf(At("own")));
}

TEST_F(KelcfConvert, NeverReplacesAnExistingTarget) {
  MakeSample("d.k3");
  ASSERT_TRUE(WriteWholeFile(At("taken"), "keep me"));
  ProgramResult r = Kelcf({"convert", "d.k3", "taken"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "STG_E_FILEALREADYEXISTS")) << r.err;
  std::string kept;
  ASSERT_TRUE(ReadWholeFile(At("taken"), &kept));
  EXPECT_EQ("keep me", kept);
  // Not even onto itself.
  std::string before;
  ASSERT_TRUE(ReadWholeFile(At("d.k3"), &before));
  // Source and target are the same file here, so its bytes are compared with those read before the
  // call.
  EXPECT_EQ(1, Kelcf({"convert", "d.k3", "d.k3"}).status);
  ASSERT_TRUE(ReadWholeFile(At("d.k3"), &kept));
  // A plain comparison under EXPECT_TRUE keeps the binary content out of the failure message.
  EXPECT_TRUE(before == kept);
}

TEST_F(KelcfConvert, AFailureLeavesNoTarget) {
  MakeSample("d.k3");
  // 32 units: more than a standard compound file's name holds.
  AddStream("d.k3", u"a_name_of_thirty_two_code_units_", "x");
  // The source is readable and the conversion fails on one element. The message has to name the
  // target and that element, and no partly written d.cfb may stay behind.
  ProgramResult r = Kelcf({"convert", "d.k3", "d.cfb"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "d.cfb:/a_name_of_thirty_two_code_units_")) << r.err;
  EXPECT_FALSE(FileExists(At("d.cfb")));
  // With no source to read, the target must not be created either.
  r = Kelcf({"convert", "missing", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(FileExists(At("out")));
}

// Status 2 stands for a wrong command line, as against 1 for a conversion that failed. The cases
// are too few names, too many, and an unknown format. They have 2, 4 and 5 arguments, so the
// printed size tells which one failed.
TEST_F(KelcfConvert, WrongUsage) {
  for (const Args& args : {Args{"convert", "a"}, Args{"convert", "a", "b", "c"},
                           Args{"convert", "--format", "doc", "a", "b"}}) {
    EXPECT_EQ(2, Kelcf(args).status) << args.size();
  }
}

// --- compact -------------------------------------------------------------

class KelcfCfbCompact : public KelcfTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(KelcfCfbCompact, LeavesNoFreeSectorAndTheSameContent) {
  ASSERT_EQ(0, Kelcf({"create", "--format", GetParam(), "doc"}).status);
  ASSERT_TRUE(WriteWholeFile(At("big"), std::string(100000, 'b')));
  ASSERT_EQ(0, Kelcf({"put", "doc", "/keep/big", "big"}).status);
  // Written after /keep/big and removed below, this leaves a gap of at least 196 sectors of 512
  // bytes, or 25 of 4096.
  ASSERT_EQ(0, Kelcf({"put", "doc", "/gone", "big"}).status);
  ASSERT_EQ(0, Kelcf({"put", "doc", "/small"}, "small").status);
  ASSERT_EQ(0, Kelcf({"rm", "doc", "/gone"}).status);
  // Compacting proves something only if there is a free sector to begin with.
  EXPECT_FALSE(Has(SectorsLine(Kelcf({"info", "doc"}).out), " used, 0 free,"));
  const DocTree tree = Tree("doc");
  const Marks marks = MarksOf(At("doc"));
  const ProgramResult r = Kelcf({"compact", "doc"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string info = Kelcf({"info", "doc"}).out;
  // Besides free sectors, none may be marked as taken without being reached from the document.
  EXPECT_TRUE(Has(SectorsLine(info), " used, 0 free, 0 taken but unreached")) << info;
  // The parameter serves as the --format value and as the expected kind, so compacting has to keep
  // the file's version.
  EXPECT_EQ(GetParam(), Kind(At("doc")));
  EXPECT_EQ(tree, Tree("doc"));
  EXPECT_EQ(marks, MarksOf(At("doc")));
  EXPECT_EQ(0, Kelcf({"check", "--read", "doc"}).status);
}

// Both values are valid test names already and need no rewriting.
INSTANTIATE_TEST_SUITE_P(Formats, KelcfCfbCompact, ::testing::Values("cfb", "cfb4"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
}  // namespace test
}  // namespace kel

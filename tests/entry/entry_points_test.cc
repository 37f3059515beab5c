// The exported entry points: back-end selection by STGFORMAT, opening by
// content, the own tests of files and byte arrays, the class id functions.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "tests/entry/entry_fixture.h"
#include "tests/support/temp_dir.h"

namespace kel {
namespace test {
namespace {

// Runs the exported creating, opening and recognising functions end to end and checks their result
// codes, out pointers and stored bytes. The fixture gives each test a temporary directory and
// starts it with STGFORMAT absent and the own back-end selected. Tests then change back-ends
// through the guard, and the next selecting call picks the change up. Documents are made either at
// a path in that directory or on an owning memory array, whose reference the test releases itself.
const GUID kClass = {0xCAFEBABE, 0x1234, 0x5678, {1, 1, 2, 3, 5, 8, 13, 21}};

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes the framework skip the test body, so no test runs on an empty
    // path.
    ASSERT_FALSE(dir.Path().empty());
    // The variable goes first: while it is set, the next selecting call would read it and override
    // the 'D' stored below.
    guard.Unset();
    SetBackEndSelector('D');
  }
  std::u16string Path(const char* name) { return dir.WideFile(name); }
  // Creates a committed own-format document at `name`.
  void MakeDocument(const char* name) {
    // A failed ASSERT returns from this helper only; the calling test carries on with its failure
    // recorded.
    KELIStorage* root = nullptr;
    ASSERT_EQ(S_OK, KELNmdCreateDocFile(Path(name).c_str(), kCreateRW, 0, &root));
    ASSERT_EQ(S_OK, root->Commit(0));
    root->Release();
  }
  TempDir dir;
  SelectorGuard guard;
};

TEST_F(EntryTest, WithoutStgformatTheOwnBackEndCreates) {
  MakeDocument("doc");
  EXPECT_EQ(S_OK, KELNmdIsStorageFile(Path("doc").c_str()));
  std::string content;
  ASSERT_TRUE(ReadWholeFile(dir.File("doc"), &content));
  // The text has seven characters, so comparing eight bytes also covers the zero that ends the
  // signature.
  EXPECT_EQ(0, std::memcmp(content.data(), "K3_CFV2", 8));
}

struct SelectorCase {
  const char* value;
  bool own;
};

// The test framework finds this by argument type and prints the value in failure messages instead
// of the struct's raw bytes.
void PrintTo(const SelectorCase& c, std::ostream* os) { *os << "\"" << c.value << "\""; }

class SelectorTest : public EntryTest, public ::testing::WithParamInterface<SelectorCase> {};

TEST_P(SelectorTest, FirstByteOfStgformatSelects) {
  // Made before STGFORMAT is set, so this file is in the own format for every parameter.
  MakeDocument("existing");
  guard.Set(GetParam().value);
  // Release is reached only after S_OK, by which time the call must have replaced this bogus
  // value.
  KELIStorage* root = reinterpret_cast<KELIStorage*>(0x1);
  HRESULT rc = KELNmdCreateDocFile(Path("new").c_str(), kCreateRW, 0, &root);
  KELILockBytes* bytes = NewOwningArray();
  KELIStorage* onBytes = nullptr;
  HRESULT rcBytes = KELNmdCreateOnILockBytes(bytes, kCreateRW, 0, &onBytes);
  if (GetParam().own) {
    ASSERT_EQ(S_OK, rc);
    root->Release();
    ASSERT_EQ(S_OK, rcBytes);
    onBytes->Release();
    EXPECT_EQ(S_OK, KELNmdIsStorageFile(Path("existing").c_str()));
  } else {
    // The platform's back-end makes standard compound files, which its tests
    // know; it does not know the own format.
    ASSERT_EQ(S_OK, rc);
    root->Release();
    ASSERT_EQ(S_OK, rcBytes);
    onBytes->Release();
    EXPECT_EQ(S_OK, KELNmdIsStorageFile(Path("new").c_str()));
    EXPECT_EQ(S_OK, KELNmdIsStorageILockBytes(bytes));
    // Readable but foreign content gives S_FALSE, which is not an error code.
    EXPECT_EQ(S_FALSE, KELNmdIsStorageFile(Path("existing").c_str()));
  }
  // The test keeps its own reference until here, because the array is still examined after the
  // storage on it was released.
  bytes->Release();
}

// "D" and "Dxyz" show that only the first byte counts, "d" that its case matters.
INSTANTIATE_TEST_SUITE_P(Values, SelectorTest,
                         ::testing::Values(SelectorCase{"D", true}, SelectorCase{"Dxyz", true},
                                           SelectorCase{"d", false}, SelectorCase{"X", false},
                                           SelectorCase{"", false}));

TEST_F(EntryTest, RemovingStgformatKeepsTheLastSelection) {
  guard.Set("x");
  // Called for its side effect: it reads STGFORMAT and refreshes the selector, even though the
  // file it asks about does not exist.
  EXPECT_EQ(STG_E_FILENOTFOUND, KELNmdIsStorageFile(Path("none").c_str()));
  guard.Unset();
  KELIStorage* root = nullptr;
  ASSERT_EQ(S_OK, KELNmdCreateDocFile(Path("new").c_str(), kCreateRW, 0, &root));
  root->Release();
  EXPECT_EQ(S_OK, KELNmdIsStorageFile(Path("new").c_str()));  // a standard compound file
  guard.Set("D");
  // kCreateRW carries STGM_CREATE, so the file left by the other back-end is replaced and the name
  // can be used again.
  ASSERT_EQ(S_OK, KELNmdCreateDocFile(Path("new").c_str(), kCreateRW, 0, &root));
  root->Release();
}

TEST_F(EntryTest, OpeningDecidesByContentWhateverTheSelector) {
  MakeDocument("doc");
  guard.Set("P");
  KELIStorage* root = nullptr;
  // The selector now names the other back-end, so success means the file's signature decided.
  ASSERT_EQ(S_OK, KELNmdOpenStorage(Path("doc").c_str(), nullptr, kOpenRW, nullptr, 0, &root));
  root->Release();
  KELILockBytes* bytes = NewOwningArray();
  guard.Set("D");
  ASSERT_EQ(S_OK, KELNmdCreateOnILockBytes(bytes, kCreateRW, 0, &root));
  // Commits the new document before the array is reopened under the other selector.
  ASSERT_EQ(S_OK, root->Commit(0));
  root->Release();
  guard.Set("P");
  ASSERT_EQ(S_OK, KELNmdOpenOnILockBytes(bytes, nullptr, kOpenRW, nullptr, 0, &root));
  root->Release();
  bytes->Release();
}

TEST_F(EntryTest, FailedOpensLeaveTheOutPointerNull) {
  // A non-null start value proves that the failing call itself stores null; the same trick is
  // repeated before the later calls.
  KELIStorage* root = reinterpret_cast<KELIStorage*>(0x1);
  EXPECT_EQ(STG_E_FILENOTFOUND,
            KELNmdOpenStorage(Path("missing").c_str(), nullptr, kOpenRW, nullptr, 0, &root));
  EXPECT_EQ(nullptr, root);
  // Two hundred equal bytes carry no signature, so this open fails on content and not on a missing
  // file.
  ASSERT_TRUE(WriteWholeFile(dir.File("junk"), std::string(200, 'j')));
  root = reinterpret_cast<KELIStorage*>(0x1);
  EXPECT_TRUE(
      KEL_FAILED(KELNmdOpenStorage(Path("junk").c_str(), nullptr, kOpenRW, nullptr, 0, &root)));
  EXPECT_EQ(nullptr, root);
  KELILockBytes* empty = NewOwningArray();
  root = reinterpret_cast<KELIStorage*>(0x1);
  EXPECT_TRUE(KEL_FAILED(KELNmdOpenOnILockBytes(empty, nullptr, kOpenRW, nullptr, 0, &root)));
  EXPECT_EQ(nullptr, root);
  empty->Release();
  // With nowhere to store a root, the call reports the pointer and does not write through it.
  EXPECT_EQ(STG_E_INVALIDPOINTER, KELNmdCreateDocFile(Path("x").c_str(), kCreateRW, 0, nullptr));
  EXPECT_EQ(STG_E_INVALIDPOINTER,
            KELNmdOpenStorage(Path("x").c_str(), nullptr, kOpenRW, nullptr, 0, nullptr));
  // Creating needs write access, for a root as well.
  root = reinterpret_cast<KELIStorage*>(0x1);
  EXPECT_EQ(STG_E_INVALIDFLAG, KELNmdCreateDocFile(Path("ro").c_str(), STGM_READ, 0, &root));
  EXPECT_EQ(nullptr, root);
}

TEST_F(EntryTest, OwnFileTest) {
  // Units of 0x80 or more are refused before the file system is asked.
  EXPECT_EQ(STG_E_INVALIDNAME, KELNmdIsStorageFile((Path("missing") + u"\u00e9").c_str()));
  EXPECT_EQ(STG_E_INVALIDNAME, KELNmdIsStorageFile(nullptr));
  EXPECT_EQ(STG_E_FILENOTFOUND, KELNmdIsStorageFile(Path("missing").c_str()));
  // Five bytes cannot fill the eight-byte signature; a file that short is a read fault and not
  // S_FALSE.
  ASSERT_TRUE(WriteWholeFile(dir.File("short"), "K3_CF"));
  EXPECT_EQ(STG_E_READFAULT, KELNmdIsStorageFile(Path("short").c_str()));
  // The length is given because the text holds a zero: 7 characters, the zero and 4 more make 12.
  // Without it the string would stop at 7.
  ASSERT_TRUE(WriteWholeFile(dir.File("v2"), std::string("K3_CFV2\0rest", 12)));
  EXPECT_EQ(S_OK, KELNmdIsStorageFile(Path("v2").c_str()));
  // Differs from the accepted signature in the seventh byte alone.
  ASSERT_TRUE(WriteWholeFile(dir.File("v1"), std::string("K3_CFV1\0rest", 12)));
  EXPECT_EQ(S_FALSE, KELNmdIsStorageFile(Path("v1").c_str()));
  ASSERT_TRUE(WriteWholeFile(dir.File("bare"), std::string("VELOX_K3 CB0001", 15)));
  EXPECT_EQ(S_FALSE, KELNmdIsStorageFile(Path("bare").c_str()));
}

TEST_F(EntryTest, OwnByteArrayTest) {
  EXPECT_EQ(E_FAIL, KELNmdIsStorageILockBytes(nullptr));
  // Lives on the stack, so unlike the arrays from NewOwningArray it must not be released.
  KELNmdMemLockBytes empty;  // no block at all
  EXPECT_EQ(STG_E_READFAULT, KELNmdIsStorageILockBytes(&empty));
  KELILockBytes* bytes = NewOwningArray();
  KELIStorage* root = nullptr;
  ASSERT_EQ(S_OK, KELNmdCreateOnILockBytes(bytes, kCreateRW, 0, &root));
  // The root is neither committed nor released yet, so creating alone has put the signature in the
  // array.
  EXPECT_EQ(S_OK, KELNmdIsStorageILockBytes(bytes));
  root->Release();
  bytes->Release();
  // A short array compares with zeros where nothing came.
  KELILockBytes* shortArray = NewOwningArray();
  ULARGE_INTEGER at;
  at.QuadPart = 0;
  uint32_t n = 0;
  // Writes seven bytes without the closing zero. The missing eighth compares as zero, so the array
  // passes where a short file gave a read fault.
  ASSERT_EQ(S_OK, shortArray->WriteAt(at, "K3_CFV2", 7, &n));
  EXPECT_EQ(S_OK, KELNmdIsStorageILockBytes(shortArray));
  shortArray->Release();
}

TEST_F(EntryTest, ClassIdFunctions) {
  // Filled beforehand so that the comparison below shows the failed read left it untouched.
  GUID out = kClass;
  EXPECT_EQ(E_FAIL, KELReadClassStg(nullptr, &out));
  EXPECT_EQ(0, std::memcmp(&out, &kClass, sizeof(GUID)));
  EXPECT_EQ(E_FAIL, KELWriteClassStg(nullptr, kClass));
  EXPECT_EQ(STG_E_UNIMPLEMENTEDFUNCTION, KELReadClassStm(nullptr, nullptr));
  KELILockBytes* bytes = NewOwningArray();
  KELIStorage* root = nullptr;
  ASSERT_EQ(S_OK, KELNmdCreateOnILockBytes(bytes, kCreateRW, 0, &root));
  ASSERT_EQ(S_OK, KELWriteClassStg(root, kClass));
  GUID back = {};
  // Reads through the same open root without a commit in between, so the id must be visible there
  // at once.
  ASSERT_EQ(S_OK, KELReadClassStg(root, &back));
  EXPECT_EQ(0, std::memcmp(&back, &kClass, sizeof(GUID)));
  EXPECT_EQ(STG_E_INVALIDPOINTER, KELReadClassStg(root, nullptr));
  KELIFStream* s = nullptr;
  ASSERT_EQ(S_OK, root->CreateStream(u"s", kOpenRW, 0, 0, &s));
  // A real stream gets the same refusal as the null one above.
  EXPECT_EQ(STG_E_UNIMPLEMENTEDFUNCTION, KELReadClassStm(s, &back));
  s->Release();
  root->Release();
  bytes->Release();
}

}  // namespace
}  // namespace test
}  // namespace kel

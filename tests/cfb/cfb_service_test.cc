// The platform's structured-storage service as the standard compound file
// back-end provides it, and how the entry points route to it: tests by
// content, opens by path and on byte arrays whatever the selector, writing
// refused with nothing changed, and the file's sharing lock.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "kelsyscompfile/file_lock_bytes.h"
#include "kelsyscompfile/functions.h"
#include "src/platform/platform.h"
#include "tests/cfb/cfb_fixture.h"
#include "tests/entry/entry_fixture.h"
#include "tests/support/interface_ref.h"
#include "tests/support/temp_dir.h"

namespace kel {
namespace test {
namespace {

// Runs the entry points and the platform functions beneath them against a compound file copied
// from a fixture into a temporary directory. cfbFile keeps the original bytes, the yardstick for
// tests that expect a refused call to change nothing. The selector decides what a plain create
// makes: with D an own-format document, with X a compound file. Tests therefore set it before they
// create, whereas opens are expected to go by the content. File locks last as long as the root
// object, so tests reset it before they reopen for different access.
const char kFixture[] = "gsf_small_v3_512.cfb";

class ServiceTest : public ::testing::Test {
 protected:
  // With the guard unset, D set by the call is in force; tests that need another back-end override
  // it through guard.Set.
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    cfbFile = ReadCfbFixture(kFixture);
    ASSERT_FALSE(cfbFile.empty());
    ASSERT_TRUE(WriteWholeFile(dir.File("doc.cfb"), cfbFile));
    guard.Unset();
    SetBackEndSelector('D');
  }
  std::u16string Path(const char* name) { return dir.WideFile(name); }
  // Needs D selected, else KELNmdCreateDocFile would make a compound file under this name. The
  // root is committed and released before returning, so the caller can read or reopen the file at
  // once.
  void MakeOwnDocument(const char* name) {
    KELIStorage* root = nullptr;
    ASSERT_EQ(S_OK, KELNmdCreateDocFile(Path(name).c_str(), kCreateRW, 0, &root));
    ASSERT_EQ(S_OK, root->Commit(0));
    root->Release();
  }
  TempDir dir;
  SelectorGuard guard;
  std::string cfbFile;
};

TEST_F(ServiceTest, BadCreatesAndBadArgumentsAnswerClearly) {
  using namespace kel::platform;
  // The pointer starts at a value that is not null, here and before the later calls, so that the
  // null check proves the failing call cleared it.
  KELIStorage* storage = reinterpret_cast<KELIStorage*>(1);
  // A new document that could not be written to is refused before the file is made.
  EXPECT_EQ(STG_E_INVALIDFLAG, StgCreateDocfile(Path("new").c_str(), 0, 0, &storage));
  EXPECT_EQ(nullptr, storage);
  EXPECT_FALSE(FileExists(dir.File("new")));
  storage = reinterpret_cast<KELIStorage*>(1);
  EXPECT_EQ(STG_E_INVALIDFLAG,
            StgCreateDocfile(Path("new").c_str(), kCreateRW | STGM_TRANSACTED, 0, &storage));
  EXPECT_EQ(nullptr, storage);
  EXPECT_FALSE(FileExists(dir.File("new")));
  storage = reinterpret_cast<KELIStorage*>(1);
  // Sector sizes are 512 or 4096; 1024 lies between them and is turned down before a file appears.
  EXPECT_EQ(STG_E_INVALIDPARAMETER,
            StgCreateDocfileSized(Path("new").c_str(), kCreateRW, 1024, &storage));
  EXPECT_EQ(nullptr, storage);
  EXPECT_FALSE(FileExists(dir.File("new")));
  storage = reinterpret_cast<KELIStorage*>(1);
  EXPECT_EQ(STG_E_INVALIDPOINTER, StgCreateDocfileOnILockBytes(nullptr, kCreateRW, 0, &storage));
  EXPECT_EQ(nullptr, storage);
  storage = reinterpret_cast<KELIStorage*>(1);
  EXPECT_EQ(STG_E_FILENOTFOUND,
            StgOpenStorage(Path("missing").c_str(), nullptr, kReadMode, nullptr, 0, &storage));
  EXPECT_EQ(nullptr, storage);
  storage = reinterpret_cast<KELIStorage*>(1);
  EXPECT_EQ(STG_E_INVALIDPOINTER,
            StgOpenStorageOnILockBytes(nullptr, nullptr, kReadMode, nullptr, 0, &storage));
  EXPECT_EQ(nullptr, storage);
  EXPECT_EQ(STG_E_INVALIDPOINTER,
            StgOpenStorage(Path("doc.cfb").c_str(), nullptr, kReadMode, nullptr, 0, nullptr));
  // The two tests treat null differently: a missing path counts as a bad name, a missing byte
  // array as a general failure.
  EXPECT_EQ(STG_E_INVALIDNAME, StgIsStorageFile(nullptr));
  EXPECT_EQ(E_FAIL, StgIsStorageILockBytes(nullptr));
}

// Besides "cfb" and "own", `content` may be "cfb header only" or "cfb cut short"; Content() turns
// these four into bytes and passes other text through as it stands.
struct TestCase {
  const char* what;
  const char* content;  // "cfb", "own", or literal bytes
  HRESULT expected;
};

void PrintTo(const TestCase& c, std::ostream* os) { *os << c.what; }

class ContentTest : public ServiceTest, public ::testing::WithParamInterface<TestCase> {
 protected:
  std::string Content() {
    const std::string kind = GetParam().content;
    if (kind == "cfb") return cfbFile;
    if (kind == "own") {
      // Relies on the selector still being D from SetUp.
      MakeOwnDocument("own");
      std::string own;
      ReadWholeFile(dir.File("own"), &own);
      return own;
    }
    if (kind == "cfb header only") return cfbFile.substr(0, 512);
    if (kind == "cfb cut short") return cfbFile.substr(0, 300);
    return kind;
  }
};

TEST_P(ContentTest, AnySelectorButDTellsCompoundFilesByContent) {
  // Must come before guard.Set("X") below: for the "own" case Content() creates a document, and
  // under X that would be a compound file.
  const std::string content = Content();
  ASSERT_TRUE(WriteWholeFile(dir.File("probe"), content));
  guard.Set("X");
  EXPECT_EQ(GetParam().expected, KELNmdIsStorageFile(Path("probe").c_str()));
  Ref<KELILockBytes> bytes;
  *bytes.out() = MemoryBytesOf(content);
  ASSERT_NE(nullptr, bytes.get());
  EXPECT_EQ(GetParam().expected, KELNmdIsStorageILockBytes(bytes.get()));
}

// The 512-byte header alone is enough for a yes, while 300 bytes of the same file are not,
// although they begin with the right signature. Five bytes are fewer than the eight the signature
// has.
INSTANTIATE_TEST_SUITE_P(
    Contents, ContentTest,
    ::testing::Values(TestCase{"a compound file", "cfb", S_OK},
                      TestCase{"its header alone", "cfb header only", S_OK},
                      TestCase{"a compound file cut inside its header", "cfb cut short", S_FALSE},
                      TestCase{"an own-format document", "own", S_FALSE},
                      TestCase{"text", "plain text, not a document at all", S_FALSE},
                      TestCase{"five bytes", "\xD0\xCF\x11\xE0\xA1", S_FALSE}));

TEST_F(ServiceTest, TestsAnswerTheFailureWhereNothingCanBeRead) {
  guard.Set("X");
  EXPECT_EQ(STG_E_FILENOTFOUND, KELNmdIsStorageFile(Path("missing").c_str()));
  KELILockBytes* empty = NewOwningArray();
  // An empty array yields a read fault and not S_FALSE, which is kept for content that was read
  // and found to be something else.
  EXPECT_EQ(STG_E_READFAULT, KELNmdIsStorageILockBytes(empty));
  empty->Release();
  EXPECT_EQ(E_FAIL, KELNmdIsStorageILockBytes(nullptr));
  // With the own back-end selected the own test answers, and it does not
  // know this format.
  guard.Set("D");
  EXPECT_EQ(S_FALSE, KELNmdIsStorageFile(Path("doc.cfb").c_str()));
}

TEST_F(ServiceTest, OpensGoToThisBackEndWhateverTheSelector) {
  // Each pass opens the same content by path and from memory, and both trees must agree; the count
  // of 47 keeps two empty trees from passing.
  for (const char* selector : {"D", "X"}) {
    guard.Set(selector);
    Ref<KELIStorage> root;
    ASSERT_EQ(S_OK, KELNmdOpenStorage(Path("doc.cfb").c_str(), nullptr, kReadMode, nullptr, 0,
                                      root.out()))
        << selector;
    Tree tree;
    EXPECT_EQ(S_OK, ReadTree(root.get(), &tree));
    EXPECT_EQ(47u, tree.size());
    Ref<KELILockBytes> bytes;
    *bytes.out() = MemoryBytesOf(cfbFile);
    Ref<KELIStorage> onBytes;
    ASSERT_EQ(S_OK,
              KELNmdOpenOnILockBytes(bytes.get(), nullptr, kReadMode, nullptr, 0, onBytes.out()));
    Tree again;
    EXPECT_EQ(S_OK, ReadTree(onBytes.get(), &again));
    EXPECT_EQ(tree, again);
  }
  // Own-format documents still open through the own back-end.
  guard.Set("D");
  // The document has to be made while D is selected; the switch to X afterwards is what puts the
  // open to the test.
  MakeOwnDocument("own");
  guard.Set("X");
  Ref<KELIStorage> own;
  EXPECT_EQ(S_OK, KELNmdOpenStorage(Path("own").c_str(), nullptr, kOpenRW, nullptr, 0, own.out()));
}

// A single expected result covers both ways of opening, by path and on a byte array.
struct ModeCase {
  const char* what;
  uint32_t mode;
  HRESULT expected;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.what; }

class WriteOpenTest : public ServiceTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(WriteOpenTest, ModesThisBackEndCannotHonourAreRefusedWithNothingChanged) {
  KELIStorage* root = reinterpret_cast<KELIStorage*>(1);
  EXPECT_EQ(GetParam().expected, KELNmdOpenStorage(Path("doc.cfb").c_str(), nullptr,
                                                   GetParam().mode, nullptr, 0, &root));
  EXPECT_EQ(nullptr, root);
  Ref<KELILockBytes> bytes;
  *bytes.out() = MemoryBytesOf(cfbFile);
  root = reinterpret_cast<KELIStorage*>(1);
  EXPECT_EQ(GetParam().expected,
            KELNmdOpenOnILockBytes(bytes.get(), nullptr, GetParam().mode, nullptr, 0, &root));
  EXPECT_EQ(nullptr, root);
  std::string after;
  ASSERT_TRUE(ReadWholeFile(dir.File("doc.cfb"), &after));
  EXPECT_EQ(cfbFile, after);
  void* block = nullptr;
  uint64_t size = 0;
  // The memory behind the array is compared as well as the file on disk, so a refused open may not
  // have touched either. The string is built with an explicit size because the content holds zero
  // bytes.
  ASSERT_EQ(S_OK, KELNmdGetMemFromILockBytes(bytes.get(), &block, &size));
  EXPECT_EQ(cfbFile, std::string(static_cast<const char*>(block), size));
}

// Access values are 0, 1 and 2 for read, write and both, so 3 names none of them. The last two
// cases ask for mere reading and are refused for their extra flag alone.
INSTANTIATE_TEST_SUITE_P(
    Modes, WriteOpenTest,
    ::testing::Values(
        ModeCase{"transacted writing", STGM_READWRITE | STGM_TRANSACTED | STGM_SHARE_DENY_WRITE,
                 STG_E_INVALIDFLAG},
        ModeCase{"transacted write only", STGM_WRITE | STGM_TRANSACTED | STGM_SHARE_EXCLUSIVE,
                 STG_E_INVALIDFLAG},
        ModeCase{"priority writing", STGM_READWRITE | STGM_PRIORITY, STG_E_INVALIDFLAG},
        ModeCase{"delete on release", STGM_READWRITE | STGM_DELETEONRELEASE, STG_E_INVALIDFLAG},
        ModeCase{"an access value no mode has", 3, STG_E_INVALIDFLAG},
        ModeCase{"create on an open", STGM_READ | STGM_CREATE, STG_E_INVALIDFLAG},
        ModeCase{"convert", STGM_READ | STGM_CONVERT, STG_E_INVALIDFLAG}));

TEST_F(ServiceTest, AnOpenByPathHoldsTheSharedLockOfAReader) {
  Ref<KELIStorage> root;
  ASSERT_EQ(S_OK,
            KELNmdOpenStorage(Path("doc.cfb").c_str(), nullptr, kReadMode, nullptr, 0, root.out()));
  HRESULT rc = S_OK;
  // The constructor reports through rc, and the object exists even when the open failed, so it
  // must be released either way.
  auto* writer = new KELNmdFileLockBytes(Path("doc.cfb").c_str(), nullptr,
                                         STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, rc);
  EXPECT_EQ(STG_E_ACCESSDENIED, rc);
  writer->Release();
  Ref<KELIStorage> second;
  // Readers share the lock: a second one gets in while the first is open, though the writer above
  // did not.
  EXPECT_EQ(S_OK, KELNmdOpenStorage(Path("doc.cfb").c_str(), nullptr, kReadMode, nullptr, 0,
                                    second.out()));
  // Both readers must go; one left open would still keep out the exclusive opening below.
  root.Reset();
  second.Reset();
  auto* after = new KELNmdFileLockBytes(Path("doc.cfb").c_str(), nullptr,
                                        STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, rc);
  EXPECT_EQ(S_OK, rc);
  after->Release();
}

TEST_F(ServiceTest, AnOpenForWritingHoldsTheWritersLockAndItsChangesStay) {
  Ref<KELIStorage> root;
  ASSERT_EQ(S_OK,
            KELNmdOpenStorage(Path("doc.cfb").c_str(), nullptr, kOpenRW, nullptr, 0, root.out()));
  Ref<KELIStorage> second;
  // Even a reader is kept out while the document is open for writing.
  EXPECT_EQ(STG_E_ACCESSDENIED, KELNmdOpenStorage(Path("doc.cfb").c_str(), nullptr, kReadMode,
                                                  nullptr, 0, second.out()));
  Ref<KELIFStream> stream;
  ASSERT_EQ(S_OK, root->CreateStream(u"written", kOpenRW, 0, 0, stream.out()));
  ASSERT_EQ(S_OK, stream->Write("by the test", 11, nullptr));
  stream.Reset();
  ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));
  // Gives up the writer's lock; the read-only open that follows would otherwise be refused just as
  // the one above was. It also makes the check read from the file and not from the live object.
  root.Reset();
  ASSERT_EQ(S_OK,
            KELNmdOpenStorage(Path("doc.cfb").c_str(), nullptr, kReadMode, nullptr, 0, root.out()));
  ASSERT_EQ(S_OK, root->OpenStream(u"written", nullptr, kReadMode, 0, stream.out()));
  char got[16];
  uint32_t read = 0;
  ASSERT_EQ(S_OK, stream->Read(got, sizeof got, &read));
  EXPECT_EQ("by the test", std::string(got, read));
}

TEST_F(ServiceTest, CreatesByPathReplaceOnlyWithStgmCreate) {
  guard.Set("X");
  Ref<KELIStorage> root;
  // kOpenRW does not carry STGM_CREATE, so the existing file is refused and must keep its bytes;
  // the same call with kCreateRW below replaces it.
  EXPECT_EQ(STG_E_FILEALREADYEXISTS,
            KELNmdCreateDocFile(Path("doc.cfb").c_str(), kOpenRW, 0, root.out()));
  std::string after;
  ASSERT_TRUE(ReadWholeFile(dir.File("doc.cfb"), &after));
  EXPECT_EQ(cfbFile, after);
  ASSERT_EQ(S_OK, KELNmdCreateDocFile(Path("doc.cfb").c_str(), kCreateRW, 0, root.out()));
  // Releases the document before its file is measured: 3 * 512 is 1536 bytes, and the version 4
  // file below has the same three parts at 4096 each, 12288 bytes.
  root.Reset();
  ASSERT_TRUE(ReadWholeFile(dir.File("doc.cfb"), &after));
  EXPECT_EQ(3u * 512, after.size());  // the header, a FAT sector, a directory sector
  EXPECT_EQ(S_OK, KELNmdIsStorageFile(Path("doc.cfb").c_str()));
  ASSERT_EQ(S_OK, KELNmdCreateCompoundFile(Path("v4").c_str(), kCreateRW, 4096, root.out()));
  root.Reset();
  ASSERT_TRUE(ReadWholeFile(dir.File("v4"), &after));
  EXPECT_EQ(3u * 4096, after.size());
  // The version is stored low byte first, so the byte at offset 26 alone holds the 4.
  EXPECT_EQ(4, after[26]);  // the major version
}

TEST_F(ServiceTest, ClassIdsReadThroughTheEntryPoint) {
  Ref<KELIStorage> root;
  ASSERT_EQ(S_OK,
            KELNmdOpenStorage(Path("doc.cfb").c_str(), nullptr, kReadMode, nullptr, 0, root.out()));
  Ref<KELIStorage> sub;
  ASSERT_EQ(S_OK, root->OpenStorage(u"Sub", nullptr, kReadMode, nullptr, 0, sub.out()));
  CLSID id;
  ASSERT_EQ(S_OK, KELReadClassStg(sub.get(), &id));
  EXPECT_EQ("12345678-9ABC-DEF0-0123-456789ABCDEF", GuidText(id));
  // The storage was opened for reading, so its class id can be read but not replaced, not even by
  // the same value.
  EXPECT_EQ(STG_E_ACCESSDENIED, KELWriteClassStg(sub.get(), id));
}

}  // namespace
}  // namespace test
}  // namespace kel

// Compound files made by independent peers from folders these tests write,
// read through the library's exported functions and checked against what an
// independent reader (olefile) finds in them and against the folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "kelsyscompfile/kelsyscompfile.h"
#include "tests/cfb_peers/listing.h"
#include "tests/cfb_peers/peer_documents.h"
#include "tests/support/interface_ref.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_dump.h"

namespace kel {
namespace test {
namespace {

// For opening a document's root: other readers are let in, writers are not.
constexpr uint32_t kReadDenyWrite = STGM_READ | STGM_SHARE_DENY_WRITE;
constexpr uint32_t kChildMode = STGM_READ | STGM_SHARE_EXCLUSIVE;
// Used for both the new document and the stream created in it by the copy check.
constexpr uint32_t kCreate = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE;

struct PeerCase {
  const char* name;
  Recipe recipe;
  Writer writer;
};
// GoogleTest finds this by argument lookup and prints the case's name in messages instead of the
// raw bytes of the struct.
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

// The ways a host reaches a document, each reading streams in its own piece size.
enum class Medium { kPathDirect, kPathTransacted, kMemoryArray, kFileArray };
struct OpenWay {
  const char* name;
  Medium medium;
  uint32_t piece;
};
// The piece sizes place the Read boundaries differently: 4096 falls on sector edges, while 511
// drifts across them. With 1 MiB + 3 the file of 3 MiB + 517 bytes comes as three full Reads and
// one of 508 bytes, and most other files fit into a single Read.
constexpr OpenWay kOpenWays[] = {
    {"path, direct, 64 KiB reads", Medium::kPathDirect, 65536},
    {"path, transacted, 4096-byte reads", Medium::kPathTransacted, 4096},
    {"memory byte array, 511-byte reads", Medium::kMemoryArray, 511},
    {"file byte array, 1 MiB + 3 reads", Medium::kFileArray, (1u << 20) + 3},
};

// Builds the value from the highest byte down, so 71 00 00 00 gives 0x71 = 113. The cast to
// unsigned keeps a byte of 0x80 or more from spreading its sign over the upper bits. Four bytes
// from the offset on must exist.
uint32_t Le32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// STGFORMAT as it was, and the selector with it, when the guard goes.
class FormatGuard {
 public:
  FormatGuard() {
    const char* value = std::getenv("STGFORMAT");
    // Unset and set to nothing are different states, so the flag is kept beside the value.
    _had = value != nullptr;
    // The text is copied because a later setenv may invalidate the pointer from getenv.
    if (_had) _value = value;
  }
  ~FormatGuard() {
    // The order matters: the variable is put in place, the call below makes the library read it,
    // and only then is it removed if it was unset before. Removing it first would leave that call
    // without a value to read.
    setenv("STGFORMAT", _had ? _value.c_str() : "D", 1);
    KELNmdIsStorageFile(u"");  // the tests read the variable afresh
    if (!_had) unsetenv("STGFORMAT");
  }

 private:
  bool _had = false;
  std::string _value;
};

// One unit in the other case where the format's rule knows both (ASCII,
// Latin-1, Greek, Cyrillic); any other unit as it is.
char16_t OtherCase(char16_t unit) {
  // Swaps case in both directions, where UpperUnit only raises it, so "MiXeD CaSe" becomes "mIxEd
  // cAsE". The signs 0xF7 and 0xD7 are no letters, and 0x3C2 less 0x20 would be 0x3A2, which is no
  // letter either. Accented Greek such as 0x3AC lies outside the ranges and stays, as do
  // surrogates, so emoji survive.
  auto in = [unit](char16_t low, char16_t high) { return unit >= low && unit <= high; };
  if (in(u'a', u'z') || (in(0xE0, 0xFE) && unit != 0xF7) || (in(0x3B1, 0x3C9) && unit != 0x3C2) ||
      in(0x430, 0x44F)) {
    return static_cast<char16_t>(unit - 0x20);
  }
  if (in(u'A', u'Z') || (in(0xC0, 0xDE) && unit != 0xD7) || (in(0x391, 0x3A9) && unit != 0x3A2) ||
      in(0x410, 0x42F)) {
    return static_cast<char16_t>(unit + 0x20);
  }
  return unit;
}

// For callers of OpenPath that want names as they were written.
char16_t SameCase(char16_t unit) { return unit; }

std::vector<std::u16string> PathNames(const std::string& path) {
  std::vector<std::u16string> names;
  std::istringstream parts(path);
  std::string name;
  while (std::getline(parts, name, '/')) names.push_back(Widen(name));
  return names;
}

// Each test builds its document anew in its own temporary folder, so the tests share nothing on
// disk. A skip or a failed assertion in SetUp keeps the test body from running.
class PeerFiles : public ::testing::TestWithParam<PeerCase> {
 protected:
  void SetUp() override {
    std::string missing = MissingPeer(GetParam().writer);
    if (!missing.empty()) GTEST_SKIP() << missing;
    ASSERT_FALSE(_dir.Path().empty());
    const std::string source = _dir.File("source");
    // Placed beside the source folder and not inside it, so the writer does not find its own
    // output among its input.
    _document = _dir.File("peer.cfb");
    _tree = SourceTree(GetParam().recipe);
    // The entry with an empty path creates the source folder itself, which must exist before the
    // tree is written into it.
    ASSERT_TRUE(WriteSourceTree(source, {{"", true, 0}}) && WriteSourceTree(source, _tree));
    ASSERT_EQ("", MakeDocument(GetParam().writer, source, _document, _dir.Path()));
    ASSERT_EQ("", ReadWithPeer(_document, _dir.Path(), &_expected));
    // Checks the peers against the folder before the library is involved, so a later difference
    // can be laid to the library's reading and not to a file that was packed wrongly.
    ASSERT_EQ("", ListingDifference(SourceListing(_tree), ContentOnly(_expected)))
        << "the peers did not keep the source folder";
    ASSERT_TRUE(ReadDocument(_document, &_bytes));
    CheckHeaderFacts();
  }

  // The file is of the version its writer promises, and the large case
  // really needs FAT sectors listed outside the header.
  void CheckHeaderFacts() {
    // The fields read below end at offset 0x4B, so this check must come first.
    ASSERT_GE(_bytes.size(), 512u);
    // Low byte of the major version; the format stores its numbers with the low byte first.
    const int version = static_cast<uint8_t>(_bytes[0x1A]);
    EXPECT_EQ(GetParam().writer == Writer::kLibrary4 ? 4 : 3, version);
    // Limited to version 3 because a 4096-byte FAT sector has 1024 entries, and then the header's
    // 109 slots cover far more than 7 MiB.
    if (GetParam().recipe == Recipe::kDifat && version == 3) {
      EXPECT_GT(Le32(_bytes, 0x2C), 109u) << "FAT sectors";
      EXPECT_GE(Le32(_bytes, 0x48), 1u) << "DIFAT sectors";
    }
  }

  HRESULT Open(Medium medium, Ref<KELIStorage>* root) {
    const std::u16string path = Widen(_document);
    if (medium == Medium::kPathDirect || medium == Medium::kPathTransacted) {
      uint32_t mode = kReadDenyWrite | (medium == Medium::kPathTransacted ? STGM_TRANSACTED : 0);
      return KELNmdOpenStorage(path.c_str(), nullptr, mode, nullptr, 0, root->out());
    }
    Ref<KELILockBytes> bytes;
    if (medium == Medium::kMemoryArray) {
      *bytes.out() = MemoryCopy(_bytes.data(), _bytes.size());
      if (bytes.get() == nullptr) return STG_E_INSUFFICIENTMEMORY;
    } else {
      // A constructor has no return value, so it reports failure through this variable, which must
      // be checked before the object is used. By then the Ref holds the object, so the early
      // return does not leak it.
      HRESULT rc = S_OK;
      *bytes.out() = new KELNmdFileLockBytes(path.c_str(), nullptr, kReadDenyWrite, 0, rc);
      if (rc != S_OK) return rc;
    }
    return KELNmdOpenOnILockBytes(bytes.get(), nullptr, kReadDenyWrite, nullptr, 0, root->out());
  }

  // Opens the element at `names` below `root`, each name through `spell`:
  // the stream into *stream, or the storage into *storage.
  HRESULT OpenPath(KELIStorage* root, const std::vector<std::u16string>& names, bool isStream,
                   char16_t (*spell)(char16_t), Ref<KELIStorage>* storage,
                   Ref<KELIFStream>* stream) {
    // The Ref will release what it holds, so the borrowed root needs a reference of its own;
    // without this the caller's would be used up.
    root->AddRef();
    *storage->out() = root;
    for (size_t i = 0; i < names.size(); ++i) {
      std::u16string name = names[i];
      for (char16_t& unit : name) unit = spell(unit);
      // Only the last name is opened as a stream, and the loop ends here with *storage still
      // holding the stream's parent.
      if (i + 1 == names.size() && isStream) {
        return (*storage)->OpenStream(name.c_str(), nullptr, kChildMode, 0, stream->out());
      }
      // A plain pointer, because asking *storage for its out address lets go of the parent, which
      // is still needed to make this very call.
      KELIStorage* next = nullptr;
      HRESULT rc = (*storage)->OpenStorage(name.c_str(), nullptr, kChildMode, nullptr, 0, &next);
      if (rc != S_OK) return rc;
      *storage->out() = next;  // the parent goes first; the child must outlive it
    }
    // Reached for storages alone; with no names at all, *storage is the root.
    return S_OK;
  }

  TempDir _dir;
  std::string _document;
  std::string _bytes;
  std::vector<SourceEntry> _tree;
  // The independent reader's listing with class ids, state bits and times, which the source folder
  // cannot supply.
  Listing _expected;
};

TEST_P(PeerFiles, ReadsExactlyWhatTheIndependentReaderReads) {
  for (const OpenWay& way : kOpenWays) {
    SCOPED_TRACE(way.name);
    Ref<KELIStorage> root;
    ASSERT_EQ(S_OK, Open(way.medium, &root));
    Listing found;
    std::string faults;
    // Faults and differences are checked separately: the library could agree with the reader and
    // still contradict itself between its own calls, or the other way round.
    WalkDocument(root.get(), way.piece, &found, &faults);
    EXPECT_EQ("", faults);
    EXPECT_EQ("", ListingDifference(_expected, found));
  }
}

TEST_P(PeerFiles, IsTakenForAStandardCompoundFile) {
  // Puts the variable back even when an assertion leaves the test early.
  FormatGuard guard;
  const std::u16string path = Widen(_document);
  Ref<KELILockBytes> bytes;
  *bytes.out() = MemoryCopy(_bytes.data(), _bytes.size());
  ASSERT_NE(nullptr, bytes.get());
  setenv("STGFORMAT", "C", 1);
  EXPECT_EQ(S_OK, KELNmdIsStorageFile(path.c_str()));
  EXPECT_EQ(S_OK, KELNmdIsStorageILockBytes(bytes.get()));
  // Only the variable has changed, so the new answer for the same file and bytes also shows that
  // it is read again on each call within one process.
  setenv("STGFORMAT", "D", 1);
  EXPECT_EQ(S_FALSE, KELNmdIsStorageFile(path.c_str()));
  EXPECT_EQ(S_FALSE, KELNmdIsStorageILockBytes(bytes.get()));
}

TEST_P(PeerFiles, OpensEveryElementByItsNameInTheOtherCase) {
  Ref<KELIStorage> root;
  ASSERT_EQ(S_OK, Open(Medium::kPathDirect, &root));
  for (const SourceEntry& entry : _tree) {
    SCOPED_TRACE(entry.path);
    Ref<KELIStorage> storage;
    Ref<KELIFStream> stream;
    // The folders on the way are spelled in the other case too, so a nested entry tests the lookup
    // at each level.
    ASSERT_EQ(S_OK, OpenPath(root.get(), PathNames(entry.path), !entry.folder, OtherCase, &storage,
                             &stream));
    // With STATFLAG_NONAME no name is allocated, so a plain record will do and nothing has to be
    // freed.
    STATSTG stat{};
    KELIStorage* asStorage = storage.get();
    HRESULT rc = entry.folder ? asStorage->Stat(&stat, STATFLAG_NONAME)
                              : stream->Stat(&stat, STATFLAG_NONAME);
    ASSERT_EQ(S_OK, rc);
    EXPECT_EQ(entry.folder ? STGTY_STORAGE : STGTY_STREAM, stat.type);
    if (!entry.folder) {
      EXPECT_EQ(entry.size, stat.cbSize.QuadPart);
    }
  }
}

// Reads at sector, mini sector and cutoff edges, from every origin, and
// checks the bytes against the source file's.
void CheckSeeks(KELIFStream* stream, const std::string& want) {
  const uint64_t size = want.size();
  // The list is the same for streams of any size, so for short ones many offsets lie past the end,
  // which Seek must accept. Repeated values do no harm.
  std::vector<uint64_t> offsets = {0,   1,    63,   64,   65,       511,  512,
                                   513, 4095, 4096, 4097, size / 2, size, size + 10};
  // For an empty stream the subtraction would wrap round to a huge offset.
  if (size > 0) offsets.push_back(size - 1);
  // Long streams get a few more places, each a little over twice the last: 65536, 135167, 274429
  // and so on.
  for (uint64_t at = 65536; at < size; at = at * 2 + 4095) offsets.push_back(at);
  for (uint64_t at : offsets) {
    for (uint32_t origin : {STREAM_SEEK_SET, STREAM_SEEK_CUR, STREAM_SEEK_END}) {
      SCOPED_TRACE("offset " + std::to_string(at) + " origin " + std::to_string(origin));
      ULARGE_INTEGER position{};
      LARGE_INTEGER start{};
      // Every round starts from the beginning, so the position left by the last Read has no
      // influence.
      ASSERT_EQ(S_OK, stream->Seek(start, STREAM_SEEK_SET, &position));
      if (origin == STREAM_SEEK_CUR) {
        // For a relative move the stream is first placed a third of the way: for offset 512 it
        // goes to 170 and then moves on by 342.
        start.QuadPart = static_cast<int64_t>(at / 3);
        ASSERT_EQ(S_OK, stream->Seek(start, STREAM_SEEK_SET, &position));
      }
      LARGE_INTEGER move{};
      // From the end the distance is negative inside the stream, as 4096 - 5000 = -904, so both
      // values are made signed before subtracting. The offset at size + 10 gives a move of +10
      // beyond the end.
      move.QuadPart = origin == STREAM_SEEK_SET ? static_cast<int64_t>(at)
                      : origin == STREAM_SEEK_CUR
                          ? static_cast<int64_t>(at - at / 3)
                          : static_cast<int64_t>(at) - static_cast<int64_t>(size);
      ASSERT_EQ(S_OK, stream->Seek(move, origin, &position));
      ASSERT_EQ(at, position.QuadPart);
      std::string got(700, '\0');
      uint32_t read = 0;
      ASSERT_EQ(S_OK, stream->Read(&got[0], 700, &read));
      got.resize(read);
      // At or past the end the Read must succeed with no bytes. The case is split because substr
      // throws for a start beyond the string.
      EXPECT_EQ(at >= size ? std::string() : want.substr(at, 700), got);
    }
  }
}

// A clone reads on from where its stream stands, on its own; CopyTo into a
// stream of the own format gives that stream the whole content.
void CheckCloneAndCopy(KELIFStream* stream, const std::string& want) {
  const uint64_t size = want.size();
  LARGE_INTEGER move{};
  // A third of the way in, so a clone that wrongly starts at zero gives different bytes for any
  // stream of three bytes or more.
  move.QuadPart = static_cast<int64_t>(size / 3);
  ULARGE_INTEGER position{};
  ASSERT_EQ(S_OK, stream->Seek(move, STREAM_SEEK_SET, &position));
  Ref<KELIFStream> clone;
  ASSERT_EQ(S_OK, stream->Clone(clone.out()));
  std::string fromClone(700, '\0'), fromStream(700, '\0');
  uint32_t read = 0;
  ASSERT_EQ(S_OK, clone->Read(&fromClone[0], 700, &read));
  fromClone.resize(read);
  // Read after the clone, so it also shows that the clone's Read did not move the original. For
  // 5000 bytes both must give bytes 1666 to 2365.
  ASSERT_EQ(S_OK, stream->Read(&fromStream[0], 700, &read));
  fromStream.resize(read);
  EXPECT_EQ(want.substr(size / 3, 700), fromClone);
  EXPECT_EQ(fromClone, fromStream);

  Ref<KELILockBytes> bytes;
  ASSERT_EQ(S_OK, KELNmdCreateMemILockBytes(bytes.out(), nullptr, 0, 1));
  Ref<KELIStorage> document;
  ASSERT_EQ(S_OK, KELNmdCreateOnILockBytes(bytes.get(), kCreate, 0, document.out()));
  Ref<KELIFStream> copy;
  ASSERT_EQ(S_OK, document->CreateStream(u"copy", kCreate, 0, 0, copy.out()));
  // The Read above moved the stream, and CopyTo starts at the current position.
  move.QuadPart = 0;
  ASSERT_EQ(S_OK, stream->Seek(move, STREAM_SEEK_SET, &position));
  ULARGE_INTEGER count{}, copied{}, written{};
  // Asks for more than there is: CopyTo has to stop at the end, succeed, and report the true size
  // for both counts.
  count.QuadPart = size + 5;
  ASSERT_EQ(S_OK, stream->CopyTo(copy.get(), count, &copied, &written));
  EXPECT_EQ(size, copied.QuadPart);
  EXPECT_EQ(size, written.QuadPart);
  // Streams of the own format read from their start on, once opened.
  ASSERT_EQ(S_OK, document->OpenStream(u"copy", nullptr, kChildMode, 0, copy.out()));
  // One byte more than expected, so a copy that is too long shows in the count.
  std::string got(size + 1, '\0');
  ASSERT_EQ(S_OK, copy->Read(&got[0], static_cast<uint32_t>(size + 1), &read));
  got.resize(read);
  // Compared outside EXPECT_EQ, which would print both strings, up to megabytes of binary data, on
  // a failure.
  EXPECT_TRUE(got == want) << "the copy holds " << got.size() << " bytes, not the stream's";
}

TEST_P(PeerFiles, SeeksClonesAndCopiesGiveWhatTheSourceFileHolds) {
  // Declared before the interfaces, so it is destroyed after them and the variable changes back
  // only once the root is released.
  FormatGuard guard;
  setenv("STGFORMAT", "D", 1);  // the copies go into documents of the own format
  Ref<KELIStorage> root;
  ASSERT_EQ(S_OK, Open(Medium::kPathDirect, &root));
  for (const SourceEntry& entry : _tree) {
    if (entry.folder) continue;
    SCOPED_TRACE(entry.path);
    // Not read here, but it keeps the parent storage open while the stream is in use.
    Ref<KELIStorage> unused;
    Ref<KELIFStream> stream;
    ASSERT_EQ(S_OK, OpenPath(root.get(), PathNames(entry.path), true, SameCase, &unused, &stream));
    // Computed again from path and size, which gives the same bytes that WriteSourceTree put on
    // disk.
    const std::string want = SourceBytes(entry.path, entry.size);
    CheckSeeks(stream.get(), want);
    CheckCloneAndCopy(stream.get(), want);
  }
}

// The recipe for FAT sectors outside the header is paired only with a version 3 writer, as
// CheckHeaderFacts tests those fields for that version alone. A new name must be unique and made
// of letters, digits or underscores, because it becomes part of the test's name.
const PeerCase kCases[] = {
    {"CreateOleManySmall", Recipe::kManySmall, Writer::kCreateOle},
    {"CreateOleLarge", Recipe::kLarge, Writer::kCreateOle},
    {"CreateOleFatListedOutsideTheHeader", Recipe::kDifat, Writer::kCreateOle},
    {"CreateOleNames", Recipe::kNames, Writer::kCreateOle},
    {"Library512ManySmall", Recipe::kManySmall, Writer::kLibrary3},
    {"Library512Names", Recipe::kNames, Writer::kLibrary3},
    {"Library4096ManySmall", Recipe::kManySmall, Writer::kLibrary4},
    {"Library4096Large", Recipe::kLarge, Writer::kLibrary4},
    {"Library4096Names", Recipe::kNames, Writer::kLibrary4},
};
// Without the naming function the tests would be told apart by index only, and a filter for one
// case would change its meaning when the table does.
INSTANTIATE_TEST_SUITE_P(Peers, PeerFiles, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PeerCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace test
}  // namespace kel

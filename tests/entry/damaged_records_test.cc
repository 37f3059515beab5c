// Documents whose records were damaged from outside, opened through the
// exported functions the way a host does: every read loop ends, every element
// reports the kind it is, and the verification names the damage.
#include <gtest/gtest.h>

#include <ostream>

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/container/layout_codec.h"
#include "tests/entry/entry_fixture.h"

namespace kel {
namespace test {
namespace {

constexpr uint32_t kReadOnly = STGM_READ | STGM_SHARE_EXCLUSIVE;
const char kReadme[] = "Hello, host";  // 11 bytes

std::vector<uint8_t> Image(KELILockBytes* bytes) {
  void* block = nullptr;
  uint64_t size = 0;
  EXPECT_EQ(S_OK, KELNmdGetMemFromILockBytes(bytes, &block, &size));
  const uint8_t* at = static_cast<const uint8_t*>(block);
  return std::vector<uint8_t>(at, at + size);
}

void Put(KELIStorage* stg, const char16_t* name, const std::string& data,
         uint32_t mode = kCreateRW) {
  KELIFStream* s = nullptr;
  ASSERT_EQ(S_OK, stg->CreateStream(name, mode, 0, 0, &s));
  uint32_t n = 0;
  ASSERT_EQ(S_OK, s->Write(data.data(), static_cast<uint32_t>(data.size()), &n));
  ASSERT_EQ(S_OK, s->Commit(0));
  s->Release();
}

// Root: "Readme" (11 bytes), "Sub" { "a.txt" (17 bytes) }, committed.
std::vector<uint8_t> Document() {
  KELNmdMemLockBytes* bytes = NewOwningArray();
  KELIStorage* root = nullptr;
  EXPECT_EQ(S_OK, KELNmdCreateOnILockBytes(bytes, kCreateRW, 0, &root));
  if (root == nullptr) {
    bytes->Release();
    return {};
  }
  Put(root, u"Readme", kReadme);
  KELIStorage* sub = nullptr;
  EXPECT_EQ(S_OK, root->CreateStorage(u"Sub", kCreateRW, 0, 0, &sub));
  if (sub != nullptr) {
    Put(sub, u"a.txt", std::string(17, 'a'));
    EXPECT_EQ(S_OK, sub->Commit(0));
    sub->Release();
  }
  EXPECT_EQ(S_OK, root->Commit(0));
  root->Release();
  std::vector<uint8_t> image = Image(bytes);
  bytes->Release();
  return image;
}

// One entry record of the current catalogue block, found by walking it.
struct EntryAt {
  size_t head = 0;    // the entry record: parent id, then its own stat
  size_t record = 0;  // its element record
};

EntryAt FindEntry(const std::vector<uint8_t>& image, const std::u16string& name) {
  const uint8_t* p = image.data();
  size_t block = GetU32(p + 8);
  size_t q = block + kBlockHeaderSize;
  q += GetU32(p + q) + kOldBlockPairSize;
  const uint16_t count = GetU16(p + block + 23);
  for (uint16_t i = 0; i < count; ++i) {
    const uint32_t nameLength = GetU32(p + q + 76);
    std::u16string stored;
    for (uint32_t u = 0; u + 2 < nameLength; u += 2) stored.push_back(GetU16(p + q + 80 + u));
    EntryAt at{q, q + kEntryFixedSize + nameLength};
    if (stored == name) return at;
    q = at.record + GetU32(p + at.record);
  }
  ADD_FAILURE() << "no entry of that name";
  return {};
}

KELIStorage* Open(KELNmdMemLockBytes* bytes, uint32_t mode) {
  KELIStorage* root = nullptr;
  EXPECT_EQ(S_OK, KELNmdOpenOnILockBytes(bytes, nullptr, mode, nullptr, 0, &root));
  return root;
}

KELNmdMemLockBytes* ArrayOf(const std::vector<uint8_t>& image) {
  KELNmdMemLockBytes* bytes = NewOwningArray();
  ULARGE_INTEGER at;
  at.QuadPart = 0;
  uint32_t n = 0;
  EXPECT_EQ(S_OK, bytes->WriteAt(at, image.data(), static_cast<uint32_t>(image.size()), &n));
  return bytes;
}

// The type the root's listing gives `name`, or 0xFFFFFFFF when it is not listed.
uint32_t ListedType(KELIStorage* stg, const std::u16string& name) {
  uint32_t type = 0xFFFFFFFFu;
  KELIEnumSTATSTG* e = nullptr;
  EXPECT_EQ(S_OK, stg->EnumElements(0, nullptr, 0, &e));
  if (e == nullptr) return type;
  STATSTG r;
  uint32_t got = 0;
  while (e->Next(1, &r, &got) == S_OK && got == 1) {
    if (name == r.pwcsName) type = r.type;
    KELNmdTaskMemFree(r.pwcsName);
  }
  e->Release();
  return type;
}

// Reads the way a host does, until a read delivers 0, in small pieces; gives
// up after `bound` reads and marks the result.
std::string ReadUntilZero(KELIFStream* s, int bound) {
  std::string out;
  for (int i = 0; i < bound; ++i) {
    char piece[4];
    uint32_t got = 0;
    if (s->Read(piece, sizeof piece, &got) != S_OK) return out + "<failed>";
    if (got == 0) return out;
    out.append(piece, got);
  }
  return out + "<endless>";
}

struct Faults {
  std::vector<uint32_t> kinds;
  std::vector<std::string> messages;
  bool Says(const std::string& words) const {
    for (const std::string& m : messages) {
      if (m.find(words) != std::string::npos) return true;
    }
    return false;
  }
};

void KEL_CALL Collect(void* context, const KELNmdContainerFault* fault) {
  Faults* faults = static_cast<Faults*>(context);
  faults->kinds.push_back(fault->kind);
  faults->messages.emplace_back(fault->message);
}

HRESULT Verify(KELILockBytes* bytes, Faults* faults) {
  return KELNmdVerifyContainer(bytes, Collect, faults);
}

// The garbage type that the found document holds in the stream entry's stat.
constexpr uint32_t kGarbageType = 5439638;

class EntryStatOfAnotherType : public ::testing::TestWithParam<uint32_t> {};

TEST_P(EntryStatOfAnotherType, StreamReadEndsAndListsAsStream) {
  std::vector<uint8_t> image = Document();
  ASSERT_FALSE(image.empty());
  PutU32(&image[FindEntry(image, u"Readme").head + 4], kGarbageType);
  KELNmdMemLockBytes* bytes = ArrayOf(image);
  KELIStorage* root = Open(bytes, GetParam());
  ASSERT_NE(nullptr, root);
  EXPECT_EQ(static_cast<uint32_t>(STGTY_STREAM), ListedType(root, u"Readme"));
  KELIFStream* s = nullptr;
  ASSERT_EQ(S_OK, root->OpenStream(u"Readme", nullptr, kReadOnly | (GetParam() & STGM_TRANSACTED),
                                   0, &s));
  STATSTG stat = {};
  EXPECT_EQ(S_OK, s->Stat(&stat, STATFLAG_NONAME));
  EXPECT_EQ(static_cast<uint32_t>(STGTY_STREAM), stat.type);
  EXPECT_EQ(kReadme, ReadUntilZero(s, 100));
  s->Release();
  // Listed while it has a handle, and again once that is closed.
  EXPECT_EQ(static_cast<uint32_t>(STGTY_STREAM), ListedType(root, u"Readme"));
  root->Release();
  bytes->Release();
}

TEST_P(EntryStatOfAnotherType, StorageStatsAsStorageAndTheSaveMendsTheEntry) {
  std::vector<uint8_t> image = Document();
  ASSERT_FALSE(image.empty());
  PutU32(&image[FindEntry(image, u"Sub").head + 4], 769);
  KELNmdMemLockBytes* bytes = ArrayOf(image);
  const uint32_t writable = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | (GetParam() & STGM_TRANSACTED);
  KELIStorage* root = Open(bytes, writable);
  ASSERT_NE(nullptr, root);
  EXPECT_EQ(static_cast<uint32_t>(STGTY_STORAGE), ListedType(root, u"Sub"));
  KELIStorage* sub = nullptr;
  ASSERT_EQ(S_OK, root->OpenStorage(u"Sub", nullptr, writable, nullptr, 0, &sub));
  STATSTG stat = {};
  EXPECT_EQ(S_OK, sub->Stat(&stat, STATFLAG_NONAME));
  EXPECT_EQ(static_cast<uint32_t>(STGTY_STORAGE), stat.type);
  Put(sub, u"hi", "new", kCreateRW | (GetParam() & STGM_TRANSACTED));
  EXPECT_EQ(S_OK, sub->Commit(0));
  sub->Release();
  EXPECT_EQ(S_OK, root->Commit(0));
  root->Release();
  // The save wrote the entry of the storage with its kind.
  Faults faults;
  EXPECT_EQ(S_OK, Verify(bytes, &faults)) << (faults.messages.empty() ? "" : faults.messages[0]);
  bytes->Release();
}

INSTANTIATE_TEST_SUITE_P(DirectAndTransacted, EntryStatOfAnotherType,
                         ::testing::Values(kReadOnly, kReadOnly | STGM_TRANSACTED));

TEST(EntryStatOfAnotherType, VerificationReportsTheKindDisagreement) {
  std::vector<uint8_t> image = Document();
  ASSERT_FALSE(image.empty());
  KELNmdMemLockBytes* sound = ArrayOf(image);
  Faults none;
  EXPECT_EQ(S_OK, Verify(sound, &none));
  sound->Release();
  PutU32(&image[FindEntry(image, u"Readme").head + 4], kGarbageType);
  KELNmdMemLockBytes* bytes = ArrayOf(image);
  Faults faults;
  EXPECT_EQ(S_FALSE, Verify(bytes, &faults));
  ASSERT_EQ(1u, faults.kinds.size());
  EXPECT_EQ(KEL_FAULT_RECORD, faults.kinds[0]);
  EXPECT_TRUE(faults.Says("gives type 5439638")) << faults.messages[0];
  bytes->Release();
}

// Sub's directory record made to list, in place of "a.txt", the element of
// `id` as `kind`.
constexpr uint32_t kItself = 0xFFFFFFFFu;  // Sub's own id
constexpr uint32_t kKept = 0xFFFFFFFEu;    // a.txt's own id
struct ListedChild {
  const char* what;
  uint32_t id;
  uint16_t kind;
};
void PrintTo(const ListedChild& c, std::ostream* os) { *os << c.what; }

class DirectoryListingNoChild : public ::testing::TestWithParam<ListedChild> {};

TEST_P(DirectoryListingNoChild, StorageIsRefusedWithAClearCode) {
  std::vector<uint8_t> image = Document();
  ASSERT_FALSE(image.empty());
  const EntryAt sub = FindEntry(image, u"Sub");
  const uint32_t subId = GetU32(&image[sub.record + 4]);
  const size_t record = GetU32(&image[sub.record + kRecordFixedSize]);  // its first run
  ASSERT_EQ(1u, GetU32(&image[record + 8]));                             // one child
  const uint32_t id = GetParam().id;
  if (id != kKept) PutU32(&image[record + kDirHeaderSize + 4], id == kItself ? subId : id);
  PutU16(&image[record + kDirHeaderSize + 8], GetParam().kind);
  KELNmdMemLockBytes* bytes = ArrayOf(image);
  Faults faults;
  EXPECT_EQ(S_FALSE, Verify(bytes, &faults));
  for (uint32_t mode : {kReadOnly, kReadOnly | STGM_TRANSACTED, kOpenRW}) {
    KELIStorage* root = Open(bytes, mode);
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(static_cast<uint32_t>(STGTY_STORAGE), ListedType(root, u"Sub"));
    KELIStorage* opened = nullptr;
    EXPECT_EQ(STG_E_DOCFILECORRUPT, root->OpenStorage(u"Sub", nullptr, mode, nullptr, 0, &opened));
    EXPECT_EQ(nullptr, opened);
    if (opened != nullptr) opened->Release();
    // The refused storage stays as it was: the root's commit keeps it.
    if (mode == kOpenRW) {
      EXPECT_EQ(S_OK, root->Commit(0));
    }
    root->Release();
  }
  KELIStorage* again = Open(bytes, kReadOnly);
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(static_cast<uint32_t>(STGTY_STORAGE), ListedType(again, u"Sub"));
  again->Release();
  bytes->Release();
}

INSTANTIATE_TEST_SUITE_P(
    RootItselfOrSpecial, DirectoryListingNoChild,
    ::testing::Values(ListedChild{"the root as a storage", 2, STGTY_STORAGE},
                      ListedChild{"the root of a garbage kind", 2, 21},
                      ListedChild{"the storage itself", kItself, STGTY_STORAGE},
                      ListedChild{"the block", 0, STGTY_STREAM},
                      ListedChild{"the free space", 1, STGTY_STREAM},
                      ListedChild{"a stream as a storage", kKept, STGTY_STORAGE},
                      ListedChild{"a stream of a garbage kind", kKept, 7}),
    [](const ::testing::TestParamInfo<ListedChild>& info) {
      std::string name;
      for (const char* c = info.param.what; *c != 0; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      return name;
    });

std::string CorpusFile(const char* name) {
  std::string file = __FILE__;
  return file.substr(0, file.rfind("/tests/entry/")) + "/fuzz/corpus/tree/" + name;
}

// The document as it was found (kept in the tree fuzz target's corpus behind
// an empty script): read-only, the root's "Readme" is read until 0.
// The document as found: besides its kind, Readme's entry claims a size far
// past 4 GiB, so the document is refused as a whole with a clear code, and
// the verification names the kind disagreement.
TEST(EntryStatOfAnotherType, FoundDocumentIsRefusedAndItsFaultsNamed) {
  std::ifstream in(CorpusFile("damaged_entry_type_of_stream"), std::ios::binary);
  ASSERT_TRUE(in.good());
  std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(input.size(), 1u + input[0]);
  std::vector<uint8_t> image(input.begin() + 1 + input[0], input.end());
  KELNmdMemLockBytes* bytes = ArrayOf(image);
  Faults faults;
  EXPECT_EQ(S_FALSE, Verify(bytes, &faults));
  EXPECT_TRUE(faults.Says("the entry of id 7 gives type 5439638, its element record kind 2"));
  KELIStorage* root = nullptr;
  EXPECT_EQ(STG_E_DOCFILECORRUPT,
            KELNmdOpenOnILockBytes(bytes, nullptr, kReadOnly, nullptr, 0, &root));
  EXPECT_EQ(nullptr, root);
  bytes->Release();
}

}  // namespace
}  // namespace test
}  // namespace kel

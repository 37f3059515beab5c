// A document written through the exported functions, closed and opened again,
// holds the same tree, bytes and class ids: on a memory byte array and in a
// file, direct and transacted, several storages deep.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <ostream>
#include <string>

#include "tests/entry/entry_fixture.h"
#include "tests/support/temp_dir.h"

namespace kel {
namespace test {
namespace {

// Writes a generated tree of storages and streams, reopens it and compares what it reads with a
// model kept in memory. Build fills the document and the model together, Read rebuilds a model
// from the document alone, and the two maps must be equal. Names and contents derive from each
// element's path, so data that lands under the wrong element shows as a difference. The test then
// changes the tree deep inside, makes the same changes to the model and compares again. The
// fixture runs all this on a memory array and on a file, direct and transacted.
constexpr int kDepth = 4;
const uint32_t kSizes[] = {0, 1, 100, 20000, 70000};

// Widens byte by byte, which is right for ASCII names only; the generated names are all ASCII.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string Content(const std::string& path, uint32_t size) {
  std::string out(size, '\0');
  uint32_t h = 2166136261u;
  // An FNV-1a hash of the path seeds the generator, so equal paths give equal bytes on every run.
  // The unsigned arithmetic wraps by definition.
  for (char c : path) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  for (uint32_t i = 0; i < size; ++i) {
    h = h * 1103515245u + 12345u;
    // Takes bits 16 to 23, since the low bits of such a generator repeat after short cycles.
    out[i] = static_cast<char>(h >> 16);
  }
  return out;
}

GUID ClassFor(const std::string& path) {
  GUID g = {};
  // The suffix keeps the id's bytes apart from the content derived from the plain path.
  std::string c = Content(path + "#class", sizeof(GUID));
  std::memcpy(&g, c.data(), sizeof(GUID));
  return g;
}

std::string GuidText(const GUID& g) {
  std::string out;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&g);
  for (size_t i = 0; i < sizeof(GUID); ++i)
    out += "0123456789abcdef"[b[i] >> 4], out += "0123456789abcdef"[b[i] & 15];
  return out;
}

// Everything a document holds: path -> "stream:<bytes>" or "storage:<class>".
using Model = std::map<std::string, std::string>;

void Build(KELIStorage* stg, const std::string& path, int depth, uint32_t mode, Model* model) {
  for (size_t k = 0; k < sizeof(kSizes) / sizeof(kSizes[0]); ++k) {
    // Drops one of the two large streams per storage: odd depths keep 20000 bytes, even depths
    // 70000. Each storage therefore gets four streams.
    if ((k + depth) % 2 == 1 && kSizes[k] > 100) continue;  // keep deep levels light
    std::string name = "s" + std::to_string(k);
    std::string data = Content(path + "/" + name, kSizes[k]);
    KELIFStream* s = nullptr;
    ASSERT_EQ(S_OK, stg->CreateStream(Wide(name).c_str(), mode, 0, 0, &s));
    // In two writes, as hosts often do.
    uint32_t half = static_cast<uint32_t>(data.size() / 2), n = 0;
    // For size 1 the half is 0, so this write is empty and the next carries the byte; for size 0
    // both are empty.
    ASSERT_EQ(S_OK, s->Write(data.data(), half, &n));
    ASSERT_EQ(S_OK, s->Write(data.data() + half, static_cast<uint32_t>(data.size()) - half, &n));
    ASSERT_EQ(S_OK, s->Commit(0));
    s->Release();
    (*model)[path + "/" + name] = "stream:" + data;
  }
  // The root is depth 1, so storages number 1, 2, 4 and 8 down the levels.
  if (depth == kDepth) return;
  for (int i = 0; i < 2; ++i) {
    std::string name = "dir" + std::to_string(i);
    std::string childPath = path + "/" + name;
    KELIStorage* child = nullptr;
    ASSERT_EQ(S_OK, stg->CreateStorage(Wide(name).c_str(), mode, 0, 0, &child));
    ASSERT_EQ(S_OK, KELWriteClassStg(child, ClassFor(childPath)));
    Build(child, childPath, depth + 1, mode, model);
    // Runs after the whole subtree is built: a transacted child hands its changes to its parent
    // only when it commits, and the parent commits later still.
    ASSERT_EQ(S_OK, child->Commit(0));
    child->Release();
    (*model)[childPath] = "storage:" + GuidText(ClassFor(childPath));
  }
}

void Read(KELIStorage* stg, const std::string& path, uint32_t mode, Model* model) {
  KELIEnumSTATSTG* e = nullptr;
  ASSERT_EQ(S_OK, stg->EnumElements(0, nullptr, 0, &e));
  STATSTG st;
  while (e->Next(1, &st, nullptr) == S_OK) {
    // The name is copied before its block is freed; the caller owns that block for every element
    // returned.
    std::u16string wide = st.pwcsName;
    KELNmdTaskMemFree(st.pwcsName);
    std::string childPath = path + "/" + std::string(wide.begin(), wide.end());
    if (st.type == STGTY_STREAM) {
      KELIFStream* s = nullptr;
      ASSERT_EQ(S_OK, stg->OpenStream(wide.c_str(), nullptr, mode, 0, &s));
      // Sized from the enumerator's figure, so a disagreement with the stream itself shows in the
      // count or in the extra read.
      std::string data(static_cast<size_t>(st.cbSize.QuadPart), '\0');
      uint32_t n = 0;
      ASSERT_EQ(S_OK, s->Read(&data[0], static_cast<uint32_t>(data.size()), &n));
      EXPECT_EQ(data.size(), n);
      char more;
      // Reading at the end must succeed with zero bytes, which proves the stream is no longer than
      // was listed.
      ASSERT_EQ(S_OK, s->Read(&more, 1, &n));
      EXPECT_EQ(0u, n) << childPath;
      s->Release();
      (*model)[childPath] = "stream:" + data;
    } else {
      ASSERT_EQ(STGTY_STORAGE, st.type);
      KELIStorage* child = nullptr;
      ASSERT_EQ(S_OK, stg->OpenStorage(wide.c_str(), nullptr, mode, nullptr, 0, &child));
      GUID clsid = {};
      ASSERT_EQ(S_OK, KELReadClassStg(child, &clsid));
      (*model)[childPath] = "storage:" + GuidText(clsid);
      Read(child, childPath, mode, model);
      child->Release();
    }
  }
  e->Release();
}

// The root has no entry in the model, so its class id is checked separately.
const GUID kRootClass = {0x600DF00D, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

struct Medium {
  const char* name;
  bool file;
  uint32_t extra;  // STGM_TRANSACTED or 0
};

void PrintTo(const Medium& m, std::ostream* os) { *os << m.name; }

class RoundTrip : public ::testing::TestWithParam<Medium> {
 protected:
  void SetUp() override {
    guard.Unset();
    SetBackEndSelector('D');
    // Created for the file cases too, so TearDown can release it without asking which medium is in
    // use.
    bytes = NewOwningArray();
  }
  void TearDown() override { bytes->Release(); }
  HRESULT Create(KELIStorage** root) {
    uint32_t mode = kCreateRW | GetParam().extra;
    if (GetParam().file) return KELNmdCreateDocFile(dir.WideFile("doc").c_str(), mode, 0, root);
    return KELNmdCreateOnILockBytes(bytes, mode, 0, root);
  }
  HRESULT Open(KELIStorage** root) {
    uint32_t mode = kOpenRW | GetParam().extra;
    if (GetParam().file) {
      return KELNmdOpenStorage(dir.WideFile("doc").c_str(), nullptr, mode, nullptr, 0, root);
    }
    return KELNmdOpenOnILockBytes(bytes, nullptr, mode, nullptr, 0, root);
  }
  // Leaves out STGM_CREATE, so children are opened as they stand, in the same direct or transacted
  // mode as the root.
  uint32_t ChildMode() const { return kOpenRW | GetParam().extra; }

  SelectorGuard guard;
  TempDir dir;
  KELILockBytes* bytes = nullptr;
};

TEST_P(RoundTrip, TreeBytesAndClassIdsSurviveAReopen) {
  Model written;
  KELIStorage* root = nullptr;
  ASSERT_EQ(S_OK, Create(&root));
  ASSERT_EQ(S_OK, KELWriteClassStg(root, kRootClass));
  Build(root, "", 1, ChildMode(), &written);
  // An ASSERT inside Build leaves only that level of the recursion; this check stops the test
  // itself.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_EQ(S_OK, root->Commit(0));
  root->Release();
  // Fifteen storages with four streams each give 60, and 14 storages below the root make 74
  // entries.
  ASSERT_GT(written.size(), 40u);

  ASSERT_EQ(S_OK, Open(&root));
  GUID clsid = {};
  ASSERT_EQ(S_OK, KELReadClassStg(root, &clsid));
  EXPECT_EQ(GuidText(kRootClass), GuidText(clsid));
  Model read;
  Read(root, "", ChildMode(), &read);
  EXPECT_EQ(written.size(), read.size());
  EXPECT_TRUE(written == read);

  // A second generation: rename, destroy and rewrite deep inside, then again.
  KELIStorage* d0 = nullptr;
  KELIStorage* d1 = nullptr;
  ASSERT_EQ(S_OK, root->OpenStorage(u"dir0", nullptr, ChildMode(), nullptr, 0, &d0));
  ASSERT_EQ(S_OK, d0->OpenStorage(u"dir1", nullptr, ChildMode(), nullptr, 0, &d1));
  ASSERT_EQ(S_OK, d1->RenameElement(u"s0", u"renamed"));
  // Removes a storage of the deepest level together with its four streams.
  ASSERT_EQ(S_OK, d1->DestroyElement(u"dir0"));
  KELIFStream* s = nullptr;
  ASSERT_EQ(S_OK, d1->OpenStream(u"s2", nullptr, ChildMode(), 0, &s));
  uint32_t n = 0;
  // The stream held 100 bytes; the model below expects just these nine after the commit.
  ASSERT_EQ(S_OK, s->Write("rewritten", 9, &n));
  ASSERT_EQ(S_OK, s->Commit(0));
  s->Release();
  // Commits run from the innermost storage outwards, since each one passes changes up a single
  // level.
  ASSERT_EQ(S_OK, d1->Commit(0));
  d1->Release();
  ASSERT_EQ(S_OK, d0->Commit(0));
  d0->Release();
  ASSERT_EQ(S_OK, root->Commit(0));
  root->Release();
  written["/dir0/dir1/renamed"] = written["/dir0/dir1/s0"];
  written.erase("/dir0/dir1/s0");
  for (auto it = written.begin(); it != written.end();) {
    // A match at position 0 means the path starts with the destroyed storage, which drops five
    // entries. Erasing returns the next iterator, so the loop never steps from a removed one.
    it = it->first.rfind("/dir0/dir1/dir0", 0) == 0 ? written.erase(it) : std::next(it);
  }
  written["/dir0/dir1/s2"] = "stream:rewritten";

  ASSERT_EQ(S_OK, Open(&root));
  // Read only adds or overwrites entries, so old ones would otherwise hide the removals.
  read.clear();
  Read(root, "", ChildMode(), &read);
  EXPECT_TRUE(written == read);
  root->Release();
}

INSTANTIATE_TEST_SUITE_P(Media, RoundTrip,
                         ::testing::Values(Medium{"memory_direct", false, 0},
                                           Medium{"memory_transacted", false, STGM_TRANSACTED},
                                           Medium{"file_direct", true, 0},
                                           Medium{"file_transacted", true, STGM_TRANSACTED}),
                         [](const ::testing::TestParamInfo<Medium>& info) {
                           // These names become part of the test names, so they may hold only
                           // letters, digits and underscores.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace test
}  // namespace kel

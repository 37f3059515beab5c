// The tree fuzz target's seed corpus: documents with nested storages, streams
// and class ids, made through the exported functions, each after a script of
// changes for the target to run (byte 0 the script's length, then the script,
// then the document). The test checks that the seeds made now and the
// committed ones (which must all be there) open and hold their whole tree;
// with KEL_WRITE_FUZZ_CORPUS=1 it writes them anew.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/entry/entry_fixture.h"
#include "tests/support/tree_dump.h"

namespace kel {
namespace test {
namespace {

std::string CorpusDir() {
  std::string file = __FILE__;
  std::string root = file.substr(0, file.rfind("/tests/entry/"));
  return root + "/fuzz/corpus/tree/";
}

std::vector<uint8_t> Image(KELILockBytes* bytes) {
  void* block = nullptr;
  uint64_t size = 0;
  EXPECT_EQ(S_OK, KELNmdGetMemFromILockBytes(bytes, &block, &size));
  const uint8_t* at = static_cast<const uint8_t*>(block);
  return std::vector<uint8_t>(at, at + size);
}

// The bytes of a seed's stream.
std::string StreamBytes(size_t size, uint8_t seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + i * 13);
  return data;
}

void AddStream(KELIStorage* stg, const char16_t* name, size_t size, uint8_t seed) {
  KELIFStream* s = nullptr;
  ASSERT_EQ(S_OK, stg->CreateStream(name, kCreateRW, 0, 0, &s));
  const std::string data = StreamBytes(size, seed);
  uint32_t n = 0;
  ASSERT_EQ(S_OK, s->Write(data.data(), static_cast<uint32_t>(size), &n));
  s->Release();
}

// The name of the ith stream of the wide document.
std::u16string WideName(int i) {
  return u"s" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
         std::u16string(1, static_cast<char16_t>(u'0' + i / 26));
}

GUID Class(uint8_t seed) {
  GUID g;
  uint8_t raw[sizeof g];
  for (size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<uint8_t>(seed * 31 + i);
  std::memcpy(&g, raw, sizeof g);
  return g;
}

// Root: "Alpha" (300 bytes), "Empty" (0), "Sub" { "Child" (20000),
// "Deep" { "x" (5), "Deeper" {} } }, every storage with a class id; or, when
// wide, one storage of 48 small streams.
std::vector<uint8_t> Document(bool wide) {
  KELNmdMemLockBytes* bytes = NewOwningArray();
  KELIStorage* root = nullptr;
  EXPECT_EQ(S_OK, KELNmdCreateOnILockBytes(bytes, kCreateRW, 0, &root));
  if (root == nullptr) {
    bytes->Release();
    return {};
  }
  EXPECT_EQ(S_OK, root->SetClass(Class(1)));
  KELIStorage* sub = nullptr;
  EXPECT_EQ(S_OK, root->CreateStorage(u"Sub", kCreateRW, 0, 0, &sub));
  if (wide) {
    for (int i = 0; i < 48; ++i) {
      AddStream(sub, WideName(i).c_str(), static_cast<size_t>(i * 7), static_cast<uint8_t>(i));
    }
  } else {
    AddStream(root, u"Alpha", 300, 1);
    AddStream(root, u"Empty", 0, 2);
    EXPECT_EQ(S_OK, sub->SetClass(Class(2)));
    AddStream(sub, u"Child", 20000, 3);
    KELIStorage* deep = nullptr;
    EXPECT_EQ(S_OK, sub->CreateStorage(u"Deep", kCreateRW, 0, 0, &deep));
    EXPECT_EQ(S_OK, deep->SetClass(Class(3)));
    AddStream(deep, u"x", 5, 4);
    KELIStorage* deeper = nullptr;
    EXPECT_EQ(S_OK, deep->CreateStorage(u"Deeper", kCreateRW, 0, 0, &deeper));
    EXPECT_EQ(S_OK, deeper->Commit(0));
    deeper->Release();
    EXPECT_EQ(S_OK, deep->Commit(0));
    deep->Release();
  }
  EXPECT_EQ(S_OK, sub->Commit(0));
  sub->Release();
  EXPECT_EQ(S_OK, root->Commit(0));
  root->Release();
  std::vector<uint8_t> image = Image(bytes);
  bytes->Release();
  return image;
}

// The whole tree that Document(wide) holds, as a dump reads it.
TreeDump DocumentTree(bool wide) {
  TreeDump tree;
  tree["/"] = StorageValue(Class(1));
  if (wide) {
    tree["/Sub"] = StorageValue(CLSID{});
    for (int i = 0; i < 48; ++i) {
      tree["/Sub/" + NameText(WideName(i).c_str())] =
          StreamValue(StreamBytes(static_cast<size_t>(i * 7), static_cast<uint8_t>(i)));
    }
    return tree;
  }
  tree["/Alpha"] = StreamValue(StreamBytes(300, 1));
  tree["/Empty"] = StreamValue("");
  tree["/Sub"] = StorageValue(Class(2));
  tree["/Sub/Child"] = StreamValue(StreamBytes(20000, 3));
  tree["/Sub/Deep"] = StorageValue(Class(3));
  tree["/Sub/Deep/x"] = StreamValue(StreamBytes(5, 4));
  tree["/Sub/Deep/Deeper"] = StorageValue(CLSID{});
  return tree;
}

// Scripts in the target's own terms: an options byte (1 transacted reading,
// 2 transacted root, 4 transacted children, 8 and 16 below), then operations.
const std::vector<uint8_t> kNoScript = {};
const std::vector<uint8_t> kChanges = {
    0x06,                                           // root and children transacted
    0x00, 0x80, 0x03, 1, 2, 3, 0x00, 0x01, 0x00, 0x00, 0x55,  // create a stream, 256 bytes
    0x03, 0x02,                                     // open the third child ("Sub")
    0x06, 0x00, 0x80, 0x02, 7, 8,                   // rename its first child
    0x07, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,  // its class id
    0x02, 0x80, 0x04, 9, 9, 9, 9,                   // a new storage, entered
    0x00, 0x80, 0x01, 4, 0x02, 0x01, 0x10, 0x00, 0x20,  // a stream in it, committed
    0x04, 0x01,                                     // back up, committed
    0x05, 0x01,                                     // destroy the second child
    0x04, 0x01,                                     // back to the root
    0x09,                                           // commit the root
};
const std::vector<uint8_t> kDirect = {
    0x00,                                           // all direct
    0x01, 0x00, 0x01, 0x00, 0x00, 0x40, 0x07,       // rewrite the first stream
    0x03, 0x02, 0x0A, 0x11,                         // enter "Sub", look around
    0x05, 0x00,                                     // destroy its first child
    0x04, 0x00,                                     // back up
    0x06, 0x01, 0x80, 0x05, 1, 1, 1, 1, 1,          // rename the second child
};

// The wrapper's safe rewrite of the byte array first (8), its copy kept or,
// with 16, the old bytes put back; then changes on a transacted root.
const std::vector<uint8_t> kRewriteKept = {
    0x0A,
    0x03, 0x00,  // open the first child
    0x00, 0x80, 0x02, 5, 6, 0x00, 0x00, 0x30, 0x11,  // a stream in it
    0x04, 0x01,  // back up, committed
    0x09,        // commit the root
};
const std::vector<uint8_t> kRewriteDiscarded = {0x1A, 0x05, 0x00, 0x09};

struct Seed {
  const char* file;
  std::vector<uint8_t> script;
  bool wide;
};

std::vector<uint8_t> SeedBytes(const Seed& seed) {
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(seed.script.size()));
  out.insert(out.end(), seed.script.begin(), seed.script.end());
  std::vector<uint8_t> doc = Document(seed.wide);
  out.insert(out.end(), doc.begin(), doc.end());
  return out;
}

// The document part of a seed opens and holds the whole tree of
// Document(wide): every storage with its class id, every stream read to its
// end.
void ExpectHoldsTheTree(const std::vector<uint8_t>& seed, bool wide, const std::string& what) {
  ASSERT_FALSE(seed.empty()) << what;
  size_t skip = 1 + seed[0];
  ASSERT_LT(skip, seed.size()) << what;
  TreeDump found;
  ASSERT_EQ(S_OK, DumpImage(std::string(seed.begin() + skip, seed.end()), &found)) << what;
  const TreeDump expected = DocumentTree(wide);
  EXPECT_TRUE(found == expected) << what << " holds\n"
                                 << Describe(found) << "instead of\n"
                                 << Describe(expected);
}

TEST(TreeFuzzCorpus, SeedsOpenAndHoldTheirTree) {
  const Seed seeds[] = {
      {"nested", kNoScript, false},
      {"nested_changes", kChanges, false},
      {"nested_direct", kDirect, false},
      {"wide", kChanges, true},
      {"rewrite_kept", kRewriteKept, false},
      {"rewrite_discarded", kRewriteDiscarded, false},
  };
  const char* write = std::getenv("KEL_WRITE_FUZZ_CORPUS");
  for (const Seed& seed : seeds) {
    std::vector<uint8_t> bytes = SeedBytes(seed);
    ExpectHoldsTheTree(bytes, seed.wide, seed.file);
    std::string path = CorpusDir() + seed.file;
    if (write != nullptr && std::strcmp(write, "1") == 0) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
      ASSERT_TRUE(out.good()) << path;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      ADD_FAILURE() << "the seed " << path << " is missing from fuzz/corpus/tree";
      continue;
    }
    std::vector<uint8_t> committed((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    ExpectHoldsTheTree(committed, seed.wide, path);
  }
}

}  // namespace
}  // namespace test
}  // namespace kel

// Standard compound files created and changed in direct mode: scripts of
// changes run against the library and against a plain model of the tree,
// then compared through a fresh read-only open, with the file checked by the
// loader and the red-black checker after every step; version 3 and 4.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "kelsyscompfile/functions.h"
#include "tests/cfb/cfb_checker.h"
#include "tests/cfb/cfb_fixture.h"
#include "tests/support/interface_ref.h"
#include "tests/support/sha256.h"
#include "tests/support/temp_dir.h"

namespace kel {
namespace test {
namespace {

// Each script is a list of Steps that goes two ways: RunStep carries a step out on the library's
// root storage, and Model::Apply makes the same change to two maps keyed by full path. Both take
// their stream bytes from Pattern, so the contents can be compared by digest. CheckFile looks at
// the raw bytes after each step. At the end ExpectedOf turns the model into a Tree to set against
// what ReadTree finds, first through the open root and then, once that is committed and released,
// through a new open of the same bytes.
constexpr uint32_t kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

enum class Op { kStorage, kStream, kWrite, kSize, kDestroy, kRename, kMove, kCopy };

// One change: `path` names an element by UTF-8 names joined with '/';
// `other` is a new name (kRename) or a destination path (kMove, kCopy).
struct Step {
  Op op;
  std::string path;
  uint64_t a = 0;  // kStream, kSize: a size; kWrite: an offset
  uint64_t b = 0;  // kWrite: a count
  std::string other = "";
};

// For the operations that take a second name; `a` and `b` stay 0.
Step Named(Op op, const std::string& path, const std::string& other) {
  Step step{op, path};
  step.other = other;
  return step;
}

// A byte depends on the path and on its absolute offset, not on where the write began: Pattern(p,
// 10, 5) equals bytes 10 to 14 of Pattern(p, 0, 15). So a write that lands in the wrong place or
// the wrong stream changes the digest.
std::string Pattern(const std::string& path, uint64_t offset, uint64_t count) {
  uint32_t seed = 2166136261u;
  // Paths hold UTF-8 bytes above 127; without the cast they would be negative where char is
  // signed, and the seed would differ between platforms.
  for (char c : path) seed = (seed ^ static_cast<uint8_t>(c)) * 16777619u;
  std::string bytes(count, '\0');
  for (uint64_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<char>((seed >> ((offset + i) % 24)) + (offset + i) * 7);
  }
  return bytes;
}

// The tree as the script says it should be.
struct Model {
  std::map<std::string, std::string> streams;
  std::map<std::string, bool> storages;

  // True for `top` itself as well. The added '/' keeps "AB" from counting as below "A".
  static bool Below(const std::string& path, const std::string& top) {
    return path == top || path.compare(0, top.size() + 1, top + "/") == 0;
  }
  // Direct children only: for "A/B/deep" under "A" the search starts after "A/" and finds another
  // '/', so it is not a child.
  static bool ChildOf(const std::string& path, const std::string& parent) {
    return path != parent && Below(path, parent) &&
           path.find('/', parent.size() + 1) == std::string::npos;
  }
  // Gives every key at or below `from` the new beginning `to`: with "A" to "C/A copy", "A/B/deep"
  // becomes "C/A copy/B/deep". The new keys are gathered apart and added after the loops, so that
  // a loop never meets a key it has just made.
  void MoveKeys(const std::string& from, const std::string& to, bool keep) {
    std::map<std::string, std::string> streamsMoved;
    std::map<std::string, bool> storagesMoved;
    for (auto it = streams.begin(); it != streams.end();) {
      if (!Below(it->first, from)) {
        ++it;
        continue;
      }
      streamsMoved[to + it->first.substr(from.size())] = it->second;
      it = keep ? std::next(it) : streams.erase(it);
    }
    for (auto it = storages.begin(); it != storages.end();) {
      if (!Below(it->first, from)) {
        ++it;
        continue;
      }
      storagesMoved[to + it->first.substr(from.size())] = true;
      it = keep ? std::next(it) : storages.erase(it);
    }
    // insert leaves a key that is already there as it was, so a script must name a free
    // destination.
    streams.insert(streamsMoved.begin(), streamsMoved.end());
    storages.insert(storagesMoved.begin(), storagesMoved.end());
  }
  void Apply(const Step& s) {
    switch (s.op) {
      case Op::kStorage:
        storages[s.path] = true;
        break;
      case Op::kStream:
        streams[s.path] = Pattern(s.path, 0, s.a);
        break;
      case Op::kWrite: {
        std::string& data = streams[s.path];
        // A write past the end fills the gap with zeros: "b" with 100 bytes, written at 5000 for
        // 3000, becomes 8000 bytes with zeros from 100 to 4999.
        if (data.size() < s.a + s.b) data.resize(s.a + s.b, '\0');
        data.replace(s.a, s.b, Pattern(s.path, s.a, s.b));
        break;
      }
      case Op::kSize:
        // Bytes cut off do not come back: "c" goes from 70000 to 63 to 9000, and bytes 63 to 8999
        // must then read as zeros.
        streams[s.path].resize(s.a, '\0');
        break;
      case Op::kDestroy:
        for (auto it = streams.begin(); it != streams.end();) {
          it = Below(it->first, s.path) ? streams.erase(it) : std::next(it);
        }
        for (auto it = storages.begin(); it != storages.end();) {
          it = Below(it->first, s.path) ? storages.erase(it) : std::next(it);
        }
        break;
      case Op::kRename: {
        const size_t slash = s.path.rfind('/');
        // The new name replaces just the last part, so the parent's path is kept with its slash:
        // "C/A copy" renamed to "A again" becomes "C/A again".
        const std::string parent = slash == std::string::npos ? "" : s.path.substr(0, slash + 1);
        MoveKeys(s.path, parent + s.other, false);
        break;
      }
      case Op::kMove:
      case Op::kCopy:
        MoveKeys(s.path, s.other, s.op == Op::kCopy);
        break;
    }
  }
};

// The storage at `path` ("" for the root) and the last name of `path`.
HRESULT OpenParent(KELIStorage* root, const std::string& path, Ref<KELIStorage>* parent,
                   std::u16string* name) {
  // `parent` holds a reference of its own, beside the caller's.
  root->AddRef();
  *parent->out() = root;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    if (slash == std::string::npos) break;
    Ref<KELIStorage> next;
    const std::u16string part = Widen(path.substr(start, slash - start));
    // Goes down one storage for each '/': "C/A again/B/deep" opens "C", "A again" and "B", and
    // leaves "deep" as the name. A path without a slash stays at the root.
    HRESULT rc = (*parent)->OpenStorage(part.c_str(), nullptr, kRW, nullptr, 0, next.out());
    if (rc != S_OK) return rc;
    *parent->out() = next.get();
    // `next` and `parent` both hold this pointer now, so it needs a second count; without it one
    // reference would be given up twice.
    next.get()->AddRef();
    start = slash + 1;
  }
  *name = Widen(path.substr(start));
  return S_OK;
}

HRESULT WriteAt(KELIFStream* stream, uint64_t offset, const std::string& data) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<int64_t>(offset);
  HRESULT rc = stream->Seek(to, STREAM_SEEK_SET, nullptr);
  uint32_t written = 0;
  if (rc == S_OK) rc = stream->Write(data.data(), static_cast<uint32_t>(data.size()), &written);
  // A short write that still reports success is turned into an error, so the step fails at once
  // and not later as a digest that differs.
  return rc == S_OK && written != data.size() ? STG_E_WRITEFAULT : rc;
}

// The counterpart of Model::Apply: a new Op needs a case in both. Parents and streams are opened
// afresh for each step and held only in local Refs, so no child object is carried over to the next
// step.
HRESULT RunStep(KELIStorage* root, const Step& s) {
  Ref<KELIStorage> parent;
  std::u16string name;
  HRESULT rc = OpenParent(root, s.path, &parent, &name);
  if (rc != S_OK) return rc;
  Ref<KELIStorage> storage;
  Ref<KELIFStream> stream;
  switch (s.op) {
    case Op::kStorage:
      return parent->CreateStorage(name.c_str(), kRW, 0, 0, storage.out());
    case Op::kStream:
      rc = parent->CreateStream(name.c_str(), kRW, 0, 0, stream.out());
      return rc == S_OK ? WriteAt(stream.get(), 0, Pattern(s.path, 0, s.a)) : rc;
    case Op::kWrite:
      rc = parent->OpenStream(name.c_str(), nullptr, kRW, 0, stream.out());
      return rc == S_OK ? WriteAt(stream.get(), s.a, Pattern(s.path, s.a, s.b)) : rc;
    case Op::kSize: {
      rc = parent->OpenStream(name.c_str(), nullptr, kRW, 0, stream.out());
      ULARGE_INTEGER size;
      size.QuadPart = s.a;
      return rc == S_OK ? stream->SetSize(size) : rc;
    }
    case Op::kDestroy:
      return parent->DestroyElement(name.c_str());
    case Op::kRename:
      return parent->RenameElement(name.c_str(), Widen(s.other).c_str());
    case Op::kMove:
    case Op::kCopy: {
      Ref<KELIStorage> target;
      std::u16string newName;
      // The destination's parent must exist already; its last part is the new name. "small at the
      // top" has no slash, so the target is the root.
      rc = OpenParent(root, s.other, &target, &newName);
      if (rc != S_OK) return rc;
      return parent->MoveElementTo(name.c_str(), target.get(), newName.c_str(),
                                   s.op == Op::kMove ? STGMOVE_MOVE : STGMOVE_COPY);
    }
  }
  return E_FAIL;
}

// What the model says a reader sees, in ReadTree's terms (types, sizes and
// digests; the class ids, bits and times that scripts do not set are 0).
Tree ExpectedOf(const Model& model, const Tree& seen) {
  Tree tree;
  for (const auto& [path, data] : model.streams) {
    ElementFacts f;
    f.type = STGTY_STREAM;
    f.size = data.size();
    f.sha256 = Sha256Hex(data);
    f.clsid = "00000000-0000-0000-0000-000000000000";
    tree[path] = f;
  }
  for (const auto& entry : model.storages) {
    ElementFacts f;
    f.type = STGTY_STORAGE;
    f.clsid = "00000000-0000-0000-0000-000000000000";
    const std::string& path = entry.first;
    // The bool adds 0 or 1, so this counts the direct children among the streams, and the next
    // line those among the storages.
    for (const auto& other : model.streams) f.children += Model::ChildOf(other.first, path);
    for (const auto& other : model.storages) f.children += Model::ChildOf(other.first, path);
    // A new storage carries the time it was made: taken as seen.
    auto it = seen.find(path);
    // With the times copied from `seen`, the comparison with the model says nothing about them;
    // the later one between the live and the reopened tree does cover them.
    if (it != seen.end()) {
      f.created = it->second.created;
      f.modified = it->second.modified;
    }
    tree[path] = f;
  }
  return tree;
}

struct Script {
  const char* what;
  std::function<std::vector<Step>()> steps;
};

// GoogleTest finds this by its name and argument type and prints the script's title for a
// parameter, where it would otherwise print the raw bytes of the struct.
void PrintTo(const Script& s, std::ostream* os) { *os << s.what; }

std::vector<Step> ManyInsertsAndDeletes() {
  std::vector<Step> steps;
  // Names of several lengths in a scattered order, so that the tree turns
  // both ways; every third goes, then some come back.
  for (int i = 0; i < 120; ++i) {
    // 37 shares no factor with 120, so k takes each value from 0 to 119 once: 0, 37, 74, 111, 28.
    // For 37 the name is "nxx37", as 37 % 7 is 2.
    const int k = (i * 37) % 120;
    steps.push_back({Op::kStream, "n" + std::string(k % 7, 'x') + std::to_string(k), 10});
  }
  for (int i = 0; i < 120; i += 3) {
    const int k = (i * 37) % 120;
    steps.push_back({Op::kDestroy, "n" + std::string(k % 7, 'x') + std::to_string(k)});
  }
  // Every sixth i is also a third one, so these 20 names were deleted above and are free; they
  // come back as storages, which leaves 80 streams and 20 storages.
  for (int i = 0; i < 120; i += 6) {
    const int k = (i * 37) % 120;
    steps.push_back({Op::kStorage, "n" + std::string(k % 7, 'x') + std::to_string(k)});
  }
  return steps;
}

// The format keeps streams under 4096 bytes in the mini stream and larger ones in ordinary
// sectors, so a change across that size moves the data. "a" goes 4000, 4096, 4095, then 4100 by a
// write at 4090; "d" crosses by a single byte, from 4095 to 4096. "b" also shrinks to nothing and
// starts again.
std::vector<Step> AroundTheCutoff() {
  return {{Op::kStream, "a", 4000},      {Op::kSize, "a", 4096},   {Op::kSize, "a", 4095},
          {Op::kWrite, "a", 4090, 10},   {Op::kStream, "b", 4096}, {Op::kSize, "b", 100},
          {Op::kWrite, "b", 5000, 3000}, {Op::kSize, "b", 0},      {Op::kWrite, "b", 0, 64},
          {Op::kStream, "c", 70000},     {Op::kSize, "c", 63},     {Op::kSize, "c", 9000},
          {Op::kDestroy, "a"},           {Op::kStream, "d", 4095}, {Op::kWrite, "d", 4095, 1}};
}

std::vector<Step> NamesAndEmptyStreams() {
  // 31 UTF-16 units is the longest name: the entry's field has room for 32, and the last is the
  // terminator.
  const std::string longest(31, 'L');
  return {{Op::kStream, longest, 0},
          {Op::kStorage, "Ünïcödé ΣΙΓΜΑ кириллица"},
          {Op::kStream, "Ünïcödé ΣΙΓΜΑ кириллица/пусто", 0},
          {Op::kStream, "Ünïcödé ΣΙΓΜΑ кириллица/" + longest, 5000},
          {Op::kStream, "empty", 0},
          {Op::kWrite, "empty", 0, 0},
          Named(Op::kRename, "empty", "ещё пусто")};
}

// The order matters. The copy of "A" is made before "A/B" moves away, so "deep" exists twice; the
// write at 5990 then grows the one in "C/A again" to 6010 while the moved one stays at 6000. "A"
// is destroyed before a stream takes the same name.
std::vector<Step> TreesMovedAndCopied() {
  return {{Op::kStorage, "A"},
          {Op::kStorage, "A/B"},
          {Op::kStream, "A/B/deep", 6000},
          {Op::kStream, "A/small", 300},
          {Op::kStorage, "C"},
          Named(Op::kCopy, "A", "C/A copy"),
          Named(Op::kMove, "A/B", "C/B moved"),
          Named(Op::kRename, "C/A copy", "A again"),
          {Op::kWrite, "C/A again/B/deep", 5990, 20},
          {Op::kDestroy, "A"},
          {Op::kStream, "A", 10},
          Named(Op::kMove, "C/A again/small", "small at the top")};
}

std::vector<Step> ManySmallAndLarge() {
  std::vector<Step> steps;
  for (int i = 0; i < 60; ++i) {
    // Sizes climb in steps of 97 and start over past 5000 (4947 for i = 51, 44 for i = 52), so
    // they fall on both sides of 4096.
    steps.push_back({Op::kStream, "s" + std::to_string(i), static_cast<uint64_t>(i * 97 % 5000)});
  }
  for (int i = 0; i < 60; i += 2) steps.push_back({Op::kDestroy, "s" + std::to_string(i)});
  // These i are odd, so the streams outlived the deletions. All were shorter than 5000 and now end
  // at exactly 5000, with zeros in any gap before 3000: "s1" had 97 bytes.
  for (int i = 1; i < 60; i += 4) {
    steps.push_back({Op::kWrite, "s" + std::to_string(i), 3000, 2000});
  }
  steps.push_back({Op::kStream, "big", 200000});
  return steps;
}

const Script kScripts[] = {
    {"many inserts and deletes", ManyInsertsAndDeletes},
    {"streams around the cutoff", AroundTheCutoff},
    {"names at the limit, non-ASCII names, empty streams", NamesAndEmptyStreams},
    {"trees moved and copied", TreesMovedAndCopied},
    {"many small and large streams", ManySmallAndLarge},
};

class WriteScriptTest : public ::testing::TestWithParam<std::tuple<Script, uint32_t>> {};

TEST_P(WriteScriptTest, TheFileHoldsWhatTheScriptSaysAndStaysValidAfterEveryStep) {
  const Script& script = std::get<0>(GetParam());
  const uint32_t sectorSize = std::get<1>(GetParam());
  Ref<KELILockBytes> bytes;
  *bytes.out() = MemoryBytesOf("");
  Ref<KELIStorage> root;
  ASSERT_EQ(S_OK, KELNmdCreateCompoundOnILockBytes(bytes.get(), kRW | STGM_CREATE, sectorSize,
                                                   root.out()));
  Model model;
  size_t index = 0;
  // The list that steps() returns is kept alive by the range-for until the loop ends, so `step`
  // may refer into it.
  for (const Step& step : script.steps()) {
    ASSERT_EQ(S_OK, RunStep(root.get(), step)) << "step " << index << " " << step.path;
    model.Apply(step);
    // The root is still open and not committed here: in direct mode the bytes must be a valid file
    // as soon as a change returns.
    const FileCheck check = CheckFile(bytes.get());
    ASSERT_TRUE(check.Clean()) << "after step " << index << ::testing::PrintToString(check);
    ++index;
  }
  Tree live;
  ASSERT_EQ(S_OK, ReadTree(root.get(), &live));
  EXPECT_EQ(ExpectedOf(model, live), live);
  ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));
  // Gives up the exclusive root before the reopen, so that what is read next comes from the bytes
  // and not from objects still open.
  root.Reset();
  Ref<KELIStorage> reopened;
  ASSERT_EQ(S_OK,
            KELNmdOpenOnILockBytes(bytes.get(), nullptr, kReadMode, nullptr, 0, reopened.out()));
  Tree read;
  ASSERT_EQ(S_OK, ReadTree(reopened.get(), &read));
  EXPECT_EQ(live, read);
}

// Five scripts by two sector sizes make ten tests; 512 gives a version 3 file and 4096 a version 4
// one.
INSTANTIATE_TEST_SUITE_P(Scripts, WriteScriptTest,
                         ::testing::Combine(::testing::ValuesIn(kScripts),
                                            ::testing::Values(512u, 4096u)));

}  // namespace
}  // namespace test
}  // namespace kel

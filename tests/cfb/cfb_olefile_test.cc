// An independent reader agrees: files this back-end writes (fresh and after
// changes, version 3 and 4, names at the limit and beyond ASCII, empty
// streams, streams around the cutoff, a FAT past the header's 109 slots)
// are read by python3-olefile, asked to raise on any defect it can find,
// with exactly the tree, bytes, class ids, state bits and times that the
// library reads. Skipped where olefile is not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "kelsyscompfile/functions.h"
#include "tests/cfb/cfb_fixture.h"
#include "tests/support/interface_ref.h"
#include "tests/support/json_value.h"
#include "tests/support/temp_dir.h"

namespace kel {
namespace test {
namespace {

// Builds a compound file through the library, then compares two readings of it: the library's own
// and one by a separate Python process. Build fills the root and then disturbs it, and ReadTree
// and FactsOfStorage record the result while the root is still open. The root is released before
// kScript runs on the finished file and dumps its findings as JSON, which the test turns into a
// second Tree. Script, document and dump share one temporary directory, and the whole runs once
// per sector size.
constexpr uint32_t kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
const char kPython[] = "/usr/bin/python3";

// The walk starts at the root's children, so the root's class id travels apart as root_clsid. A
// storage is appended after its contents; that order is harmless because the test keys entries by
// path. A missing class id becomes the all-zero text.
const char kScript[] = R"(import hashlib, json, sys, olefile
ole = olefile.OleFileIO(sys.argv[1], raise_defects=olefile.DEFECT_INCORRECT)
def clsid(text):
    return (text or "00000000-0000-0000-0000-000000000000").upper()
out = []
def walk(entry, prefix):
    for kid in entry.kids:
        path = prefix + [kid.name]
        rec = {"path": "/".join(path), "clsid": clsid(kid.clsid), "state_bits": kid.dwUserFlags,
               "create_time": kid.createTime, "modify_time": kid.modifyTime}
        if kid.entry_type == olefile.STGTY_STREAM:
            data = ole.openstream(path).read()
            rec["type"] = "stream"
            rec["size"] = len(data)
            rec["sha256"] = hashlib.sha256(data).hexdigest()
        else:
            rec["type"] = "storage"
            rec["children"] = len(kid.kids)
            walk(kid, path)
        out.append(rec)
walk(ole.root, [])
with open(sys.argv[2], "w", encoding="utf-8") as f:
    json.dump({"root_clsid": clsid(ole.root.clsid), "entries": out}, f, ensure_ascii=False)
)";

// A missing interpreter and a missing module both give a non-zero status, so either one leads to a
// skip and not to a failure.
bool OlefileThere() {
  const std::string command = std::string(kPython) + " -c 'import olefile' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// 13 * i alone repeats after 256 bytes, so i >> 11 shifts the pattern by one at each 2048. With
// seed 1, byte 0 is 1 and byte 2048 is 2, which lets a hash notice blocks put in the wrong place.
std::string Bytes(uint64_t count, uint32_t seed) {
  std::string out(count, '\0');
  for (uint64_t i = 0; i < count; ++i) out[i] = static_cast<char>(i * 13 + seed + (i >> 11));
  return out;
}

void Put(KELIStorage* parent, const std::u16string& name, const std::string& data) {
  Ref<KELIFStream> stream;
  ASSERT_EQ(S_OK, parent->CreateStream(name.c_str(), kRW | STGM_CREATE, 0, 0, stream.out()));
  // Pieces of at most 64 KiB: 20000 bytes go in one call, 8 MiB in 128. Empty data makes no Write
  // at all, leaving a stream that was created and never written.
  for (size_t at = 0; at < data.size(); at += 1 << 16) {
    const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(1 << 16, data.size() - at));
    ASSERT_EQ(S_OK, stream->Write(data.data() + at, piece, nullptr));
  }
}

// A document with a bit of everything, then changed.
void Build(KELIStorage* root, bool big) {
  const CLSID id = {0xFEEDBEEF, 0x0102, 0x0304, {9, 8, 7, 6, 5, 4, 3, 2}};
  ASSERT_EQ(S_OK, root->SetClass(id));
  Put(root, u"empty", "");
  // 4095 bytes is the largest size kept in the mini stream; from 4096 on, a stream has regular
  // sectors of its own.
  Put(root, std::u16string(31, u'N'), Bytes(4095, 1));
  Put(root, u"exactly the cutoff", Bytes(4096, 2));
  Put(root, u"one past", Bytes(4097, 3));
  Put(root, u"goes away", Bytes(20000, 4));
  Ref<KELIStorage> sub;
  ASSERT_EQ(S_OK, root->CreateStorage(u"Ünïcödé ΣΙΓΜΑ кириллица", kRW, 0, 0, sub.out()));
  ASSERT_EQ(S_OK, sub->SetClass(id));
  ASSERT_EQ(S_OK, sub->SetStateBits(0xA5A5, 0xFFFF));
  Put(sub.get(), u"пусто", "");
  Put(sub.get(), u"\u6f22\u5b57", Bytes(100, 5));
  // Sizes run from 0 to 39 * 211 = 8229 and pass the cutoff between n19 (4009) and n20 (4220).
  for (int i = 0; i < 40; ++i) Put(sub.get(), u"n" + Widen(std::to_string(i)), Bytes(i * 211, i));
  // At 512 bytes a sector, 8 MiB takes 16384 sectors; a FAT sector maps 128 of them, so 128 FAT
  // sectors are needed, more than the header's 109 slots.
  if (big) Put(root, u"big", Bytes(8u << 20, 6));
  const FILETIME created = {0x01234567, 0x01D9ABCD};
  const FILETIME modified = {0x76543210, 0x01D9ABCE};
  ASSERT_EQ(S_OK, root->SetElementTimes(u"Ünïcödé ΣΙΓΜΑ кириллица", &created, nullptr, &modified));
  // Changes: destroyed, shrunk across the cutoff, renamed, every other gone.
  ASSERT_EQ(S_OK, root->DestroyElement(u"goes away"));
  Ref<KELIFStream> stream;
  ASSERT_EQ(S_OK, root->OpenStream(u"one past", nullptr, kRW, 0, stream.out()));
  ULARGE_INTEGER size;
  size.QuadPart = 1000;
  // From 4097 down to 1000 the content has to move from regular sectors into the mini stream.
  ASSERT_EQ(S_OK, stream->SetSize(size));
  ASSERT_EQ(S_OK, root->RenameElement(u"exactly the cutoff", u"renamed"));
  for (int i = 0; i < 40; i += 2) {
    ASSERT_EQ(S_OK, sub->DestroyElement((u"n" + Widen(std::to_string(i))).c_str()));
  }
}

class OlefileTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(OlefileTest, ReadsExactlyWhatTheLibraryWrote) {
  if (!OlefileThere()) GTEST_SKIP() << "python3-olefile is not installed for " << kPython;
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::u16string path = dir.WideFile("doc.cfb");
  Tree written;
  ElementFacts top;
  {
    Ref<KELIStorage> root;
    ASSERT_EQ(S_OK, KELNmdCreateCompoundFile(path.c_str(), kRW, GetParam(), root.out()));
    Build(root.get(), GetParam() == 512);
    // A failed ASSERT in Build or Put returns from that helper alone, so without this check the
    // test would go on with a half-built document.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));
    ASSERT_EQ(S_OK, ReadTree(root.get(), &written));
    ASSERT_EQ(S_OK, FactsOfStorage(root.get(), &top));
  }
  // Guards against two empty trees comparing equal. Build leaves 27 elements, or 28 with "big".
  ASSERT_GT(written.size(), 20u);
  ASSERT_TRUE(WriteWholeFile(dir.File("dump.py"), kScript));
  const std::string command = std::string(kPython) + " " + dir.File("dump.py") + " " +
                              dir.File("doc.cfb") + " " + dir.File("dump.json");
  ASSERT_EQ(0, std::system(command.c_str())) << "olefile refused the file";
  std::string text;
  ASSERT_TRUE(ReadWholeFile(dir.File("dump.json"), &text));
  JsonValue json;
  std::string error;
  ASSERT_TRUE(ParseJson(text, &json, &error)) << error;
  EXPECT_EQ(top.clsid, json["root_clsid"].text);
  Tree seen;
  for (const JsonValue& e : json["entries"].items) {
    ElementFacts f;
    const bool stream = e["type"].text == "stream";
    f.type = stream ? STGTY_STREAM : STGTY_STORAGE;
    // Fields that do not apply to an element's kind get fixed values, as the trees are compared
    // entry by entry.
    f.size = stream ? e["size"].AsUint() : 0;
    f.sha256 = stream ? e["sha256"].text : "";
    f.clsid = e["clsid"].text;
    f.stateBits = static_cast<uint32_t>(e["state_bits"].AsUint());
    f.created = e["create_time"].AsUint();
    f.modified = e["modify_time"].AsUint();
    f.children = stream ? 0 : static_cast<uint32_t>(e["children"].AsUint());
    seen[e["path"].text] = f;
  }
  EXPECT_EQ(written, seen);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, OlefileTest, ::testing::Values(512u, 4096u));

}  // namespace
}  // namespace test
}  // namespace kel

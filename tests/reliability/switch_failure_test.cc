// A commit whose switch to its new catalogue block is left uncertain (the
// envelope's write or its flush fails), after which the same open document
// goes on: the room that the document on the medium still names must stay
// untouched by later changes, and the next commit must keep everything done.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "kelsyscompfile/functions.h"
#include "tests/reliability/switch_failing_lock_bytes.h"
#include "tests/reliability/workload.h"
#include "tests/support/tree_dump.h"

namespace kel {
namespace test {
namespace {

constexpr uint32_t kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

struct SwitchCase {
  const char* name;
  SwitchFailingLockBytes::Moment moment;
  // Whether the envelope reached the medium, so that the failed commit's
  // tree is the one there.
  bool envelopeArrives;
};
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class UncertainSwitch : public ::testing::TestWithParam<SwitchCase> {};

// The medium's tree, and that it verifies.
void ExpectMedium(KELILockBytes* memory, const TreeDump& expected, const char* when) {
  const std::string bytes = MemoryBytes(memory);
  TreeDump found;
  ASSERT_EQ(S_OK, DumpImage(bytes, &found)) << when;
  EXPECT_TRUE(found == expected) << when << ": the medium holds\n"
                                 << Describe(found) << "instead of\n"
                                 << Describe(expected);
  EXPECT_EQ("", VerifyImage(bytes)) << when;
}

TEST_P(UncertainSwitch, LaterChangesKeepTheDocumentOnTheMediumAndTheNextCommitKeepsThemAll) {
  const SwitchCase& sc = GetParam();
  Ref<KELILockBytes> memory;
  ASSERT_EQ(S_OK, KELNmdCreateMemILockBytes(memory.out(), nullptr, 0, 1));
  auto* bytes = new SwitchFailingLockBytes(memory.get());

  const std::string big = Pattern(31, 9000), mid = Pattern(32, 2600), small = Pattern(33, 300),
                    nested = Pattern(34, 1800), bigger = Pattern(35, 9500);
  TreeDump first;
  first["/"] = StorageValue(CLSID{});
  first["/big"] = StreamValue(big);
  first["/mid"] = StreamValue(mid);
  first["/small"] = StreamValue(small);
  first["/box"] = StorageValue(CLSID{});
  first["/box/nested"] = StreamValue(nested);
  TreeDump third;
  {
    Ref<KELIStorage> root;
    ASSERT_EQ(S_OK, KELNmdCreateOnILockBytes(bytes, kRW | STGM_CREATE, 0, root.out()));
    ASSERT_EQ(S_OK, PutStream(root.get(), u"big", big));
    ASSERT_EQ(S_OK, PutStream(root.get(), u"mid", mid));
    ASSERT_EQ(S_OK, PutStream(root.get(), u"small", small));
    {
      Ref<KELIStorage> box;
      ASSERT_EQ(S_OK, root->CreateStorage(u"box", kRW, 0, 0, box.out()));
      ASSERT_EQ(S_OK, PutStream(box.get(), u"nested", nested));
      ASSERT_EQ(S_OK, box->Commit(0));
    }
    ASSERT_EQ(S_OK, root->Commit(0));
    ExpectMedium(memory.get(), first, "after the first commit");

    // The second commit gives up the room of everything the first one wrote:
    // that room waits aside until a switch is certain.
    TreeDump second = first;
    ASSERT_EQ(S_OK, root->DestroyElement(u"big"));
    ASSERT_EQ(S_OK, root->DestroyElement(u"mid"));
    ASSERT_EQ(S_OK, RewriteStream(root.get(), u"small", Pattern(36, 300)));
    ASSERT_EQ(S_OK, root->DestroyElement(u"box"));
    second.erase("/big");
    second.erase("/mid");
    second.erase("/box");
    second.erase("/box/nested");
    second["/small"] = StreamValue(Pattern(36, 300));
    bytes->Arm(sc.moment, STG_E_WRITEFAULT);
    EXPECT_EQ(STG_E_WRITEFAULT, root->Commit(0));
    ASSERT_TRUE(bytes->Fired());
    const TreeDump& onMedium = sc.envelopeArrives ? second : first;
    ExpectMedium(memory.get(), onMedium, "after the failed commit");

    // New streams of the sizes just given up, in the root and below it.
    third = second;
    ASSERT_EQ(S_OK, PutStream(root.get(), u"again", bigger));
    ASSERT_EQ(S_OK, PutStream(root.get(), u"more", mid));
    {
      Ref<KELIStorage> crate;
      ASSERT_EQ(S_OK, root->CreateStorage(u"crate", kRW, 0, 0, crate.out()));
      ASSERT_EQ(S_OK, PutStream(crate.get(), u"inner", nested));
      ASSERT_EQ(S_OK, crate->Commit(0));
    }
    third["/again"] = StreamValue(bigger);
    third["/more"] = StreamValue(mid);
    third["/crate"] = StorageValue(CLSID{});
    third["/crate/inner"] = StreamValue(nested);
    ExpectMedium(memory.get(), onMedium, "after changes that followed the failed commit");

    ASSERT_EQ(S_OK, root->Commit(0));
    ExpectMedium(memory.get(), third, "after the next commit");
    TreeDump live;
    ASSERT_EQ(S_OK, DumpTree(root.get(), &live));
    EXPECT_TRUE(live == third);
  }
  // Loaded again, changed and committed: the loader's free space is sound.
  {
    Ref<KELIStorage> root;
    ASSERT_EQ(S_OK, KELNmdOpenOnILockBytes(bytes, nullptr, kRW, nullptr, 0, root.out()));
    TreeDump loaded;
    ASSERT_EQ(S_OK, DumpTree(root.get(), &loaded));
    EXPECT_TRUE(loaded == third);
    ASSERT_EQ(S_OK, root->DestroyElement(u"again"));
    ASSERT_EQ(S_OK, PutStream(root.get(), u"last", big));
    ASSERT_EQ(S_OK, root->Commit(0));
    third.erase("/again");
    third["/last"] = StreamValue(big);
    ExpectMedium(memory.get(), third, "after a commit of the document loaded again");
  }
  EXPECT_EQ(1u, bytes->RefCount());
  bytes->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Moments, UncertainSwitch,
    ::testing::Values(SwitchCase{"EnvelopeWriteFails", SwitchFailingLockBytes::kEnvelopeWrite,
                                 false},
                      SwitchCase{"FlushAfterTheEnvelopeFails",
                                 SwitchFailingLockBytes::kFlushAfterEnvelope, true}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace kel

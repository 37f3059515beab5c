// Every allocation of an operation fails in turn: the operation answers
// STG_E_INSUFFICIENTMEMORY (or copes) and the document is as it was, with
// nothing leaked and nothing lost at the next commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kelsyscompfile/functions.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/alloc_hook.h"

namespace kel {
namespace test {
namespace {

// The whole tree as text, children sorted by name: "name=content" for
// streams, "name{...}" for storages.
std::string Dump(KELIStorage* stg) {
  // Each element becomes one part that ends in a semicolon, and storages recurse. A failure to
  // enumerate or open is written into the text, so it shows up as a mismatch in the caller's
  // comparison.
  std::vector<std::string> parts;
  KELIEnumSTATSTG* e = nullptr;
  if (stg->EnumElements(0, nullptr, 0, &e) != S_OK) return "<enum>";
  STATSTG st;
  while (e->Next(1, &st, nullptr) == S_OK) {
    // The caller owns the name that Next hands out, so it is copied before being freed. A null
    // name becomes an empty one.
    std::u16string wide = st.pwcsName != nullptr ? st.pwcsName : u"";
    KELNmdTaskMemFree(st.pwcsName);
    // Narrows each UTF-16 unit to one char, which keeps ASCII names intact; the names used in
    // these scenarios are all ASCII.
    std::string name(wide.begin(), wide.end());
    if (st.type == STGTY_STREAM) {
      parts.push_back(name + "=" + GetStream(stg, wide.c_str(), kRead | STGM_TRANSACTED) + ";");
      continue;
    }
    KELIStorage* child = nullptr;
    if (stg->OpenStorage(wide.c_str(), nullptr, kRead | STGM_TRANSACTED, nullptr, 0, &child) !=
        S_OK) {
      parts.push_back(name + "{<open>};");
      continue;
    }
    parts.push_back(name + "{" + Dump(child) + "};");
    child->Release();
  }
  e->Release();
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& part : parts) out += part;
  return out;
}

// setup runs with allocations working, and op is the part whose allocations fail. op must release
// what it opened on every path and return the result that decides which of the two dumps is
// expected.
struct Scenario {
  const char* name;
  std::function<void(MemDoc&)> setup;
  std::function<HRESULT(MemDoc&)> op;
  // The dump when the operation failed, and when it succeeded (after a
  // commit of the root and a reopen).
  std::string before;
  std::string after;
};

void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

// Builds the starting document: stream a, and storage p with streams x and y. Reopening after the
// root commit makes the operation start from the saved document, not from objects left over from
// building it.
void Standard(MemDoc& doc) {
  ASSERT_EQ(S_OK, doc.Create());
  KELIStorage* p = nullptr;
  ASSERT_EQ(S_OK, doc.root()->CreateStorage(u"p", kRW, 0, 0, &p));
  ASSERT_EQ(S_OK, PutStream(p, u"x", "X"));
  ASSERT_EQ(S_OK, PutStream(p, u"y", "Y"));
  ASSERT_EQ(S_OK, p->Commit(0));
  p->Release();
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"a", "A"));
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen());
}

// What Dump gives for the document that Standard builds. Expected texts must follow Dump's sorted
// order and its semicolons exactly.
const char kBefore[] = "a=A;p{x=X;y=Y;};";

class AllocFailure : public ::testing::TestWithParam<Scenario> {};

TEST_P(AllocFailure, EachFailedAllocationChangesNothing) {
  const Scenario& sc = GetParam();
  long injectedRuns = 0;
  // Each run takes a new document and moves the failure one allocation further. If op makes 5
  // allocations, n = 0 to 4 each fail one, and n = 5 runs without a failure and ends the loop.
  for (long n = 0; n < 400; ++n) {
    MemDoc doc;
    sc.setup(doc);
    // A failed ASSERT inside setup returns only from that function, so the test has to stop itself
    // here.
    if (::testing::Test::HasFatalFailure()) return;
    // The library allocates with new (std::nothrow) throughout; only those
    // allocations fail, so that the test's own code is never failed.
    ResetAllocHook(static_cast<uint64_t>(n) + 1, false, AllocForms::kNoThrow);
    ArmAllocHook(true);
    HRESULT rc = sc.op(doc);
    ArmAllocHook(false);
    // Taken before the hook is reset, because it decides how this run is judged and whether the
    // loop goes on.
    const bool injected = AllocationFailed();
    ResetAllocHook(0);
    if (!injected) {
      EXPECT_EQ(S_OK, rc) << sc.name;
    } else {
      ++injectedRuns;
      // An operation may cope with a failed allocation and still answer S_OK. The expected tree
      // therefore follows rc and not injected: a run that coped must show the full effect.
      EXPECT_TRUE(rc == S_OK || rc == STG_E_INSUFFICIENTMEMORY)
          << sc.name << " allocation " << n << ": " << Hex(rc);
    }
    // The session stays usable, and a commit keeps either state whole.
    if (doc.root() == nullptr) {
      // An operation that reopens the document can fail and leave no root. With allocations
      // working again, a second reopen must succeed.
      ASSERT_EQ(S_OK, doc.Reopen()) << sc.name << " " << n;
    }
    std::string live = Dump(doc.root());
    const std::string& want = rc == S_OK ? sc.after : sc.before;
    EXPECT_EQ(want, live) << sc.name << " allocation " << n;
    EXPECT_EQ(S_OK, doc.root()->Commit(0)) << sc.name << " " << n;
    ASSERT_EQ(S_OK, doc.Reopen()) << sc.name << " " << n;
    EXPECT_EQ(want, Dump(doc.root())) << sc.name << " allocation " << n << " after reopen";
    // Leaving only here puts the run without a failure through the same dump, commit and reopen
    // checks as the others.
    if (!injected) break;
  }
  // Guards against an empty pass: if op made no allocation that the hook can fail, the first run
  // would end the loop with nothing tested.
  EXPECT_GT(injectedRuns, 0) << sc.name;
}

// A storage that a scenario's setup leaves open for its operation.
KELIStorage* gHeld = nullptr;

// Leaves p open in gHeld across the end of setup, so the matching op must finish through
// ThenRelease.
void HoldP(MemDoc& doc) {
  ASSERT_EQ(S_OK, doc.root()->OpenStorage(u"p", nullptr, kRW, nullptr, 0, &gHeld));
}

// The argument is evaluated before the body, so ThenRelease(gHeld->Commit(0)) commits first and
// releases afterwards. The null check covers an open that failed, and clearing gHeld keeps a
// released pointer out of the next run.
HRESULT ThenRelease(HRESULT rc) {
  if (gHeld != nullptr) gHeld->Release();
  gHeld = nullptr;
  return rc;
}

INSTANTIATE_TEST_SUITE_P(
    Operations, AllocFailure,
    ::testing::Values(Scenario{"create stream", Standard,
                               [](MemDoc& doc) {
                                 KELIFStream* s = nullptr;
                                 HRESULT rc = doc.root()->CreateStream(u"n", kRW, 0, 0, &s);
                                 if (s != nullptr) s->Release();
                                 return rc;
                               },
                               kBefore, "a=A;n=;p{x=X;y=Y;};"},
                      Scenario{"write stream",
                               [](MemDoc& doc) {
                                 Standard(doc);
                                 HoldP(doc);
                               },
                               [](MemDoc&) {
                                 KELIFStream* s = nullptr;
                                 HRESULT rc = gHeld->OpenStream(u"x", nullptr, kRW, 0, &s);
                                 if (rc == S_OK) {
                                   uint32_t n = 0;
                                   // The position is at the start, so the four bytes replace "X"
                                   // and extend the stream to "BBBB". After a failure x must still
                                   // read "X".
                                   rc = s->Write("BBBB", 4, &n);
                                   s->Release();
                                 }
                                 return ThenRelease(rc);
                               },
                               kBefore, "a=A;p{x=BBBB;y=Y;};"},
                      Scenario{"append to stream",
                               [](MemDoc& doc) {
                                 Standard(doc);
                                 HoldP(doc);
                               },
                               [](MemDoc&) {
                                 KELIFStream* s = nullptr;
                                 HRESULT rc = gHeld->OpenStream(u"x", nullptr, kRW, 0, &s);
                                 if (rc == S_OK) {
                                   char first = 0;
                                   uint32_t n = 0;
                                   // Reading the single byte of x moves the position to its end,
                                   // so the write below appends and gives "XBB".
                                   rc = s->Read(&first, 1, &n);
                                   if (rc == S_OK) rc = s->Write("BB", 2, &n);
                                   s->Release();
                                 }
                                 return ThenRelease(rc);
                               },
                               kBefore, "a=A;p{x=XBB;y=Y;};"},
                      Scenario{"create storage", Standard,
                               [](MemDoc& doc) {
                                 KELIStorage* q = nullptr;
                                 HRESULT rc = doc.root()->CreateStorage(u"q", kRW, 0, 0, &q);
                                 if (q != nullptr) q->Release();
                                 return rc;
                               },
                               kBefore, "a=A;p{x=X;y=Y;};q{};"},
                      Scenario{"open storage", Standard,
                               [](MemDoc& doc) {
                                 HRESULT rc = doc.root()->OpenStorage(u"p", nullptr, kRW, nullptr,
                                                                      0, &gHeld);
                                 return ThenRelease(rc);
                               },
                               kBefore, kBefore},
                      Scenario{"open transacted child of a direct storage",
                               [](MemDoc& doc) {
                                 Standard(doc);
                                 HoldP(doc);
                               },
                               [](MemDoc&) {
                                 KELIFStream* s = nullptr;
                                 // p is held with kRW while x is opened with kRWT. Nothing is
                                 // written, so the tree is the same whether the open succeeds or
                                 // fails.
                                 HRESULT rc = gHeld->OpenStream(u"x", nullptr, kRWT, 0, &s);
                                 if (s != nullptr) s->Release();
                                 return ThenRelease(rc);
                               },
                               kBefore, kBefore},
                      Scenario{"commit of a direct storage with transacted children",
                               [](MemDoc& doc) {
                                 Standard(doc);
                                 HoldP(doc);
                                 // Gives p one child written with kRWT and one with the default
                                 // mode. Both exist before op starts, so both dumps list d and t,
                                 // and a failed commit may lose neither.
                                 ASSERT_EQ(S_OK, PutStream(gHeld, u"t", "T", kRWT));
                                 ASSERT_EQ(S_OK, PutStream(gHeld, u"d", "D"));
                               },
                               [](MemDoc&) {
                                 HRESULT rc = gHeld->Commit(0);
                                 // The hook is still armed for the second commit, which must pass
                                 // because the run's one failure is already used up. The first
                                 // result is still the one returned.
                                 if (rc != S_OK) {
                                   // Nothing was lost: committing again keeps every child.
                                   EXPECT_EQ(S_OK, gHeld->Commit(0));
                                 }
                                 return ThenRelease(rc);
                               },
                               "a=A;p{d=D;t=T;x=X;y=Y;};", "a=A;p{d=D;t=T;x=X;y=Y;};"},
                      Scenario{"transacted storage commit",
                               [](MemDoc& doc) {
                                 Standard(doc);
                                 KELIStorage* t = nullptr;
                                 ASSERT_EQ(S_OK, doc.root()->CreateStorage(u"t", kRWT, 0, 0, &t));
                                 // s belongs to the transacted storage t, so the root sees it only
                                 // once t commits. If that commit fails, releasing t drops s and
                                 // the dump shows "t{};" instead of "t{s=S;};".
                                 ASSERT_EQ(S_OK, PutStream(t, u"s", "S", kRWT));
                                 gHeld = t;
                               },
                               [](MemDoc&) { return ThenRelease(gHeld->Commit(0)); },
                               "a=A;p{x=X;y=Y;};t{};", "a=A;p{x=X;y=Y;};t{s=S;};"},
                      Scenario{"enumerate", Standard,
                               [](MemDoc& doc) {
                                 HRESULT rc = S_OK;
                                 // The listing itself is dropped, since only the result code
                                 // matters here; Dump checks the tree afterwards.
                                 List(doc.root(), &rc);
                                 return rc;
                               },
                               kBefore, kBefore},
                      Scenario{"rename", Standard,
                               [](MemDoc& doc) { return doc.root()->RenameElement(u"a", u"z"); },
                               kBefore, "p{x=X;y=Y;};z=A;"},
                      Scenario{"commit root",
                               [](MemDoc& doc) {
                                 Standard(doc);
                                 // n is already in the live tree before the root commits, so it is
                                 // expected even when that commit fails. The test's own commit
                                 // then has to save it.
                                 ASSERT_EQ(S_OK, PutStream(doc.root(), u"n", "N"));
                               },
                               [](MemDoc& doc) { return doc.root()->Commit(0); },
                               "a=A;n=N;p{x=X;y=Y;};", "a=A;n=N;p{x=X;y=Y;};"},
                      Scenario{"reopen", Standard, [](MemDoc& doc) { return doc.Reopen(); },
                               kBefore, kBefore}),
    [](const ::testing::TestParamInfo<Scenario>& info) {
      std::string name = info.param.name;
      // Turns "create stream" into "create_stream", as a test name may not contain spaces.
      for (char& c : name) {
        if (c == ' ') c = '_';
      }
      return name;
    });

}  // namespace
}  // namespace test
}  // namespace kel

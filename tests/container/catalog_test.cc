/*
 * Exercises the catalogue, a ring of entries by id that starts at the root, through a container
 * over a small in-memory byte array. Entries are made by UpdateEntry, first without an element and
 * later with versions, and are then read back through LookupEntry and FindEntry. MarkLive works on
 * the parent ids stored in those entries, so its tests build small trees, cycles and very large
 * shapes first. Elements are counted by reference, and the tests give back their own references
 * beside those the catalogue holds.
 */
#include "src/container/catalog.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/container/container_fixture.h"

namespace kel {
namespace {

using test::BareContainer;

// Walks from the root until the ring closes. The null check and the cap of 100000 ids let a broken
// ring fail the comparison instead of looping forever; a root entry must exist.
std::vector<uint32_t> RingIds(KELNmdContainer* c) {
  std::vector<uint32_t> ids;
  KELNmdCatalogEntry* e = c->catalogue.Root();
  do {
    ids.push_back(e->id);
    e = e->next;
  } while (e != nullptr && e != c->catalogue.Root() && ids.size() < 100000);
  return ids;
}

// The caller owns one reference to the result and gives it back with Release(0).
KELNmdElement* Version(KELNmdContainer* c, uint32_t id) {
  KELNmdElement* e = KELNmdElement::NewLoaded(*c->block);
  e->id = id;
  e->kind = STGTY_STREAM;
  return e;
}

// The ids are added out of order, so the ascending result comes from where each insertion places
// its entry. An update without an element leaves the entry not live.
TEST(Catalog, RingKeepsRootFirstThenAscendingIds) {
  BareContainer b(64, 64);
  KELNmdContainer* c = b.container.get();
  for (uint32_t id : {7u, 3u, 9u, 5u}) {
    ASSERT_EQ(S_OK, c->catalogue.UpdateEntry(u"x", id, 2, STGTY_STREAM, nullptr, nullptr));
  }
  EXPECT_EQ((std::vector<uint32_t>{2, 3, 5, 7, 9}), RingIds(c));
  EXPECT_EQ(0u, c->catalogue.LookupEntry(7)->live);
  EXPECT_EQ(nullptr, c->catalogue.LookupEntry(4));
}

TEST(Catalog, UpdateKeepsThePreviousVersionAndTheFirstName) {
  BareContainer b(64, 64);
  KELNmdContainer* c = b.container.get();
  ASSERT_EQ(S_OK, c->catalogue.UpdateEntry(u"first", 3, 2, STGTY_STREAM, nullptr, nullptr));
  KELNmdElement* v1 = Version(c, 3);
  KELNmdElement* v2 = Version(c, 3);
  STATSTG stat = {};
  stat.cbSize.QuadPart = 42;
  // Name, parent and kind all differ from the first call on purpose: the entry keeps those it was
  // created with, and takes only the element and the stat.
  ASSERT_EQ(S_OK, c->catalogue.UpdateEntry(u"second", 3, 9, STGTY_STORAGE, v1, &stat));
  // The second version pushes v1 into previous and becomes the current element.
  ASSERT_EQ(S_OK, c->catalogue.UpdateEntry(u"second", 3, 9, STGTY_STORAGE, v2, &stat));
  KELNmdCatalogEntry* e = c->catalogue.LookupEntry(3);
  EXPECT_EQ(v2, e->element);
  EXPECT_EQ(v1, e->previous);
  EXPECT_EQ(1u, e->live);
  EXPECT_EQ(42u, e->stat.cbSize.QuadPart);
  EXPECT_EQ(std::u16string(u"first"), std::u16string(e->name.get()));
  EXPECT_EQ(2u, e->parentId);
  EXPECT_EQ(STGTY_STREAM, e->kind);
  v1->Release(0);
  v2->Release(0);
}

// The limit is 511 units, which with the closing zero unit makes 1024 bytes.
TEST(Catalog, UpdateRefusesNamesTheRecordCannotHold) {
  BareContainer b(64, 64);
  std::u16string name(512, u'n');
  EXPECT_EQ(STG_E_INVALIDNAME,
            b.container->catalogue.UpdateEntry(name.c_str(), 3, 2, STGTY_STREAM, nullptr, nullptr));
  name.resize(511);
  EXPECT_EQ(S_OK, b.container->catalogue.UpdateEntry(name.c_str(), 3, 2, STGTY_STREAM, nullptr, nullptr));
}

TEST(Catalog, FindEntryHandsOverOrShares) {
  BareContainer b(64, 64);
  KELNmdContainer* c = b.container.get();
  KELNmdElement* v = Version(c, 3);
  ASSERT_EQ(S_OK, c->catalogue.UpdateEntry(u"s", 3, 2, STGTY_STREAM, nullptr, nullptr));
  ASSERT_EQ(S_OK, c->catalogue.UpdateEntry(u"s", 3, 2, STGTY_STREAM, v, &v->stat));
  STATSTG stat;
  KELNmdElement* got = nullptr;
  EXPECT_EQ(STG_E_FILENOTFOUND, c->catalogue.FindEntry(4, 0, &stat, &got, 0));
  // Transacted mode shares the element: the count of 3 is the test's reference, the entry's and
  // the one returned in got.
  ASSERT_EQ(S_OK, c->catalogue.FindEntry(3, STGM_TRANSACTED, &stat, &got, 0));
  EXPECT_EQ(v, got);
  EXPECT_EQ(3u, v->refCount);
  got->Release(0);
  // A last argument of 1 asks for the entry without its element. The element stays in place, as
  // the next call shows by getting it.
  ASSERT_EQ(S_OK, c->catalogue.FindEntry(3, STGM_READ, &stat, &got, 1));
  EXPECT_EQ(nullptr, got);
  // Outside transacted mode the entry gives its element away and is left with none, so the
  // reference it held now belongs to got.
  ASSERT_EQ(S_OK, c->catalogue.FindEntry(3, STGM_READ, &stat, &got, 0));
  EXPECT_EQ(v, got);
  EXPECT_EQ(nullptr, c->catalogue.LookupEntry(3)->element);
  EXPECT_EQ(STGM_READ, c->catalogue.LookupEntry(3)->stat.grfMode);
  // Starts as a non-null dummy so that the check proves FindEntry writes null when the entry has
  // no element left.
  KELNmdElement* none = reinterpret_cast<KELNmdElement*>(1);
  ASSERT_EQ(S_OK, c->catalogue.FindEntry(3, STGM_READ, &stat, &none, 0));
  EXPECT_EQ(nullptr, none);
  got->Release(0);
  v->Release(0);
}

TEST(Catalog, WithoutRootEntry) {
  BareContainer b(64, 64);
  KELNmdContainer* c = b.container.get();
  // Teardown removes the root entry, without which each call below must fail rather than walk the
  // ring.
  c->Teardown();
  STATSTG stat;
  KELNmdElement* got = nullptr;
  EXPECT_EQ(STG_E_INVALIDHEADER, c->catalogue.UpdateEntry(u"s", 3, 2, 2, nullptr, nullptr));
  EXPECT_EQ(STG_E_INVALIDHEADER, c->catalogue.FindEntry(3, 0, &stat, &got, 0));
  EXPECT_EQ(STG_E_INVALIDHEADER, c->MarkLive(3, 2));
}

TEST(Catalog, MarkLiveReachesTheWholeSubtree) {
  BareContainer b(64, 64);
  KELNmdContainer* c = b.container.get();
  // 3 storage under root; 4 stream and 5 storage under 3; 6 under 5; 7 under root.
  struct Row {
    // Kind 1 is STGTY_STORAGE and 2 is STGTY_STREAM.
    uint32_t id, parent;
    uint16_t kind;
  };
  for (Row r : {Row{3, 2, 1}, Row{4, 3, 2}, Row{5, 3, 1}, Row{6, 5, 2}, Row{7, 2, 2}}) {
    ASSERT_EQ(S_OK, c->catalogue.UpdateEntry(u"x", r.id, r.parent, r.kind, nullptr, nullptr));
  }
  ASSERT_EQ(S_OK, c->MarkLive(3, 2));
  for (uint32_t id : {3u, 4u, 5u, 6u}) EXPECT_EQ(1u, c->catalogue.LookupEntry(id)->live) << id;
  EXPECT_EQ(0u, c->catalogue.LookupEntry(7)->live);
  ASSERT_EQ(S_OK, c->MarkLive(7, 3));  // not a child of 3: nothing
  EXPECT_EQ(0u, c->catalogue.LookupEntry(7)->live);
  // With kNoChildId the parent alone selects, so 7 is reached as a child of the root.
  ASSERT_EQ(S_OK, c->MarkLive(KELNmdContainerFace::kNoChildId, 2));
  EXPECT_EQ(1u, c->catalogue.LookupEntry(7)->live);
}

// From 3 the walk reaches 4, whose child is 3 again. It must notice what it has already marked, or
// this test would not return.
TEST(Catalog, MarkLiveEndsOnParentCycles) {
  BareContainer b(64, 64);
  KELNmdContainer* c = b.container.get();
  ASSERT_EQ(S_OK, c->catalogue.UpdateEntry(u"a", 3, 4, 1, nullptr, nullptr));  // each other's parent
  ASSERT_EQ(S_OK, c->catalogue.UpdateEntry(u"b", 4, 3, 1, nullptr, nullptr));
  ASSERT_EQ(S_OK, c->catalogue.UpdateEntry(u"c", 5, 5, 1, nullptr, nullptr));  // its own parent
  ASSERT_EQ(S_OK, c->MarkLive(3, 4));
  EXPECT_EQ(1u, c->catalogue.LookupEntry(4)->live);
  ASSERT_EQ(S_OK, c->MarkLive(5, 5));
  EXPECT_EQ(1u, c->catalogue.LookupEntry(5)->live);
}

// The chain gives each entry the one before it as parent, so a recursive walk would need 60000
// nested calls. The flat shape has 60000 children of the root; a full scan for each MarkLive or
// FindEntry would cost up to 60000 * 60000 = 3.6 billion steps, which shows as run time.
TEST(Catalog, DeepChainsAndManyEntriesStayLinear) {
  const uint32_t kCount = 60000;
  BareContainer chain(64, 64);
  for (uint32_t id = 3; id < 3 + kCount; ++id) {
    ASSERT_EQ(S_OK,
              chain.container->catalogue.UpdateEntry(u"n", id, id - 1, STGTY_STORAGE, nullptr, nullptr));
  }
  ASSERT_EQ(S_OK, chain.container->MarkLive(3, 2));  // 60000 deep, no recursion
  EXPECT_EQ(1u, chain.container->catalogue.LookupEntry(2 + kCount)->live);

  BareContainer flat(64, 64);
  KELNmdContainer* c = flat.container.get();
  for (uint32_t id = 3; id < 3 + kCount; ++id) {
    ASSERT_EQ(S_OK, c->catalogue.UpdateEntry(u"n", id, 2, STGTY_STREAM, nullptr, nullptr));
  }
  for (uint32_t id = 3; id < 3 + kCount; ++id) ASSERT_EQ(S_OK, c->MarkLive(id, 2));
  STATSTG stat;
  KELNmdElement* got = nullptr;
  for (uint32_t id = 3; id < 3 + kCount; ++id) {
    ASSERT_EQ(S_OK, c->catalogue.FindEntry(id, 0, &stat, &got, 1));
  }
  EXPECT_EQ(1u, c->catalogue.LookupEntry(2 + kCount)->live);
}

}  // namespace
}  // namespace kel

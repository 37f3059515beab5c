#include "src/container/element.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "kelsyscompfile/functions.h"
#include "src/container/catalog.h"
#include "tests/container/container_fixture.h"

namespace kel {
namespace {

using test::BareContainer;
using test::RunList;

// An element of the bare container whose extents (head first) name runs
// filled with a letter each.
class ElementOnRuns {
 public:
  struct Piece {
    uint32_t offset, length, dataOffset;
    char fill;
  };
  ElementOnRuns(BareContainer* b, uint32_t type, std::vector<Piece> pieces, uint64_t size) {
    element.container = b->container.get();
    element.context = b->container->block->context;
    element.kind = static_cast<uint16_t>(type);
    element.stat.type = type;
    element.stat.cbSize.QuadPart = size;
    KELNmdExtent* next = nullptr;
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
      KELNmdExtent* e = KELNmdExtent::Make(it->offset, it->length);
      e->used = it->length;
      e->dataOffset = it->dataOffset;
      e->next = next;
      next = e;
      for (uint32_t i = 0; i < it->length; ++i) {
        b->bytes.bytes[it->offset + i] = static_cast<uint8_t>(it->fill + (i % 10));
      }
      ++element.extentCount;
    }
    element.extents = next;
  }
  std::string Read(uint32_t count) {
    std::string out(count, '?');
    uint32_t got = 0;
    EXPECT_EQ(S_OK, element.ReadData(&out[0], count, &got));
    out.resize(got);
    return out;
  }
  KELNmdElement element;
};

// Reads of an element on runs: one row of the table per list of extents.
// Every row pins explicit reads (from a position, or on from where the last
// one stopped: the bytes delivered and the position after); a stream's rows
// are also read whole, in pieces of several sizes, from the middle and after
// a newer extent went to the head (the index of a long list follows the
// list), and compared with what the list rule gives: the first extent in list
// order that holds a position serves it, a gap below a later extent reads as
// zeros, and the data ends after the last extent or at the size, whichever
// comes first. Long lists are read through an index beside the list when
// their extents are disjoint.
constexpr uint64_t kOnFromHere = ~0ull;
constexpr uint64_t kToTheLastRun = ~0ull;

struct Read {
  uint64_t from;  // kOnFromHere: where the last read stopped
  uint32_t count;
  std::string expected;
  uint64_t positionAfter;
};

struct ReadCase {
  const char* name;
  std::vector<ElementOnRuns::Piece> pieces;  // head first
  uint32_t type;
  uint64_t size;  // kToTheLastRun: where the last run ends
  std::vector<Read> reads;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

uint64_t SizeOf(const ReadCase& c) {
  if (c.size != kToTheLastRun) return c.size;
  uint64_t size = 0;
  for (const auto& piece : c.pieces)
    size = std::max<uint64_t>(size, piece.dataOffset + piece.length);
  return size;
}

std::string ByTheListRule(const BareContainer& b, const std::vector<ElementOnRuns::Piece>& pieces,
                          uint64_t size, uint64_t from, uint32_t count) {
  std::string out;
  for (uint64_t q = from; q < from + count && q < size; ++q) {
    const ElementOnRuns::Piece* holder = nullptr;
    bool later = false;
    for (const auto& piece : pieces) {
      if (q >= piece.dataOffset && q < piece.dataOffset + piece.length) {
        holder = &piece;
        break;
      }
      if (piece.dataOffset > q) later = true;
    }
    if (holder == nullptr) {
      for (const auto& piece : pieces) later = later || piece.dataOffset > q;
      if (!later) break;
      out += '\0';
    } else {
      out += static_cast<char>(b.bytes.bytes[holder->offset + (q - holder->dataOffset)]);
    }
  }
  return out;
}

// `count` bytes of a run filled from `fill` as ElementOnRuns fills it.
std::string Filled(char fill, uint32_t count) {
  std::string out;
  for (uint32_t i = 0; i < count; ++i) out += static_cast<char>(fill + (i % 10));
  return out;
}

std::vector<ElementOnRuns::Piece> Appended(int count, uint32_t gapEvery) {
  std::vector<ElementOnRuns::Piece> pieces;
  uint32_t data = 0;
  for (int i = 0; i < count; ++i) {
    uint32_t length = 10 + static_cast<uint32_t>(i % 4);
    if (gapEvery != 0 && i % gapEvery == 1) data += 3;
    pieces.insert(pieces.begin(), {static_cast<uint32_t>(1000 + 100 * i), length, data,
                                   static_cast<char>('A' + i % 26)});
    data += length;
  }
  return pieces;
}

std::vector<ElementOnRuns::Piece> WithOverlap() {
  auto pieces = Appended(12, 0);
  pieces.insert(pieces.begin(), {4000, 5, 7, 'z'});  // written over bytes 7 to 11
  return pieces;
}

std::vector<ElementOnRuns::Piece> WithEmptyRun() {
  auto pieces = Appended(12, 0);
  pieces.insert(pieces.begin() + 3, {4000, 0, 30, 'z'});
  return pieces;
}

class ReadData : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadData, DeliversWhatTheExtentsHold) {
  const ReadCase& c = GetParam();
  const uint64_t size = SizeOf(c);
  {
    BareContainer b(8192, 8192);
    ElementOnRuns s(&b, c.type, c.pieces, size);
    for (const Read& read : c.reads) {
      if (read.from != kOnFromHere) s.element.position = static_cast<uint32_t>(read.from);
      EXPECT_EQ(read.expected, s.Read(read.count)) << "from " << read.from;
      EXPECT_EQ(read.positionAfter, s.element.position) << "from " << read.from;
    }
  }
  // A storage reads its first run from its start, wherever it stands.
  if (c.type != STGTY_STREAM) return;
  for (uint32_t step : {1u, 7u, 64u, 1000u}) {
    BareContainer b(8192, 8192);
    ElementOnRuns s(&b, c.type, c.pieces, size);
    std::string got;
    for (;;) {
      std::string piece = s.Read(step);
      got += piece;
      if (piece.size() < step) break;
    }
    EXPECT_EQ(ByTheListRule(b, c.pieces, size, 0, 100000), got) << "reads of " << step;
    s.element.position = 25;
    EXPECT_EQ(ByTheListRule(b, c.pieces, size, 25, 40), s.Read(40)) << "reads of " << step;
    KELNmdExtent* newer = KELNmdExtent::Make(5000, 6);
    newer->used = 6;
    newer->dataOffset = static_cast<uint32_t>(size);
    newer->next = s.element.extents;
    s.element.extents = newer;
    ++s.element.extentCount;
    s.element.stat.cbSize.QuadPart = size + 6;  // as the write that added it would
    for (uint32_t i = 0; i < 6; ++i) b.bytes.bytes[5000 + i] = static_cast<uint8_t>('0' + i);
    auto withNewer = c.pieces;
    withNewer.insert(withNewer.begin(), {5000, 6, static_cast<uint32_t>(size), '0'});
    const uint64_t from = size > 10 ? size - 10 : 0;
    s.element.position = static_cast<uint32_t>(from);
    EXPECT_EQ(ByTheListRule(b, withNewer, size + 6, from, 40), s.Read(40)) << "reads of " << step;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Extents, ReadData,
    ::testing::Values(
        ReadCase{"LaterExtentsComeFirstInTheList",
                 {{2000, 50, 100, 'a'}, {1000, 100, 0, 'A'}},
                 STGTY_STREAM,
                 150,
                 {{0, 150, Filled('A', 100) + Filled('a', 50), 150}}},
        ReadCase{"EarlierExtentHidesOlderBytes",
                 {{2000, 3, 4, 'a'}, {1000, 10, 0, 'A'}},
                 STGTY_STREAM,
                 13,
                 {{0, 10, "ABCDabcHIJ", 10}}},
        ReadCase{"GapsReadAsZeros",
                 {{2000, 4, 6, 'a'}, {1000, 2, 0, 'A'}},
                 STGTY_STREAM,
                 10,
                 {{0, 10, std::string("AB\0\0\0\0abcd", 10), 10}}},
        ReadCase{"NothingPastTheSize", {{1000, 10, 0, 'A'}}, STGTY_STREAM, 10, {{11, 5, "", 11}}},
        // Found by the tree fuzz target: a damaged record placed a stream's
        // only run one byte up, so its bytes reached past the size; Read
        // delivered 78 bytes of a stream of 77 and a copy of the stream came
        // out different.
        ReadCase{"RunsReachingPastTheSizeEndAtTheSize",
                 {{1000, 10, 1, 'A'}},
                 STGTY_STREAM,
                 10,
                 {{0, 100, std::string("\0ABCDEFGHI", 10), 10},
                  {kOnFromHere, 100, "", 10},
                  {4, 100, "DEFGHI", 10}}},
        ReadCase{"StorageReadsItsFirstRunOnly",
                 {{1000, 10, 0, 'A'}, {2000, 10, 10, 'a'}},
                 STGTY_STORAGE,
                 20,
                 {{kOnFromHere, 20, "ABCDEFGHIJ", 0}, {kOnFromHere, 3, "ABC", 0}}},
        ReadCase{"Appended", Appended(40, 0), STGTY_STREAM, kToTheLastRun, {}},
        ReadCase{"AppendedWithGaps", Appended(40, 5), STGTY_STREAM, kToTheLastRun, {}},
        ReadCase{"WrittenOverInside", WithOverlap(), STGTY_STREAM, kToTheLastRun, {}},
        ReadCase{"WithAnEmptyRun", WithEmptyRun(), STGTY_STREAM, kToTheLastRun, {}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

class WriteFixture : public ::testing::Test {
 protected:
  WriteFixture() : b(64, 64) {}
  KELNmdElement* NewStream(uint32_t id = 3, uint16_t kind = STGTY_STREAM) {
    KELNmdElement* parent = KELNmdElement::NewLoaded(*b.container->block);
    parent->id = 2;
    KELNmdElement* s = nullptr;
    EXPECT_EQ(S_OK, KELNmdElement::CreateChild(u"s", kind, STGM_READWRITE, parent, id, &s));
    delete parent;
    return s;
  }
  std::string ReadAll(KELNmdElement* s) {
    s->position = 0;
    std::string out(static_cast<size_t>(s->stat.cbSize.QuadPart), '?');
    uint32_t got = 0;
    EXPECT_EQ(S_OK, s->ReadData(&out[0], static_cast<uint32_t>(out.size()), &got));
    out.resize(got);
    return out;
  }
  BareContainer b;
};

TEST_F(WriteFixture, TwoWritesMakeTwoExtentsNewestFirst) {
  KELNmdElement* s = NewStream();
  std::string first(100, 'x'), second(50, 'y');
  uint32_t written = 0;
  ASSERT_EQ(S_OK, s->WriteData(first.data(), 100, &written));
  ASSERT_EQ(S_OK, s->WriteData(second.data(), 50, &written));
  EXPECT_EQ(2u, s->extentCount);
  EXPECT_EQ(50u, s->extents->length);
  EXPECT_EQ(100u, s->extents->dataOffset);
  EXPECT_EQ(2u, s->extents->ordinal);
  EXPECT_EQ(150u, s->stat.cbSize.QuadPart);
  EXPECT_EQ(first + second, ReadAll(s));
  s->Release(0);
}

TEST_F(WriteFixture, ZeroWriteAtStartDropsTheData) {
  KELNmdElement* s = NewStream();
  uint32_t written = 0;
  ASSERT_EQ(S_OK, s->WriteData("abc", 3, &written));
  s->position = 0;
  s->stat.mtime = {};
  ASSERT_EQ(S_OK, s->WriteData(nullptr, 0, &written));
  EXPECT_EQ(0u, s->stat.cbSize.QuadPart);
  EXPECT_EQ(nullptr, s->extents);
  EXPECT_NE(0u, s->stat.mtime.dwHighDateTime);
  // The run was handed out in this session: it is free at once (and cut off).
  EXPECT_EQ(64u, b.container->space.End());
  s->Release(0);
}

TEST_F(WriteFixture, LargeStreamWriteUsesAFittingRunFirst) {
  b.bytes.bytes.resize(64 + 8192 + 10);
  b.container->space.SetEnd(64 + 8192 + 10);
  b.Free(64, 8192);
  KELNmdElement* s = NewStream();
  std::string data(16384, 'q');
  uint32_t written = 0;
  ASSERT_EQ(S_OK, s->WriteData(data.data(), 16384, &written));
  EXPECT_EQ(16384u, written);
  ASSERT_EQ(2u, s->extentCount);
  EXPECT_EQ(64u + 8192 + 10, s->extents->offset);  // the rest at the end
  EXPECT_EQ(8192u, s->extents->length);
  EXPECT_EQ(64u, s->extents->next->offset);
  EXPECT_EQ(data, ReadAll(s));
  s->Release(0);
}

// Writes of 64 KiB one after another, as a large stream is written, land
// end to end on 64 KiB boundaries of the file: the room skipped before the
// first (the envelope's page) is not taken by half of the second.
TEST_F(WriteFixture, LargeWritesInARowStayOnTheirBoundaries) {
  KELNmdElement* s = NewStream();
  const std::string data(0x10000, 'w');
  uint32_t written = 0;
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(S_OK, s->WriteData(data.data(), 0x10000, &written));
    ASSERT_EQ(0x10000u, written);
  }
  ASSERT_EQ(6u, s->extentCount);
  uint32_t expected = 0x10000u * 6;
  for (const KELNmdExtent* e = s->extents; e != nullptr; e = e->next) {
    expected -= 0x10000;
    EXPECT_EQ(0x10000u + expected, e->offset) << "the piece from " << e->dataOffset;
    EXPECT_EQ(0x10000u, e->length);
  }
  s->Release(0);
}

TEST_F(WriteFixture, StorageWriteIsOneRun) {
  b.bytes.bytes.resize(20000);
  b.container->space.SetEnd(20000);
  b.Free(64, 12000);
  KELNmdElement* st = NewStream(3, STGTY_STORAGE);
  std::string data(20000, 'r');
  uint32_t written = 0;
  ASSERT_EQ(S_OK, st->WriteData(data.data(), 20000, &written));
  EXPECT_EQ(1u, st->extentCount);
  EXPECT_EQ(20000u, st->extents->offset);
  st->Release(0);
}

TEST_F(WriteFixture, FailedPieceWriteGivesTheRunBack) {
  b.bytes.bytes.resize(4096);
  b.container->space.SetEnd(4096);
  b.Free(1000, 500);
  KELNmdElement* s = NewStream();
  b.bytes.failWriteAfter = 1;
  uint32_t written = 7;
  EXPECT_EQ(STG_E_WRITEFAULT, s->WriteData(std::string(300, 'z').data(), 300, &written));
  EXPECT_EQ(0u, written);
  EXPECT_EQ((RunList{{1000, 500}}), b.Runs());
  EXPECT_EQ(nullptr, s->extents);
  s->Release(0);
}

TEST_F(WriteFixture, SharedVersionsFreeOnlyWithTheLastReference) {
  b.bytes.bytes.resize(4096);
  b.container->space.SetEnd(4096);
  KELNmdElement* s = NewStream();
  uint32_t written = 0;
  ASSERT_EQ(S_OK, s->WriteData(std::string(100, 'a').data(), 100, &written));
  KELNmdElement* copy = nullptr;
  ASSERT_EQ(S_OK, KELNmdElement::NewCopy(*s, &copy));
  EXPECT_EQ(2u, s->extents->refCount);
  EXPECT_EQ(0u, copy->Release(0));
  EXPECT_TRUE(b.Runs().empty());
  EXPECT_EQ(4196u, b.bytes.bytes.size());
  EXPECT_EQ(0u, s->Release(0));
  // Handed out since the last switch: back at once, and the end rule cuts it.
  EXPECT_EQ(4096u, b.container->space.End());
}

TEST_F(WriteFixture, RewritingACopyFromTheStartLeavesTheOlderVersionWhole) {
  b.bytes.bytes.resize(4096);
  b.container->space.SetEnd(4096);
  KELNmdElement* s = NewStream();
  uint32_t written = 0;
  ASSERT_EQ(S_OK, s->WriteData(std::string(100, 'a').data(), 100, &written));
  ASSERT_EQ(S_OK, s->WriteData(std::string(50, 'b').data(), 50, &written));
  ASSERT_EQ(2u, s->extentCount);
  KELNmdElement* copy = nullptr;
  ASSERT_EQ(S_OK, KELNmdElement::NewCopy(*s, &copy));
  copy->position = 0;
  ASSERT_EQ(S_OK, copy->WriteData("new", 3, &written));
  EXPECT_EQ("new", ReadAll(copy));
  // The older version still reaches both of its runs.
  ASSERT_NE(nullptr, s->extents->next);
  EXPECT_EQ(std::string(100, 'a') + std::string(50, 'b'), ReadAll(s));
  EXPECT_EQ(1u, s->extents->refCount);
  EXPECT_EQ(1u, s->extents->next->refCount);
  copy->Release(0);
  EXPECT_EQ(0u, s->Release(0));
}

TEST_F(WriteFixture, WritingInsideTheDataKeepsTheSizeAtTheDataEnd) {
  KELNmdElement* s = NewStream();
  uint32_t written = 0;
  ASSERT_EQ(S_OK, s->WriteData("0123456789", 10, &written));
  s->position = 4;
  ASSERT_EQ(S_OK, s->WriteData("abc", 3, &written));
  EXPECT_EQ(10u, s->stat.cbSize.QuadPart);
  EXPECT_EQ("0123abc789", ReadAll(s));
  s->position = 8;
  ASSERT_EQ(S_OK, s->WriteData("XYZ", 3, &written));
  EXPECT_EQ(11u, s->stat.cbSize.QuadPart);
  EXPECT_EQ("0123abc7XYZ", ReadAll(s));
  s->Release(0);
}

TEST_F(WriteFixture, NewIdCountsFromThreeAndNeverWraps) {
  KELNmdElement* s = NewStream();
  uint32_t id = 0;
  ASSERT_EQ(S_OK, s->NewId(&id));
  EXPECT_EQ(3u, id);
  ASSERT_EQ(S_OK, s->NewId(&id));
  EXPECT_EQ(4u, id);
  b.container->catalogue.SetLastId(0xFFFF);
  EXPECT_EQ(STG_E_MEDIUMFULL, s->NewId(&id));
  EXPECT_EQ(0u, id);
  EXPECT_EQ(0xFFFF, b.container->catalogue.LastId());
  s->Release(0);
}

TEST_F(WriteFixture, OpenChildRefusals) {
  KELNmdElement* root = KELNmdElement::NewLoaded(*b.container->block);
  root->id = 2;
  KELNmdElement* child = nullptr;
  EXPECT_EQ(STG_E_FILENOTFOUND, root->OpenChild(9, 0, &child));
  KELNmdElement* s = NewStream(5);  // registered, never flushed
  EXPECT_EQ(STG_E_REVERTED, root->OpenChild(5, STGM_WRITE, &child));
  EXPECT_EQ(nullptr, child);
  EXPECT_EQ(0u, b.container->catalogue.LookupEntry(5)->stat.grfMode);  // untouched
  ASSERT_EQ(S_OK, s->Flush(u"s", 2));
  // Only the storage that holds it may open it.
  KELNmdElement* other = KELNmdElement::NewLoaded(*b.container->block);
  other->id = 5;
  EXPECT_EQ(STG_E_DOCFILECORRUPT, other->OpenChild(5, 0, &child));
  ASSERT_EQ(S_OK, root->OpenChild(5, STGM_TRANSACTED, &child));
  EXPECT_EQ(s, child);
  EXPECT_EQ(STGM_TRANSACTED, child->stat.grfMode);
  child->Release(0);
  ASSERT_EQ(S_OK, root->OpenChild(5, STGM_READ, &child));  // direct: the entry hands it over
  KELNmdElement* again = nullptr;
  EXPECT_EQ(STG_E_REVERTED, root->OpenChild(5, STGM_READ, &again));
  child->Release(0);
  s->Release(0);
  delete other;
  delete root;
}

TEST(CopyStat, NamesAreCopiedOrLeftAlone) {
  KELCHAR own[] = u"target";
  STATSTG target = {};
  target.pwcsName = own;
  STATSTG source = {};
  source.type = 2;
  CopyStat(source, &target);
  EXPECT_EQ(own, target.pwcsName);
  EXPECT_EQ(2u, target.type);
  KELCHAR name[] = u"src";
  source.pwcsName = name;
  CopyStat(source, &target);
  ASSERT_NE(nullptr, target.pwcsName);
  EXPECT_NE(name, target.pwcsName);
  EXPECT_EQ(std::u16string(u"src"), std::u16string(target.pwcsName));
  KELNmdTaskMemFree(target.pwcsName);
}

}  // namespace
}  // namespace kel

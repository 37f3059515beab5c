// Files past the sizes the fixtures reach: a FAT of more than 109 sectors
// (a DIFAT chain), offsets past 4 GiB on a byte array and in a file, and a
// stream of 1 GiB read with a few MiB of memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kelsyscompfile/functions.h"
#include "src/cfb/cfb_file.h"
#include "tests/cfb/cfb_fixture.h"
#include "tests/cfb/large_cfb.h"
#include "tests/support/failing_lock_bytes.h"
#include "tests/support/interface_ref.h"
#include "tests/support/sha256.h"
#include "tests/support/temp_dir.h"
#include "tests/support/sanitized.h"

namespace kel {
namespace test {
namespace {

// Reads `count` bytes of `stream` from `offset` and checks them against
// the made-up content.
void ExpectStreamBytes(KELIFStream* stream, uint64_t offset, uint32_t count) {
  LARGE_INTEGER move;
  move.QuadPart = static_cast<int64_t>(offset);
  ASSERT_EQ(S_OK, stream->Seek(move, STREAM_SEEK_SET, nullptr));
  std::vector<uint8_t> data(count);
  uint32_t got = 0;
  ASSERT_EQ(S_OK, stream->Read(data.data(), count, &got));
  ASSERT_EQ(count, got);
  for (uint32_t i = 0; i < count; ++i) {
    ASSERT_EQ(StreamByte(offset + i), data[i]) << "at " << offset + i;
  }
}

TEST(CfbLarge, AFatOfMoreThan109SectorsIsFoundThroughTheDifatChain) {
  LargeCfb layout;
  layout.sectors = 109 * 128 + 127 * 128 + 200;
  layout.streamBytes = 3u << 20;
  ASSERT_TRUE(Plan(&layout));
  ASSERT_EQ(2u, layout.difatSectors);
  Ref<KELILockBytes> bytes;
  *bytes.out() = MemoryBytesOf(BuildLargeCfb(layout));
  Ref<KELIStorage> root;
  ASSERT_EQ(S_OK, KELNmdOpenOnILockBytes(bytes.get(), nullptr, kReadMode, nullptr, 0, root.out()));
  Tree tree;
  ASSERT_EQ(S_OK, ReadTree(root.get(), &tree, 1 << 16));
  ASSERT_EQ(1u, tree.size());
  Sha256 expected;
  for (uint64_t i = 0; i < layout.streamBytes; ++i) {
    const uint8_t byte = StreamByte(i);
    expected.Update(&byte, 1);
  }
  EXPECT_EQ(expected.HexDigest(), tree["big"].sha256);
}

// The FAT and the directory are read in pieces of many sectors where the
// file holds them one after another, not one call per sector.
TEST(CfbLarge, AnOpenReadsRunsOfSectorsInOneCall) {
  LargeCfb layout;
  layout.sectors = 109 * 128 + 127 * 128 + 200;
  layout.streamBytes = 3u << 20;
  ASSERT_TRUE(Plan(&layout));
  FailingLockBytes* counting = new FailingLockBytes();
  Ref<KELILockBytes> bytes;
  *bytes.out() = counting;
  const std::string image = BuildLargeCfb(layout);
  counting->SetBytes(image);
  const uint32_t before = counting->Calls(FailingLockBytes::kReadAt);
  cfb::CompoundFile* file = nullptr;
  ASSERT_EQ(S_OK, cfb::CompoundFile::Load(bytes.get(), cfb::LoadOptions(), &file, nullptr));
  file->Release();
  // 238 FAT sectors, 2 DIFAT sectors: one call a sector would be well over 240.
  EXPECT_LT(counting->Calls(FailingLockBytes::kReadAt) - before, 24u);
}

TEST(CfbLarge, StreamsPast4GiBAreReadOnAByteArray) {
  LargeCfb layout;
  layout.shift = 12;
  layout.sectors = static_cast<uint32_t>((5ull << 30) / 4096 + 2000);
  layout.streamBytes = 5ull << 30;
  ASSERT_TRUE(Plan(&layout));
  Ref<KELILockBytes> bytes;
  *bytes.out() = NewLargeCfbLockBytes(layout);
  Ref<KELIStorage> root;
  ASSERT_EQ(S_OK, KELNmdOpenOnILockBytes(bytes.get(), nullptr, kReadMode, nullptr, 0, root.out()));
  Ref<KELIFStream> big;
  ASSERT_EQ(S_OK,
            root->OpenStream(u"big", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, big.out()));
  STATSTG stat;
  ASSERT_EQ(S_OK, big->Stat(&stat, STATFLAG_NONAME));
  EXPECT_EQ(5ull << 30, stat.cbSize.QuadPart);
  ExpectStreamBytes(big.get(), (5ull << 30) - 10000, 10000);
  ExpectStreamBytes(big.get(), (4ull << 30) - 3000, 6000);
  ExpectStreamBytes(big.get(), 12345, 5000);
}

TEST(CfbLarge, AFilePast4GiBOpensByPath) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  LargeCfb layout;
  layout.shift = 12;
  layout.sectors = static_cast<uint32_t>((9ull << 29) / 4096);  // 4.5 GiB
  layout.streamBytes = (static_cast<uint64_t>(layout.sectors) - 3000) << 12;
  ASSERT_TRUE(Plan(&layout));
  // A sparse file: the header, the tables, the directory and the stream's
  // last sectors are written; the rest is a hole.
  const uint64_t streamEndInFile =
      (static_cast<uint64_t>(layout.streamFirst) + 1) * 4096 + layout.streamBytes;
  ASSERT_GT(streamEndInFile, 4ull << 30);
  const std::string path = dir.File("big.cfb");
  {
    std::ofstream out(path, std::ios::binary);
    std::vector<uint8_t> piece(1 << 20);
    const uint64_t head = static_cast<uint64_t>(layout.streamFirst + 1) << 12;
    for (uint64_t at = 0; at < head; at += piece.size()) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(piece.size(), head - at));
      LargeCfbBytes(layout, at, piece.data(), n);
      out.seekp(static_cast<std::streamoff>(at));
      out.write(reinterpret_cast<const char*>(piece.data()), n);
    }
    for (uint64_t tail : {streamEndInFile - (1 << 20), layout.Size() - (1 << 20)}) {
      LargeCfbBytes(layout, tail, piece.data(), 1 << 20);
      out.seekp(static_cast<std::streamoff>(tail));
      out.write(reinterpret_cast<const char*>(piece.data()), 1 << 20);
    }
    ASSERT_TRUE(static_cast<bool>(out));
  }
  Ref<KELIStorage> root;
  const std::u16string wide = Widen(path);
  ASSERT_EQ(S_OK, KELNmdOpenStorage(wide.c_str(), nullptr, kReadMode, nullptr, 0, root.out()));
  Ref<KELIFStream> big;
  ASSERT_EQ(S_OK,
            root->OpenStream(u"big", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, big.out()));
  ExpectStreamBytes(big.get(), layout.streamBytes - 5000, 5000);
}

#ifndef KEL_SANITIZED
uint64_t PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}
#endif

TEST(CfbLarge, ReadingAGibibyteTakesAFewMebibytes) {
#ifdef KEL_SANITIZED
  GTEST_SKIP() << "a sanitizer's own memory hides the library's";
#else
  LargeCfb layout;
  layout.shift = 9;
  layout.sectors = (1u << 30) / 512 + 20000;
  layout.streamBytes = 1ull << 30;
  ASSERT_TRUE(Plan(&layout));
  Ref<KELILockBytes> bytes;
  *bytes.out() = NewLargeCfbLockBytes(layout);
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  const uint64_t before = PeakResidentKiB();
  Ref<KELIStorage> root;
  ASSERT_EQ(S_OK, KELNmdOpenOnILockBytes(bytes.get(), nullptr, kReadMode, nullptr, 0, root.out()));
  Ref<KELIFStream> big;
  ASSERT_EQ(S_OK,
            root->OpenStream(u"big", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, big.out()));
  std::vector<uint8_t> piece(64 << 10);
  uint64_t total = 0;
  uint32_t got = 0;
  do {
    ASSERT_EQ(S_OK, big->Read(piece.data(), static_cast<uint32_t>(piece.size()), &got));
    total += got;
  } while (got != 0);
  EXPECT_EQ(1ull << 30, total);
  const uint64_t after = PeakResidentKiB();
  // The FAT of a 1 GiB version 3 file is 8 MiB, held while the file is
  // open; the load's marks add 1 bit per sector. Nothing grows with reading.
  EXPECT_LT(after - before, 16u << 10) << before << " KiB before, " << after << " after";
#endif
}

}  // namespace
}  // namespace test
}  // namespace kel

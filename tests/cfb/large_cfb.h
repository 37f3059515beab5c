// Compound files laid out by the tests themselves, large enough to need a
// DIFAT chain: the FAT sectors first, then the DIFAT sectors, one directory
// sector (the root and one stream "big"), the stream's sectors one after
// another, and free sectors to the end. The bytes are made on demand, so a
// byte array of several GiB costs no memory (LargeCfbLockBytes).
#ifndef TESTS_CFB_LARGE_CFB_H_
#define TESTS_CFB_LARGE_CFB_H_

#include <cstdint>
#include <string>

#include "kelsyscompfile/interfaces.h"

namespace kel {
namespace test {

struct LargeCfb {
  // Asked for.
  uint32_t shift = 9;        // 9 (version 3) or 12 (version 4)
  uint32_t sectors = 0;      // sectors after the header
  uint64_t streamBytes = 0;  // size of "big"
  // Worked out by Plan.
  uint32_t fatSectors = 0;
  uint32_t difatSectors = 0;
  uint32_t directory = 0;    // the directory's sector
  uint32_t streamFirst = 0;  // the stream's first sector
  uint64_t Size() const { return (static_cast<uint64_t>(sectors) + 1) << shift; }
  uint32_t SectorSize() const { return 1u << shift; }
};

// Works out the layout; false when the stream does not fit.
bool Plan(LargeCfb* layout);
// The byte of "big" at `offset`.
uint8_t StreamByte(uint64_t offset);
// `count` bytes of the file at `offset`.
void LargeCfbBytes(const LargeCfb& layout, uint64_t offset, uint8_t* out, uint32_t count);
// The whole file.
std::string BuildLargeCfb(const LargeCfb& layout);
// A read-only byte array over the made-up file (count 1, the caller's).
KELILockBytes* NewLargeCfbLockBytes(const LargeCfb& layout);

}  // namespace test
}  // namespace kel

#endif  // TESTS_CFB_LARGE_CFB_H_

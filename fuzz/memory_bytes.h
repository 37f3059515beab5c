// A memory byte array that owns a copy of the fuzzer's bytes, for the fuzz
// targets.
#ifndef FUZZ_MEMORY_BYTES_H_
#define FUZZ_MEMORY_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kelsyscompfile/functions.h"

namespace kel {
namespace fuzz {

// Null when memory runs out.
inline KELILockBytes* MemoryCopy(const uint8_t* data, size_t size) {
  void* block = nullptr;
  if (size != 0) {
    KELNmdMemAlloc(&block, size);
    if (block == nullptr) return nullptr;
    std::memcpy(block, data, size);
  }
  KELILockBytes* bytes = nullptr;
  if (KELNmdCreateMemILockBytes(&bytes, block, size, 1) != S_OK) {
    if (block != nullptr) KELNmdMemFree(block);
    return nullptr;
  }
  return bytes;
}

}  // namespace fuzz
}  // namespace kel

#endif  // FUZZ_MEMORY_BYTES_H_

// A byte array in memory that keeps only the 512-byte blocks holding
// something other than zeros, so that a test can make a file of gigabytes
// of zeros and tables at the cost of its tables.
#ifndef TESTS_CFB_SPARSE_BYTES_H_
#define TESTS_CFB_SPARSE_BYTES_H_

#include <array>
#include <cstdint>
#include <cstring>
#include <map>

#include "kelsyscompfile/interfaces.h"

namespace kel {
namespace test {

// Backs a KELILockBytes with a map from block number to 512 bytes, plus a byte size kept apart
// from it. Writes store the blocks they touch and drop those that end up all zeros; reads give
// zeros for a block the map lacks, so a hole and written zeros look alike. SetSize moves the end
// without storing anything. The object counts its references from one and deletes itself on the
// last Release, so it must be made with new.
class SparseBytes final : public KELILockBytes {
 public:
  SparseBytes() = default;
  HRESULT KEL_CALL QueryInterface(REFIID, void** ppv) override {
    if (ppv != nullptr) *ppv = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t KEL_CALL AddRef() override { return ++_count; }
  uint32_t KEL_CALL Release() override {
    if (--_count > 0) return _count;
    delete this;
    return 0;
  }
  HRESULT KEL_CALL ReadAt(ULARGE_INTEGER offset, void* buffer, uint32_t count,
                          uint32_t* read) override {
    const uint64_t at = offset.QuadPart;
    // A read past the end is cut short, not refused: with _size 1000, offset 900 and count 200,
    // take is 100; at or beyond the end it is 0, still with S_OK. Comparing against _size - at
    // avoids a sum that could overflow.
    const uint64_t take = at >= _size ? 0 : (_size - at < count ? _size - at : count);
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint64_t i = 0; i < take;) {
      const uint64_t block = (at + i) / kBlock;
      const uint64_t within = (at + i) % kBlock;
      const uint64_t piece = kBlock - within < take - i ? kBlock - within : take - i;
      auto it = _blocks.find(block);
      if (it == _blocks.end()) {
        std::memset(out + i, 0, piece);
      } else {
        std::memcpy(out + i, it->second.data() + within, piece);
      }
      i += piece;
    }
    if (read != nullptr) *read = static_cast<uint32_t>(take);
    return S_OK;
  }
  HRESULT KEL_CALL WriteAt(ULARGE_INTEGER offset, const void* buffer, uint32_t count,
                           uint32_t* written) override {
    const uint64_t at = offset.QuadPart;
    const auto* in = static_cast<const uint8_t*>(buffer);
    for (uint64_t i = 0; i < count;) {
      const uint64_t block = (at + i) / kBlock;
      const uint64_t within = (at + i) % kBlock;
      const uint64_t piece = kBlock - within < count - i ? kBlock - within : count - i;
      // operator[] makes a missing block of zeros, so writing part of a new block leaves the rest
      // of it zero.
      Block& b = _blocks[block];
      std::memcpy(b.data() + within, in + i, piece);
      bool zero = true;
      for (uint8_t byte : b) zero = zero && byte == 0;
      // The erase leaves b dangling, so nothing after it in this pass may use b.
      if (zero) _blocks.erase(block);
      i += piece;
    }
    if (at + count > _size) _size = at + count;
    if (written != nullptr) *written = count;
    return S_OK;
  }
  HRESULT KEL_CALL Flush() override { return S_OK; }
  HRESULT KEL_CALL SetSize(ULARGE_INTEGER size) override {
    _size = size.QuadPart;
    _blocks.erase(_blocks.lower_bound((_size + kBlock - 1) / kBlock), _blocks.end());
    return S_OK;
  }
  HRESULT KEL_CALL LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) override {
    return STG_E_UNIMPLEMENTEDFUNCTION;
  }
  HRESULT KEL_CALL UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) override {
    return STG_E_UNIMPLEMENTEDFUNCTION;
  }
  HRESULT KEL_CALL Stat(STATSTG* stat, uint32_t) override {
    std::memset(stat, 0, sizeof *stat);
    stat->cbSize.QuadPart = _size;
    stat->type = STGTY_LOCKBYTES;
    return S_OK;
  }
  size_t BlocksHeld() const { return _blocks.size(); }

 private:
  static constexpr uint64_t kBlock = 512;
  using Block = std::array<uint8_t, kBlock>;
  // Private, so that an object on the stack or a delete from outside does not compile; Release is
  // the way to end one.
  ~SparseBytes() = default;
  std::map<uint64_t, Block> _blocks;
  uint64_t _size = 0;
  uint32_t _count = 1;
};

}  // namespace test
}  // namespace kel

#endif  // TESTS_CFB_SPARSE_BYTES_H_

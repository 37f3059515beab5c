// A byte array that remembers what a power loss could leave behind. It serves
// every call from a memory byte array, as a disk's cache would, and keeps a
// journal of the writes and size changes, each tagged with the workload step
// that made it; a Flush marks everything before it as durable. The journal
// then rebuilds the bytes a cut after any write may leave: what was flushed,
// plus any subset of the later writes, each whole, lost or torn at a 512-byte
// boundary.
#ifndef TESTS_RELIABILITY_POWER_LOSS_LOCK_BYTES_H_
#define TESTS_RELIABILITY_POWER_LOSS_LOCK_BYTES_H_

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kelsyscompfile/interfaces.h"

namespace kel {
namespace test {

class PowerLossLockBytes final : public KELILockBytes {
 public:
  struct Op {
    enum Kind { kWrite, kSetSize, kFlush };
    Kind kind;
    uint64_t offset;   // kWrite: where; kSetSize: the new size
    std::string data;  // kWrite only
    size_t step;       // the step running when the call came
  };

  // Over a new, empty memory byte array; reference count 1.
  PowerLossLockBytes();
  PowerLossLockBytes(const PowerLossLockBytes&) = delete;
  PowerLossLockBytes& operator=(const PowerLossLockBytes&) = delete;

  void SetStep(size_t step) { _step = step; }
  const std::vector<Op>& Journal() const { return _journal; }
  uint32_t RefCount() const { return _refCount; }
  // What readers see now: every call applied.
  std::string Bytes();

  HRESULT KEL_CALL QueryInterface(REFIID riid, void** ppv) override;
  uint32_t KEL_CALL AddRef() override;
  uint32_t KEL_CALL Release() override;
  HRESULT KEL_CALL ReadAt(ULARGE_INTEGER offset, void* buffer, uint32_t count,
                          uint32_t* read) override;
  HRESULT KEL_CALL WriteAt(ULARGE_INTEGER offset, const void* buffer, uint32_t count,
                           uint32_t* written) override;
  HRESULT KEL_CALL Flush() override;
  HRESULT KEL_CALL SetSize(ULARGE_INTEGER size) override;
  HRESULT KEL_CALL LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length,
                              uint32_t lockType) override;
  HRESULT KEL_CALL UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length,
                                uint32_t lockType) override;
  HRESULT KEL_CALL Stat(STATSTG* stat, uint32_t statFlag) override;

 private:
  ~PowerLossLockBytes();

  KELILockBytes* _inner;
  uint32_t _refCount = 1;
  size_t _step = 0;
  std::vector<Op> _journal;
};

// How one pending operation survives a cut.
enum class Survival { kLost, kWhole, kHead, kTail };

// Bytes after applying `op` to `image` as `how` says; a torn write keeps its
// part before (kHead) or from (kTail) `tear`, an absolute offset.
void ApplyOp(const PowerLossLockBytes::Op& op, Survival how, uint64_t tear, std::string* image);

// The 512-byte boundaries strictly inside a write.
std::vector<uint64_t> TearPoints(const PowerLossLockBytes::Op& op);

}  // namespace test
}  // namespace kel

#endif  // TESTS_RELIABILITY_POWER_LOSS_LOCK_BYTES_H_

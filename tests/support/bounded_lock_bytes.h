// A byte array in memory that, like a file, cannot reach past a limit: reads,
// writes and sizes at or past it answer STG_E_SEEKERROR, as the file byte
// array does at 2 GiB. What a write that starts below the limit and ends past
// it does is chosen by the test, so that the container's handling of a medium
// that ran out of reach can be pinned with a small limit.
#ifndef TESTS_SUPPORT_BOUNDED_LOCK_BYTES_H_
#define TESTS_SUPPORT_BOUNDED_LOCK_BYTES_H_

#include <cstdint>
#include <string>

#include "kelsyscompfile/interfaces.h"

namespace kel {
namespace test {

class BoundedLockBytes final : public KELILockBytes {
 public:
  enum class Crossing {
    kWhole,           // written whole: the array grows past the limit
    kGrowsThenFails,  // the array grows past the limit, then the write fails
    kRefused,         // refused before anything is written
  };

  // Empty, with reference count 1 (the test's).
  BoundedLockBytes(uint64_t limit, Crossing crossing);
  BoundedLockBytes(const BoundedLockBytes&) = delete;
  BoundedLockBytes& operator=(const BoundedLockBytes&) = delete;

  std::string bytes;
  uint32_t RefCount() const { return _refCount; }
  uint64_t Size() const { return bytes.size(); }

  HRESULT KEL_CALL QueryInterface(REFIID riid, void** ppv) override;
  uint32_t KEL_CALL AddRef() override { return ++_refCount; }
  uint32_t KEL_CALL Release() override;
  HRESULT KEL_CALL ReadAt(ULARGE_INTEGER offset, void* buffer, uint32_t count,
                          uint32_t* read) override;
  HRESULT KEL_CALL WriteAt(ULARGE_INTEGER offset, const void* buffer, uint32_t count,
                           uint32_t* written) override;
  HRESULT KEL_CALL Flush() override { return S_OK; }
  HRESULT KEL_CALL SetSize(ULARGE_INTEGER size) override;
  HRESULT KEL_CALL LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) override {
    return STG_E_UNIMPLEMENTEDFUNCTION;
  }
  HRESULT KEL_CALL UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) override {
    return STG_E_UNIMPLEMENTEDFUNCTION;
  }
  HRESULT KEL_CALL Stat(STATSTG* stat, uint32_t statFlag) override;

 private:
  ~BoundedLockBytes() = default;

  uint64_t _limit;
  Crossing _crossing;
  uint32_t _refCount = 1;
};

}  // namespace test
}  // namespace kel

#endif  // TESTS_SUPPORT_BOUNDED_LOCK_BYTES_H_

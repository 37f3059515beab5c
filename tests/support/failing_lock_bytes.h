// A byte array that fails chosen operations: it hands every call to a memory
// byte array (its own, or one it is given) until an operation is told to fail
// from its nth call on. Counts its references so tests can see that nothing
// keeps one it should not.
#ifndef TESTS_SUPPORT_FAILING_LOCK_BYTES_H_
#define TESTS_SUPPORT_FAILING_LOCK_BYTES_H_

#include <cstdint>
#include <string>

#include "kelsyscompfile/interfaces.h"

namespace kel {
namespace test {

class FailingLockBytes final : public KELILockBytes {
 public:
  enum Op { kReadAt, kWriteAt, kFlush, kSetSize, kStat, kOpCount };

  // Over a new, empty memory byte array; reference count 1.
  FailingLockBytes();
  FailingLockBytes(const FailingLockBytes&) = delete;
  FailingLockBytes& operator=(const FailingLockBytes&) = delete;

  // Calls 1 to nth-1 of `op` (counted from now) pass; from the nth on they
  // answer `code` without reaching the inner array.
  void FailFrom(Op op, uint32_t nth, HRESULT code);
  // Only the nth call of `op` (counted from now) answers `code`.
  void FailOnly(Op op, uint32_t nth, HRESULT code);
  // Every operation passes again.
  void Heal();
  uint32_t Calls(Op op) const { return _calls[op]; }
  uint32_t RefCount() const { return _refCount; }
  // Whether QueryInterface hands IID_KELNmdMemLockBytes on to the inner
  // array (so the array passes for a memory byte array). On by default.
  void SetPassMemIdentity(bool pass) { _passMemIdentity = pass; }

  // The inner array's bytes, and replacing them.
  std::string Bytes();
  void SetBytes(const std::string& bytes);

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
  ~FailingLockBytes();
  // Counts the call; true when it must fail (*code then holds the answer).
  bool Fails(Op op, HRESULT* code);

  KELILockBytes* _inner;
  uint32_t _refCount;
  uint32_t _calls[kOpCount];
  uint32_t _failFrom[kOpCount];  // 0: never
  uint32_t _failTo[kOpCount];    // last failing call; 0: no end
  HRESULT _failCode[kOpCount];
  bool _passMemIdentity;
};

}  // namespace test
}  // namespace kel

#endif  // TESTS_SUPPORT_FAILING_LOCK_BYTES_H_

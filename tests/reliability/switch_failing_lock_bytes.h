// A byte array that hands every call to another one and, once armed, fails
// the next write of the envelope (the write at offset 0) or the first flush
// after such a write, so that a commit's switch to its new catalogue block
// is left uncertain. Counts its references so tests can see that nothing
// keeps one it should not.
#ifndef TESTS_RELIABILITY_SWITCH_FAILING_LOCK_BYTES_H_
#define TESTS_RELIABILITY_SWITCH_FAILING_LOCK_BYTES_H_

#include <cstdint>

#include "kelsyscompfile/interfaces.h"

namespace kel {
namespace test {

class SwitchFailingLockBytes final : public KELILockBytes {
 public:
  enum Moment {
    kEnvelopeWrite,       // the envelope never reaches the inner array
    kFlushAfterEnvelope,  // it reaches it, but its flush fails
  };

  // Over `inner`, of which it takes a reference; reference count 1.
  explicit SwitchFailingLockBytes(KELILockBytes* inner);
  SwitchFailingLockBytes(const SwitchFailingLockBytes&) = delete;
  SwitchFailingLockBytes& operator=(const SwitchFailingLockBytes&) = delete;

  // The next call at `moment` answers `code` without reaching the inner
  // array; later calls pass.
  void Arm(Moment moment, HRESULT code);
  // Nothing fails any more.
  void Disarm() { _armed = false; }
  // Whether the armed call came and failed.
  bool Fired() const { return _fired; }
  uint32_t RefCount() const { return _refCount; }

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
  ~SwitchFailingLockBytes();

  KELILockBytes* _inner;
  uint32_t _refCount = 1;
  bool _armed = false;
  bool _fired = false;
  bool _envelopeWritten = false;  // since arming: the flush to fail is the next one
  Moment _moment = kEnvelopeWrite;
  HRESULT _code = S_OK;
};

}  // namespace test
}  // namespace kel

#endif  // TESTS_RELIABILITY_SWITCH_FAILING_LOCK_BYTES_H_

// A byte array in memory whose answers a test scripts: a write, a flush or a
// size query can be made to fail, and every call is logged, so tests can pin
// what the container writes, in which order, and where it reads.
#ifndef TESTS_CONTAINER_SCRIPTED_LOCK_BYTES_H_
#define TESTS_CONTAINER_SCRIPTED_LOCK_BYTES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kelsyscompfile/interfaces.h"

namespace kel {
namespace test {

class ScriptedLockBytes : public KELILockBytes {
 public:
  struct Call {
    char op;  // 'R' read, 'W' write, 'F' flush, 'S' set size
    uint64_t offset;
    uint32_t count;
  };

  ScriptedLockBytes() = default;
  explicit ScriptedLockBytes(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {}

  std::vector<uint8_t> bytes;
  std::vector<Call> calls;
  // The Nth WriteAt from now (1 = the next) answers failWriteCode; 0 = never.
  int failWriteAfter = 0;
  HRESULT failWriteCode = STG_E_WRITEFAULT;
  // What Flush answers (the memory byte array's answer by default); the Nth
  // Flush from now answers failFlushCode when failFlushAfter is N.
  HRESULT flushAnswer = STG_E_UNIMPLEMENTEDFUNCTION;
  int failFlushAfter = 0;
  HRESULT failFlushCode = STG_E_WRITEFAULT;
  bool failStat = false;
  // Added to the size that Stat reports, as for a byte array far larger than its bytes.
  uint64_t reportedExtra = 0;
  bool failSetSize = false;
  uint32_t refCount = 1;

  // Calls of one kind, in order.
  std::vector<Call> Calls(char op) const;
  // The log as a string of operation letters ("WFWF").
  std::string Ops() const;

  HRESULT KEL_CALL QueryInterface(REFIID riid, void** ppv) override;
  uint32_t KEL_CALL AddRef() override { return ++refCount; }
  // Never deletes: the test owns the object.
  uint32_t KEL_CALL Release() override { return refCount > 0 ? --refCount : 0; }
  HRESULT KEL_CALL ReadAt(ULARGE_INTEGER offset, void* buffer, uint32_t count,
                          uint32_t* read) override;
  HRESULT KEL_CALL WriteAt(ULARGE_INTEGER offset, const void* buffer, uint32_t count,
                           uint32_t* written) override;
  HRESULT KEL_CALL Flush() override;
  HRESULT KEL_CALL SetSize(ULARGE_INTEGER size) override;
  HRESULT KEL_CALL LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) override {
    return STG_E_UNIMPLEMENTEDFUNCTION;
  }
  HRESULT KEL_CALL UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) override {
    return STG_E_UNIMPLEMENTEDFUNCTION;
  }
  HRESULT KEL_CALL Stat(STATSTG* stat, uint32_t statFlag) override;
};

}  // namespace test
}  // namespace kel

#endif  // TESTS_CONTAINER_SCRIPTED_LOCK_BYTES_H_

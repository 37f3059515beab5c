// KELNmdMemLockBytes: a byte array whose bytes live in one block of process
// memory, kept exactly as large as its contents.
//
// See docs/api.md, section 8 (KELILockBytes) and section 12
// (KELNmdCreateMemILockBytes).
#ifndef KELSYSCOMPFILE_MEM_LOCK_BYTES_H_
#define KELSYSCOMPFILE_MEM_LOCK_BYTES_H_

#include "kelsyscompfile/interfaces.h"

#ifdef __cplusplus

class KEL_API KELNmdMemLockBytes final : public KELILockBytes {
 public:
  // An empty, non-owning array with a reference count of 1.
  KELNmdMemLockBytes();
  // Adopts `block` (from KELNmdMemAlloc) when it is non-null and `size` is not
  // 0; a non-zero `owns` makes the array free the block when it goes.
  // `result` is always S_OK.
  KELNmdMemLockBytes(uint32_t owns, uint8_t* block, uint64_t size, HRESULT& result);
  // Frees the block if the array owns it (or forgets it otherwise).
  ~KELNmdMemLockBytes();
  // Not copyable: a copy would release the same block twice.
  KELNmdMemLockBytes(const KELNmdMemLockBytes&) = delete;
  KELNmdMemLockBytes& operator=(const KELNmdMemLockBytes&) = delete;

  // Stores the current block (null when empty) and size; the array keeps both.
  HRESULT GiveMem(uint8_t** block, uint64_t* size);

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
  void Dispose();

  uint8_t* _block;
  uint32_t _refCount;
  uint32_t _size;
  STATSTG _stat;
};

#endif  // __cplusplus

#endif  // KELSYSCOMPFILE_MEM_LOCK_BYTES_H_

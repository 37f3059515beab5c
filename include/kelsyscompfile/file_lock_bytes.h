// KELNmdFileLockBytes: a byte array over one open file, held open and locked
// (shared for a reader, exclusive for a writer) for the array's whole life.
//
// See docs/api.md, section 8 (KELILockBytes) and section 6 (locking).
#ifndef KELSYSCOMPFILE_FILE_LOCK_BYTES_H_
#define KELSYSCOMPFILE_FILE_LOCK_BYTES_H_

#include "kelsyscompfile/interfaces.h"

#ifdef __cplusplus

class KEL_API KELNmdFileLockBytes final : public KELILockBytes {
 public:
  // No file; reference count 1.
  KELNmdFileLockBytes();
  // Opens (create == 0) or creates (create == 1) the file at `path` with the
  // STGM `mode` and locks it; `result` receives the outcome. On success the
  // array adopts `narrowPath` (allocated with new[]); on failure the caller
  // keeps it, and the object must still be released or destroyed.
  KELNmdFileLockBytes(const KELCHAR* path, char* narrowPath, uint32_t mode, int create,
                      HRESULT& result);
  // Unlocks and closes the file, frees the path copies.
  ~KELNmdFileLockBytes();
  // Not copyable: a copy would release the same file twice.
  KELNmdFileLockBytes(const KELNmdFileLockBytes&) = delete;
  KELNmdFileLockBytes& operator=(const KELNmdFileLockBytes&) = delete;

  HRESULT KEL_CALL QueryInterface(REFIID riid, void** ppv) override;
  uint32_t KEL_CALL AddRef() override;
  uint32_t KEL_CALL Release() override;
  HRESULT KEL_CALL ReadAt(ULARGE_INTEGER offset, void* buffer, uint32_t count,
                          uint32_t* read) override;
  HRESULT KEL_CALL WriteAt(ULARGE_INTEGER offset, const void* buffer, uint32_t count,
                           uint32_t* written) override;
  // Makes the file's data durable.
  HRESULT KEL_CALL Flush() override;
  HRESULT KEL_CALL SetSize(ULARGE_INTEGER size) override;
  HRESULT KEL_CALL LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length,
                              uint32_t lockType) override;
  HRESULT KEL_CALL UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length,
                                uint32_t lockType) override;
  HRESULT KEL_CALL Stat(STATSTG* stat, uint32_t statFlag) override;

 private:
  // The library's own opening of files of other formats (src/bytearrays/).
  friend struct KELNmdFileLockBytesAccess;

  // Checks the mode, opens, locks and (for STGM_CREATE) empties the file.
  HRESULT Open(const KELCHAR* path, uint32_t mode, int create);
  // Unlocks and closes the file; STG_E_INVALIDHANDLE when none is held.
  HRESULT Close();
  void Dispose();

  intptr_t _file;  // platform file handle, -1 while none is open
  char* _narrowPath;
  // The path of a file this array created, until its folder has been made
  // durable by the first Flush (a new file's name is not durable before).
  KELCHAR* _newFilePath;
  uint32_t _refCount;
  STATSTG _stat;
  // Offsets from here on are refused (2^31 unless the library opened the
  // file for a format that addresses more).
  uint64_t _offsetLimit;
};

#endif  // __cplusplus

#endif  // KELSYSCOMPFILE_FILE_LOCK_BYTES_H_

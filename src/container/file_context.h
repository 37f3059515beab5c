// KELNmdFileContext: the container's byte array and open mode; every byte the
// container reads or writes goes through it. Owned by the block element.
#ifndef SRC_CONTAINER_FILE_CONTEXT_H_
#define SRC_CONTAINER_FILE_CONTEXT_H_

#include <cstdint>

#include "kelsyscompfile/interfaces.h"

class KELNmdFileContext {
 public:
  KELNmdFileContext();
  // Releases the byte array's reference, if any.
  virtual ~KELNmdFileContext();

  KELILockBytes* byteArray;  // holds one reference; null before the open succeeds
  uint32_t mode;             // STGM bits the container was opened with

  // Every operation answers STG_E_INVALIDPOINTER when byteArray is null.

  // The byte array's SetSize.
  HRESULT SetSize(uint32_t size);
  // The low 32 bits of the byte array's size (Stat with STATFLAG_NONAME). Returns
  // the Stat failure and leaves *size as it was when the size cannot be had;
  // callers that must go on take their own default.
  HRESULT GetSize(uint32_t* size);
  // Writes count bytes at offset; a short write gives STG_E_WRITEFAULT.
  HRESULT Write(const void* buffer, uint32_t count, uint32_t offset);
  // Reads min(runLength - offsetInRun, wanted) bytes at runOffset + offsetInRun
  // (nothing when offsetInRun >= runLength). *read holds what came, 0 on failure.
  HRESULT Read(uint32_t runOffset, uint32_t runLength, uint32_t offsetInRun, uint32_t wanted,
               void* buffer, uint32_t* read);
  // The byte array's Flush, as it answers.
  HRESULT Flush();

  KELNmdFileContext(const KELNmdFileContext&) = delete;
  KELNmdFileContext& operator=(const KELNmdFileContext&) = delete;
};

#endif  // SRC_CONTAINER_FILE_CONTEXT_H_

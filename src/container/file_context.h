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
  // Whether the byte array can address the byte at `offset`, asked before
  // room at its end is handed out: a byte array may take a write that starts
  // below its reach and ends past it (a file stops at 2 GiB), after which
  // nothing could be placed at its end again. STG_E_MEDIUMFULL when a read
  // there is refused as a seek; S_OK for any other answer. Answers are kept,
  // and one read covers the whole MiB around `offset` when it can.
  HRESULT CheckReach(uint64_t offset);

  KELNmdFileContext(const KELNmdFileContext&) = delete;
  KELNmdFileContext& operator=(const KELNmdFileContext&) = delete;

 private:
  // True unless a one-byte read at `offset` is refused as a seek.
  bool Addressable(uint64_t offset);

  uint64_t _reached;      // offsets up to here are known addressable
  uint64_t _unreachable;  // offsets from here on are known not to be
};

#endif  // SRC_CONTAINER_FILE_CONTEXT_H_

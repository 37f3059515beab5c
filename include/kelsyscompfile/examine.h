// Looking into an own-format document without opening it: an inspection that
// describes the container's layout, and a verification that reports every
// inconsistency it finds. Both only read the byte array, read nothing outside
// it, and survive any content. Usable from C and C++.
//
// See docs/api.md, section 12 (examine.h).
#ifndef KELSYSCOMPFILE_EXAMINE_H_
#define KELSYSCOMPFILE_EXAMINE_H_

#include "kelsyscompfile/interfaces.h"

KEL_BEGIN_C

// What KELNmdInspectContainer found. Positions and lengths are those stored
// in the container (unsigned 32-bit); sums are 64-bit.
typedef struct KELNmdContainerInfo {
  char envelope[8];      // "K3_CFV2" or "K3_CFV1", NUL-terminated; "" when unknown
  uint32_t blockOffset;  // current catalogue block, as the envelope locates it
  uint32_t blockLength;
  uint32_t previousOffset;  // "K3_CFV2": the block the envelope named before its
  uint32_t previousLength;  // last switch (0xFFFFFFFF after the first save); 0 for "K3_CFV1"
  uint32_t oldBlockOffset;  // the block this block replaced, as the block records it
  uint32_t oldBlockLength;  // (0, 0 in a container's first block)
  uint16_t entryCount;      // header fields of the catalogue block
  uint16_t lastId;
  uint32_t streamBytes;
  uint32_t end;
  uint32_t elementCount;  // entry records found (storages and streams, the root included)
  uint32_t storageCount;
  uint32_t streamCount;
  uint64_t streamBytesTotal;  // sum of the sizes of the stream entries found
  uint32_t freeRuns;          // runs of the free-space record
  uint64_t freeBytes;         // their total length
  uint64_t byteArraySize;     // the byte array's size
  // The first byte past everything the envelope, the block and the runs it
  // names reach (64 for a document never committed), and the bytes of the
  // byte array from there on: free room written by changes never committed,
  // given back when the document is next opened for writing. Both 0 when the
  // block could not be read in full.
  uint64_t reach;
  uint64_t tailBytes;
  // 1 when the envelope names no block: a document created and released
  // without a commit, which opens as an empty root storage (elementCount and
  // storageCount are then 1, the header fields 0).
  uint32_t neverCommitted;
} KELNmdContainerInfo;

// Fills *info (first cleared to zero) from the envelope and the current
// catalogue block of the document on `bytes`, which is only read. S_OK when
// the whole block could be read, or when the envelope names none yet (a
// document never committed); otherwise the code of what stopped it, with
// *info holding what was read before: E_INVALIDARG for a null argument,
// STG_E_READFAULT / STG_E_INVALIDHEADER for an envelope that cannot be read or
// is not one of the own format, STG_E_DOCFILECORRUPT for a block that lies
// outside the byte array or whose records cannot be read,
// STG_E_INSUFFICIENTMEMORY.
KEL_API HRESULT KEL_CALL KELNmdInspectContainer(KELILockBytes* bytes, KELNmdContainerInfo* info);

// Kinds of fault that KELNmdVerifyContainer reports.
#define KEL_FAULT_RUN_OUTSIDE 1u  // a run reaches past the end of the byte array
#define KEL_FAULT_RUN_OVERLAP \
  2u                                // two runs share bytes (element runs, free runs,
                                    // the block, the previous block, bytes 0 to 63)
#define KEL_FAULT_FREE_UNSORTED 3u  // a free run does not follow the one before it
#define KEL_FAULT_FREE_UNMERGED 4u  // a free run begins where the one before it ends
#define KEL_FAULT_DIR_MISSING 5u    // a directory names an id the catalogue lacks
#define KEL_FAULT_DIR_KIND 6u       // a directory gives another kind than the catalogue
#define KEL_FAULT_ENTRY_COUNT 7u    // the header's entryCount is not the number of entries
#define KEL_FAULT_STREAM_BYTES 8u   // the header's streamBytes is not the sum of stream sizes
#define KEL_FAULT_LAST_ID 9u        // an id is above the header's lastId
#define KEL_FAULT_ID 10u            // ids out of order, repeated, or the root misplaced
#define KEL_FAULT_RECORD 11u        // a record of the block cannot be read
#define KEL_FAULT_DIRECTORY 12u     // a storage's directory record cannot be read
#define KEL_FAULT_DIR_PARENT 13u    // a directory lists a child whose entry names another
                                    // parent (the next save drops that child)
#define KEL_FAULT_SIZE 14u          // a size of 4 GiB or more (an element's, the byte
                                    // array's), which no 32-bit position reaches
#define KEL_FAULT_HOLE 15u          // bytes of a stream lie in no run (its writers leave
                                    // none; a claimed size with nothing behind it)
#define KEL_FAULT_DEPTH 16u         // storages nested deeper than the library opens (256)

// One fault. `message` is an English sentence naming the ids and runs; it and
// the record are valid only during the callback.
typedef struct KELNmdContainerFault {
  uint32_t kind;    // KEL_FAULT_...
  uint32_t id;      // element concerned (0 the block, 1 free space), or 0
  uint32_t offset;  // run concerned, or 0, 0
  uint32_t length;
  uint32_t otherId;  // for an overlap: the other run's owner and run
  uint32_t otherOffset;
  uint32_t otherLength;
  const char* message;
} KELNmdContainerFault;

typedef void(KEL_CALL* KELNmdFaultCallback)(void* context, const KELNmdContainerFault* fault);

// Checks the document on `bytes` (only read) and calls `callback` (may be
// null) once per fault, with `context` passed through: every run inside the
// byte array (free runs and the previous block excepted where they pass its
// end, which a shortened byte array leaves behind), no two runs overlapping,
// the free runs ascending and merged, every directory entry of every storage
// present in the catalogue with the same kind and that storage as its parent,
// and the header's entryCount, streamBytes and lastId right. Bytes past the
// last one in use are free room, not a fault, and a document never committed
// has nothing to check. S_OK when everything holds, S_FALSE when faults were
// reported; a failure code (as KELNmdInspectContainer) when the
// envelope or the block cannot be read at all, with nothing reported.
KEL_API HRESULT KEL_CALL KELNmdVerifyContainer(KELILockBytes* bytes, KELNmdFaultCallback callback,
                                               void* context);

KEL_END_C

#endif  // KELSYSCOMPFILE_EXAMINE_H_

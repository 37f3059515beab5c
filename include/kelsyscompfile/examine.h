// Looking into a document without opening it: an inspection that describes
// its layout, and a verification that reports every inconsistency it finds,
// for own-format documents and for standard compound files. They only read
// the byte array, read nothing outside it, and survive any content. Usable
// from C and C++.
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

// --- Standard compound files --------------------------------------------------

// What KELNmdInspectCompoundFile found. The header's fields are as stored;
// the rest is what the load found by following the tables.
typedef struct KELNmdCompoundFileInfo {
  uint32_t headerRead;    // 1 when the header's fixed fields hold (the rest is filled)
  uint16_t majorVersion;  // 3 or 4
  uint16_t minorVersion;
  uint32_t sectorSize;  // 512 or 4096
  uint32_t miniSectorSize;
  uint32_t miniStreamCutoff;
  uint32_t fatSectors;  // the header's counts
  uint32_t difatSectors;
  uint32_t miniFatSectors;
  uint32_t directorySectors;      // 0 in a version 3 file, which does not count them
  uint32_t firstDirectorySector;  // the header's first sectors (0xFFFFFFFE: none)
  uint32_t firstMiniFatSector;
  uint32_t firstDifatSector;
  uint32_t fatSectorsFound;  // the sectors the load found in each table's list or chain
  uint32_t difatSectorsFound;
  uint32_t miniFatSectorsFound;
  uint32_t directorySectorsFound;
  uint64_t byteArraySize;
  uint32_t sectorCount;    // sectors after the header that begin inside the file
  uint32_t usedSectors;    // reached by a chain (the tables', the mini stream's, the streams')
  uint32_t freeSectors;    // free in the FAT, or past what it covers, and reached by none
  uint32_t orphanSectors;  // taken in the FAT but reached by no chain: lost space
  uint64_t miniStreamSize;
  uint32_t miniStreamSectors;  // the sectors that hold the mini stream
  uint32_t miniSectors;        // mini sectors of the mini stream
  uint32_t usedMiniSectors;
  uint32_t orphanMiniSectors;
  uint32_t directoryEntries;  // entries of the directory chain, used or not
  uint32_t storageCount;      // reached from the root, the root included
  uint32_t streamCount;
  uint64_t streamBytes;  // sum of the reached streams' sizes
  uint32_t faults;       // what KELNmdVerifyCompoundFile reports, counted
  uint32_t notes;
} KELNmdCompoundFileInfo;

// Fills *info (first cleared to zero) from the standard compound file on
// `bytes`, which is only read. S_OK when the file reads without a fault
// (notes of tolerated departures may be counted), S_FALSE when it has
// faults (*info holds what could be followed); E_INVALIDARG for a null
// argument, STG_E_INVALIDHEADER when the bytes hold no compound file header
// (info->headerRead 0), the byte array's failure, STG_E_INSUFFICIENTMEMORY.
KEL_API HRESULT KEL_CALL KELNmdInspectCompoundFile(KELILockBytes* bytes,
                                                   KELNmdCompoundFileInfo* info);

// Kinds of what KELNmdVerifyCompoundFile reports. Faults: an open of the
// file is refused for every one but KEL_CFB_ORPHAN_SECTORS, which loses space.
#define KEL_CFB_HEADER 1u             // the signature is there, a fixed header field does not hold
#define KEL_CFB_DIFAT_LOOP 2u         // a DIFAT sector comes round again
#define KEL_CFB_DIFAT_OUTSIDE 3u      // a DIFAT sector lies past the end of the file
#define KEL_CFB_DIFAT_SHORT 4u        // the DIFAT ends before the FAT sectors the header counts
#define KEL_CFB_FAT_SECTOR_MARKER 5u  // a FAT sector the file needs is given as a marker
#define KEL_CFB_FAT_SECTOR_TWICE 6u   // a FAT or DIFAT sector is listed twice
#define KEL_CFB_CHAIN_LOOP 7u         // a chain comes round to one of its own sectors
#define KEL_CFB_CHAIN_OUTSIDE 8u      // a chain leaves the file (a mini chain the mini stream)
#define KEL_CFB_CHAIN_MARKER 9u       // a chain runs into a free or reserved marker
#define KEL_CFB_CHAIN_CROSSED 10u     // a chain runs into a sector of another chain
#define KEL_CFB_CHAIN_SHORT 11u       // a stream's size needs more sectors than its chain holds
#define KEL_CFB_NO_ROOT 12u           // the directory is empty or does not begin with the root
#define KEL_CFB_LINK_OUTSIDE 13u      // a child or sibling link names no entry
#define KEL_CFB_ENTRY_TWICE 14u       // an entry is reached twice (a cycle, or two parents)
#define KEL_CFB_ENTRY_KIND 15u        // a reached entry is unused, a second root, or unknown
#define KEL_CFB_BAD_NAME 16u          // a name without its terminator, empty, or too long
#define KEL_CFB_DUPLICATE_NAME 17u    // two children of one storage whose names match
#define KEL_CFB_ORPHAN_SECTORS 18u    // sectors taken in their table that no chain reaches
// Notes: departures from the format's rules that real writers make and that
// reading tolerates.
#define KEL_CFB_MINOR_VERSION 64u           // a minor version other than 0x3E
#define KEL_CFB_FAT_SECTOR_PAST_END 65u     // a FAT sector the header lists lies past the end
#define KEL_CFB_UNPADDED_LAST_SECTOR 66u    // the file ends inside its last sector
#define KEL_CFB_HIGH_SIZE_BITS 67u          // a version 3 size with its upper 32 bits set
#define KEL_CFB_LONG_CHAIN 68u              // a chain longer than its stream's size needs
#define KEL_CFB_DIRECTORY_SECTOR_COUNT 69u  // the header's count disagrees with the chain
#define KEL_CFB_MINI_FAT_SECTOR_COUNT 70u   // the header's count disagrees with the chain
#define KEL_CFB_ORPHAN_ENTRY 71u            // an entry in use that no storage reaches
#define KEL_CFB_UNCOVERED_SECTORS 72u       // sectors past those the FAT covers (free)
// Neither: how many findings past the first 1000 faults or notes were not
// listed (`count`); a fault when faults were left out.
#define KEL_CFB_LEFT_OUT 127u

// One finding. `message` is an English sentence naming the entry (with its
// name) and the sectors; it, `name` and the record are valid only during
// the callback.
typedef struct KELNmdCompoundFileFinding {
  uint32_t kind;        // KEL_CFB_...
  uint32_t note;        // 1 for a tolerated departure, 0 for a fault
  HRESULT code;         // what an open answers for it (S_OK for notes and orphan sectors)
  uint32_t entry;       // directory entry concerned, or 0xFFFFFFFF
  uint32_t sector;      // first sector (or mini sector) concerned, or 0xFFFFFFFF
  uint32_t count;       // sectors concerned from `sector` on (orphans come in runs), else 1
  uint32_t mini;        // 1 when `sector` numbers mini sectors
  const KELCHAR* name;  // the entry's name, or null
  const char* message;
} KELNmdCompoundFileFinding;

typedef void(KEL_CALL* KELNmdFindingCallback)(void* context,
                                              const KELNmdCompoundFileFinding* finding);

// Checks the standard compound file on `bytes` (only read) as an open does,
// but goes on past faults: the header, the DIFAT, the FAT, every chain (no
// loop, none leaving the file or running into a marker or another chain,
// none shorter than its stream), the directory's tree (no cycle, no entry
// reached twice, names sound and unique in their storage), and no sector
// taken that nothing reaches. Calls `callback` (may be null) once per
// finding, with `context` passed through: the faults in the order found, the
// runs of sectors that nothing reaches, the notes, KEL_CFB_LEFT_OUT. S_OK when
// no fault was found (notes may have been reported), S_FALSE when faults
// were; a failure code (as KELNmdInspectCompoundFile, with nothing reported)
// when the bytes do not begin with the compound file signature
// (STG_E_INVALIDHEADER) or cannot be read. A header with the signature whose
// fixed fields do not hold is the fault KEL_CFB_HEADER.
KEL_API HRESULT KEL_CALL KELNmdVerifyCompoundFile(KELILockBytes* bytes,
                                                  KELNmdFindingCallback callback, void* context);

KEL_END_C

#endif  // KELSYSCOMPFILE_EXAMINE_H_

// The catalogue block: the record that every save writes and every open reads.
// It holds the header, the free-space record, the previous block's position,
// one entry record per element (parent id, stat, name, element record) and the
// trailer. One encoder writes it, one decoder reads it into a value, and one
// rule check judges that value; the loader and the examination share all
// three, so that they agree on what a sound block is.
#ifndef SRC_CONTAINER_CATALOGUE_BLOCK_H_
#define SRC_CONTAINER_CATALOGUE_BLOCK_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "kelsyscompfile/examine.h"
#include "kelsyscompfile/types.h"
#include "src/container/element.h"
#include "src/container/entry_name.h"
#include "src/container/layout_codec.h"

namespace kel {

// Where the faults of a block go. Every fault carries the code an open
// refuses the block with, S_OK for damage that an open tolerates (the
// examination still reports it). The decoder and the check ask Stopped()
// between faults, so a sink that needs only the first is not given more.
class BlockFaults {
 public:
  virtual ~BlockFaults() = default;

  void Report(HRESULT code, uint32_t kind, uint32_t id, uint32_t offset, uint32_t length,
              uint32_t otherId, uint32_t otherOffset, uint32_t otherLength, const char* format,
              ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 10, 11)))
#endif
      ;
  virtual bool Stopped() const { return false; }

 protected:
  // One fault, its message formatted.
  virtual void Take(HRESULT code, const KELNmdContainerFault& fault) = 0;
};

// Keeps the first fault an open refuses; ignores what an open tolerates.
class FirstRefusal : public BlockFaults {
 public:
  bool Stopped() const override { return code != S_OK; }
  HRESULT code = S_OK;

 protected:
  void Take(HRESULT faultCode, const KELNmdContainerFault&) override {
    if (code == S_OK) code = faultCode;
  }
};

// Where a block lies and what it may name.
struct BlockPlace {
  uint32_t offset = 0;  // the block's region
  uint32_t length = 0;
  uint64_t arraySize = 0;
};

// One entry record as decoded.
struct CatalogueEntryRecord {
  uint32_t parentId = 0;
  STATSTG stat = {};  // the entry's own stat; pwcsName null
  EntryName name;
  // A plain element (no container, no context) with the id, kind, stat and
  // runs of the entry's element record.
  std::unique_ptr<KELNmdElement> element;
  uint32_t at = 0;      // the record's first byte in the block
  uint32_t length = 0;  // its length
};

// Whether the bytes of an entry record are exactly what encoding its decoded
// values gives back (the unused last bytes of its two stat blocks are zero).
bool RecordEncodesAsDecoded(const uint8_t* record, uint32_t nameLength);

// A decoded catalogue block.
struct CatalogueBlock {
  BlockHeader header = {};
  bool haveFreeRecord = false;
  KELNmdElement freeRecord;  // the free runs in stored order
  bool haveOldPair = false;
  uint32_t oldOffset = 0;  // the previous block, free once this one is current
  uint32_t oldLength = 0;
  std::vector<CatalogueEntryRecord> entries;
  // False when a record could not be read: what follows it was not decoded.
  bool complete = true;

  // Decodes `size` bytes of a block. Entries are read up to the trailer,
  // whatever the header counts (the count is checked by CheckCatalogueBlock).
  // A record that cannot be read is reported and ends the decoding (complete
  // false, S_OK). A failure code only when nothing can be had: the header's
  // (STG_E_DOCFILECORRUPT, STG_E_INVALIDHEADER) or STG_E_INSUFFICIENTMEMORY.
  // The decoded records are placed in `arena` (null: the heap).
  HRESULT Decode(const uint8_t* b, uint32_t size, const BlockPlace& place, BlockFaults* faults,
                 KELNmdArena* arena = nullptr);
};

// Checks the rules of a decoded block against its place: ids (the root first,
// then ascending, none above lastId), the entry count, sizes within 4 GiB, runs
// inside the byte array and none named twice (the envelope, the block and the
// previous block included). Free runs and the previous block are clipped to
// the array first: the end rule may have cut it back after the block was
// written. Returns STG_E_INSUFFICIENTMEMORY when a check could not be made,
// S_OK otherwise (the faults went to `faults`).
HRESULT CheckCatalogueBlock(const CatalogueBlock& block, const BlockPlace& place,
                            BlockFaults* faults);

// Clips a run to an array of arraySize bytes: false when nothing of it lies
// inside, else *clippedEnd is the end of what does.
bool ClipToArray(uint32_t offset, uint32_t length, uint64_t arraySize, uint64_t* clippedEnd);

// The first byte past everything a block and its envelope name, at most the
// array's size: what lies beyond was written by changes never committed.
uint64_t BlockReach(const CatalogueBlock& block, const BlockPlace& place);

// Bytes of an entry record: 80 + the stored name + the element record.
uint64_t EntryRecordLength(const KELCHAR* name, const KELNmdElement& element);
inline uint64_t EntryRecordLength(const EntryName& name, const KELNmdElement& element) {
  return kEntryFixedSize + name.StoredLength() + RecordLength(element);
}

// Encodes a block into a buffer of `size` bytes: Begin, one Entry per entry
// record in id order (the root first), then Finish, which writes the trailer
// and clears the rest. Each step does nothing once the content no longer fits.
class BlockWriter {
 public:
  BlockWriter(uint8_t* buffer, uint32_t size) : _b(buffer), _size(size) {}

  void Begin(const BlockHeader& header, const KELNmdElement& freeRecord, uint32_t oldOffset,
             uint32_t oldLength);
  void Entry(uint32_t parentId, const STATSTG& stat, const KELCHAR* name,
             const KELNmdElement& element);
  // An entry record copied as it was saved before.
  void EntryBytes(const uint8_t* record, uint32_t length);
  // Where the next entry record goes.
  uint32_t At() const { return static_cast<uint32_t>(_q); }
  // False when the content did not fit (the buffer then holds no block).
  bool Finish();

 private:
  uint8_t* _b;
  uint32_t _size;
  uint64_t _q = 0;
  bool _fits = true;
};

}  // namespace kel

#endif  // SRC_CONTAINER_CATALOGUE_BLOCK_H_

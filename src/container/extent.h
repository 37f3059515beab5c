// KELNmdExtent: one run of bytes of the byte array, as a node of an element's
// extent list or of a free list. Reference counted by hand: every element
// version that holds the run holds one reference.
#ifndef SRC_CONTAINER_EXTENT_H_
#define SRC_CONTAINER_EXTENT_H_

#include <cstdint>

#include "src/container/arena.h"

class KELNmdExtent : public kel::ArenaPlaced {
 public:
  uint32_t offset;      // absolute position of the run
  uint32_t length;      // bytes reserved by the run
  uint32_t dataOffset;  // position within the element's data of the run's first byte
  uint32_t ordinal;     // 1-based number within its element when added
  uint32_t used;        // bytes of the run that hold data
  KELNmdExtent* next;   // next extent of the same list, or null
  uint32_t refCount;    // 1 when made

  // A run with the given offset and length, 0 in the three other numbers, no
  // next, refCount 1, placed in `arena` (null: the heap). Null when out of
  // memory.
  static KELNmdExtent* Make(uint32_t offset, uint32_t length, KELNmdArena* arena = nullptr);
  // A copy of the five numbers with no next and refCount 1; null when out of memory.
  KELNmdExtent* Copy() const;
  // Gives up one reference: destroys the record when refCount is 1, otherwise
  // lowers it. Never returns the run to free space.
  void Release();
  // Releases every record of a list once (head may be null).
  static void ReleaseList(KELNmdExtent* head);

  KELNmdExtent(const KELNmdExtent&) = delete;
  KELNmdExtent& operator=(const KELNmdExtent&) = delete;

 private:
  KELNmdExtent();
  ~KELNmdExtent() = default;
};

// Placed after an arena tag of kel::kTagRoom bytes.
static_assert(alignof(KELNmdExtent) <= kel::kTagRoom, "a tagged record must stay aligned");

#endif  // SRC_CONTAINER_EXTENT_H_

// Free space of a container: best-fit allocation of runs and the return of
// runs, with merging of neighbours and the end rule that gives room at the end
// of the container back to the byte array.
//
// Room that the current catalogue block names stays untouched until a later
// save has switched the envelope: runs that element versions give up go aside
// (the container's pending list) unless they were handed out since the last
// switch, are written into the next block as free, and join the free list only
// once that block is the current one.
#ifndef SRC_CONTAINER_FREE_SPACE_H_
#define SRC_CONTAINER_FREE_SPACE_H_

#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "kelsyscompfile/types.h"

class KELNmdContainer;
class KELNmdElement;
class KELNmdExtent;

// Index of a sorted run list by offset (and, optionally, by length for best
// fit), so that lists of tens of thousands of runs stay fast. The list itself
// stays the extent list of its owner; the index only finds its nodes.
class KELNmdFreeIndex {
 public:
  explicit KELNmdFreeIndex(bool bySize);

  // Adds a run; false when memory ran out (the index is then unchanged).
  // REQUIRES: no indexed run has the same offset.
  bool Add(KELNmdExtent* run);
  // Removes an indexed run (looked up by its current offset and length).
  void Remove(KELNmdExtent* run);
  // Changes an indexed run's offset and length; never allocates.
  void Move(KELNmdExtent* run, uint32_t offset, uint32_t length);
  // The indexed run with the highest offset not above `offset`, or null.
  KELNmdExtent* Floor(uint32_t offset) const;
  // The indexed run just before `run` in offset order, or null.
  KELNmdExtent* Before(const KELNmdExtent* run) const;
  // Best fit: among runs of at least `need` bytes the shortest, and among
  // those the one with the highest offset. Null when none. REQUIRES: bySize.
  KELNmdExtent* BestFit(uint32_t need) const;
  bool Empty() const { return _byOffset.empty(); }
  size_t Size() const { return _byOffset.size(); }
  void Clear();

 private:
  bool _bySize;
  std::map<uint32_t, KELNmdExtent*> _byOffset;
  std::set<std::pair<uint32_t, uint32_t>> _byLength;  // (length, offset)
};

namespace kel {

// Finds room for want bytes, accepting a piece of at least need (need <= want).
// reuse: hands out (blockOffset, blockLength) with usable = need. Otherwise the
// best-fitting free run gives need bytes from its front (its whole length, and
// the run itself unlinked into *taken, when `taken` is given), or, when none
// fits, all of want goes at the byte array's end. Every allocation raises `end`
// to at least offset + allocated length. Returns the size query's failure (and
// places nothing) when the byte array cannot report its size, and
// STG_E_MEDIUMFULL (nothing placed) when a piece at the end would pass 4 GiB
// or what the byte array can address. The outputs are 0 (and *taken null) on
// failure.
HRESULT Allocate(KELNmdContainer* container, uint32_t want, uint32_t need, uint32_t* offset,
                 uint32_t* allocated, uint32_t* usable, int reuse, KELNmdExtent** taken);

// Adds `run` (its record is adopted) to the owner's sorted list, merging with
// its neighbours; owner null means the free-space list, where the end rule
// may then shrink the byte array while trimEnd is 1. S_OK for a null run;
// STG_E_INVALIDHEADER without owner and free-space element;
// STG_E_INSUFFICIENTMEMORY (run record released) when the index cannot grow.
HRESULT FreeRun(KELNmdContainer* container, KELNmdExtent* run, KELNmdElement* owner);

// Replaces the free list with `count` runs (their records adopted), which
// must be ascending. STG_E_INSUFFICIENTMEMORY when the index cannot grow: the
// runs not listed by then are released.
HRESULT AdoptFreeList(KELNmdContainer* container, KELNmdExtent* const* runs, size_t count);

// Returns a run that an element version gives up (its record is adopted): to
// the free list at once when it was handed out since the last envelope switch,
// otherwise to the pending list.
HRESULT ReleaseRun(KELNmdContainer* container, KELNmdExtent* run);

// The free runs as the next block records them: the free list and the pending
// list merged. Fills `scratch` (a plain element with no extents) with copies.
HRESULT MergeFreeAndPending(KELNmdContainer* container, KELNmdElement* scratch);

// The envelope now names a new block: pending runs join the free list (end rule
// included) and every run handed out so far counts as named by the block.
void SwitchConfirmed(KELNmdContainer* container);

// The envelope may or may not have reached the medium: runs handed out so far
// are treated as named by a current block, and pending runs stay aside.
void SwitchUncertain(KELNmdContainer* container);

}  // namespace kel

#endif  // SRC_CONTAINER_FREE_SPACE_H_

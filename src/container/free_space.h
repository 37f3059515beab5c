// Free space of a container: best-fit allocation of runs and the return of
// runs, with merging of neighbours and the end rule that gives room at the end
// of the container back to the byte array.
//
// Room that the current catalogue block names stays untouched until a later
// save has switched the envelope: runs that element versions give up go aside
// (the pending list) unless they were handed out since the last
// switch, are written into the next block as free, and join the free list only
// once that block is the current one.
#ifndef SRC_CONTAINER_FREE_SPACE_H_
#define SRC_CONTAINER_FREE_SPACE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>
#include <utility>

#include "kelsyscompfile/types.h"

class KELNmdContainer;
class KELNmdElement;
class KELNmdExtent;
class KELNmdFileContext;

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

// The runs handed out since the last envelope switch, by offset: a table
// with open addressing in one block, since one run goes in with every piece
// written and a node apiece would cost a heap block each.
class RunTable {
 public:
  // Records `length` for `offset` (replacing what it held). False when
  // memory ran out (the table is then unchanged). REQUIRES: offset is
  // neither 0 nor 0xFFFFFFFF (no run starts there).
  bool Put(uint32_t offset, uint32_t length);
  // True when `offset` holds `length`: the record then goes.
  bool Take(uint32_t offset, uint32_t length);
  void Clear();

 private:
  static constexpr uint32_t kEmpty = 0;
  static constexpr uint32_t kGone = 0xFFFFFFFFu;
  size_t Slot(uint32_t offset) const;
  bool Grow();

  std::vector<std::pair<uint32_t, uint32_t>> _slots;  // (offset, length)
  size_t _taken = 0;  // slots not empty, those of records gone included
};

}  // namespace kel

// The free space of one container: the free list with its index, the runs
// waiting aside (the pending list) with theirs, the runs handed out since the
// last envelope switch, the container's end and the end rule. It alone
// changes them; the container and the save reach them through these members.
class KELNmdFreeSpace {
 public:
  KELNmdFreeSpace();
  ~KELNmdFreeSpace();

  // The file context whose byte array the room belongs to (not owned); the
  // allocator asks it for the array's size and reach, the end rule shrinks it.
  void Attach(KELNmdFileContext* context) { _context = context; }
  // False when its lists could not be made.
  bool Ready() const { return _free != nullptr && _pending != nullptr; }

  // Best fit for need bytes (a piece of up to want bytes at the end): see
  // kel::Allocate. *atEnd says whether the room was placed at the array's end.
  // alignAtEnd: a piece of kPieceAlignment bytes or more placed at the end
  // starts at the next multiple of kPieceAlignment, the room skipped becoming
  // a free run.
  HRESULT Allocate(uint32_t want, uint32_t need, uint32_t* offset, uint32_t* allocated,
                   uint32_t* usable, bool* atEnd, KELNmdExtent** taken, bool alignAtEnd);
  // Adds a run (its record adopted) to the free list, merging with its
  // neighbours; the end rule may then shrink the byte array. Room already in
  // the list is not added twice. STG_E_INSUFFICIENTMEMORY (record released)
  // when the index cannot grow.
  HRESULT Free(KELNmdExtent* run);
  // A run that a version gives up: free at once when it was handed out since
  // the last switch, otherwise aside until the next one.
  HRESULT GiveUp(KELNmdExtent* run);
  // Replaces the free list with `count` ascending runs (records adopted).
  // STG_E_INSUFFICIENTMEMORY when the index cannot grow: the runs not listed
  // by then are released.
  HRESULT Adopt(KELNmdExtent* const* runs, size_t count);
  // The free runs as the next block records them: the free list and the
  // pending list merged, as copies in `scratch` (a plain element, emptied
  // first). STG_E_INSUFFICIENTMEMORY (scratch empty) when a copy fails.
  HRESULT Merged(KELNmdElement* scratch) const;
  // True when a free or a pending run begins at `offset`.
  bool RunStartsAt(uint32_t offset) const;

  // The envelope now names a new block: pending runs join the free list (end
  // rule included) and every run handed out so far counts as named by it.
  void SwitchConfirmed();
  // The envelope may or may not have reached the medium: runs handed out so
  // far are treated as named by a current block; pending runs stay aside.
  void SwitchUncertain();
  // Stops the end rule and releases every list. Idempotent.
  void Clear();

  // End of the container within the byte array.
  uint32_t End() const { return _end; }
  void SetEnd(uint32_t end) { _end = end; }
  // Raises the end to regionEnd when it lies higher and within 4 GiB.
  void RaiseEnd(uint64_t regionEnd);
  // Whether the end rule may shrink the byte array; once stopped it stays so.
  bool Trims() const { return _trimEnd; }
  void StopTrimming() { _trimEnd = false; }

  const KELNmdElement& FreeList() const { return *_free; }
  const KELNmdElement& PendingList() const { return *_pending; }
  // The free run with the highest offset, or null.
  const KELNmdExtent* LastRun() const { return _lastFree; }

  // Adds a run to any sorted list that no index serves (merging as the free
  // list does, without the end rule).
  static HRESULT AddToList(KELNmdElement* owner, KELNmdExtent* run);

  KELNmdFreeSpace(const KELNmdFreeSpace&) = delete;
  KELNmdFreeSpace& operator=(const KELNmdFreeSpace&) = delete;

 private:
  HRESULT Add(KELNmdElement* owner, KELNmdFreeIndex* index, KELNmdExtent* run);
  void Unlink(KELNmdExtent* run);
  void ApplyEndRule();

  std::unique_ptr<KELNmdElement> _free;     // id 1: its extents, ascending offsets
  std::unique_ptr<KELNmdElement> _pending;  // runs that the current block may still name
  KELNmdFreeIndex _freeIndex;
  KELNmdFreeIndex _pendingIndex;
  KELNmdExtent* _lastFree = nullptr;
  // Runs handed out since the last envelope switch (offset -> length).
  kel::RunTable _freshRuns;
  KELNmdFileContext* _context = nullptr;
  uint32_t _end = 64;
  bool _trimEnd = true;
};

namespace kel {

// Large stream pieces placed at the end of the byte array start on multiples
// of this many bytes.
constexpr uint32_t kPieceAlignment = 0x10000;

// Finds room for want bytes, accepting a piece of at least need (need <= want).
// reuse: hands out (blockOffset, blockLength) with usable = need. Otherwise the
// best-fitting free run gives need bytes from its front (its whole length, and
// the run itself unlinked into *taken, when `taken` is given), or, when none
// fits, all of want goes at the byte array's end. Every allocation raises the
// end to at least offset + allocated length, and records its room in
// blockOffset/blockLength. Returns the size query's failure (and places
// nothing) when the byte array cannot report its size, and STG_E_MEDIUMFULL
// (nothing placed) when a piece at the end would pass 4 GiB or what the byte
// array can address. The outputs are 0 (and *taken null) on failure.
// streamPiece: the room is for a stream's data, aligned as
// KELNmdFreeSpace::Allocate's alignAtEnd says.
HRESULT Allocate(KELNmdContainer* container, uint32_t want, uint32_t need, uint32_t* offset,
                 uint32_t* allocated, uint32_t* usable, int reuse, KELNmdExtent** taken,
                 bool streamPiece = false);

// Adds `run` (its record is adopted) to the owner's sorted list, merging with
// its neighbours; owner null means the container's free list (see
// KELNmdFreeSpace::Free). S_OK for a null run; STG_E_INVALIDHEADER (record
// released) without an owner and a container.
HRESULT FreeRun(KELNmdContainer* container, KELNmdExtent* run, KELNmdElement* owner);

// KELNmdFreeSpace::GiveUp of the container; without one the record is released.
HRESULT ReleaseRun(KELNmdContainer* container, KELNmdExtent* run);

}  // namespace kel

#endif  // SRC_CONTAINER_FREE_SPACE_H_

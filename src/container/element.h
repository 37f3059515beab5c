// KELNmdElement: one version of an element's data and stat, placed in the byte
// array by its extent list. Versions share extents (each version holds one
// reference on each of its extents) and are reference counted themselves; the
// last Release returns the runs that no other version holds to free space.
#ifndef SRC_CONTAINER_ELEMENT_H_
#define SRC_CONTAINER_ELEMENT_H_

#include <cstdint>
#include <memory>

#include "kelsyscompfile/types.h"
#include "src/container/arena.h"

class KELNmdContainer;
class KELNmdContainerFace;
class KELNmdExtent;
class KELNmdFileContext;

class KELNmdElement : public kel::ArenaPlaced {
 public:
  uint32_t id;                 // 0 block, 1 free space, 2 root storage, 3 and up others
  uint16_t kind;               // STGTY_STORAGE, STGTY_STREAM; 1 block, 0 free space
  STATSTG stat;                // cbSize is the length of the data; pwcsName stays null
  uint32_t position;           // read and write position within the data
  uint32_t extentCount;        // number of extents in the list
  KELNmdExtent* extents;       // head of the list; the latest extent first
  KELNmdContainer* container;  // not owned
  KELNmdFileContext* context;  // owned by the block element only
  uint32_t refCount;           // 1 when made

  // Plain element: every field zero or null, refCount 1 (a scratch owner of an
  // extent list).
  KELNmdElement();
  // Special element `which` (0 block, 1 free space) of `container`. The block
  // element owns `context` from here on. Opening (create == 0), the block
  // element locates the catalogue block through the envelope; `result` is the
  // detection's result (S_OK otherwise).
  KELNmdElement(uint32_t which, KELNmdFileContext* context, KELNmdContainer* container,
                HRESULT& result, int create);
  // Releases each extent record once (runs are not freed) and, for the block
  // element, destroys the file context with the byte array's reference.
  virtual ~KELNmdElement();

  // Loaded element: id, kind, container and context of `templ`, stat.type =
  // kind, the rest zero, refCount 1. Null when out of memory.
  static KELNmdElement* NewLoaded(const KELNmdElement& templ);
  // Copy of `source` sharing its extents (each gains a reference); refCount 1.
  // STG_E_INSUFFICIENTMEMORY with *copy null when out of memory.
  static HRESULT NewCopy(const KELNmdElement& source, KELNmdElement** copy);
  // A new storage or stream element of `kind`, child of `parent`, registered in
  // the catalogue under `name` (UpdateEntry without element). Without a parent
  // the element stays empty with kind 0. *child is null on failure.
  static HRESULT CreateChild(const KELCHAR* name, uint16_t kind, uint32_t mode,
                             KELNmdElement* parent, uint32_t id, KELNmdElement** child);

  // Reads up to count bytes from `position` (a stream's position moves on; a
  // storage is read from its first extent only). *read counts what was
  // delivered, also on failure.
  HRESULT ReadData(void* buffer, uint32_t count, uint32_t* read);
  // Writes count bytes at `position`: replaces the data unless this is a
  // stream with a nonzero position. REQUIRES: refCount 1. The block element
  // writes the catalogue block into the reserved region, makes it durable and
  // then points the envelope at it. *written counts what was placed.
  HRESULT WriteData(const void* buffer, uint32_t count, uint32_t* written);
  // Takes back an append that could not finish: the extents added after the
  // first `keep` of the list (they stand at its head) give their runs back,
  // and position and size return to the values given. REQUIRES: refCount 1.
  void UndoAppend(uint32_t keep, uint32_t oldPosition, uint64_t oldSize);
  // Publishes this version in the catalogue (UpdateEntry with name, id, parent
  // id, kind, this element and its stat); the root (id 2) then saves the
  // container and returns the save's result.
  HRESULT Flush(const KELCHAR* name, uint32_t parentId);
  // The catalogue's MarkLive (childId KELNmdContainerFace::kNoChildId for none).
  HRESULT MarkLive(uint32_t childId, uint32_t parentId);
  // A new element id from the container; STG_E_MEDIUMFULL (nothing changed)
  // when the 16-bit counter is exhausted. *id is 0 on failure.
  HRESULT NewId(uint32_t* id);
  // One more reference on the element and on each of its extents.
  uint32_t AddRef();
  // Gives up one reference. With rootFlag on the root element (id 2): tears the
  // container down and destroys the element whatever its count. At the last
  // reference, runs that no other version holds go back to free space (aside
  // until the next save when the current catalogue block may name them).
  // Returns the remaining count, 0 when the element was destroyed.
  uint32_t Release(int rootFlag);
  // Opens catalogue entry `id` as a child of this storage: the entry's current
  // version (a reference of its own when mode is transacted, the entry's own
  // otherwise) with a copy of the entry's stat, grfMode = mode and atime now;
  // its kind and stat.type are the entry's kind.
  // STG_E_FILENOTFOUND (no such entry), STG_E_DOCFILECORRUPT (the entry is not
  // a child of this element, or is neither a storage nor a stream),
  // STG_E_REVERTED (the entry holds no version); in each the catalogue is
  // untouched. *child null on failure.
  HRESULT OpenChild(uint32_t id, uint32_t mode, KELNmdElement** child);
  // The container's face to the engine (null for a plain element).
  KELNmdContainerFace* Face() const;
  // position = 0.
  void Rewind();
  // Copies `stat` (the name pointer as it is). S_OK.
  HRESULT Stat(STATSTG* out) const;
  // stat.clsid = clsid. S_OK.
  HRESULT SetClass(const GUID& clsid);

  // True for the block element: it owns the file context.
  bool OwnsContext() const { return _ownsContext; }

  KELNmdElement(const KELNmdElement&) = delete;
  KELNmdElement& operator=(const KELNmdElement&) = delete;

 private:
  HRESULT WriteBlock(const void* buffer, uint32_t count, uint32_t* written);
  // The extent that serves data position p through the read index, or the
  // next extent above p (*holds false), or null past the last one. False when
  // the index cannot serve this list (see BuildReadIndex).
  bool FindByIndex(uint64_t p, const KELNmdExtent** found, bool* holds);
  // Sorts a long extent list by dataOffset beside the list, when its extents
  // are disjoint and none is empty: then the extent that holds a position is
  // the only one, and a read finds it without walking the whole list.
  void BuildReadIndex();
  void ForgetReadIndex();
  void DropExtents(bool freeRuns);
  // Gives up one reference that others still share (never destroys).
  void DropOneReference();

  bool _ownsContext;
  // The read index: the list it was built for (head and count), and whether
  // it serves it. Dropped by every change of the list made here.
  std::unique_ptr<const KELNmdExtent*[]> _readIndex;
  const KELNmdExtent* _indexedHead;
  uint32_t _indexedCount;
  bool _indexUsable;
};

// Placed after an arena tag of kel::kTagRoom bytes.
static_assert(alignof(KELNmdElement) <= kel::kTagRoom, "a tagged record must stay aligned");

namespace kel {

// Copies every field of `source` into `target`; a name is copied with
// KELNmdTaskMemAlloc (null when that fails); without a source name the
// target's name pointer is left as it was.
void CopyStat(const STATSTG& source, STATSTG* target);

}  // namespace kel

#endif  // SRC_CONTAINER_ELEMENT_H_

// The catalogue of a container: one KELNmdCatalogEntry per element, the
// table that every catalogue block stores as its entry records, kept as a
// ring in id order (the root first) with an index by id.
#ifndef SRC_CONTAINER_CATALOG_H_
#define SRC_CONTAINER_CATALOG_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "kelsyscompfile/types.h"
#include "src/container/arena.h"
#include "src/container/entry_name.h"
#include "src/contracts/names.h"

class KELNmdElement;

class KELNmdCatalogEntry : public kel::ArenaPlaced {
 public:
  // id 0, no name, zeroed stat (known), live 0, no versions, no next.
  KELNmdCatalogEntry();
  // Releases the current and the previous version (Release without the root
  // flag) and frees the name.
  ~KELNmdCatalogEntry();

  uint32_t id;
  uint32_t parentId;                // 0 for the root
  kel::EntryName name;
  uint16_t kind;                    // 1 storage, 2 stream
  STATSTG stat;                     // last published stat; pwcsName always null
  uint32_t live;                    // 1: the next save keeps the element
  KELNmdElement* element;           // current version (one reference), or null
  KELNmdElement* previous;          // version the last update replaced, or null
  KELNmdCatalogEntry* next;         // following entry of the ring
  uint32_t visitMark;               // used by MarkLive to visit each entry once
  // False from the registration of a new element until its first publish:
  // the zeroed stat then describes nothing, and the element's handle knows.
  bool statKnown;
  // Where this entry's record lies in the container's saved block (the last
  // block read or written), while the record there still says what the entry
  // holds; kNotSaved once anything of it may have changed. A save copies such
  // a record instead of encoding it again.
  static constexpr uint32_t kNotSaved = UINT32_MAX;
  uint32_t savedAt = kNotSaved;
  uint32_t savedLength = 0;
  void Touch() { savedAt = kNotSaved; }

  KELNmdCatalogEntry(const KELNmdCatalogEntry&) = delete;
  KELNmdCatalogEntry& operator=(const KELNmdCatalogEntry&) = delete;
};

// Placed after an arena tag of kel::kTagRoom bytes.
static_assert(alignof(KELNmdCatalogEntry) <= kel::kTagRoom, "a tagged record must stay aligned");

class KELNmdCatalogue {
 public:
  KELNmdCatalogue() = default;
  // Clear().
  ~KELNmdCatalogue();

  // Entries and names made from here on are placed in `arena` (not owned,
  // outliving the catalogue): entries are only destroyed all together.
  void UseArena(KELNmdArena* arena) { _arena = arena; }

  // The root entry (id 2), or null.
  KELNmdCatalogEntry* Root() const { return _index.empty() ? nullptr : _index[0]; }
  // Highest element id given out.
  uint16_t LastId() const { return _lastId; }
  void SetLastId(uint16_t id) { _lastId = id; }

  // Raises the last id by one and gives the new id; STG_E_MEDIUMFULL (nothing
  // changed, *id 0) when it is 65535.
  HRESULT NewElementId(uint32_t* id);
  // Publishes a version: the entry with `id` keeps the given element (a new
  // reference) as current, its former current as previous, a copy of `stat`,
  // and is marked live. Without such an entry a new one (no versions, live 0)
  // is linked in id order. STG_E_INVALIDHEADER without a root entry;
  // STG_E_INVALIDNAME for a new entry whose name has more than 511 units.
  HRESULT UpdateEntry(const KELCHAR* name, uint32_t id, uint32_t parentId, uint16_t kind,
                      KELNmdElement* element, const STATSTG* stat);
  // Copies the entry's stat out (pwcsName null; type the entry's kind once
  // the entry has been published or loaded) and stores `mode` in the entry's
  // grfMode; unless statOnly, hands out the current version: a new
  // reference when mode is transacted, the entry's own otherwise (the entry
  // then has none). *element null when there is none or on failure.
  // STG_E_INVALIDHEADER without a root entry; STG_E_FILENOTFOUND.
  HRESULT FindEntry(uint32_t id, uint32_t mode, STATSTG* stat, KELNmdElement** element,
                    int statOnly);
  // FindEntry (statOnly 0) of an entry already looked up. REQUIRES: `found`
  // is an entry of this catalogue.
  void HandOut(KELNmdCatalogEntry* found, uint32_t mode, STATSTG* stat, KELNmdElement** element);
  // Gives a handed-out version back to entry `id` when it holds none: true
  // when the entry took the reference.
  bool GiveBack(uint32_t id, KELNmdElement* version);
  // Marks entry childId (a child of parentId) live, with its subtree when it
  // is a storage; with kNoChildId (0) marks every child of parentId and their
  // subtrees. Each entry is visited at most once, without recursion.
  // STG_E_INVALIDHEADER without a root entry.
  HRESULT MarkLive(uint32_t childId, uint32_t parentId);
  // The entry with `id`, or null; a lookup without side effects.
  KELNmdCatalogEntry* LookupEntry(uint32_t id) const;
  // Links `entry` (adopted) at the end of the ring. REQUIRES: the catalogue is
  // empty and entry is the root, or entry's id is above every id in the ring.
  // STG_E_INSUFFICIENTMEMORY (entry destroyed) when the index cannot grow.
  HRESULT AppendEntry(KELNmdCatalogEntry* entry);
  // Makes room for `count` entries in all (a load knows how many come); a
  // failure only leaves the index to grow as entries are added.
  void Reserve(size_t count);
  // Visits every entry once in ring order, the root first. The visit may
  // change the entry's versions but not the ring.
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (KELNmdCatalogEntry* e : _index) visit(e);
  }
  // Destroys every entry (after the root, then the root) with its versions.
  void Clear();

  KELNmdCatalogue(const KELNmdCatalogue&) = delete;
  KELNmdCatalogue& operator=(const KELNmdCatalogue&) = delete;

 private:
  // Position in _index of the entry with `id`, or of where it would go.
  size_t IndexPosition(uint32_t id) const;
  void ForgetChildren();

  // The ring in order (root first, then ascending ids) for lookups by id.
  std::vector<KELNmdCatalogEntry*> _index;
  // Builds the children lists; false when memory ran out.
  bool BuildChildren();

  // Children by parent id, built on demand by MarkLive and dropped when an
  // entry is added: the children of parent p are _childList[_childStart[p]]
  // up to _childStart[p + 1], in ring order. Ids are 16-bit, so the table
  // has one slot per id up to the highest.
  std::vector<uint32_t> _childStart;
  std::vector<KELNmdCatalogEntry*> _childList;
  bool _childrenValid = false;
  std::vector<uint32_t> _walk;  // MarkLive's stack, kept between calls
  uint32_t _visitStamp = 0;  // MarkLive's mark of the entries visited in one call
  uint16_t _lastId = 2;
  KELNmdArena* _arena = nullptr;
};

#endif  // SRC_CONTAINER_CATALOG_H_

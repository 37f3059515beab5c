// KELNmdContainer: one open container of the own format. It owns its catalogue
// (the ring of KELNmdCatalogEntry starting at the root entry), the block
// element (and through it the file context and the byte array) and its free
// space; the catalogue operations live in catalog.cc.
#ifndef SRC_CONTAINER_CONTAINER_H_
#define SRC_CONTAINER_CONTAINER_H_

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "kelsyscompfile/types.h"
#include "src/container/free_space.h"

class KELNmdCatalogEntry;
class KELNmdElement;
class KELNmdExtent;
class KELNmdFileContext;

class KELNmdContainer {
 public:
  // MarkLive without a child id.
  static constexpr uint32_t kNoChildId = 0;

  // Makes the block element (which takes `context`) and attaches the free
  // space to it; creating, also the root entry named with a copy of rootName.
  // `result` is the envelope detection's result when opening, or
  // STG_E_INSUFFICIENTMEMORY. A failed container is still destroyed by delete.
  KELNmdContainer(KELNmdFileContext* context, const KELCHAR* rootName, HRESULT& result, int create);
  // Tears the container down (Teardown) if that has not happened yet.
  virtual ~KELNmdContainer();

  KELNmdCatalogEntry* entries;  // the root entry (id 2), or null
  KELNmdElement* block;         // id 0: its extent is the current catalogue block
  KELNmdFreeSpace space;        // id 1: the free runs, the runs aside and the end rule
  uint32_t oldBlockOffset;      // block that the next save replaces
  uint32_t oldBlockLength;
  uint16_t entryCount;   // entry records of the last block read or written
  uint16_t lastId;       // highest element id given out
  uint32_t streamBytes;  // total stream size of the last block read or written
  uint32_t blockOffset;  // region reserved for the next catalogue block
  uint32_t blockLength;

  // --- Catalogue (catalog.cc) ---

  // Raises lastId by one and gives the new id; STG_E_MEDIUMFULL (nothing
  // changed, *id 0) when lastId is 65535.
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
  // Marks entry childId (a child of parentId) live, with its subtree when it
  // is a storage; with kNoChildId marks every child of parentId and their
  // subtrees. Each entry is visited at most once, without recursion.
  // STG_E_INVALIDHEADER without a root entry.
  HRESULT MarkLive(uint32_t childId, uint32_t parentId);
  // The entry with `id`, or null; a lookup without side effects.
  KELNmdCatalogEntry* LookupEntry(uint32_t id) const;
  // Links `entry` (adopted) at the end of the ring. REQUIRES: the catalogue is
  // empty and entry is the root, or entry's id is above every id in the ring.
  // STG_E_INSUFFICIENTMEMORY (entry destroyed) when the index cannot grow.
  HRESULT AppendEntry(KELNmdCatalogEntry* entry);
  // Stops the end rule; destroys every entry (after the root, then the root)
  // with its versions, then the block element (closing the byte array), and
  // empties the free space. Idempotent.
  void Teardown();
  // True from the start of Teardown: the free lists are about to go, so room
  // that versions give up need not be returned to them.
  bool TornDown() const { return _tornDown; }

  KELNmdContainer(const KELNmdContainer&) = delete;
  KELNmdContainer& operator=(const KELNmdContainer&) = delete;

 private:
  // Position in _index of the entry with `id`, or of where it would go.
  size_t IndexPosition(uint32_t id) const;
  void ForgetChildren();

  // The ring in order (root first, then ascending ids) for lookups by id.
  std::vector<KELNmdCatalogEntry*> _index;
  // Children by parent id, built on demand by MarkLive; dropped when an entry
  // is added.
  std::unordered_map<uint32_t, std::vector<KELNmdCatalogEntry*>> _children;
  bool _childrenValid;
  bool _tornDown;
  uint32_t _visitStamp;  // MarkLive's mark of the entries visited in one call
};

#endif  // SRC_CONTAINER_CONTAINER_H_

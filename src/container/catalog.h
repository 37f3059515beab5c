// KELNmdCatalogEntry: one element in a container's catalogue, the table that
// every catalogue block stores as its entry records. The catalogue operations
// are members of KELNmdContainer (container.h), implemented in catalog.cc.
#ifndef SRC_CONTAINER_CATALOG_H_
#define SRC_CONTAINER_CATALOG_H_

#include <cstdint>
#include <memory>

#include "kelsyscompfile/types.h"
#include "src/contracts/names.h"
#include "src/container/container.h"

class KELNmdElement;

class KELNmdCatalogEntry {
 public:
  // id 0, no name, zeroed stat (known), live 0, no versions, no next.
  KELNmdCatalogEntry();
  // Releases the current and the previous version (Release without the root
  // flag) and frees the name.
  ~KELNmdCatalogEntry();

  uint32_t id;
  uint32_t parentId;                // 0 for the root
  std::unique_ptr<KELCHAR[]> name;  // owned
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

  KELNmdCatalogEntry(const KELNmdCatalogEntry&) = delete;
  KELNmdCatalogEntry& operator=(const KELNmdCatalogEntry&) = delete;
};

namespace kel {


}  // namespace kel

#endif  // SRC_CONTAINER_CATALOG_H_

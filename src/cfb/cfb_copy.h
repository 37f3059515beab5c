// Copies of elements between any two storages, through the interfaces
// only, so that either side may be of any back-end: used by the standard
// compound file's CopyTo and MoveElementTo. A storage's subtree is walked
// with an explicit stack (no depth recurses); each copied storage takes the
// source's class id and state bits, each stream its bytes. A destination
// element of the same name is written over: a stream is replaced, a storage
// receives the children (and a name held by the other kind is destroyed
// first). Under a transacted destination the children are made transacted
// and committed once copied.
#ifndef SRC_CFB_CFB_COPY_H_
#define SRC_CFB_CFB_COPY_H_

#include <cstdint>

#include "kelsyscompfile/interfaces.h"

namespace kel {
namespace cfb {

// What a copy of a storage's children leaves out, at its first level only.
struct Exclusions {
  bool streams = false;   // IID_IStream among the excluded ids
  bool storages = false;  // IID_IStorage among them
  SNB names = nullptr;    // a null-terminated list of names
};

// Copies every child of `source` (but those excluded) into `destination`,
// and `source`'s class id and state bits. Goes on after a failing element
// and answers the first failure.
HRESULT CopyChildren(KELIStorage* source, KELIStorage* destination, const Exclusions& exclude);

// Copies the child `name` of `source` (of STGTY_ kind `type`) into
// `destination` as `newName`, which must not be taken there
// (STG_E_FILEALREADYEXISTS).
HRESULT CopyElement(KELIStorage* source, const KELCHAR* name, uint32_t type,
                    KELIStorage* destination, const KELCHAR* newName);

}  // namespace cfb
}  // namespace kel

#endif  // SRC_CFB_CFB_COPY_H_

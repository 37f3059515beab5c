// What the engine adds to KELNmdDirectory: attaching and giving up the handles
// that entries hold, snapshots with handle clones, publishing the children,
// the directory record as a buffer, and an index of entries by name.
#ifndef SRC_ENGINE_DIRECTORY_OPS_H_
#define SRC_ENGINE_DIRECTORY_OPS_H_

#include <cstdint>
#include <memory>

#include "kelsyscompfile/types.h"
#include "src/container/layout_codec.h"
#include "src/engine/directory.h"

class KELNmdElement;
class KELNmdElementHandle;
class KELNmdStorageHandle;

namespace kel {

// Closes `handle` finally, forgets its parent and gives up one reference. Null is ignored.
void DropHandle(KELNmdElementHandle* handle);
// The entry takes a reference to `handle` (its AddRef, which reopens it).
void AttachHandle(KELNmdDirEntry* entry, KELNmdElementHandle* handle);
// Gives up every handle that the entries hold (DropHandle), then deletes the
// directory. Null is ignored.
void DestroyDirectory(KELNmdDirectory* directory);

struct DirectoryDestroyer {
  void operator()(KELNmdDirectory* directory) const { DestroyDirectory(directory); }
};
// Owns a directory and the handles its entries hold; DestroyDirectory when it goes.
using DirectoryOwner = std::unique_ptr<KELNmdDirectory, DirectoryDestroyer>;

// Links a new entry (a copy of name, id, kind, no handle) at the front without
// looking for an existing id or name: the callers have refused a name that is
// present. STG_E_INVALIDNAME (more than kMaxNameUnits units);
// STG_E_INSUFFICIENTMEMORY. *added null on failure; nothing changed then.
HRESULT LinkNewEntry(KELNmdDirectory* directory, const KELCHAR* name, uint32_t id, uint16_t kind,
                     KELNmdDirEntry** added);

// A copy of `source` in the same order whose entries hold clones of the
// handles that the source entries hold; the copy belongs to `owner`, which is
// also the parent of the clones. *copy null on failure (nothing changed).
HRESULT SnapshotDirectory(const KELNmdDirectory& source, KELNmdStorageHandle* owner,
                          KELNmdDirectory** copy);

// Publishes every child in list order: a held handle with the directory's id
// as parent id, otherwise the catalogue's MarkLive through `reach` (an element
// of the container). Stops at, and returns, the first failure.
HRESULT FlushChildren(const KELNmdDirectory& directory, KELNmdElement* reach);

// The directory record in a new zeroed buffer. STG_E_INSUFFICIENTMEMORY.
HRESULT BuildRecord(const KELNmdDirectory& directory, std::unique_ptr<uint8_t[]>* buffer,
                    uint32_t* size);

// Entries of one directory by name. Small directories are searched along the
// list; from kIndexThreshold entries on, an index is built on first use and
// then kept up to date by the caller (Added, Removing, Reset). When the index
// cannot grow it is dropped and rebuilt later, so it never makes an operation fail.
class KELNmdNameIndex {
 public:
  static constexpr uint32_t kIndexThreshold = 32;

  KELNmdDirEntry* Find(const KELNmdDirectory* directory, const KELCHAR* name);
  // After `entry` was linked into the indexed directory.
  void Added(KELNmdDirEntry* entry);
  // Before the entry with `name` is unlinked or renamed (its name buffer goes).
  void Removing(const KELCHAR* name);
  // The directory was replaced or changed behind the index.
  void Reset();

 private:
  // Open addressing in one array: the index costs no allocation per entry.
  // A slot refers to its entry, whose name is the key.
  struct Slot {
    KELNmdDirEntry* entry;  // null: empty, or a removed entry when `removed`
    uint32_t hash;
    bool removed;
  };
  static uint32_t Hash(const KELCHAR* name);
  // The slot holding `name`, or null.
  Slot* Locate(const KELCHAR* name, uint32_t hash) const;
  // Puts `entry` in; an entry of the same name is kept, or with `replace`
  // given way. False when the table could not grow (nothing changed then).
  bool Insert(KELNmdDirEntry* entry, bool replace);
  // A table of `capacity` slots (a power of two) holding the entries present.
  bool Rehash(size_t capacity);

  std::unique_ptr<Slot[]> _slots;
  size_t _capacity = 0;  // 0 or a power of two
  size_t _live = 0;      // slots holding an entry
  size_t _used = 0;      // slots holding an entry or a removed one
  bool _built = false;
};

}  // namespace kel

#endif  // SRC_ENGINE_DIRECTORY_OPS_H_

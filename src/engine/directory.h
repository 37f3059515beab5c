// KELNmdDirectory: the child list of one storage (name, id, kind, and the
// handle of each child opened through it), stored as the storage element's
// data in the directory record format. Entries are kept newest first.
#ifndef SRC_ENGINE_DIRECTORY_H_
#define SRC_ENGINE_DIRECTORY_H_

#include <cstdint>
#include <memory>

#include "kelsyscompfile/types.h"

class KELNmdContainerFace;
class KELNmdElement;
class KELNmdElementHandle;
class KELNmdStorageHandle;

class KELNmdDirEntry {
 public:
  KELNmdDirEntry();

  uint32_t id;                      // the child's element id
  std::unique_ptr<KELCHAR[]> name;  // owned
  uint16_t kind;                    // 1 storage, 2 stream
  KELNmdElementHandle* handle;      // counted reference to the child's handle, or null
  KELNmdDirEntry* next;             // following entry, or null

  KELNmdDirEntry(const KELNmdDirEntry&) = delete;
  KELNmdDirEntry& operator=(const KELNmdDirEntry&) = delete;
};

class KELNmdDirectory {
 public:
  // An empty directory of storage `id`; `owner` is not a counted reference.
  KELNmdDirectory(KELNmdStorageHandle* owner, uint32_t id);
  // Deletes every entry with its name. REQUIRES: the entries hold no handles
  // (their owner detaches, closes and releases them first).
  ~KELNmdDirectory();

  uint32_t id;                 // the storage whose children are listed
  KELNmdStorageHandle* owner;  // not counted
  uint32_t count;              // number of entries
  KELNmdDirEntry* firstEntry;  // newest entry, or null

  // Rebuilds the entries from the element's data (appending, each entry read
  // put at the front). E_FAIL without element; STG_E_DOCFILECORRUPT when the
  // data is larger than the byte array or the record is damaged (counts or
  // lengths beyond the data, bad name counts, a child of id 0, 1 or 2 or of
  // the storage's own id, a kind other than storage or stream, or another
  // kind than the element's catalogue entry has); STG_E_INSUFFICIENTMEMORY
  // (also a name count above 1024); STG_E_READFAULT for a short read. After a
  // failure the directory is incomplete.
  HRESULT Load(KELNmdElement* element);
  // 12 + the size of every entry.
  uint32_t RecordSize() const;
  // Writes the record. REQUIRES: RecordSize() bytes of room.
  void WriteRecord(uint8_t* buffer) const;
  // The first entry with exactly that name, or null.
  KELNmdDirEntry* Find(const KELCHAR* name) const;
  // The entry with `id` if one exists; otherwise a new entry at the front
  // (name copied). *added (optional) receives that entry, to attach a handle.
  // STG_E_INSUFFICIENTMEMORY; STG_E_INVALIDNAME for a name of more than 511
  // units (it could not be stored). *added null on failure.
  HRESULT AddEntry(const KELCHAR* name, uint32_t id, uint16_t kind,
                   KELNmdDirEntry** added = nullptr);
  // Unlinks and deletes the entry with that name. STG_E_FILENOTFOUND. When the
  // entry holds a handle, *detached (optional) receives that reference, which
  // the caller then closes and releases.
  HRESULT RemoveEntry(const KELCHAR* name, KELNmdElementHandle** detached = nullptr);
  // Gives the entry named oldName the name newName. STG_E_FILENOTFOUND;
  // STG_E_FILEALREADYEXISTS when newName is present (also when equal);
  // STG_E_INVALIDNAME (more than 511 units); STG_E_INSUFFICIENTMEMORY.
  HRESULT RenameEntry(const KELCHAR* oldName, const KELCHAR* newName);

  // Copying makes a snapshot (the engine's transacted mode defines it).
  KELNmdDirectory(const KELNmdDirectory&) = delete;
  KELNmdDirectory& operator=(const KELNmdDirectory&) = delete;

 private:
  // Whether a record may list child `childId` of `kind`, checked against the
  // catalogue (none: the catalogue is not consulted).
  bool IsChildAllowed(const KELNmdContainerFace* catalogue, uint32_t childId, uint16_t kind) const;
};

#endif  // SRC_ENGINE_DIRECTORY_H_

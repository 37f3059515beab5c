// KELNmdStorageHandle: the handle of a storage (the root included). It adds
// the storage's committed directory and, in transacted use, its working
// directory, both owned; destroying a directory closes finally and releases
// every handle that it holds, so closing a storage ends its open subtree.
//
// Also the engine functions that make handles: CreateElement, OpenElement and
// the shared lookup OpenChildHandle.
#ifndef SRC_ENGINE_STORAGE_HANDLE_H_
#define SRC_ENGINE_STORAGE_HANDLE_H_

#include <cstdint>

#include "kelsyscompfile/interfaces.h"
#include "src/engine/directory_ops.h"
#include "src/engine/element_handle.h"

class KELNmdDirectory;
class KELNmdEnumSTATSTG;

class KELNmdStorageHandle final : public KELNmdElementHandle {
 public:
  KELNmdStorageHandle();
  // Destroys the working and then the committed directory, then the versions;
  // a root that was never closed tears its container down.
  ~KELNmdStorageHandle() override;

  kel::DirectoryOwner directory;         // committed directory, or null
  kel::DirectoryOwner workingDirectory;  // working directory, or null
  uint32_t depth;                     // storages above this one: 0 for a root

  // Writes the directory record (from the working directory when there is
  // one) and, transacted, makes the working version committed; the root then
  // publishes the tree and saves. STG_E_REVERTED; the write's, the
  // publication's or the save's failure (the directories are kept then).
  HRESULT Commit() override;
  // Publishes the children (FlushChildren of the committed directory) and then
  // this storage; stops at the first failure.
  HRESULT Publish(uint32_t parentId) override;
  // Drops the working version and directory; a final close or any close of the
  // root also drops the committed directory and version (the root's ends the
  // container).
  HRESULT Close(int finalFlag) override;
  // A clone whose committed directory is a snapshot of this one's.
  HRESULT Clone(KELNmdElementHandle** clone) const override;

  // A snapshot enumerator of the children (an empty one without children).
  // *enumerator null on failure: STG_E_REVERTED, STG_E_INSUFFICIENTMEMORY or a
  // catalogue failure.
  HRESULT EnumElements(KELNmdEnumSTATSTG** enumerator);
  // STG_E_REVERTED; STG_E_ACCESSDENIED (opened for reading); STG_E_FILENOTFOUND.
  HRESULT DestroyElement(const KELCHAR* childName);
  // STG_E_REVERTED; STG_E_ACCESSDENIED (opened for reading); STG_E_FILENOTFOUND;
  // STG_E_FILEALREADYEXISTS; STG_E_INVALIDNAME; STG_E_INSUFFICIENTMEMORY.
  HRESULT RenameElement(const KELCHAR* oldName, const KELCHAR* newName);
  // Sets the class of the working version (made when absent) when transacted,
  // else of the committed version. STG_E_REVERTED; STG_E_ACCESSDENIED (opened
  // for reading); STG_E_INSUFFICIENTMEMORY.
  HRESULT SetClass(const GUID& clsid);

  // --- Used by the engine functions below. ---

  // The directory that lookups, creations, removals and renames act on: the
  // working directory of a transacted storage (made if absent), else the
  // committed one. *found null when there is none; STG_E_INSUFFICIENTMEMORY.
  HRESULT ActiveDirectory(KELNmdDirectory** found);
  // The entry named `childName` in `dir` (one of this handle's directories),
  // or null. An entry that names a child the catalogue no longer holds is
  // stale: it is removed and null is the answer.
  KELNmdDirEntry* FindEntry(KELNmdDirectory* dir, const KELCHAR* childName);
  // Links a new child into `dir` with `handle` attached. Nothing changed on failure.
  HRESULT InsertChild(KELNmdDirectory* dir, const KELCHAR* childName, uint32_t childId,
                      uint16_t childKind, KELNmdElementHandle* handle);
  // Marks this handle as a root (a closing root ends its container).
  void SetRoot() { _root = true; }
  bool IsRoot() const { return _root; }

  KELNmdStorageHandle(const KELNmdStorageHandle&) = delete;
  KELNmdStorageHandle& operator=(const KELNmdStorageHandle&) = delete;

 private:
  // CheckUsable, and STG_E_ACCESSDENIED for a storage opened for reading.
  HRESULT CheckWritable() const;
  // The working directory, made as a snapshot of the committed one if absent.
  HRESULT MakeWorkingDirectory();
  // The name index that belongs to `dir`.
  kel::KELNmdNameIndex& IndexOf(const KELNmdDirectory* dir);
  // Replaces the committed directory by `replacement`.
  void ReplaceCommittedDirectory(KELNmdDirectory* replacement);
  // Writes `record` as the storage's new data into a copy of the version in
  // use; the copy is adopted only when the whole record was written.
  HRESULT WriteRecord(const uint8_t* record, uint32_t size);
  void DropDirectories();

  kel::KELNmdNameIndex _committedIndex;
  kel::KELNmdNameIndex _workingIndex;
  // Marks the record of the committed directory out of date when `dir` is it:
  // a direct storage changed without being committed.
  void NoteChanged(const KELNmdDirectory* dir);

  bool _root;
  bool _recordStale = false;  // the committed directory differs from its record
};

namespace kel {

// How deep below the root storages are opened and created. Every storage on
// the way is open at once and the walks over an open subtree go down it level
// by level, so a document of any depth must not take them as deep as it
// likes; a deeper storage is STG_E_TOOMANYOPENFILES.
constexpr uint32_t kMaxStorageDepth = 256;

// Creates a child of `parent` (or, without a parent, a new container on
// byteArray or at the path `name`) of `kind` with `mode`. *handle receives the
// new handle; for a root also a half-made one on failure (the caller releases
// it). STG_E_INVALIDFLAG; STG_E_REVERTED; STG_E_INVALIDHANDLE;
// STG_E_FILEALREADYEXISTS; STG_E_INVALIDNAME; STG_E_INSUFFICIENTMEMORY;
// STG_E_TOOMANYOPENFILES (a storage deeper than kMaxStorageDepth); the
// container's failures.
HRESULT CreateElement(KELILockBytes* byteArray, const KELCHAR* name, uint32_t mode, uint16_t kind,
                      KELNmdStorageHandle* parent, KELNmdElementHandle** handle);
// Opens an existing child of `parent` (or the root of an existing container).
// *handle null on failure. STG_E_INVALIDFLAG; STG_E_REVERTED; E_FAIL;
// STG_E_FILENOTFOUND; STG_E_FILEALREADYEXISTS (other kind);
// STG_E_ACCESSDENIED (already open); STG_E_TOOMANYOPENFILES (a storage deeper
// than kMaxStorageDepth); the catalogue's and the loader's failures.
HRESULT OpenElement(KELILockBytes* byteArray, const KELCHAR* name, uint32_t mode, uint16_t kind,
                    KELNmdStorageHandle* parent, KELNmdElementHandle** handle);
// The lookup shared by both: STG_E_FILENOTFOUND when the name is absent (the
// answer creation wants), STG_E_FILEALREADYEXISTS when creating or when the
// kind differs, STG_E_ACCESSDENIED when the child's handle is open; otherwise
// the child's handle (reopened, or made from the catalogue and attached).
HRESULT OpenChildHandle(KELNmdDirectory* dir, KELNmdStorageHandle* parent, const KELCHAR* name,
                        uint16_t kind, uint32_t mode, KELNmdElementHandle** handle, int create);

}  // namespace kel

#endif  // SRC_ENGINE_STORAGE_HANDLE_H_

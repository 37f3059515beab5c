#include "src/engine/storage_handle.h"

#include <new>

#include "src/container/container_face.h"
#include "src/container/element.h"
#include "src/container/open_container.h"
#include "src/engine/directory.h"
#include "src/engine/enum_statstg.h"

KELNmdStorageHandle::KELNmdStorageHandle()
    : KELNmdElementHandle(STGTY_STORAGE),
      depth(0),
      _root(false) {}

KELNmdStorageHandle::~KELNmdStorageHandle() {
  DropDirectories();
  if (working != nullptr) working->Release(0);
  working = nullptr;
  // A root that was never closed still owns its container: tear it down here
  // rather than leave it behind.
  if (committed != nullptr) committed->Release(_root ? 1 : 0);
  committed = nullptr;
}

void KELNmdStorageHandle::DropDirectories() {
  // Each pointer is cleared before its directory goes (reset's order), since
  // the handles a directory releases may look at this storage.
  _workingIndex.Reset();
  workingDirectory.reset();
  _committedIndex.Reset();
  directory.reset();
}

kel::KELNmdNameIndex& KELNmdStorageHandle::IndexOf(const KELNmdDirectory* dir) {
  return (dir != nullptr && dir == workingDirectory.get()) ? _workingIndex : _committedIndex;
}

KELNmdDirEntry* KELNmdStorageHandle::FindEntry(KELNmdDirectory* dir, const KELCHAR* childName) {
  KELNmdDirEntry* entry = IndexOf(dir).Find(dir, childName);
  if (entry == nullptr || entry->handle != nullptr) return entry;
  // An old record can name a child that was destroyed and dropped by a save
  // before this storage committed again: the catalogue no longer holds it. It
  // is not listed, so it is not there for any other operation either; its
  // name is given up at once so that a new child can take it.
  const KELNmdElement* reach = working != nullptr ? working : committed;
  const KELNmdContainerFace* catalogue = reach != nullptr ? reach->Face() : nullptr;
  uint16_t kind = 0;
  if (catalogue == nullptr || catalogue->FindKind(entry->id, &kind)) return entry;
  IndexOf(dir).Removing(childName);
  if (dir->RemoveEntry(childName) != S_OK) IndexOf(dir).Reset();
  return nullptr;
}

HRESULT KELNmdStorageHandle::MakeWorkingDirectory() {
  if (workingDirectory != nullptr || directory == nullptr) return S_OK;
  KELNmdDirectory* copy = nullptr;
  HRESULT rc = kel::SnapshotDirectory(*directory, this, &copy);
  if (rc != S_OK) return rc;
  workingDirectory.reset(copy);
  _workingIndex.Reset();
  return S_OK;
}

HRESULT KELNmdStorageHandle::ActiveDirectory(KELNmdDirectory** found) {
  *found = nullptr;
  // A direct storage has one list of children, whatever the modes of the
  // children in it: every operation acts on what a listing shows. Only a
  // transacted storage keeps its changes apart until it commits.
  if (kel::IsTransacted(mode)) {
    HRESULT rc = MakeWorkingDirectory();
    if (rc != S_OK) return rc;
    *found = workingDirectory.get();
  } else {
    *found = directory.get();
  }
  return S_OK;
}

HRESULT KELNmdStorageHandle::InsertChild(KELNmdDirectory* dir, const KELCHAR* childName,
                                         uint32_t childId, uint16_t childKind,
                                         KELNmdElementHandle* handle) {
  KELNmdDirEntry* entry = nullptr;
  HRESULT rc = kel::LinkNewEntry(dir, childName, childId, childKind, &entry);
  if (rc != S_OK) return rc;
  IndexOf(dir).Added(entry);
  kel::AttachHandle(entry, handle);
  NoteChanged(dir);
  return S_OK;
}

void KELNmdStorageHandle::NoteChanged(const KELNmdDirectory* dir) {
  if (dir != nullptr && dir == directory.get() && !kel::IsTransacted(mode)) _recordStale = true;
}

void KELNmdStorageHandle::ReplaceCommittedDirectory(KELNmdDirectory* replacement) {
  _committedIndex.Reset();
  directory.reset(replacement);
}

HRESULT KELNmdStorageHandle::WriteRecord(const uint8_t* record, uint32_t size) {
  const bool transacted = kel::IsTransacted(mode);
  KELNmdElement* source = (transacted && working != nullptr) ? working : committed;
  if (source == nullptr) return STG_E_REVERTED;
  KELNmdElement* copy = nullptr;
  HRESULT rc = KELNmdElement::NewCopy(*source, &copy);
  if (rc != S_OK) return rc;
  copy->Rewind();
  uint32_t written = 0;
  rc = copy->WriteData(record, size, &written);
  if (rc == S_OK && written != size) rc = STG_E_WRITEFAULT;
  if (rc != S_OK) {
    // A partial record must never become the storage's data.
    copy->Release(0);
    return rc;
  }
  KELNmdElement*& target = transacted ? working : committed;
  if (target != nullptr) target->Release(0);
  target = copy;
  return S_OK;
}

HRESULT KELNmdStorageHandle::Commit() {
  HRESULT rc = CheckUsable();
  if (rc != S_OK) return rc;
  if (kel::AccessOf(mode) == STGM_READ) return S_OK;
  if (directory == nullptr) return STG_E_REVERTED;

  // A transacted storage's working directory becomes committed as a snapshot:
  // its children's handles as they have committed at this moment.
  KELNmdDirectory* snapshot = nullptr;
  if (workingDirectory != nullptr) {
    rc = kel::SnapshotDirectory(*workingDirectory, this, &snapshot);
    if (rc != S_OK) return rc;
  }
  const KELNmdDirectory& source = snapshot != nullptr ? *snapshot : *directory;
  std::unique_ptr<uint8_t[]> record;
  uint32_t size = 0;
  rc = kel::BuildRecord(source, &record, &size);
  if (rc == S_OK) rc = WriteRecord(record.get(), size);
  if (rc != S_OK) {
    kel::DestroyDirectory(snapshot);
    return rc;
  }
  if (snapshot != nullptr) ReplaceCommittedDirectory(snapshot);
  _recordStale = false;
  if (kel::IsTransacted(mode) && working != nullptr && working != committed) {
    working->AddRef();
    if (committed != nullptr) committed->Release(0);
    committed = working;
  }
  if (_root) return Publish(0);
  return S_OK;
}

HRESULT KELNmdStorageHandle::Publish(uint32_t parentId) {
  // A direct storage changes its parent's document as it goes: children made,
  // renamed or destroyed in it since its record was written reach the record
  // now, whether or not it was committed itself.
  if (_recordStale && directory != nullptr && workingDirectory == nullptr) {
    std::unique_ptr<uint8_t[]> record;
    uint32_t size = 0;
    HRESULT rc = kel::BuildRecord(*directory, &record, &size);
    if (rc == S_OK) rc = WriteRecord(record.get(), size);
    if (rc != S_OK) return rc;
    _recordStale = false;
  }
  if (directory != nullptr) {
    HRESULT rc = kel::FlushChildren(*directory, committed);
    if (rc != S_OK) return rc;
  }
  if (committed == nullptr) return S_OK;
  return committed->Flush(name.get(), parentId);
}

HRESULT KELNmdStorageHandle::Close(int finalFlag) {
  position = 0;
  if (working != nullptr) working->Release(0);
  working = nullptr;
  _workingIndex.Reset();
  workingDirectory.reset();
  if (finalFlag == 0 && !_root) {
    closed = 1;
    return S_OK;
  }
  _committedIndex.Reset();
  directory.reset();
  if (committed != nullptr) committed->Release(_root ? 1 : 0);
  committed = nullptr;
  MarkEnded();
  closed = 1;
  return S_OK;
}

HRESULT KELNmdStorageHandle::Clone(KELNmdElementHandle** clone) const {
  *clone = nullptr;
  KELNmdStorageHandle* copy = new (std::nothrow) KELNmdStorageHandle();
  if (copy == nullptr) return STG_E_INSUFFICIENTMEMORY;
  KELNmdHandleRef holder(copy);
  copy->depth = depth;
  HRESULT rc = CopyInto(copy);
  if (rc == S_OK && directory != nullptr) {
    KELNmdDirectory* snapshot = nullptr;
    rc = kel::SnapshotDirectory(*directory, copy, &snapshot);
    copy->directory.reset(snapshot);
  }
  if (rc != S_OK) return rc;
  *clone = holder.release();
  return S_OK;
}

HRESULT KELNmdStorageHandle::CheckWritable() const {
  HRESULT rc = CheckUsable();
  // A storage opened for reading changes nothing, not even through what the
  // root's next commit would save.
  if (rc == S_OK && kel::AccessOf(mode) == STGM_READ) rc = STG_E_ACCESSDENIED;
  return rc;
}

HRESULT KELNmdStorageHandle::EnumElements(KELNmdEnumSTATSTG** enumerator) {
  if (enumerator == nullptr) return STG_E_INVALIDPOINTER;
  *enumerator = nullptr;
  HRESULT rc = CheckUsable();
  if (rc != S_OK) return rc;
  KELNmdElement* reach =
      (parent != nullptr && parent->committed != nullptr) ? parent->committed : committed;
  KELNmdDirectory* dir = workingDirectory != nullptr ? workingDirectory.get() : directory.get();
  if (reach == nullptr || dir == nullptr) return STG_E_REVERTED;
  return kel::BuildEnumerator(*dir, reach, enumerator);
}

HRESULT KELNmdStorageHandle::DestroyElement(const KELCHAR* childName) {
  HRESULT rc = CheckWritable();
  if (rc != S_OK) return rc;
  if (childName == nullptr) return STG_E_INVALIDNAME;
  KELNmdDirectory* dir = nullptr;
  rc = ActiveDirectory(&dir);
  if (rc != S_OK) return rc;
  if (dir == nullptr) return STG_E_REVERTED;
  if (FindEntry(dir, childName) == nullptr) return STG_E_FILENOTFOUND;
  IndexOf(dir).Removing(childName);
  KELNmdElementHandle* detached = nullptr;
  rc = dir->RemoveEntry(childName, &detached);
  kel::DropHandle(detached);
  if (rc != S_OK) IndexOf(dir).Reset();
  NoteChanged(dir);
  return rc;
}

HRESULT KELNmdStorageHandle::RenameElement(const KELCHAR* oldName, const KELCHAR* newName) {
  HRESULT rc = CheckWritable();
  if (rc != S_OK) return rc;
  if (oldName == nullptr || newName == nullptr) return STG_E_INVALIDNAME;
  KELNmdDirectory* dir = nullptr;
  rc = ActiveDirectory(&dir);
  if (rc != S_OK) return rc;
  if (dir == nullptr) return STG_E_REVERTED;
  // Looking the new name up first lets a stale entry give it up.
  if (FindEntry(dir, newName) != nullptr) return STG_E_FILEALREADYEXISTS;
  KELNmdDirEntry* entry = FindEntry(dir, oldName);
  if (entry == nullptr) return STG_E_FILENOTFOUND;
  // The child's handle is named by its entry: its Stat, a listing and its
  // reopening all use the name the element is found by now.
  std::unique_ptr<KELCHAR[]> handleName;
  if (entry->handle != nullptr) {
    handleName.reset(kel::CopyName(newName));
    if (handleName == nullptr) return STG_E_INSUFFICIENTMEMORY;
  }
  IndexOf(dir).Removing(oldName);
  rc = dir->RenameEntry(oldName, newName);
  IndexOf(dir).Added(entry);
  NoteChanged(dir);
  if (rc == S_OK && entry->handle != nullptr) entry->handle->name = std::move(handleName);
  return rc;
}

HRESULT KELNmdStorageHandle::SetClass(const GUID& clsid) {
  HRESULT rc = CheckWritable();
  if (rc != S_OK) return rc;
  if (kel::IsTransacted(mode)) {
    // The class reaches the document only through a working version of its
    // own: after a commit the working version is the committed one.
    if ((working == nullptr || working == committed) && committed != nullptr) {
      KELNmdElement* copy = nullptr;
      rc = KELNmdElement::NewCopy(*committed, &copy);
      if (rc != S_OK) return rc;
      if (working != nullptr) working->Release(0);
      working = copy;
    }
    return working != nullptr ? working->SetClass(clsid) : S_OK;
  }
  return committed != nullptr ? committed->SetClass(clsid) : S_OK;
}

namespace {

// Gives a version that a direct open took out of its catalogue entry back to
// the entry, so that a failed open does not drop the element at the next save.
void GiveBack(KELNmdElementHandle* handle) {
  KELNmdElement* version = handle->committed;
  if (version == nullptr || kel::IsTransacted(handle->mode)) return;
  KELNmdContainerFace* catalogue = version->Face();
  if (catalogue != nullptr && catalogue->GiveBack(handle->id, version)) handle->committed = nullptr;
}

// A new handle of `kind` for entry `entry` of a directory of `parent`, with the
// catalogue's current version.
HRESULT MakeFromCatalogue(const KELNmdDirEntry& entry, KELNmdStorageHandle* parent, uint32_t mode,
                          KELNmdElementHandle** out) {
  *out = nullptr;
  KELNmdElementHandle* made = nullptr;
  KELNmdStorageHandle* storage = nullptr;
  if (entry.kind == STGTY_STORAGE) {
    storage = new (std::nothrow) KELNmdStorageHandle();
    if (storage != nullptr) storage->depth = parent->depth + 1;
    made = storage;
  } else {
    made = new (std::nothrow) KELNmdElementHandle(entry.kind);
  }
  if (made == nullptr) return STG_E_INSUFFICIENTMEMORY;
  KELNmdHandleRef holder(made);
  made->id = entry.id;
  made->mode = mode;
  made->parent = parent;
  made->name.reset(kel::CopyName(entry.name.get()));
  if (entry.name != nullptr && made->name == nullptr) return STG_E_INSUFFICIENTMEMORY;
  KELNmdElement* parentVersion = parent->working != nullptr ? parent->working : parent->committed;
  if (parentVersion == nullptr) return STG_E_REVERTED;
  KELNmdElement* version = nullptr;
  HRESULT rc = parentVersion->OpenChild(entry.id, mode, &version);
  if (rc != S_OK) return rc;
  made->committed = version;
  if (storage != nullptr) {
    version->Rewind();  // a directory record is read from its start
    storage->directory.reset(new (std::nothrow) KELNmdDirectory(storage, entry.id));
    rc = storage->directory == nullptr ? STG_E_INSUFFICIENTMEMORY
                                       : storage->directory->Load(version);
    if (rc != S_OK) {
      GiveBack(made);
      return rc;
    }
  }
  *out = holder.release();
  return S_OK;
}

// A new child of `parent`: a new element registered in the catalogue.
HRESULT MakeNewChild(const KELCHAR* name, uint32_t mode, uint16_t kind, KELNmdStorageHandle* parent,
                     KELNmdElementHandle** out) {
  *out = nullptr;
  KELNmdElementHandle* made = nullptr;
  KELNmdStorageHandle* storage = nullptr;
  if (kind == STGTY_STORAGE) {
    storage = new (std::nothrow) KELNmdStorageHandle();
    if (storage != nullptr) storage->depth = parent->depth + 1;
    made = storage;
  } else {
    made = new (std::nothrow) KELNmdElementHandle(kind);
  }
  if (made == nullptr) return STG_E_INSUFFICIENTMEMORY;
  KELNmdHandleRef holder(made);
  made->kind = kind;
  made->mode = mode;
  made->name.reset(kel::CopyName(name));
  if (made->name == nullptr) return STG_E_INSUFFICIENTMEMORY;
  KELNmdDirectory* insertion = nullptr;
  HRESULT rc = parent->ActiveDirectory(&insertion);
  if (rc != S_OK) return rc;
  if (insertion == nullptr) return STG_E_INVALIDHANDLE;
  if (storage != nullptr) {
    storage->directory.reset(new (std::nothrow) KELNmdDirectory(storage, 0));
    if (storage->directory == nullptr) return STG_E_INSUFFICIENTMEMORY;
  }
  KELNmdElement* parentVersion = parent->working != nullptr ? parent->working : parent->committed;
  if (parentVersion == nullptr) return STG_E_REVERTED;
  uint32_t id = 0;
  rc = parentVersion->NewId(&id);
  if (rc != S_OK) return rc;
  KELNmdElement* version = nullptr;
  rc = KELNmdElement::CreateChild(name, kind, mode, parentVersion, id, &version);
  if (rc != S_OK) return rc;
  made->id = id;
  made->committed = version;
  if (storage != nullptr) storage->directory->id = id;
  made->parent = parent;
  if (parent->closed == 1) return STG_E_REVERTED;
  rc = parent->InsertChild(insertion, name, id, kind, made);
  if (rc != S_OK) return rc;
  *out = holder.release();
  return S_OK;
}

HRESULT MakeRoot(KELILockBytes* byteArray, const KELCHAR* path, uint32_t mode, int create,
                 KELNmdStorageHandle** out) {
  *out = nullptr;
  KELNmdStorageHandle* root = new (std::nothrow) KELNmdStorageHandle();
  if (root == nullptr) return STG_E_INSUFFICIENTMEMORY;
  root->id = 2;
  root->mode = mode;
  root->SetRoot();
  *out = root;
  KELCHAR* rootName = nullptr;
  KELNmdElement* element = nullptr;
  HRESULT rc = kel::MakeRootElement(byteArray, path, &rootName, mode, create, &element);
  root->name.reset(rootName);
  root->committed = element;
  if (rc != S_OK) return rc;
  if (element == nullptr) return STG_E_INSUFFICIENTMEMORY;
  root->directory.reset(new (std::nothrow) KELNmdDirectory(root, 2));
  if (root->directory == nullptr) return STG_E_INSUFFICIENTMEMORY;
  if (create == 0) rc = root->directory->Load(element);
  return rc;
}

}  // namespace

namespace kel {

HRESULT OpenChildHandle(KELNmdDirectory* dir, KELNmdStorageHandle* parent, const KELCHAR* name,
                        uint16_t kind, uint32_t mode, KELNmdElementHandle** handle, int create) {
  *handle = nullptr;
  KELNmdDirEntry* entry = parent->FindEntry(dir, name);
  if (entry == nullptr) return STG_E_FILENOTFOUND;
  if (create != 0) return STG_E_FILEALREADYEXISTS;
  if (entry->kind != kind) return STG_E_FILEALREADYEXISTS;
  if (entry->handle != nullptr) {
    KELNmdElementHandle* held = entry->handle;
    if (held->IsOpen()) return STG_E_ACCESSDENIED;
    if (held->IsEnded()) return STG_E_REVERTED;
    held->AddRef();
    held->SetMode(mode);
    *handle = held;
    return S_OK;
  }
  KELNmdElementHandle* made = nullptr;
  HRESULT rc = MakeFromCatalogue(*entry, parent, mode, &made);
  if (rc != S_OK) return rc;
  AttachHandle(entry, made);
  made->SetMode(mode);
  *handle = made;
  return S_OK;
}

namespace {

// What creating and opening a child both refuse: a read-write child under a
// write-only parent, a direct child under a transacted one, an ended parent.
HRESULT CheckParentFor(KELNmdStorageHandle* parent, uint32_t mode) {
  if (AccessOf(mode) == STGM_READWRITE && AccessOf(parent->mode) == STGM_WRITE) {
    return STG_E_INVALIDFLAG;
  }
  if (HasTransactionBit(parent->mode) && !HasTransactionBit(mode)) return STG_E_INVALIDFLAG;
  if (parent->closed == 1 || parent->IsEnded()) return STG_E_REVERTED;
  return S_OK;
}

HRESULT CheckDepthFor(const KELNmdStorageHandle* parent, uint16_t kind) {
  return (kind == STGTY_STORAGE && parent->depth >= kMaxStorageDepth) ? STG_E_TOOMANYOPENFILES
                                                                       : S_OK;
}

}  // namespace

HRESULT CreateElement(KELILockBytes* byteArray, const KELCHAR* name, uint32_t mode, uint16_t kind,
                      KELNmdStorageHandle* parent, KELNmdElementHandle** handle) {
  if (handle == nullptr) return STG_E_INVALIDPOINTER;
  *handle = nullptr;
  if (AccessOf(mode) == STGM_READ) return STG_E_INVALIDFLAG;
  if (parent == nullptr) {
    KELNmdStorageHandle* root = nullptr;
    HRESULT rc = MakeRoot(byteArray, name, mode, 1, &root);
    *handle = root;
    return rc;
  }
  if (AccessOf(parent->mode) == STGM_READ) return STG_E_INVALIDFLAG;
  HRESULT rc = CheckParentFor(parent, mode);
  if (rc == S_OK) rc = CheckDepthFor(parent, kind);
  if (rc != S_OK) return rc;
  KELNmdDirectory* dir = nullptr;
  rc = parent->ActiveDirectory(&dir);
  if (rc != S_OK) return rc;
  if (dir == nullptr) return STG_E_INVALIDHANDLE;
  if (name == nullptr) return STG_E_INVALIDNAME;
  KELNmdElementHandle* existing = nullptr;
  rc = OpenChildHandle(dir, parent, name, kind, mode, &existing, 1);
  if (rc != STG_E_FILENOTFOUND) return rc;
  if (kind != STGTY_STORAGE && kind != STGTY_STREAM) return rc;
  if (NameUnits(name) > kMaxNameUnits) return STG_E_INVALIDNAME;
  return MakeNewChild(name, mode, kind, parent, handle);
}

HRESULT OpenElement(KELILockBytes* byteArray, const KELCHAR* name, uint32_t mode, uint16_t kind,
                    KELNmdStorageHandle* parent, KELNmdElementHandle** handle) {
  if (handle == nullptr) return STG_E_INVALIDPOINTER;
  *handle = nullptr;
  if (parent == nullptr) {
    KELNmdStorageHandle* root = nullptr;
    HRESULT rc = MakeRoot(byteArray, name, mode, 0, &root);
    if (rc == S_OK) {
      *handle = root;
      return S_OK;
    }
    if (root != nullptr) {
      root->Close(0);
      root->Release();
    }
    return rc;
  }
  if (AccessOf(mode) != STGM_READ && AccessOf(parent->mode) == STGM_READ) {
    return STG_E_INVALIDFLAG;
  }
  HRESULT rc = CheckParentFor(parent, mode);
  if (rc == S_OK) rc = CheckDepthFor(parent, kind);
  if (rc != S_OK) return rc;
  KELNmdDirectory* dir = nullptr;
  rc = parent->ActiveDirectory(&dir);
  if (rc != S_OK) return rc;
  if (dir == nullptr) return E_FAIL;
  if (name == nullptr) return STG_E_FILENOTFOUND;
  KELNmdElementHandle* opened = nullptr;
  rc = OpenChildHandle(dir, parent, name, kind, mode, &opened, 0);
  if (rc != S_OK) {
    if (opened != nullptr) opened->Release();
    return rc;
  }
  *handle = opened;
  return S_OK;
}

}  // namespace kel

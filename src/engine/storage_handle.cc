#include "src/engine/storage_handle.h"

#include <new>
#include <unordered_map>

#include "src/container/catalog.h"
#include "src/container/container.h"
#include "src/container/element.h"
#include "src/container/open_container.h"
#include "src/engine/directory.h"
#include "src/engine/enum_statstg.h"

KELNmdStorageHandle::KELNmdStorageHandle()
    : KELNmdElementHandle(STGTY_STORAGE),
      directory(nullptr),
      workingDirectory(nullptr),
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
  KELNmdDirectory* dir = workingDirectory;
  workingDirectory = nullptr;
  _workingIndex.Reset();
  kel::DestroyDirectory(dir);
  dir = directory;
  directory = nullptr;
  _committedIndex.Reset();
  kel::DestroyDirectory(dir);
}

kel::KELNmdNameIndex& KELNmdStorageHandle::IndexOf(const KELNmdDirectory* dir) {
  return (dir != nullptr && dir == workingDirectory) ? _workingIndex : _committedIndex;
}

KELNmdDirEntry* KELNmdStorageHandle::FindEntry(KELNmdDirectory* dir, const KELCHAR* childName) {
  return IndexOf(dir).Find(dir, childName);
}

HRESULT KELNmdStorageHandle::MakeWorkingDirectory() {
  if (workingDirectory != nullptr || directory == nullptr) return S_OK;
  KELNmdDirectory* copy = nullptr;
  HRESULT rc = kel::SnapshotDirectory(*directory, this, &copy);
  if (rc != S_OK) return rc;
  workingDirectory = copy;
  _workingIndex.Reset();
  return S_OK;
}

HRESULT KELNmdStorageHandle::LookupDirectory(uint32_t childMode, KELNmdDirectory** found) {
  *found = nullptr;
  if (kel::IsTransacted(childMode)) {
    HRESULT rc = MakeWorkingDirectory();
    if (rc != S_OK) return rc;
    *found = workingDirectory;
  } else {
    *found = directory;
  }
  return S_OK;
}

HRESULT KELNmdStorageHandle::InsertionDirectory(uint32_t childMode, KELNmdDirectory** found) {
  *found = nullptr;
  if (kel::IsTransacted(mode) || kel::IsTransacted(childMode)) {
    HRESULT rc = MakeWorkingDirectory();
    if (rc != S_OK) return rc;
    *found = workingDirectory;
  } else {
    *found = directory;
  }
  return S_OK;
}

HRESULT KELNmdStorageHandle::CheckNameFree(KELNmdDirectory* dir, const KELCHAR* childName) {
  // A direct storage lists its transacted children in its working directory
  // until it commits; a direct child must not take one of their names.
  if (dir == directory && workingDirectory != nullptr && !kel::IsTransacted(mode) &&
      FindEntry(workingDirectory, childName) != nullptr) {
    return STG_E_FILEALREADYEXISTS;
  }
  return S_OK;
}

namespace {

// Undoes LinkNewEntry of `entry`, which is still the first entry of `dir`.
void UnlinkFirst(KELNmdDirectory* dir, KELNmdDirEntry* entry) {
  if (dir->firstEntry != entry) return;
  dir->firstEntry = entry->next;
  --dir->count;
  entry->next = nullptr;
  delete entry;
}

}  // namespace

HRESULT KELNmdStorageHandle::InsertChild(KELNmdDirectory* dir, const KELCHAR* childName,
                                         uint32_t childId, uint16_t childKind,
                                         KELNmdElementHandle* handle) {
  KELNmdDirEntry* entry = nullptr;
  HRESULT rc = kel::LinkNewEntry(dir, childName, childId, childKind, &entry);
  if (rc != S_OK) return rc;
  const bool mirror = dir == directory && workingDirectory != nullptr && !kel::IsTransacted(mode);
  if (mirror) {
    // The working directory of a direct storage sees its direct children too,
    // so that enumeration lists them and its record names them.
    KELNmdElementHandle* clone = nullptr;
    KELNmdDirEntry* shadow = nullptr;
    rc = handle->Clone(&clone);
    if (rc == S_OK)
      rc = kel::LinkNewEntry(workingDirectory, childName, childId, childKind, &shadow);
    if (rc != S_OK) {
      if (clone != nullptr) clone->Release();
      UnlinkFirst(dir, entry);
      return rc;
    }
    clone->parent = this;
    shadow->handle = clone;
    _workingIndex.Added(shadow);
  }
  IndexOf(dir).Added(entry);
  kel::AttachHandle(entry, handle);
  return S_OK;
}

HRESULT KELNmdStorageHandle::RefreshShadow(KELNmdDirEntry* shadow) {
  // The working directory of a direct storage mirrors its direct children by
  // clones taken when they were mirrored; the children's own handles, in the
  // committed directory, go on changing. A transacted opening or a listing
  // through the working directory must see those changes.
  if (kel::IsTransacted(mode) || workingDirectory == nullptr || directory == nullptr) return S_OK;
  KELNmdElementHandle* stale = shadow->handle;
  if (stale != nullptr && stale->IsOpen()) return S_OK;
  KELNmdDirEntry* direct = FindEntry(directory, shadow->name.get());
  if (direct == nullptr || direct->id != shadow->id || direct->handle == nullptr) return S_OK;
  KELNmdElementHandle* latest = direct->handle;
  // A child open directly right now is taken up at its next look once closed.
  if (latest->IsEnded() || latest->IsOpen()) return S_OK;
  if (stale != nullptr && stale->Stamp() >= latest->Stamp()) return S_OK;
  KELNmdElementHandle* clone = nullptr;
  HRESULT rc = latest->Clone(&clone);
  if (rc != S_OK) return rc;
  clone->parent = this;
  shadow->handle = clone;
  kel::DropHandle(stale);
  return S_OK;
}

void KELNmdStorageHandle::ReplaceCommittedDirectory(KELNmdDirectory* replacement) {
  KELNmdDirectory* old = directory;
  directory = replacement;
  _committedIndex.Reset();
  kel::DestroyDirectory(old);
}

HRESULT KELNmdStorageHandle::WriteRecord(const uint8_t* record, uint32_t size) {
  const bool transacted = kel::IsTransacted(mode);
  KELNmdElement* source = (transacted && working != nullptr) ? working : committed;
  if (source == nullptr) return STG_E_REVERTED;
  KELNmdElement* copy = nullptr;
  HRESULT rc = KELNmdElement::NewCopy(*source, &copy);
  if (rc != S_OK) return rc;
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
  if (!transacted) Restamp();
  return S_OK;
}

HRESULT KELNmdStorageHandle::Commit() {
  HRESULT rc = CheckUsable();
  if (rc != S_OK) return rc;
  if (kel::AccessOf(mode) == STGM_READ) return S_OK;
  if (directory == nullptr) return STG_E_REVERTED;

  // The directory that becomes committed: a snapshot of the working directory
  // (with direct children carried over), or the committed one itself.
  KELNmdDirectory* merged = nullptr;
  Moves moves;
  if (workingDirectory != nullptr) {
    rc = kel::SnapshotDirectory(*workingDirectory, this, &merged);
    if (rc != S_OK) return rc;
    if (!kel::IsTransacted(mode)) {
      rc = ReconcileDirect(merged, &moves);
      if (rc != S_OK) {
        kel::DestroyDirectory(merged);
        return rc;
      }
    }
  }
  const KELNmdDirectory& source = merged != nullptr ? *merged : *directory;
  std::unique_ptr<uint8_t[]> record;
  uint32_t size = 0;
  rc = kel::BuildRecord(source, &record, &size);
  if (rc == S_OK) rc = WriteRecord(record.get(), size);
  if (rc != S_OK) {
    kel::DestroyDirectory(merged);
    return rc;
  }
  if (merged != nullptr) {
    MoveDirectHandles(moves);
    ReplaceCommittedDirectory(merged);
  }
  if (kel::IsTransacted(mode) && working != nullptr && working != committed) {
    working->AddRef();
    if (committed != nullptr) committed->Release(0);
    committed = working;
    Restamp();
  }
  if (_root) return Publish(0);
  return S_OK;
}

HRESULT KELNmdStorageHandle::ReconcileDirect(KELNmdDirectory* merged, Moves* moves) {
  // The committed directory holds the direct children with their latest
  // data. Each direct child's own handle is to replace its clone in the
  // merged directory, unless a transacted handle of the same element
  // committed later; a direct child the working directory lacks is added.
  std::unordered_map<uint32_t, KELNmdDirEntry*> byId;
  try {
    byId.reserve(merged->count * 2 + 1);
    for (KELNmdDirEntry* entry = merged->firstEntry; entry != nullptr; entry = entry->next) {
      byId.emplace(entry->id, entry);
    }
    for (KELNmdDirEntry* entry = directory->firstEntry; entry != nullptr; entry = entry->next) {
      KELNmdDirEntry*& target = byId[entry->id];
      if (target == nullptr) {
        HRESULT rc = kel::LinkNewEntry(merged, entry->name.get(), entry->id, entry->kind, &target);
        if (rc != S_OK) return rc;
      }
      KELNmdElementHandle* direct = entry->handle;
      if (direct == nullptr) continue;
      KELNmdElementHandle* other = target->handle;
      if (other != nullptr && other->Stamp() > direct->Stamp()) continue;
      moves->emplace_back(entry, target);
    }
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  return S_OK;
}

void KELNmdStorageHandle::MoveDirectHandles(const Moves& moves) {
  for (const auto& move : moves) {
    KELNmdElementHandle* replaced = move.second->handle;
    move.second->handle = move.first->handle;  // moves the entry's reference
    move.first->handle = nullptr;
    kel::DropHandle(replaced);
  }
}

HRESULT KELNmdStorageHandle::Publish(uint32_t parentId) {
  if (directory != nullptr) {
    HRESULT rc = kel::FlushChildren(*directory, committed);
    if (rc != S_OK) return rc;
  }
  if (committed == nullptr) return S_OK;
  return committed->Flush(name.get(), parentId);
}

HRESULT KELNmdStorageHandle::Close(int finalFlag) {
  if (working != nullptr) working->Release(0);
  working = nullptr;
  KELNmdDirectory* dir = workingDirectory;
  workingDirectory = nullptr;
  _workingIndex.Reset();
  kel::DestroyDirectory(dir);
  if (finalFlag == 0 && !_root) {
    closed = 1;
    return S_OK;
  }
  dir = directory;
  directory = nullptr;
  _committedIndex.Reset();
  kel::DestroyDirectory(dir);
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
  HRESULT rc = CopyInto(copy);
  if (rc == S_OK && directory != nullptr) {
    rc = kel::SnapshotDirectory(*directory, copy, &copy->directory);
  }
  if (rc != S_OK) return rc;
  *clone = holder.release();
  return S_OK;
}

HRESULT KELNmdStorageHandle::EnumElements(KELNmdEnumSTATSTG** enumerator) {
  if (enumerator == nullptr) return STG_E_INVALIDPOINTER;
  *enumerator = nullptr;
  HRESULT rc = CheckUsable();
  if (rc != S_OK) return rc;
  KELNmdElement* reach =
      (parent != nullptr && parent->committed != nullptr) ? parent->committed : committed;
  KELNmdDirectory* dir = workingDirectory != nullptr ? workingDirectory : directory;
  if (reach == nullptr || dir == nullptr) return STG_E_REVERTED;
  if (dir == workingDirectory) {
    for (KELNmdDirEntry* entry = dir->firstEntry; entry != nullptr; entry = entry->next) {
      rc = RefreshShadow(entry);
      if (rc != S_OK) return rc;
    }
  }
  return kel::BuildEnumerator(*dir, reach, enumerator);
}

HRESULT KELNmdStorageHandle::DestroyElement(const KELCHAR* childName) {
  HRESULT rc = CheckUsable();
  if (rc != S_OK) return rc;
  if (childName == nullptr) return STG_E_INVALIDNAME;
  KELNmdDirectory* dir = directory;
  if (kel::IsTransacted(mode)) {
    rc = MakeWorkingDirectory();
    if (rc != S_OK) return rc;
    dir = workingDirectory;
  }
  if (dir == nullptr) return STG_E_REVERTED;
  KELNmdDirEntry* entry = FindEntry(dir, childName);
  if (entry == nullptr) return STG_E_FILENOTFOUND;
  const uint32_t childId = entry->id;
  IndexOf(dir).Removing(childName);
  KELNmdElementHandle* detached = nullptr;
  rc = dir->RemoveEntry(childName, &detached);
  kel::DropHandle(detached);
  if (rc != S_OK) {
    IndexOf(dir).Reset();
    return rc;
  }
  if (dir == directory && workingDirectory != nullptr) {
    // Keep a direct storage's working directory in step.
    KELNmdDirEntry* shadow = FindEntry(workingDirectory, childName);
    if (shadow != nullptr && shadow->id == childId) {
      _workingIndex.Removing(childName);
      detached = nullptr;
      if (workingDirectory->RemoveEntry(childName, &detached) != S_OK) _workingIndex.Reset();
      kel::DropHandle(detached);
    }
  }
  return S_OK;
}

HRESULT KELNmdStorageHandle::RenameElement(const KELCHAR* oldName, const KELCHAR* newName) {
  HRESULT rc = CheckUsable();
  if (rc != S_OK) return rc;
  if (oldName == nullptr || newName == nullptr) return STG_E_INVALIDNAME;
  KELNmdDirectory* dir = directory;
  if (kel::IsTransacted(mode)) {
    rc = MakeWorkingDirectory();
    if (rc != S_OK) return rc;
    dir = workingDirectory;
  }
  if (dir == nullptr) return STG_E_REVERTED;
  KELNmdDirEntry* entry = FindEntry(dir, oldName);
  KELNmdDirEntry* shadow = nullptr;
  if (dir == directory && workingDirectory != nullptr && entry != nullptr &&
      FindEntry(dir, newName) == nullptr) {
    // A direct storage with a working directory renames in both, and the new
    // name must be free in both.
    if (FindEntry(workingDirectory, newName) != nullptr) return STG_E_FILEALREADYEXISTS;
    shadow = FindEntry(workingDirectory, oldName);
    if (shadow != nullptr && shadow->id != entry->id) shadow = nullptr;
    if (shadow != nullptr) {
      _workingIndex.Removing(oldName);
      rc = workingDirectory->RenameEntry(oldName, newName);
      _workingIndex.Added(shadow);
      if (rc != S_OK) return rc;
    }
  }
  if (entry != nullptr) IndexOf(dir).Removing(oldName);
  rc = dir->RenameEntry(oldName, newName);
  if (entry != nullptr) IndexOf(dir).Added(entry);
  if (rc != S_OK && shadow != nullptr) {
    _workingIndex.Removing(newName);
    if (workingDirectory->RenameEntry(newName, oldName) != S_OK) _workingIndex.Reset();
    _workingIndex.Added(shadow);
  }
  return rc;
}

HRESULT KELNmdStorageHandle::SetClass(const GUID& clsid) {
  HRESULT rc = CheckUsable();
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
  KELNmdContainer* container = version->container;
  KELNmdCatalogEntry* entry = container != nullptr ? container->LookupEntry(handle->id) : nullptr;
  if (entry == nullptr || entry->element != nullptr) return;
  entry->element = version;  // hands the reference back
  handle->committed = nullptr;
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
    storage->directory = new (std::nothrow) KELNmdDirectory(storage, entry.id);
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
  HRESULT rc = parent->InsertionDirectory(mode, &insertion);
  if (rc != S_OK) return rc;
  if (insertion == nullptr) return STG_E_INVALIDHANDLE;
  if (storage != nullptr) {
    storage->directory = new (std::nothrow) KELNmdDirectory(storage, 0);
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
  root->directory = new (std::nothrow) KELNmdDirectory(root, 2);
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
  if (dir == parent->workingDirectory) {
    HRESULT rc = parent->RefreshShadow(entry);
    if (rc != S_OK) return rc;
  }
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
  if (rc != S_OK) return rc;
  KELNmdDirectory* dir = nullptr;
  rc = parent->LookupDirectory(mode, &dir);
  if (rc != S_OK) return rc;
  if (dir == nullptr) return STG_E_INVALIDHANDLE;
  if (name == nullptr) return STG_E_INVALIDNAME;
  KELNmdElementHandle* existing = nullptr;
  rc = OpenChildHandle(dir, parent, name, kind, mode, &existing, 1);
  if (rc != STG_E_FILENOTFOUND) return rc;
  if (kind != STGTY_STORAGE && kind != STGTY_STREAM) return rc;
  if (NameLength(name) > kMaxNameUnits) return STG_E_INVALIDNAME;
  rc = parent->CheckNameFree(dir, name);
  if (rc != S_OK) return rc;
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
  if (rc != S_OK) return rc;
  KELNmdDirectory* dir = nullptr;
  rc = parent->LookupDirectory(mode, &dir);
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

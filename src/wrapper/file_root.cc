// Roots opened from a path: plain opens, new documents, tokens, and the safe
// save that writes a direct, writable document anew beside the old one.
#include "src/wrapper/file_root.h"

#include <memory>

#include "kelsyscompfile/functions.h"
#include "kelsyscompfile/storage.h"
#include "src/bytearrays/file_identity.h"
#include "src/bytearrays/file_ops.h"
#include "src/codepage/shared_converter.h"
#include "src/contracts/owners.h"
#include "src/contracts/settings.h"
#include "src/wrapper/formats.h"
#include "src/wrapper/modes.h"
#include "src/wrapper/read_only_storage.h"
#include "src/wrapper/token_registry.h"
#include "src/wrapper/wrapper_access.h"

using kel::ReleaseInto;
using kel::wrapper::WideName;

namespace {

constexpr uint32_t kTempMode = STGM_SHARE_EXCLUSIVE | STGM_READWRITE;
// The old document is read for the copy and held with a reader's lock for the
// whole save: other readers go on reading it, writers are kept out.
constexpr uint32_t kBackupMode = STGM_TRANSACTED | STGM_SHARE_EXCLUSIVE | STGM_READ;

// True when the name `path` itself (a link not followed) is the file `which`.
bool NameIs(const KELCHAR* path, const KELNmdFileIdentity& which) {
  KELNmdFileIdentity now;
  return KELNmdGetNameIdentity(path, &now) == S_OK && now == which;
}

// Creates a document file (owner-only from the start when asked); *made
// receives the file's identity. After a failure only the file that this call
// made is deleted, told by device and inode: a file that was there before, or
// that another process made meanwhile under the name, stays.
// With `sectorSize` nonzero the document is a standard compound file with
// sectors of that size, else of the format the selector chooses.
HRESULT CreateDocumentFile(const KELCHAR* path, uint32_t mode, bool ownerOnly,
                           uint32_t sectorSize, KELIStorage** storage, KELNmdFileIdentity* made) {
  *storage = nullptr;
  *made = KELNmdFileIdentity{0, 0};
  KELNmdCreatedFileRecord record(ownerOnly);
  KELIStorage* document = nullptr;
  HRESULT rc = sectorSize != 0 ? KELNmdCreateCompoundFile(path, mode, sectorSize, &document)
                               : KELNmdCreateDocFile(path, mode, 0, &document);
  if (rc == S_OK && document != nullptr) {
    *storage = document;
    if (record.made) *made = IdentityOfCreated(record);
    return S_OK;
  }
  if (rc == S_OK) rc = E_FAIL;
  if (record.made && NameIs(path, IdentityOfCreated(record))) KELNmdDeleteFile(path);
  return rc;
}

// The moves of a safe save are made durable in their folder.
HRESULT SyncFolder(const KELCHAR* path) { return KELNmdSyncParentFolder(path); }

}  // namespace

KELNmdFileRootHolder::KELNmdFileRootHolder()
    : oldStorage(nullptr), created(0), madeTransacted(0) {}

KELNmdFileRootHolder::~KELNmdFileRootHolder() {
  if (oldStorage != nullptr) oldStorage->Release();
}

int KELNmdFileRootHolder::IsPlain() const { return 0; }

KELIStorage* KELNmdFileRootHolder::OldStorage() const { return oldStorage; }

bool KELNmdFileRootHolder::InSafeSave() const {
  return path && oldStorage != nullptr && tempName && backupName;
}

void KELNmdFileRootHolder::ReleaseStorages() {
  // The root goes first, so that it is done with the temporary file before
  // any file is moved.
  ReleaseInto(&storage);
  ReleaseInto(&oldStorage);
}

HRESULT KELNmdFileRootHolder::RollBack(HRESULT failure) {
  ReleaseStorages();
  if (linked) {
    // The document never left its name: only this save's two names go.
    if (NameIs(tempName.get(), tempIdentity)) KELNmdDeleteFile(tempName.get());
    if (NameIs(backupName.get(), movedIdentity)) KELNmdDeleteFile(backupName.get());
    SyncFolder(path.get());
    tempName.reset();
    backupName.reset();
    return failure;
  }
  // Only the old document goes back, and only this save's new one goes.
  if (!NameIs(backupName.get(), movedIdentity)) return STG_E_ACCESSDENIED;
  HRESULT moved = KELNmdMoveFile(backupName.get(), path.get());
  if (moved != S_OK) return moved;
  if (NameIs(tempName.get(), tempIdentity)) KELNmdDeleteFile(tempName.get());
  SyncFolder(path.get());
  tempName.reset();
  backupName.reset();
  return failure;
}

HRESULT KELNmdFileRootHolder::Close(int discard) {
  const bool keep = discard != 1;
  const bool safeSave = InSafeSave();
  // Releasing a root saves nothing: a kept new document is committed here.
  if (keep && storage != nullptr && (safeSave || created == 1 || madeTransacted == 1)) {
    HRESULT rc = storage->Commit(STGC_DEFAULT);
    if (KEL_FAILED(rc)) {
      if (safeSave) return RollBack(rc);
      ReleaseInto(&storage);
      return rc;
    }
  }
  ReleaseInto(&storage);
  if (!safeSave) {
    if (!keep && created == 1 && path) KELNmdDeleteFile(path.get());
    return S_OK;
  }

  if (!keep) return RollBack(S_OK);
  // The old document's owner and permissions go to the new one through a
  // descriptor, and only to the file this save made: a name that someone
  // swapped for a link or another file since is never followed or moved.
  if (KELNmdApplyFileSecurity(tempName.get(), tempIdentity, oldSecurity) != S_OK ||
      !NameIs(tempName.get(), tempIdentity)) {
    return RollBack(STG_E_ACCESSDENIED);
  }
  if (linked) return ReplaceInOneStep();
  ReleaseInto(&oldStorage);
  if (KELNmdMoveFile(tempName.get(), path.get()) == S_OK) {
    if (!NameIs(path.get(), tempIdentity)) {
      // Swapped between the look and the move: what came in is not the new
      // document and goes again; the old one comes back.
      KELNmdDeleteFile(path.get());
      return RollBack(STG_E_ACCESSDENIED);
    }
    // The new document is durably at the path before the old one goes; while
    // that is in doubt the backup stays, a stale one that recovery deletes.
    HRESULT synced = SyncFolder(path.get());
    if (KEL_FAILED(synced)) return synced;
    if (NameIs(backupName.get(), movedIdentity)) KELNmdDeleteFile(backupName.get());
    SyncFolder(path.get());
    return S_OK;
  }
  HRESULT back = RollBack(TYPE_E_CANTCREATETMPFILE);
  return back;
}

HRESULT KELNmdFileRootHolder::ReplaceInOneStep() {
  // The old document is still at its name (and at the backup name, a second
  // name of the same file), held against writers: the new one takes its
  // name in one step, so that every look at the name finds a whole document.
  if (!NameIs(path.get(), movedIdentity)) return RollBack(STG_E_ACCESSDENIED);
  if (KELNmdReplaceFile(tempName.get(), path.get()) != S_OK) {
    return RollBack(TYPE_E_CANTCREATETMPFILE);
  }
  if (!NameIs(path.get(), tempIdentity)) {
    // Swapped between the look and the move: what came in is not the new
    // document. The old one takes its name back from the backup name, or,
    // when that was taken away too, what came in goes again.
    if (NameIs(backupName.get(), movedIdentity)) {
      KELNmdReplaceFile(backupName.get(), path.get());
    } else if (!NameIs(path.get(), movedIdentity)) {
      KELNmdDeleteFile(path.get());
    }
    SyncFolder(path.get());
    ReleaseStorages();
    return STG_E_ACCESSDENIED;
  }
  // The new document is durably at the path before the old one goes; while
  // that is in doubt the backup stays, a stale one that recovery deletes.
  HRESULT synced = SyncFolder(path.get());
  ReleaseInto(&oldStorage);
  if (KEL_FAILED(synced)) return synced;
  if (NameIs(backupName.get(), movedIdentity)) KELNmdDeleteFile(backupName.get());
  SyncFolder(path.get());
  return S_OK;
}

namespace {

// The storage registered under the token at `path` (after its "\\?\\T"
// prefix), seen read-only when `mode` asks for no more: the mode asked for
// holds whatever the storage behind the token allows.
HRESULT OpenTokenRoot(const KELCHAR* path, uint32_t mode, KELNmdFileRootHolder* holder) {
  KELIStorage* resolved = nullptr;
  HRESULT rc = kel::wrapper::ResolveStorageToken(path + 5, &resolved);
  if (rc != S_OK) return rc;
  kel::Reference<KELIStorage> handedOver(resolved);
  void* asked = nullptr;
  rc = handedOver->QueryInterface(IID_IStorage, &asked);
  handedOver.reset();
  if (rc != S_OK || asked == nullptr) return rc != S_OK ? rc : E_NOINTERFACE;
  kel::Reference<KELIStorage> given(static_cast<KELIStorage*>(asked));
  if (kel::wrapper::IsReadOnly(mode)) {
    KELIStorage* view = nullptr;
    rc = kel::wrapper::MakeReadOnlyStorage(given.get(), &view);
    given.reset();
    if (rc != S_OK) return rc;
    given.reset(view);
  }
  holder->storage = given.release();
  return S_OK;
}

// The safe save is done where the document really is: through a link, the
// file the link leads to is saved anew and the link stays a link. Points
// holder->path there, then notes the file that is put aside and its owner
// and permissions, read now from a descriptor, not later by name.
HRESULT FindSavedFile(KELNmdFileRootHolder* holder, const KELNmdFileIdentity& identity) {
  const KELCHAR* docPath = holder->path.get();
  KELNmdFileIdentity named;
  HRESULT rc = KELNmdGetNameIdentity(docPath, &named);
  if (rc == S_OK && !(named == identity)) {
    std::unique_ptr<KELCHAR[]> resolved;
    rc = KELNmdResolvePath(docPath, &resolved);
    if (rc != S_OK) return rc;
    holder->path = std::move(resolved);
    docPath = holder->path.get();
  }
  if (rc == S_FALSE) rc = STG_E_FILENOTFOUND;
  if (rc != S_OK) return rc;
  rc = KELNmdGetNameIdentity(docPath, &holder->movedIdentity);
  if (rc == S_FALSE) rc = STG_E_FILENOTFOUND;
  if (rc == S_OK) rc = KELNmdGetFileSecurity(docPath, &holder->oldSecurity);
  return rc;
}

// Makes the new document under a temporary name and gives the old one the
// backup name; on success the holder keeps both names. On failure the new
// document goes again and the old one keeps its name.
HRESULT PutOldDocumentAside(KELNmdFileRootHolder* holder) {
  const KELCHAR* docPath = holder->path.get();
  KELCHAR* rawSuffix = nullptr;
  KELNmdMakeUniqueSuffix(&rawSuffix);
  std::unique_ptr<KELCHAR[]> suffix(rawSuffix);
  if (!suffix) return STG_E_INSUFFICIENTMEMORY;
  WideName tempName;
  WideName backupName;
  HRESULT rc = kel::wrapper::BuildSafeSaveNames(docPath, suffix.get(), kel::wrapper::kWindowsPaths,
                                                &tempName, &backupName);
  if (rc != S_OK) return rc;
  // Owner-only until Close gives it the old document's permissions, so that
  // nobody opens it meanwhile to read what is saved into it.
  if (CreateDocumentFile(tempName.get(), kTempMode, true, kel::wrapper::CompoundSectorSizeOfFile(docPath),
                         &holder->storage, &holder->tempIdentity) != S_OK) {
    return TYPE_E_CANTCREATETMPFILE;
  }
  // The old document gets the backup name as a second name, so that its own
  // name never stands empty; where a file system has no second names it is
  // moved there instead.
  rc = NameIs(docPath, holder->movedIdentity) ? KELNmdLinkFile(docPath, backupName.get())
                                              : STG_E_ACCESSDENIED;
  if (rc == S_OK) holder->linked = true;
  if (rc == S_FALSE) rc = KELNmdMoveFile(docPath, backupName.get());
  if (rc != S_OK) {
    ReleaseInto(&holder->storage);
    if (NameIs(tempName.get(), holder->tempIdentity)) KELNmdDeleteFile(tempName.get());
    return rc;
  }
  holder->tempName = std::move(tempName);
  holder->backupName = std::move(backupName);
  return S_OK;
}

// Starts the safe save of the existing document of `root`: the old document
// is put aside and opened for reading, and with `copy` the new one starts as
// a whole copy of it. A failure after the old document was put aside puts it
// back.
HRESULT StartSafeSave(KELNmdStorage* root, KELNmdFileRootHolder* holder,
                      const KELNmdFileIdentity& identity, int copy) {
  HRESULT rc = FindSavedFile(holder, identity);
  if (rc == S_OK) rc = PutOldDocumentAside(holder);
  if (rc != S_OK) return rc;
  rc = KELNmdOpenStorage(holder->backupName.get(), nullptr, kBackupMode, nullptr, 0,
                         &holder->oldStorage);
  if (rc != S_OK || holder->oldStorage == nullptr) {
    holder->oldStorage = nullptr;
    return holder->RollBack(rc != S_OK ? rc : E_FAIL);
  }
  if (copy != 0) {
    rc = root->CopyTo(0, nullptr, nullptr, nullptr);
    if (KEL_FAILED(rc)) return holder->RollBack(rc);
  }
  return S_OK;
}

// Opens the document that exists at holder->path: plainly when the open is
// transacted or read-only (after QXDIR), else by a safe save.
HRESULT OpenExistingDocument(KELNmdStorage* root, KELNmdFileRootHolder* holder, uint32_t mode,
                             char qxdir, const KELNmdFileIdentity& identity, int copy) {
  const uint32_t openMode = kel::wrapper::ExistingRootMode(mode, qxdir);
  if (kel::wrapper::IsRewrite(openMode)) return StartSafeSave(root, holder, identity, copy);
  holder->madeTransacted = kel::wrapper::MadeTransacted(mode, openMode) ? 1 : 0;
  HRESULT rc = KELNmdOpenStorage(holder->path.get(), nullptr, openMode | STGM_SHARE_EXCLUSIVE,
                                 nullptr, 0, &holder->storage);
  if (rc != S_OK) holder->storage = nullptr;
  return rc;
}

}  // namespace

HRESULT KELNmdStorage::OpenRootStg(const KELCHAR* path, uint32_t mode, KELNmdStorage*& out,
                                   int copy) {
  out = nullptr;
  const char qxdir = kel::FillQxdirSetting();
  if (path == nullptr) return STG_E_INVALIDPOINTER;
  kel::wrapper::WrapperGuard<KELNmdStorage> root(KELNmdWrapperAccess::NewStorage());
  if (root.get() == nullptr) return STG_E_INSUFFICIENTMEMORY;
  auto* holder = new (std::nothrow) KELNmdFileRootHolder();
  if (holder == nullptr) return STG_E_INSUFFICIENTMEMORY;
  // From here on the wrapper owns the holder: a failure destroys both.
  KELNmdWrapperAccess::Holder(root.get()) = holder;

  HRESULT rc = S_OK;
  if (kel::wrapper::IsTokenPath(path)) {
    rc = OpenTokenRoot(path, mode, holder);
  } else {
    if (kel::codepage::SharedConverter() == nullptr) return STG_E_INSUFFICIENTMEMORY;
    holder->path = kel::wrapper::OperationPath(path, kel::wrapper::kWindowsPaths);
    if (!holder->path) return STG_E_INSUFFICIENTMEMORY;
    // Asked of the path itself: a name that a code page could not spell must
    // not look absent, or a create would empty the document.
    KELNmdFileIdentity identity;
    rc = KELNmdGetFileIdentity(holder->path.get(), &identity);
    if (KEL_FAILED(rc)) return rc;
    if (rc == S_FALSE) {
      if (kel::wrapper::IsReadOnly(mode)) return STG_E_INVALIDFLAG;
      KELNmdFileIdentity made;
      rc = CreateDocumentFile(holder->path.get(), mode | STGM_SHARE_EXCLUSIVE, false, 0,
                              &holder->storage, &made);
      if (rc == S_OK) holder->created = 1;
    } else {
      rc = OpenExistingDocument(root.get(), holder, mode, qxdir, identity, copy);
    }
  }
  if (rc != S_OK) return rc;
  out = root.Release();
  return S_OK;
}

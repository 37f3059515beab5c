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
HRESULT CreateDocumentFile(const KELCHAR* path, uint32_t mode, bool ownerOnly,
                           KELIStorage** storage, KELNmdFileIdentity* made) {
  *storage = nullptr;
  *made = KELNmdFileIdentity{0, 0};
  KELNmdCreatedFileRecord record(ownerOnly);
  KELIStorage* document = nullptr;
  HRESULT rc = KELNmdCreateDocFile(path, mode, 0, &document);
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

  if (kel::wrapper::IsTokenPath(path)) {
    KELIStorage* handedOver = nullptr;
    HRESULT rc = kel::wrapper::ResolveStorageToken(path + 5, &handedOver);
    if (rc != S_OK) return rc;
    void* asked = nullptr;
    rc = handedOver->QueryInterface(IID_IStorage, &asked);
    handedOver->Release();
    if (rc != S_OK || asked == nullptr) return rc != S_OK ? rc : E_NOINTERFACE;
    KELIStorage* given = static_cast<KELIStorage*>(asked);
    if (kel::wrapper::IsReadOnly(mode)) {
      // The mode asked for holds whatever the storage behind the token allows.
      KELIStorage* view = nullptr;
      rc = kel::wrapper::MakeReadOnlyStorage(given, &view);
      given->Release();
      if (rc != S_OK) return rc;
      given = view;
    }
    holder->storage = given;
    out = root.Release();
    return S_OK;
  }

  if (kel::codepage::SharedConverter() == nullptr) return STG_E_INSUFFICIENTMEMORY;
  holder->path = kel::wrapper::OperationPath(path, kel::wrapper::kWindowsPaths);
  if (!holder->path) return STG_E_INSUFFICIENTMEMORY;
  const KELCHAR* docPath = holder->path.get();

  // Asked of the path itself: a name that a code page could not spell must
  // not look absent, or a create would empty the document.
  KELNmdFileIdentity identity;
  HRESULT there = KELNmdGetFileIdentity(docPath, &identity);
  if (KEL_FAILED(there)) return there;

  if (there == S_FALSE) {
    if (kel::wrapper::IsReadOnly(mode)) return STG_E_INVALIDFLAG;
    KELNmdFileIdentity made;
    HRESULT rc =
        CreateDocumentFile(docPath, mode | STGM_SHARE_EXCLUSIVE, false, &holder->storage, &made);
    if (rc != S_OK) return rc;
    holder->created = 1;
    out = root.Release();
    return S_OK;
  }

  const uint32_t openMode = kel::wrapper::ExistingRootMode(mode, qxdir);
  if (!kel::wrapper::IsRewrite(openMode)) {
    holder->madeTransacted = kel::wrapper::MadeTransacted(mode, openMode) ? 1 : 0;
    HRESULT rc = KELNmdOpenStorage(docPath, nullptr, openMode | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                                   &holder->storage);
    if (rc != S_OK) {
      holder->storage = nullptr;
      return rc;
    }
    out = root.Release();
    return S_OK;
  }

  // The safe save, done where the document really is: through a link, the
  // file the link leads to is saved anew and the link stays a link.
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
  // What is put aside is the file looked at here, and its owner and
  // permissions are read now from a descriptor, not later by name.
  rc = KELNmdGetNameIdentity(docPath, &holder->movedIdentity);
  if (rc == S_FALSE) rc = STG_E_FILENOTFOUND;
  if (rc == S_OK) rc = KELNmdGetFileSecurity(docPath, &holder->oldSecurity);
  if (rc != S_OK) return rc;
  KELCHAR* rawSuffix = nullptr;
  KELNmdMakeUniqueSuffix(&rawSuffix);
  std::unique_ptr<KELCHAR[]> suffix(rawSuffix);
  if (!suffix) return STG_E_INSUFFICIENTMEMORY;
  WideName tempName;
  WideName backupName;
  rc = kel::wrapper::BuildSafeSaveNames(docPath, suffix.get(), kel::wrapper::kWindowsPaths,
                                                &tempName, &backupName);
  if (rc != S_OK) return rc;

  // Owner-only until Close gives it the old document's permissions, so that
  // nobody opens it meanwhile to read what is saved into it.
  if (CreateDocumentFile(tempName.get(), kTempMode, true, &holder->storage,
                         &holder->tempIdentity) != S_OK) {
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
  rc = KELNmdOpenStorage(holder->backupName.get(), nullptr, kBackupMode, nullptr, 0,
                         &holder->oldStorage);
  if (rc != S_OK || holder->oldStorage == nullptr) {
    holder->oldStorage = nullptr;
    return holder->RollBack(rc != S_OK ? rc : E_FAIL);
  }
  if (copy != 0) {
    // The new document must start as a whole copy of the old one.
    rc = root.get()->CopyTo(0, nullptr, nullptr, nullptr);
    if (KEL_FAILED(rc)) return holder->RollBack(rc);
  }
  out = root.Release();
  return S_OK;
}

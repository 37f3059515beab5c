// Roots on a host's byte array (with the safe rewrite in memory) and on a
// host's storage.
#include "src/wrapper/mem_root.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "kelsyscompfile/functions.h"
#include "kelsyscompfile/storage.h"
#include "src/contracts/own_signature.h"
#include "src/contracts/owners.h"
#include "src/contracts/settings.h"
#include "src/platform/platform.h"
#include "src/wrapper/formats.h"
#include "src/wrapper/modes.h"
#include "src/wrapper/wrapper_access.h"

using kel::ReleaseInto;

namespace {

constexpr uint32_t kNewMode = STGM_SHARE_EXCLUSIVE | STGM_READWRITE;
constexpr uint32_t kOldMode = STGM_TRANSACTED | STGM_SHARE_EXCLUSIVE | STGM_READWRITE;
constexpr uint32_t kOldCompoundMode = STGM_TRANSACTED | STGM_SHARE_EXCLUSIVE | STGM_READ;
constexpr uint32_t kWriteChunk = 0x40000000u;

// S_OK when the byte array holds a document, S_FALSE when it holds none, else
// the failure that keeps us from telling. Either own magic counts, whatever
// the rest of the envelope says: a damaged document must fail to open rather
// than be written over. The platform's own compound files count as well.
HRESULT ProbeDocument(KELILockBytes* bytes) {
  uint8_t head[kel::kOwnSignatureSize] = {0};
  uint32_t got = 0;
  ULARGE_INTEGER at;
  at.QuadPart = 0;
  HRESULT read = bytes->ReadAt(at, head, sizeof head, &got);
  if (read == S_OK && kel::ReadOwnSignature(head) != kel::OwnSignature::kNone) return S_OK;
  if (kel::platform::StgIsStorageILockBytes(bytes) == S_OK) return S_OK;
  if (read == S_OK) return S_FALSE;
  // A read that fails says nothing, except on an empty byte array.
  kel::OwnedStat stat;
  HRESULT rc = bytes->Stat(&stat.record, STATFLAG_NONAME);
  if (rc == S_OK && stat.record.cbSize.QuadPart == 0) return S_FALSE;
  return KEL_FAILED(read) ? read : STG_E_READFAULT;
}

}  // namespace

KELNmdMemRootHolder::KELNmdMemRootHolder()
    : byteArray(nullptr),
      oldStorage(nullptr),
      privateArray(nullptr),
      pristineSize(0),
      created(0),
      madeTransacted(0) {}

KELNmdMemRootHolder::~KELNmdMemRootHolder() {
  if (oldStorage != nullptr) oldStorage->Release();
  if (privateArray != nullptr) privateArray->Release();
  if (byteArray != nullptr) byteArray->Release();
}

int KELNmdMemRootHolder::IsPlain() const { return 0; }

KELIStorage* KELNmdMemRootHolder::OldStorage() const { return oldStorage; }

bool KELNmdMemRootHolder::InRewrite() const {
  return byteArray != nullptr && privateArray != nullptr && oldStorage != nullptr && pristine;
}

HRESULT KELNmdMemRootHolder::PutOldBytesBack() {
  if (byteArray == nullptr || !pristine) return E_FAIL;
  ULARGE_INTEGER size;
  size.QuadPart = 0;
  HRESULT rc = byteArray->SetSize(size);
  uint64_t done = 0;
  while (rc == S_OK && done < pristineSize) {
    uint64_t left = pristineSize - done;
    uint32_t count = left < kWriteChunk ? static_cast<uint32_t>(left) : kWriteChunk;
    uint32_t written = 0;
    ULARGE_INTEGER at;
    at.QuadPart = done;
    rc = byteArray->WriteAt(at, pristine.get() + done, count, &written);
    if (rc == S_OK && written != count) rc = STG_E_WRITEFAULT;
    done += count;
  }
  return rc;
}

HRESULT KELNmdMemRootHolder::Close(int discard) {
  const bool keep = discard != 1;
  const bool rewrite = InRewrite();
  if (keep && storage != nullptr && (rewrite || created == 1 || madeTransacted == 1)) {
    HRESULT rc = storage->Commit(STGC_DEFAULT);
    if (KEL_FAILED(rc)) {
      ReleaseInto(&storage);
      if (rewrite) {
        ReleaseInto(&oldStorage);
        PutOldBytesBack();
      }
      return rc;
    }
  }
  // The root goes first, so that it is done with the host's byte array
  // before the old bytes may go back.
  ReleaseInto(&storage);
  if (!rewrite) return S_OK;
  ReleaseInto(&oldStorage);
  if (!keep) {
    PutOldBytesBack();
    return E_FAIL;
  }
  ReleaseInto(&privateArray);
  ReleaseInto(&byteArray);
  pristine.reset();
  pristineSize = 0;
  return S_OK;
}

namespace {

// Opens the old document of a safe rewrite on a private copy of the host's
// bytes, and keeps those exact bytes apart, to go back should the rewrite
// fail. The host's byte array is not touched. With `sectorSize` nonzero the
// old document is a standard compound file, which is read as it is.
HRESULT OpenOldBytes(KELILockBytes* bytes, KELNmdMemRootHolder* holder, uint32_t sectorSize) {
  void* memory = nullptr;
  uint64_t size = 0;
  HRESULT rc = KELNmdGetMemFromILockBytes(bytes, &memory, &size);
  if (rc != S_OK) return rc;
  if (memory == nullptr || size == 0 || size > SIZE_MAX) return STG_E_INVALIDPARAMETER;
  // Kept apart from the private array, whose block the old document's open
  // may change: these exact bytes are what goes back.
  holder->pristine.reset(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
  if (!holder->pristine) return STG_E_INSUFFICIENTMEMORY;
  std::memcpy(holder->pristine.get(), memory, static_cast<size_t>(size));
  holder->pristineSize = size;

  void* block = nullptr;
  KELNmdMemAlloc(&block, size);
  if (block == nullptr) return STG_E_INSUFFICIENTMEMORY;
  std::memcpy(block, memory, static_cast<size_t>(size));
  rc = KELNmdCreateMemILockBytes(&holder->privateArray, block, size, 1);
  if (rc != S_OK) {
    // Without an array that owns it, the block is still ours.
    if (holder->privateArray == nullptr) KELNmdMemFree(block);
    return rc;
  }
  // A standard compound file is read as it is: that back-end has no
  // transacted writing, and the old document is only read.
  const uint32_t oldMode = sectorSize != 0 ? kOldCompoundMode : kOldMode;
  rc = KELNmdOpenOnILockBytes(holder->privateArray, nullptr, oldMode, nullptr, 0,
                              &holder->oldStorage);
  if (rc != S_OK) holder->oldStorage = nullptr;
  return rc;
}

// The safe rewrite of the document in `bytes`: the old document is opened
// aside, then the host's array is emptied for the new one, which with `copy`
// starts as a whole copy of the old. A failure after the array was emptied
// puts the old bytes back.
HRESULT StartSafeRewrite(KELNmdStorage* root, KELNmdMemRootHolder* holder, KELILockBytes* bytes,
                         int copy) {
  const uint32_t sectorSize = kel::wrapper::CompoundSectorSize(bytes);
  HRESULT rc = OpenOldBytes(bytes, holder, sectorSize);
  if (rc != S_OK) return rc;
  holder->byteArray = bytes;
  bytes->AddRef();
  ULARGE_INTEGER empty;
  empty.QuadPart = 0;
  bytes->SetSize(empty);
  rc = sectorSize != 0
           ? KELNmdCreateCompoundOnILockBytes(bytes, kNewMode, sectorSize, &holder->storage)
           : KELNmdCreateOnILockBytes(bytes, kNewMode, 0, &holder->storage);
  if (rc != S_OK) {
    holder->storage = nullptr;
    holder->PutOldBytesBack();
    return rc;
  }
  if (copy != 0) {
    rc = root->CopyTo(0, nullptr, nullptr, nullptr);
    if (KEL_FAILED(rc)) {
      ReleaseInto(&holder->storage);
      ReleaseInto(&holder->oldStorage);
      holder->PutOldBytesBack();
      return rc;
    }
  }
  return S_OK;
}

// Opens the document present in `bytes`: plainly when the open is transacted
// or read-only (after QXDIR), else by a safe rewrite.
HRESULT OpenExistingDocument(KELNmdStorage* root, KELNmdMemRootHolder* holder, KELILockBytes* bytes,
                             uint32_t mode, char qxdir, int copy) {
  const uint32_t openMode = kel::wrapper::ExistingRootMode(mode, qxdir);
  if (kel::wrapper::IsRewrite(openMode)) return StartSafeRewrite(root, holder, bytes, copy);
  holder->madeTransacted = kel::wrapper::MadeTransacted(mode, openMode) ? 1 : 0;
  HRESULT rc = KELNmdOpenOnILockBytes(bytes, nullptr, openMode | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                                      &holder->storage);
  if (rc != S_OK) holder->storage = nullptr;
  return rc;
}

}  // namespace

HRESULT KELNmdStorage::OpenRootStg(KELILockBytes* bytes, uint32_t mode, KELNmdStorage*& out,
                                   int copy) {
  if (bytes == nullptr) return STG_E_INVALIDPARAMETER;
  out = nullptr;
  const char qxdir = kel::FillQxdirSetting();
  kel::wrapper::WrapperGuard<KELNmdStorage> root(KELNmdWrapperAccess::NewStorage());
  if (root.get() == nullptr) return STG_E_INSUFFICIENTMEMORY;
  auto* holder = new (std::nothrow) KELNmdMemRootHolder();
  if (holder == nullptr) return STG_E_INSUFFICIENTMEMORY;
  KELNmdWrapperAccess::Holder(root.get()) = holder;

  HRESULT rc = ProbeDocument(bytes);
  if (KEL_FAILED(rc)) return rc;
  if (rc == S_FALSE) {
    if (kel::wrapper::IsReadOnly(mode)) return STG_E_INVALIDFLAG;
    rc = KELNmdCreateOnILockBytes(bytes, mode | STGM_SHARE_EXCLUSIVE, 0, &holder->storage);
    if (rc == S_OK) {
      holder->created = 1;
    } else {
      holder->storage = nullptr;
    }
  } else {
    rc = OpenExistingDocument(root.get(), holder, bytes, mode, qxdir, copy);
  }
  if (rc != S_OK) return rc;
  if (holder->byteArray == nullptr) {
    holder->byteArray = bytes;
    bytes->AddRef();
  }
  out = root.Release();
  return S_OK;
}

HRESULT KELNmdStorage::OpenRootStg(KELIStorage* storage, KELNmdStorage*& out) {
  out = nullptr;
  if (storage == nullptr) return E_FAIL;
  kel::wrapper::WrapperGuard<KELNmdStorage> root(KELNmdWrapperAccess::NewStorage());
  if (root.get() == nullptr) return STG_E_INSUFFICIENTMEMORY;
  auto* holder = new (std::nothrow) KELNmdStgHolder();
  if (holder == nullptr) return STG_E_INSUFFICIENTMEMORY;
  KELNmdWrapperAccess::Holder(root.get()) = holder;
  void* asked = nullptr;
  HRESULT rc = storage->QueryInterface(IID_IStorage, &asked);
  if (rc != S_OK || asked == nullptr) return rc != S_OK ? rc : E_NOINTERFACE;
  holder->storage = static_cast<KELIStorage*>(asked);
  out = root.Release();
  return S_OK;
}

/*
 * Gives one opened element its reads, writes, commits and snapshots over two counted versions,
 * committed and working. Reads prefer the working version; a transacted write goes to the working
 * one, a direct write to the committed one. Commit makes both pointers share one version, Publish
 * sends the committed one to the catalogue, and Close drops the working one. A version that has
 * another holder is copied before it is written, so clones keep what they had.
 */
#include "src/engine/element_handle.h"

#include <cstring>
#include <new>

#include "kelsyscompfile/functions.h"
#include "src/contracts/names.h"
#include "src/container/element.h"
#include "src/container/extent.h"


KELNmdElementHandle::KELNmdElementHandle(uint16_t kind)
    : id(0),
      kind(kind),
      mode(0),
      parent(nullptr),
      committed(nullptr),
      working(nullptr),
      closed(0),
      refCount(1),
      position(0),
      _ended(false) {}

KELNmdElementHandle::~KELNmdElementHandle() {
  parent = nullptr;
  // After Commit both pointers may name the same version; each holds its own reference, so both
  // are released.
  if (working != nullptr) working->Release(0);
  working = nullptr;
  if (committed != nullptr) committed->Release(0);
  committed = nullptr;
}

uint32_t KELNmdElementHandle::AddRef() {
  // Only closed is reset: _ended stays, so CheckUsable still refuses a finally closed handle.
  closed = 0;
  if (working == nullptr || working == committed) position = 0;
  return ++refCount;
}

uint32_t KELNmdElementHandle::Release() {
  if (refCount <= 1) {
    delete this;
    return 0;
  }
  return --refCount;
}

HRESULT KELNmdElementHandle::CheckUsable() const {
  return (closed == 1 || _ended) ? STG_E_REVERTED : S_OK;
}

HRESULT KELNmdElementHandle::ReadBytes(void* buffer, uint32_t count, uint32_t* read) {
  uint32_t ignored = 0;
  if (read == nullptr) read = &ignored;
  *read = 0;
  HRESULT rc = CheckUsable();
  if (rc != S_OK) return rc;
  if (kel::AccessOf(mode) == STGM_WRITE) return STG_E_ACCESSDENIED;
  KELNmdElement* version = working != nullptr ? working : committed;
  if (version == nullptr) return STG_E_REVERTED;
  if (buffer == nullptr && count != 0) return STG_E_INVALIDPOINTER;
  // The version's own position may have been left by another holder, so the handle's is lent to it
  // for the read and taken back afterwards, also when ReadData fails.
  version->position = position;
  rc = version->ReadData(buffer, count, read);
  position = version->position;
  return rc;
}

HRESULT KELNmdElementHandle::WriteBytes(const void* buffer, uint32_t count, uint32_t* written) {
  uint32_t ignored = 0;
  if (written == nullptr) written = &ignored;
  *written = 0;
  HRESULT rc = CheckUsable();
  if (rc != S_OK) return rc;
  uint32_t access = kel::AccessOf(mode);
  if (access != STGM_WRITE && access != STGM_READWRITE) return STG_E_ACCESSDENIED;
  if (buffer == nullptr && count != 0) return STG_E_INVALIDPOINTER;
  const bool transacted = kel::IsTransacted(mode);
  KELNmdElement* source = transacted ? working : committed;
  if (source == nullptr) source = committed;  // first transacted write
  if (source == nullptr) return STG_E_REVERTED;
  // Refers to the member itself, so that the assignment at the end replaces the right version. On
  // a first transacted write it is null, which forces the copy below and leaves the committed
  // version as it was.
  KELNmdElement*& target = transacted ? working : committed;
  source->position = position;
  // The count of 1 matters after a Commit: working and committed then share a version counted at
  // least twice, so the next transacted write copies it and the committed state stays.
  if (source == target && source->refCount == 1 && source->kind == STGTY_STREAM &&
      (source->position != 0 || (source->extents == nullptr && source->extentCount == 0))) {
    // A version that this handle alone holds, added to at its position (which
    // keeps every extent) or still without extents (a new stream's first
    // write): a copy of it would be exactly this version with the new
    // extents, and the source would go. Writing it in place spares the two
    // walks of its list that copying and releasing take, which made a stream
    // written in many pieces cost the square of their number.
    const uint32_t keep = source->extentCount;
    const uint32_t oldPosition = source->position;
    const uint64_t oldSize = source->stat.cbSize.QuadPart;
    rc = source->WriteData(buffer, count, written);
    // If a failure other than lack of memory comes after 300 of 500 bytes, those 300 are kept:
    // *written stays 300 and the version's position is taken over. Otherwise the append is undone,
    // and the handle's position has not been touched yet.
    if (rc != S_OK && (*written == 0 || rc == STG_E_INSUFFICIENTMEMORY)) {
      source->UndoAppend(keep, oldPosition, oldSize);
      *written = 0;
      return rc;
    }
    position = source->position;
    return rc;
  }
  KELNmdElement* copy = nullptr;
  rc = KELNmdElement::NewCopy(*source, &copy);
  if (rc != S_OK) return rc;
  rc = copy->WriteData(buffer, count, written);
  if (rc != S_OK && (*written == 0 || rc == STG_E_INSUFFICIENTMEMORY)) {
    // Nothing placed (or memory ran out): the element stays as it was.
    copy->Release(0);
    *written = 0;
    return rc;
  }
  // After a failed later piece the copy holds what was placed before it.
  if (target != nullptr) target->Release(0);
  target = copy;
  position = copy->position;
  return rc;
}

// Does not look at closed, because BuildEnumerator also lists children that have been closed
// since.
HRESULT KELNmdElementHandle::CurrentStat(STATSTG* stat) const {
  const KELNmdElement* version = working != nullptr ? working : committed;
  if (_ended || version == nullptr) {
    KELNmdClearStatStg(stat);
    return STG_E_REVERTED;
  }
  HRESULT rc = version->Stat(stat);
  stat->pwcsName = nullptr;
  stat->grfMode = mode;
  return rc;
}

HRESULT KELNmdElementHandle::Rename(const KELCHAR* newName) {
  KELCHAR* copy = kel::CopyName(newName);
  if (copy == nullptr) return STG_E_INSUFFICIENTMEMORY;
  // Replaced only once the copy exists, so newName may point into the old name.
  name.reset(copy);
  return S_OK;
}

HRESULT KELNmdElementHandle::Stat(STATSTG* stat, uint32_t flags) {
  if (stat == nullptr) return E_FAIL;
  // Flags 0x1000 let a closed handle through, 0x2000 do not; an ended one is refused either way.
  if ((closed == 1 && (flags & 0xF000u) != 0x1000u) || _ended) return STG_E_REVERTED;
  HRESULT rc = CurrentStat(stat);
  if (rc != S_OK) return rc;
  if (flags != STATFLAG_NONAME && name != nullptr) {
    size_t bytes = (kel::NameUnits(name.get()) + 1) * sizeof(KELCHAR);
    auto* copy = static_cast<KELCHAR*>(KELNmdTaskMemAlloc(bytes));
    if (copy == nullptr) {
      KELNmdClearStatStg(stat);
      return STG_E_INSUFFICIENTMEMORY;
    }
    std::memcpy(copy, name.get(), bytes);
    stat->pwcsName = copy;
  }
  return rc;
}

HRESULT KELNmdElementHandle::Commit() {
  HRESULT rc = CheckUsable();
  if (rc != S_OK) return rc;
  if (kel::AccessOf(mode) == STGM_READ || !kel::IsTransacted(mode)) return S_OK;
  // Without a working version there is nothing new; the committed one stays.
  if (working == nullptr || working == committed) return S_OK;
  // The reference for committed is taken before the old version goes; working keeps its own and
  // goes on serving reads.
  working->AddRef();
  if (committed != nullptr) committed->Release(0);
  committed = working;
  return S_OK;
}

// Works on a closed handle too, since Close(0) keeps the committed version. Uncommitted writes are
// not published.
HRESULT KELNmdElementHandle::Publish(uint32_t parentId) {
  if (committed == nullptr) return S_OK;  // ended: nothing left to publish
  return committed->Flush(name.get(), parentId);
}

HRESULT KELNmdElementHandle::Close(int finalFlag) {
  position = 0;
  if (working != nullptr) working->Release(0);
  // Uncommitted writes are lost here. With the pointer null, a second Close or the destructor does
  // not release the version twice.
  working = nullptr;
  if (finalFlag != 0) {
    if (committed != nullptr) committed->Release(0);
    committed = nullptr;
    _ended = true;
  }
  closed = 1;
  return S_OK;
}

HRESULT KELNmdElementHandle::CopyInto(KELNmdElementHandle* clone) const {
  clone->id = id;
  clone->kind = kind;
  clone->mode = mode;
  clone->parent = parent;
  if (name != nullptr) {
    clone->name.reset(kel::CopyName(name.get()));
    if (clone->name == nullptr) return STG_E_INSUFFICIENTMEMORY;
  }
  if (committed != nullptr) {
    // Shared, not duplicated: while both handles hold it, a write through either one takes a copy
    // in WriteBytes. The working version is left out, so uncommitted writes are not in the
    // snapshot.
    committed->AddRef();
    clone->committed = committed;
  }
  clone->closed = 1;
  clone->_ended = _ended;
  return S_OK;
}

HRESULT KELNmdElementHandle::Clone(KELNmdElementHandle** clone) const {
  *clone = nullptr;
  KELNmdHandleRef copy(new (std::nothrow) KELNmdElementHandle(kind));
  if (copy == nullptr) return STG_E_INSUFFICIENTMEMORY;
  // If this fails, copy gives up its only reference on return, which deletes the half-filled
  // clone.
  HRESULT rc = CopyInto(copy.get());
  if (rc != S_OK) return rc;
  *clone = copy.release();
  return S_OK;
}

// KELNmdStorage::CopyTo: the whole tree of one storage copied into another
// through the wrapper operations only, so it works alike over both back-ends
// and between them.
#include <memory>
#include <new>

#include "kelsyscompfile/functions.h"
#include "kelsyscompfile/storage.h"
#include "src/contracts/owners.h"
#include "src/wrapper/holders.h"
#include "src/wrapper/wrapper_access.h"

namespace {

// A failing element does not stop the copy, but its code is kept: the first
// failure is the copy's result, so that a copy that starts a safe save cannot
// pass for whole when it is not.
void Note(HRESULT* result, HRESULT element) {
  if (*result == S_OK && KEL_FAILED(element)) *result = element;
}

void CloseStorage(KELNmdStorage** wrapper) {
  if (*wrapper != nullptr) (*wrapper)->Close(0);
  *wrapper = nullptr;
}

void CloseStream(KELNmdStream** wrapper) {
  if (*wrapper != nullptr) (*wrapper)->Close();
  *wrapper = nullptr;
}

HRESULT CopyStep(KELNmdStorage* source, uint32_t sourceMode, KELNmdStorage* destination,
                 uint32_t destinationMode);

// Streams up to this size go in one piece. A larger one goes in pieces of
// this size, written one after another, so that the size that a damaged
// record claims cannot make the copy take that much memory before a byte of
// it is read.
constexpr uint32_t kCopyPiece = 4u << 20;

// Copies one stream's bytes whole. *stop is set when a read or a write failed
// (or no buffer could be had), which ends the step at once.
HRESULT CopyStream(KELNmdStorage* source, uint32_t sourceMode, KELNmdStorage* destination,
                   uint32_t destinationMode, const STATSTG& element, bool* stop) {
  KELNmdStream* from = nullptr;
  KELNmdStream* to = nullptr;
  HRESULT opened = source->OpenStream(element.pwcsName, sourceMode, from);
  HRESULT rc = destination->OpenStream(element.pwcsName, destinationMode, to);
  if (opened != S_OK) {
    // An element that cannot be read is a failure of the copy, even though
    // the destination may already hold an empty element of its name.
    CloseStream(&to);
    return opened;
  }
  if (rc == S_OK) {
    const uint64_t size = element.cbSize.QuadPart;
    const uint32_t piece = size < kCopyPiece ? static_cast<uint32_t>(size) : kCopyPiece;
    std::unique_ptr<uint8_t[]> buffer;
    if (size <= 0xFFFFFFFFu) buffer.reset(new (std::nothrow) uint8_t[piece == 0 ? 1 : piece]());
    if (!buffer) {
      rc = STG_E_INSUFFICIENTMEMORY;
      *stop = true;
    } else {
      // The first write, even of nothing, replaces the destination's content;
      // the copy ends at the size or at the first short read.
      uint32_t left = static_cast<uint32_t>(size);
      do {
        const uint32_t ask = left < piece ? left : piece;
        uint32_t got = 0;
        rc = from->Read(buffer.get(), ask, &got);
        if (KEL_FAILED(rc)) break;
        if (got > ask) got = ask;
        if (got == 0 && left != size) break;
        uint32_t put = 0;
        rc = to->Write(buffer.get(), got, &put);
        if (KEL_SUCCEEDED(rc) && put != got) rc = STG_E_WRITEFAULT;
        if (KEL_FAILED(rc) || got < ask) break;
        left -= got;
      } while (left > 0);
      if (KEL_FAILED(rc)) {
        *stop = true;
      } else {
        rc = to->Close();
        to = nullptr;
      }
    }
  }
  CloseStream(&from);
  CloseStream(&to);
  return rc;
}

HRESULT CopyStorage(KELNmdStorage* source, uint32_t sourceMode, KELNmdStorage* destination,
                    uint32_t destinationMode, const STATSTG& element) {
  KELNmdStorage* from = nullptr;
  KELNmdStorage* to = nullptr;
  HRESULT opened = source->OpenStorage(element.pwcsName, sourceMode, from);
  HRESULT rc = destination->OpenStorage(element.pwcsName, destinationMode, to);
  if (opened != S_OK) {
    rc = opened;
  } else if (rc == S_OK) {
    rc = CopyStep(from, sourceMode, to, destinationMode);
    // Below the top every destination storage is committed, so that its
    // content reaches its parent also when it is transacted.
    if (rc == S_OK) rc = to->Commit();
  }
  CloseStorage(&from);
  CloseStorage(&to);
  return rc;
}

HRESULT CopyStep(KELNmdStorage* source, uint32_t sourceMode, KELNmdStorage* destination,
                 uint32_t destinationMode) {
  if (source == nullptr || destination == nullptr) return STG_E_INVALIDPARAMETER;
  HRESULT result = S_OK;
  bool first = true;
  for (;;) {
    kel::OwnedStat element;
    HRESULT next = source->EnumElements(&element.record, 0);
    if (next != S_OK) {
      // A storage without children has no enumeration at all (E_FAIL before
      // the first element): it is copied as nothing. Any other failure of the
      // enumeration leaves elements behind.
      if (!(first && next == E_FAIL)) Note(&result, next);
      return result;
    }
    first = false;
    bool stop = false;
    HRESULT rc =
        element.record.type == STGTY_STORAGE
            ? CopyStorage(source, sourceMode, destination, destinationMode, element.record)
            : CopyStream(source, sourceMode, destination, destinationMode, element.record, &stop);
    if (stop) return rc;
    Note(&result, rc);
  }
}

}  // namespace

HRESULT KELNmdStorage::CopyTo(uint32_t excludedCount, const GUID* excludedIids, SNB exclude,
                              KELNmdStorage* destination) {
  if (excludedCount != 0 || excludedIids != nullptr || exclude != nullptr) {
    return STG_E_INVALIDPARAMETER;
  }
  if (destination != nullptr) {
    kel::OwnedStat source;
    Stat(&source.record, STATFLAG_NONAME);
    KELNmdStgHolder* target = destination->_holder;
    if (target == nullptr || target->storage == nullptr) return STG_E_INVALIDHANDLE;
    kel::OwnedStat destinationStat;
    HRESULT rc = target->storage->Stat(&destinationStat.record, STATFLAG_NONAME);
    if (rc != S_OK) return STG_E_INVALIDHANDLE;
    return CopyStep(this, source.record.grfMode, destination, destinationStat.record.grfMode);
  }

  if (_holder == nullptr || _holder->IsPlain() != 0) return STG_E_INVALIDPARAMETER;
  // A root that holds no old document has nothing to copy.
  KELIStorage* old = _holder->OldStorage();
  if (old == nullptr) return S_OK;
  KELNmdStorage oldRoot;
  oldRoot._holder = new (std::nothrow) KELNmdStgHolder();
  if (oldRoot._holder == nullptr) return STG_E_INSUFFICIENTMEMORY;
  // Borrowed: taken out again before the temporary holder goes, which then
  // releases only the enumeration the copy made on it.
  oldRoot._holder->storage = old;
  HRESULT rc = CopyStep(&oldRoot, STGM_TRANSACTED, this, STGM_READWRITE);
  oldRoot._holder->storage = nullptr;
  return rc;
}

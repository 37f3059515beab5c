/*
 * Presents one stream entry of a Document as a KELIFStream. The bytes, size and sector chain stay
 * in the document, while the position, the access mode and the Cursor that remembers a place in
 * the chain belong to this object, so openings share content but not position. The constructor
 * records the entry's generation, and methods test it through Alive before they touch the entry,
 * because the document may have freed the entry and given its id to another element. Read and
 * Write check access, pass the position down and advance it by the count that comes back.
 */
#include "src/cfb/cfb_doc_stream.h"

#include <new>

#include "src/cfb/cfb_stat.h"
#include "src/cfb/cfb_stream.h"
#include "src/contracts/guid.h"
#include "src/contracts/modes.h"

namespace kel {
namespace cfb {

DocStream::DocStream(Document* doc, uint32_t id, uint32_t mode, uint64_t position)
    : _doc(doc), _id(id), _generation(doc->Generation(id)), _mode(mode), _position(position) {
  _doc->AddRef();
}

DocStream::~DocStream() { _doc->Release(); }

DocStream* DocStream::Make(Document* doc, uint32_t id, uint32_t mode, uint64_t position) {
  return new (std::nothrow) DocStream(doc, id, mode, position);
}

HRESULT DocStream::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_NOINTERFACE;
  *ppv = nullptr;
  if (!SameGuid(riid, IID_IStream)) return E_NOINTERFACE;
  AddRef();
  *ppv = static_cast<KELIFStream*>(this);
  return S_OK;
}

uint32_t DocStream::AddRef() { return ++_refCount; }

uint32_t DocStream::Release() {
  if (_refCount <= 1) {
    delete this;
    return 0;
  }
  return --_refCount;
}

HRESULT DocStream::Read(void* buffer, uint32_t count, uint32_t* read) {
  if (read != nullptr) *read = 0;
  if (!Alive()) return STG_E_REVERTED;
  if (AccessOf(_mode) == STGM_WRITE) return STG_E_ACCESSDENIED;
  if (buffer == nullptr && count > 0) return STG_E_INVALIDPOINTER;
  uint32_t got = 0;
  // Reading at or past the end is S_OK with zero bytes. With 100 bytes and the position at 90, a
  // request for 20 gives 10 and leaves the position at 100.
  const HRESULT rc = _doc->ReadStream(_id, &_cursor, _position, buffer, count, &got);
  _position += got;
  if (read != nullptr) *read = got;
  return rc;
}

HRESULT DocStream::Write(const void* buffer, uint32_t count, uint32_t* written) {
  if (written != nullptr) *written = 0;
  if (!Alive()) return STG_E_REVERTED;
  if (AccessOf(_mode) == STGM_READ) return STG_E_ACCESSDENIED;
  if (buffer == nullptr && count > 0) return STG_E_INVALIDPOINTER;
  uint32_t put = 0;
  const HRESULT rc = _doc->WriteStream(_id, &_cursor, _position, buffer, count, &put);
  // The count can be nonzero beside a failing code, when the data went out but the tables could
  // not be written; the position follows the data.
  _position += put;
  if (written != nullptr) *written = put;
  return rc;
}

HRESULT DocStream::Seek(LARGE_INTEGER move, uint32_t origin, ULARGE_INTEGER* newPosition) {
  if (!Alive()) return STG_E_REVERTED;
  uint64_t target = 0;
  // The target goes into a local first, so a refused seek leaves the position as it was.
  const HRESULT rc = SeekTarget(_position, _doc->StreamSize(_id), move, origin, &target);
  if (rc != S_OK) return rc;
  _position = target;
  if (newPosition != nullptr) newPosition->QuadPart = target;
  return S_OK;
}

HRESULT DocStream::SetSize(ULARGE_INTEGER size) {
  if (!Alive()) return STG_E_REVERTED;
  if (AccessOf(_mode) == STGM_READ) return STG_E_ACCESSDENIED;
  // After a cut the position may lie past the end: the next Read gives nothing, and a Write there
  // fills the gap with zeros.
  return _doc->SetStreamSize(_id, &_cursor, size.QuadPart);
}

HRESULT DocStream::CopyTo(KELIFStream* destination, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                          ULARGE_INTEGER* written) {
  if (read != nullptr) read->QuadPart = 0;
  if (written != nullptr) written->QuadPart = 0;
  if (!Alive()) return STG_E_REVERTED;
  return CopyStream(this, destination, count, read, written);
}

HRESULT DocStream::Commit(uint32_t) { return Alive() ? S_OK : STG_E_REVERTED; }

HRESULT DocStream::Revert() { return Alive() ? S_OK : STG_E_REVERTED; }

HRESULT DocStream::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) {
  return STG_E_UNIMPLEMENTEDFUNCTION;
}

HRESULT DocStream::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) {
  return STG_E_UNIMPLEMENTEDFUNCTION;
}

HRESULT DocStream::Stat(STATSTG* stat, uint32_t statFlag) {
  if (stat == nullptr) return E_FAIL;
  if (!Alive()) return STG_E_REVERTED;
  FillEntryStat(_doc->EntryAt(_id), _doc->StreamSize(_id), _mode, stat);
  if (statFlag == STATFLAG_NONAME) return S_OK;
  stat->pwcsName = TaskNameOfEntry(_doc->EntryAt(_id));
  // The other fields are already filled when the name cannot be allocated.
  return stat->pwcsName != nullptr ? S_OK : STG_E_INSUFFICIENTMEMORY;
}

// The clone starts at the current position with a fresh Cursor and its own reference on the
// document, then moves independently.
HRESULT DocStream::Clone(KELIFStream** clone) {
  if (clone == nullptr) return STG_E_INVALIDPOINTER;
  *clone = nullptr;
  if (!Alive()) return STG_E_REVERTED;
  *clone = Make(_doc, _id, _mode, _position);
  return *clone != nullptr ? S_OK : STG_E_INSUFFICIENTMEMORY;
}

}  // namespace cfb
}  // namespace kel

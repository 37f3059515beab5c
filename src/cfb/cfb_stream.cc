/*
 * Serves the bytes of one stream entry at a position that each object keeps for itself, and
 * refuses writes and size changes. Read and Seek are the two calls that move the position, and
 * CopyTo moves it through Read. The seek arithmetic and the copy loop are free functions that see
 * no member of the class, so they work for other KELIFStream objects too. The constructor takes
 * the file reference that the destructor gives back.
 */
#include "src/cfb/cfb_stream.h"

#include <memory>
#include <new>

#include "src/cfb/cfb_stat.h"
#include "src/contracts/guid.h"

namespace kel {
namespace cfb {

CfbStream::CfbStream(CompoundFile* file, uint32_t id, uint32_t mode, uint64_t position)
    : _file(file), _id(id), _mode(mode), _position(position), _place(file->PlaceOf(id)) {
  _file->AddRef();
}

CfbStream::~CfbStream() { _file->Release(); }

CfbStream* CfbStream::Make(CompoundFile* file, uint32_t id, uint32_t mode, uint64_t position) {
  return new (std::nothrow) CfbStream(file, id, mode, position);
}

HRESULT CfbStream::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_NOINTERFACE;
  *ppv = nullptr;
  if (!SameGuid(riid, IID_IStream)) return E_NOINTERFACE;
  AddRef();
  *ppv = static_cast<KELIFStream*>(this);
  return S_OK;
}

uint32_t CfbStream::AddRef() { return ++_refCount; }

// The count is tested before it is lowered, so it cannot wrap below zero. The last call runs the
// destructor, which may free the file too, so no member may be read after the delete.
uint32_t CfbStream::Release() {
  if (_refCount <= 1) {
    delete this;
    return 0;
  }
  return --_refCount;
}

HRESULT CfbStream::Read(void* buffer, uint32_t count, uint32_t* read) {
  if (read != nullptr) *read = 0;
  // A null buffer is accepted when nothing is asked for.
  if (buffer == nullptr && count > 0) return STG_E_INVALIDPOINTER;
  uint32_t got = 0;
  const HRESULT rc = _file->ReadStream(&_place, _position, buffer, count, &got);
  // On failure the position stays put and *read stays 0, even if some bytes had arrived, so a
  // caller can retry from the same place.
  if (rc != S_OK) return rc;
  _position += got;
  if (read != nullptr) *read = got;
  return S_OK;
}

HRESULT CfbStream::Write(const void*, uint32_t, uint32_t* written) {
  if (written != nullptr) *written = 0;
  return STG_E_ACCESSDENIED;
}

HRESULT SeekTarget(uint64_t position, uint64_t size, LARGE_INTEGER move, uint32_t origin,
                   uint64_t* target) {
  uint64_t base = 0;
  if (origin == STREAM_SEEK_CUR) {
    base = position;
  } else if (origin == STREAM_SEEK_END) {
    base = size;
  } else if (origin != STREAM_SEEK_SET) {
    return STG_E_INVALIDFUNCTION;
  }
  const int64_t by = move.QuadPart;
  if (by < 0) {
    // Negating the lowest int64_t would overflow, so the negation is done one step short: -5 gives
    // -(-4) + 1 = 5, and the lowest value gives 2^63. From position 3, a move of -5 is then
    // refused because 5 > 3.
    const uint64_t back = static_cast<uint64_t>(-(by + 1)) + 1;
    if (back > base) return STG_E_INVALIDFUNCTION;
    *target = base - back;
  } else {
    *target = base + static_cast<uint64_t>(by);
    // An unsigned sum smaller than its base has wrapped past 2^64.
    if (*target < base) return STG_E_INVALIDFUNCTION;
  }
  return S_OK;
}

HRESULT CfbStream::Seek(LARGE_INTEGER move, uint32_t origin, ULARGE_INTEGER* newPosition) {
  uint64_t target = 0;
  const HRESULT rc = SeekTarget(_position, _place.size, move, origin, &target);
  if (rc != S_OK) return rc;
  _position = target;
  if (newPosition != nullptr) newPosition->QuadPart = target;
  return S_OK;
}

HRESULT CfbStream::SetSize(ULARGE_INTEGER) { return STG_E_ACCESSDENIED; }

HRESULT CfbStream::CopyTo(KELIFStream* destination, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                          ULARGE_INTEGER* written) {
  return CopyStream(this, destination, count, read, written);
}

HRESULT CopyStream(KELIFStream* source, KELIFStream* destination, ULARGE_INTEGER count,
                   ULARGE_INTEGER* read, ULARGE_INTEGER* written) {
  if (read != nullptr) read->QuadPart = 0;
  if (written != nullptr) written->QuadPart = 0;
  if (destination == nullptr) return STG_E_INVALIDPOINTER;
  const uint64_t wanted = count.QuadPart;
  // For a count of 150000 the buffer holds 65536 bytes and the loop asks for 65536, 65536 and
  // 18928.
  const uint32_t chunk =
      wanted < CfbStream::kCopyChunk ? static_cast<uint32_t>(wanted) : CfbStream::kCopyChunk;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[chunk == 0 ? 1 : chunk]);
  if (buffer == nullptr) return STG_E_INSUFFICIENTMEMORY;
  uint64_t totalRead = 0;
  uint64_t totalWritten = 0;
  HRESULT rc = S_OK;
  while (totalRead < wanted) {
    const uint64_t left = wanted - totalRead;
    const uint32_t ask = left < chunk ? static_cast<uint32_t>(left) : chunk;
    uint32_t got = 0;
    rc = source->Read(buffer.get(), ask, &got);
    // The end of the source is a success with 0 bytes, so a count larger than the stream ends here
    // with S_OK.
    if (rc != S_OK || got == 0) break;
    totalRead += got;
    uint32_t put = 0;
    rc = destination->Write(buffer.get(), got, &put);
    // Added before the result is checked, so that a partly done write still counts in the total.
    totalWritten += put;
    if (rc != S_OK || put < got) break;  // a failing or full destination
  }
  if (read != nullptr) read->QuadPart = totalRead;
  if (written != nullptr) written->QuadPart = totalWritten;
  return rc;
}

HRESULT CfbStream::Commit(uint32_t) { return S_OK; }

HRESULT CfbStream::Revert() { return S_OK; }

HRESULT CfbStream::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) {
  return STG_E_UNIMPLEMENTEDFUNCTION;
}

HRESULT CfbStream::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) {
  return STG_E_UNIMPLEMENTEDFUNCTION;
}

HRESULT CfbStream::Stat(STATSTG* stat, uint32_t statFlag) {
  if (stat == nullptr) return E_FAIL;
  FillStat(*_file, _id, _mode, stat);
  if (statFlag == STATFLAG_NONAME) return S_OK;
  // A failure here leaves the other fields of *stat filled in.
  stat->pwcsName = TaskNameOf(*_file, _id);
  return stat->pwcsName != nullptr ? S_OK : STG_E_INSUFFICIENTMEMORY;
}

// The clone goes through the constructor, so it finds its own place and holds its own file
// reference, and may outlive this stream.
HRESULT CfbStream::Clone(KELIFStream** clone) {
  if (clone == nullptr) return STG_E_INVALIDPOINTER;
  *clone = Make(_file, _id, _mode, _position);
  return *clone != nullptr ? S_OK : STG_E_INSUFFICIENTMEMORY;
}

}  // namespace cfb
}  // namespace kel

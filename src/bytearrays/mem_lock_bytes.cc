/*
 * Keeps a byte array in one heap block that grows as it is written. _block, _size and _stat.cbSize
 * change together in SetSize, which WriteAt calls when a write reaches the end. The exported
 * functions wrap a caller's block in such an array and later hand out its current address. Blocks
 * go through realloc and free, so they have to come from KELNmdMemAlloc or malloc.
 */
#include "kelsyscompfile/mem_lock_bytes.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "kelsyscompfile/functions.h"
#include "src/contracts/guid.h"

namespace {

// The array's size is a 32-bit field: sizes and write ends from 4 GiB on are
// refused instead of wrapping.
constexpr uint64_t kSizeLimit = 0x100000000ull;

}  // namespace

KELNmdMemLockBytes::KELNmdMemLockBytes() : _block(nullptr), _refCount(1), _size(0) {
  KELNmdClearStatStg(&_stat);
  _stat.type = STGTY_LOCKBYTES;
}

KELNmdMemLockBytes::KELNmdMemLockBytes(uint32_t owns, uint8_t* block, uint64_t size,
                                       HRESULT& result)
    : KELNmdMemLockBytes() {
  result = S_OK;
  // Ownership is kept as a mode flag that Dispose tests, so Stat shows it as well.
  if (owns != 0) _stat.grfMode = STGM_DELETEONRELEASE;
  if (block != nullptr && size != 0) {
    _block = block;
    _size = static_cast<uint32_t>(size);
    _stat.cbSize.QuadPart = _size;
  }
}

KELNmdMemLockBytes::~KELNmdMemLockBytes() { Dispose(); }

// Without the ownership flag the block stays allocated, even one that SetSize made, and whoever
// holds its address must free it.
void KELNmdMemLockBytes::Dispose() {
  if (_block != nullptr && (_stat.grfMode & STGM_DELETEONRELEASE) != 0) KELNmdMemFree(_block);
  _block = nullptr;
  KELNmdTaskMemFree(_stat.pwcsName);
  _stat.pwcsName = nullptr;
}

// Lends the block without copying it. The address holds until the next SetSize or a write that
// reaches the end, either of which may move the block.
HRESULT KELNmdMemLockBytes::GiveMem(uint8_t** block, uint64_t* size) {
  if (block != nullptr) *block = _block;
  if (size != nullptr) *size = _size;
  return S_OK;
}

HRESULT KELNmdMemLockBytes::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_NOINTERFACE;
  *ppv = nullptr;
  // The array's own identifier is accepted too; KELNmdGetMemFromILockBytes uses it to recognise
  // the class.
  if (!kel::SameGuid(riid, IID_ILockBytes) && !kel::SameGuid(riid, IID_KELNmdMemLockBytes)) {
    return E_NOINTERFACE;
  }
  AddRef();
  *ppv = static_cast<KELILockBytes*>(this);
  return S_OK;
}

uint32_t KELNmdMemLockBytes::AddRef() { return ++_refCount; }

uint32_t KELNmdMemLockBytes::Release() {
  if (_refCount <= 1) {
    delete this;
    return 0;
  }
  return --_refCount;
}

// A read past the end is cut short and still succeeds: with 10 bytes, asking for 5 at offset 8
// copies 2. From the end on it copies none.
HRESULT KELNmdMemLockBytes::ReadAt(ULARGE_INTEGER offset, void* buffer, uint32_t count,
                                   uint32_t* read) {
  if (_block == nullptr) return STG_E_READFAULT;
  // Offsets are compared whole, so one at 4 GiB or beyond reads nothing
  // rather than wrapping back into the block.
  uint32_t n = 0;
  if (offset.QuadPart < _size) {
    uint32_t available = _size - static_cast<uint32_t>(offset.QuadPart);
    n = count < available ? count : available;
  }
  if (n != 0) std::memcpy(buffer, _block + offset.QuadPart, n);
  if (read != nullptr) *read = n;
  return S_OK;
}

HRESULT KELNmdMemLockBytes::WriteAt(ULARGE_INTEGER offset, const void* buffer, uint32_t count,
                                    uint32_t* written) {
  uint64_t end = offset.QuadPart + count;
  // Both tests are needed: offset 2^64 - 1 plus a count of 2 wraps to an end of 1, which the
  // second test alone would let through.
  if (offset.QuadPart >= kSizeLimit || end >= kSizeLimit) return STG_E_MEDIUMFULL;
  // Writing beyond the end leaves no stray bytes: with 10 bytes, writing 4 at offset 20 sets the
  // size to 24, and SetSize clears bytes 10 to 23 before the copy fills 20 to 23.
  if (end >= _size) {
    ULARGE_INTEGER newSize;
    newSize.QuadPart = end;
    HRESULT rc = SetSize(newSize);
    if (rc != S_OK) return rc;
  }
  if (count != 0) std::memcpy(_block + offset.QuadPart, buffer, count);
  if (written != nullptr) *written = count;
  return S_OK;
}

HRESULT KELNmdMemLockBytes::Flush() { return STG_E_UNIMPLEMENTEDFUNCTION; }

// Allocates when there is no block, frees on shrinking to 0 and otherwise resizes in place or
// moves. After such a free, ReadAt gives STG_E_READFAULT until a block exists again.
HRESULT KELNmdMemLockBytes::SetSize(ULARGE_INTEGER size) {
  if (size.QuadPart >= kSizeLimit) return STG_E_MEDIUMFULL;
  uint32_t newSize = static_cast<uint32_t>(size.QuadPart);
  if (_block == nullptr) {
    void* fresh = nullptr;
    // A zero-length block still counts as a block; ask for one byte so that
    // the allocator never answers null for it.
    KELNmdMemAlloc(&fresh, newSize == 0 ? 1 : newSize);
    if (fresh == nullptr) return STG_E_INSUFFICIENTMEMORY;
    // Growth never exposes earlier heap contents.
    std::memset(fresh, 0, newSize == 0 ? 1 : newSize);
    _block = static_cast<uint8_t*>(fresh);
  } else if (newSize == 0) {
    KELNmdMemFree(_block);
    _block = nullptr;
  } else {
    void* moved = std::realloc(_block, newSize);
    // A failed realloc leaves the old block valid, so the array keeps its content and size.
    if (moved == nullptr) return STG_E_INSUFFICIENTMEMORY;
    _block = static_cast<uint8_t*>(moved);
    if (newSize > _size) std::memset(_block + _size, 0, newSize - _size);
  }
  _size = newSize;
  _stat.cbSize.QuadPart = newSize;
  return S_OK;
}

HRESULT KELNmdMemLockBytes::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) {
  return STG_E_UNIMPLEMENTEDFUNCTION;
}

HRESULT KELNmdMemLockBytes::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) {
  return STG_E_UNIMPLEMENTEDFUNCTION;
}

HRESULT KELNmdMemLockBytes::Stat(STATSTG* stat, uint32_t) {
  if (stat == nullptr) return STG_E_INVALIDPOINTER;
  *stat = _stat;
  return S_OK;
}

HRESULT KEL_CALL KELNmdCreateMemILockBytes(KELILockBytes** out, void* block, uint64_t size,
                                           int owns) {
  // Block and size must agree: either both are given, or the block is null and the size 0, which
  // starts an empty array.
  if ((size != 0 && block == nullptr) || (size == 0 && block != nullptr)) return E_INVALIDARG;
  if (out == nullptr) return STG_E_INVALIDPOINTER;
  HRESULT result = S_OK;
  auto* bytes = new (std::nothrow)
      KELNmdMemLockBytes(owns != 0 ? 1u : 0u, static_cast<uint8_t*>(block), size, result);
  if (bytes == nullptr) return STG_E_INSUFFICIENTMEMORY;
  *out = bytes;
  return result;
}

// The address is borrowed: it goes stale when the array moves its block, or with the last Release
// if the array owns it.
HRESULT KEL_CALL KELNmdGetMemFromILockBytes(KELILockBytes* bytes, void** block,
                                            uint64_t* size) {
  if (bytes == nullptr) return STG_E_INVALIDPARAMETER;
  void* raw = nullptr;
  // A byte array of another class refuses this identifier, which keeps the cast below valid.
  if (bytes->QueryInterface(IID_KELNmdMemLockBytes, &raw) != S_OK || raw == nullptr) {
    return STG_E_INVALIDPARAMETER;
  }
  // Only a KELNmdMemLockBytes answers its own identifier.
  auto* mem = static_cast<KELNmdMemLockBytes*>(static_cast<KELILockBytes*>(raw));
  uint8_t* current = nullptr;
  uint64_t currentSize = 0;
  HRESULT rc = mem->GiveMem(&current, &currentSize);
  // Gives back the reference that QueryInterface added; the caller's own one keeps the array
  // alive.
  mem->Release();
  if (block != nullptr) *block = current;
  if (size != nullptr) *size = currentSize;
  return rc;
}

// The result is S_OK even when no memory was had, so callers must test *block. A size that does
// not fit size_t gives null rather than a shortened block.
HRESULT KEL_CALL KELNmdMemAlloc(void** block, uint64_t size) {
  if (block == nullptr) return S_OK;
  *block = size > SIZE_MAX ? nullptr : std::malloc(static_cast<size_t>(size));
  return S_OK;
}

HRESULT KEL_CALL KELNmdMemFree(void* block) {
  if (block == nullptr) return STG_E_INVALIDPARAMETER;
  std::free(block);
  return S_OK;
}

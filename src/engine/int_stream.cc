/*
 * Presents one stream element as a KELIFStream by passing each supported call to an element handle
 * made by kel::CreateElement or kel::OpenElement. The constructor reports its outcome through
 * result, so callers check that before using the object. Reading, writing, committing and Stat
 * answer STG_E_REVERTED when there is no handle, while seeking, resizing, region locking and
 * cloning are refused outright. CopyTo is the one operation with its own logic, looping over the
 * handle's reads and the destination's writes.
 */
#include "src/engine/int_stream.h"

#include <memory>
#include <new>

#include "src/contracts/guid.h"
#include "src/engine/element_handle.h"
#include "src/engine/storage_handle.h"

KELNmdIntStream::KELNmdIntStream(const KELCHAR* name, uint32_t mode, KELNmdStorageHandle* parent,
                                 HRESULT& result, uint16_t create)
    : handle(nullptr), refCount(1) {
  // Any value of create other than 1 opens an existing stream.
  if (create == 1) {
    result = kel::CreateElement(nullptr, name, mode, STGTY_STREAM, parent, &handle);
  } else {
    result = kel::OpenElement(nullptr, name, mode, STGTY_STREAM, parent, &handle);
  }
}

KELNmdIntStream::~KELNmdIntStream() {
  if (handle != nullptr) handle->Release();
  handle = nullptr;
}

HRESULT KELNmdIntStream::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_NOINTERFACE;
  *ppv = nullptr;
  if (!kel::SameGuid(riid, IID_IStream)) return E_NOINTERFACE;
  AddRef();
  *ppv = static_cast<KELIFStream*>(this);
  return S_OK;
}

uint32_t KELNmdIntStream::AddRef() {
  // The handle's count moves in step with refCount: after two AddRef calls refCount is 3 and this
  // object holds three handle references.
  if (handle != nullptr) handle->AddRef();
  return ++refCount;
}

uint32_t KELNmdIntStream::Release() {
  if (refCount <= 1) {
    // Close must come before the delete, because the destructor gives up the last handle reference
    // and nulls the pointer.
    if (handle != nullptr) handle->Close(0);
    delete this;
    return 0;
  }
  if (handle != nullptr) handle->Release();
  return --refCount;
}

HRESULT KELNmdIntStream::Read(void* buffer, uint32_t count, uint32_t* read) {
  if (handle == nullptr) {
    if (read != nullptr) *read = 0;
    return STG_E_REVERTED;
  }
  return handle->ReadBytes(buffer, count, read);
}

HRESULT KELNmdIntStream::Write(const void* buffer, uint32_t count, uint32_t* written) {
  if (handle == nullptr) {
    if (written != nullptr) *written = 0;
    return STG_E_REVERTED;
  }
  return handle->WriteBytes(buffer, count, written);
}

HRESULT KELNmdIntStream::Seek(LARGE_INTEGER, uint32_t, ULARGE_INTEGER*) {
  return STG_E_UNIMPLEMENTEDFUNCTION;
}

HRESULT KELNmdIntStream::SetSize(ULARGE_INTEGER) { return STG_E_UNIMPLEMENTEDFUNCTION; }

HRESULT KELNmdIntStream::CopyTo(KELIFStream* destination, ULARGE_INTEGER count,
                                ULARGE_INTEGER* read, ULARGE_INTEGER* written) {
  if (destination == nullptr || read == nullptr || written == nullptr) return E_FAIL;
  if (handle == nullptr) return STG_E_REVERTED;
  const uint64_t wanted = count.QuadPart;
  const uint32_t chunk = wanted < kCopyChunk ? static_cast<uint32_t>(wanted) : kCopyChunk;
  // A count of 0 still allocates one byte, so the zero-length probe below gets a real buffer.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[chunk == 0 ? 1 : chunk]);
  if (buffer == nullptr) return STG_E_INSUFFICIENTMEMORY;
  uint64_t totalRead = 0;
  uint64_t totalWritten = 0;
  // Even a copy of nothing needs a source that can be read.
  uint32_t none = 0;
  HRESULT checked = handle->ReadBytes(buffer.get(), 0, &none);
  if (checked != S_OK) return checked;
  while (totalRead < wanted) {
    const uint64_t left = wanted - totalRead;
    // For a count of 2.5 MiB the requests are 1 MiB, 1 MiB and 0.5 MiB.
    const uint32_t ask = left < chunk ? static_cast<uint32_t>(left) : chunk;
    uint32_t got = 0;
    HRESULT rc = handle->ReadBytes(buffer.get(), ask, &got);
    if (rc != S_OK) return rc;
    if (got == 0) break;
    totalRead += got;
    uint32_t put = 0;
    rc = destination->Write(buffer.get(), got, &put);
    // Pieces from earlier rounds have already gone to the destination when this returns, and the
    // totals are not reported.
    if (rc != S_OK) return rc;
    totalWritten += put;
    // A short write still ends in S_OK: if 100 bytes are read and 60 accepted, the totals are 100
    // and 60, so callers must compare them.
    if (got < ask || put < got) break;  // the end of the data, or a full destination
  }
  read->QuadPart = totalRead;
  written->QuadPart = totalWritten;
  return S_OK;
}

HRESULT KELNmdIntStream::Commit(uint32_t) {
  return handle != nullptr ? handle->Commit() : STG_E_REVERTED;
}

HRESULT KELNmdIntStream::Revert() { return S_OK; }

HRESULT KELNmdIntStream::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) {
  return STG_E_UNIMPLEMENTEDFUNCTION;
}

HRESULT KELNmdIntStream::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) {
  return STG_E_UNIMPLEMENTEDFUNCTION;
}

HRESULT KELNmdIntStream::Stat(STATSTG* stat, uint32_t statFlag) {
  // Without a handle, a null stat is reported ahead of the reverted state.
  if (handle == nullptr) return stat == nullptr ? E_FAIL : STG_E_REVERTED;
  return handle->Stat(stat, statFlag);
}

HRESULT KELNmdIntStream::Clone(KELIFStream**) { return STG_E_UNIMPLEMENTEDFUNCTION; }

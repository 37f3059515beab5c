// KELNmdStream: a stream read and written from its start.
#include "kelsyscompfile/storage.h"
#include "src/contracts/owners.h"
#include "src/wrapper/holders.h"

KELNmdStream::KELNmdStream() : _holder(nullptr) {}

KELNmdStream::~KELNmdStream() { delete _holder; }

KELNmdStream::KELNmdStream(const KELNmdStream& other) : _holder(other._holder) {}

KELNmdStream& KELNmdStream::operator=(const KELNmdStream& other) {
  _holder = other._holder;
  return *this;
}

HRESULT KELNmdStream::Write(const void* bytes, uint32_t count, uint32_t* written) {
  if (_holder == nullptr || _holder->stream == nullptr) return STG_E_INVALIDHANDLE;
  // The count is needed below even when the caller gave no place for it.
  uint32_t local = 0;
  uint32_t* reported = written != nullptr ? written : &local;
  *reported = 0;
  HRESULT rc = _holder->stream->Write(bytes, count, reported);
  if (_holder->written == 0) {
    // The first write through the wrapper replaces the stream's content.
    ULARGE_INTEGER size;
    size.QuadPart = *reported;
    _holder->stream->SetSize(size);
  }
  _holder->written += *reported;
  if (KEL_FAILED(rc)) return rc;
  return _holder->stream->Commit(STGC_DEFAULT);
}

HRESULT KELNmdStream::Read(void* buffer, uint32_t count, uint32_t* read) {
  if (_holder == nullptr || _holder->stream == nullptr) return STG_E_INVALIDHANDLE;
  return _holder->stream->Read(buffer, count, read);
}

HRESULT KELNmdStream::Stat(STATSTG* stat, uint32_t statFlag) {
  if (_holder == nullptr || _holder->stream == nullptr) return STG_E_INVALIDHANDLE;
  return _holder->stream->Stat(stat, statFlag);
}

HRESULT KELNmdStream::Close() {
  if (_holder != nullptr) kel::ReleaseInto(&_holder->stream);
  delete this;
  return S_OK;
}

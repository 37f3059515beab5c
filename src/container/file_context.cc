#include "src/container/file_context.h"

KELNmdFileContext::KELNmdFileContext() : byteArray(nullptr), mode(0) {}

KELNmdFileContext::~KELNmdFileContext() {
  if (byteArray != nullptr) byteArray->Release();
  byteArray = nullptr;
}

HRESULT KELNmdFileContext::SetSize(uint32_t size) {
  if (byteArray == nullptr) return STG_E_INVALIDPOINTER;
  ULARGE_INTEGER value;
  value.QuadPart = size;
  return byteArray->SetSize(value);
}

HRESULT KELNmdFileContext::GetSize(uint32_t* size) {
  if (byteArray == nullptr) return STG_E_INVALIDPOINTER;
  STATSTG stat = {};
  HRESULT rc = byteArray->Stat(&stat, STATFLAG_NONAME);
  if (rc != S_OK) return rc;
  *size = stat.cbSize.LowPart;
  return S_OK;
}

HRESULT KELNmdFileContext::Write(const void* buffer, uint32_t count, uint32_t offset) {
  if (byteArray == nullptr) return STG_E_INVALIDPOINTER;
  ULARGE_INTEGER at;
  at.QuadPart = offset;
  uint32_t written = 0;
  HRESULT rc = byteArray->WriteAt(at, buffer, count, &written);
  if (rc == S_OK && written != count) rc = STG_E_WRITEFAULT;
  return rc;
}

HRESULT KELNmdFileContext::Read(uint32_t runOffset, uint32_t runLength, uint32_t offsetInRun,
                                uint32_t wanted, void* buffer, uint32_t* read) {
  *read = 0;
  if (byteArray == nullptr) return STG_E_INVALIDPOINTER;
  if (offsetInRun >= runLength) return S_OK;
  uint32_t count = runLength - offsetInRun;
  if (wanted < count) count = wanted;
  ULARGE_INTEGER at;
  at.QuadPart = static_cast<uint64_t>(runOffset) + offsetInRun;
  uint32_t got = 0;
  HRESULT rc = byteArray->ReadAt(at, buffer, count, &got);
  if (got > count) got = count;
  *read = rc == S_OK ? got : 0;
  return rc;
}

HRESULT KELNmdFileContext::Flush() {
  if (byteArray == nullptr) return STG_E_INVALIDPOINTER;
  return byteArray->Flush();
}

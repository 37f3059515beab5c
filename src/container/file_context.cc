/*
 * Passes reads, writes, size changes and flushes on to the byte array, turning a short write into
 * an error and keeping reads inside their run. CheckReach keeps two bounds between calls, the
 * highest offset known to be addressable and the lowest known not to be, and probes the byte array
 * only for offsets between them.
 */
#include "src/container/file_context.h"

namespace {

// Reach is asked for the whole window around an offset at once, so that a
// growing container asks once per window rather than once per run.
constexpr uint64_t kReachWindow = 0x100000;

}  // namespace

KELNmdFileContext::KELNmdFileContext()
    : byteArray(nullptr), mode(0), _reached(0), _unreachable(UINT64_MAX) {}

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
  // Positions are 32-bit: a byte array at 4 GiB or beyond has no room left,
  // and must not look small.
  *size = stat.cbSize.HighPart != 0 ? UINT32_MAX : stat.cbSize.LowPart;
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
  // The sum is taken in 64 bits, so that a run near 4 GiB does not wrap to the start.
  at.QuadPart = static_cast<uint64_t>(runOffset) + offsetInRun;
  uint32_t got = 0;
  HRESULT rc = byteArray->ReadAt(at, buffer, count, &got);
  // A count above what was asked for must not lead callers past the bytes they requested.
  if (got > count) got = count;
  *read = rc == S_OK ? got : 0;
  return rc;
}

HRESULT KELNmdFileContext::Flush() {
  if (byteArray == nullptr) return STG_E_INVALIDPOINTER;
  return byteArray->Flush();
}

bool KELNmdFileContext::Addressable(uint64_t offset) {
  ULARGE_INTEGER at;
  at.QuadPart = offset;
  uint8_t probe = 0;
  uint32_t got = 0;
  return byteArray->ReadAt(at, &probe, 1, &got) != STG_E_SEEKERROR;
}

HRESULT KELNmdFileContext::CheckReach(uint64_t offset) {
  if (byteArray == nullptr) return STG_E_INVALIDPOINTER;
  if (offset <= _reached) return S_OK;
  if (offset >= _unreachable) return STG_E_MEDIUMFULL;
  // Setting the low 20 bits gives the last byte of the window: offset 0x120000 gives 0x1FFFFF.
  const uint64_t windowEnd = offset | (kReachWindow - 1);
  if (windowEnd < _unreachable && Addressable(windowEnd)) {
    _reached = windowEnd;
    return S_OK;
  }
  // The limit may lie inside this window, above the offset, so the offset still gets a probe of
  // its own.
  if (windowEnd < _unreachable) _unreachable = windowEnd;
  if (!Addressable(offset)) {
    _unreachable = offset;
    return STG_E_MEDIUMFULL;
  }
  _reached = offset;
  return S_OK;
}

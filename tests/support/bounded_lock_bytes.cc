/*
 * Keeps the array's content in a public string and checks the start of each read and write, and
 * each new size, against a fixed limit. Only a write can carry the content past that limit, and
 * the crossing mode chosen at construction decides whether it does and what the caller is told.
 * The object counts its references and deletes itself at the last release.
 */
#include "tests/support/bounded_lock_bytes.h"

#include <cstring>

namespace kel {
namespace test {

namespace {
bool SameIid(const IID& a, const IID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
}  // namespace

BoundedLockBytes::BoundedLockBytes(uint64_t limit, Crossing crossing)
    : _limit(limit), _crossing(crossing) {}

HRESULT BoundedLockBytes::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return STG_E_INVALIDPOINTER;
  *ppv = nullptr;
  if (!SameIid(riid, IID_ILockBytes) && !SameIid(riid, IID_IUnknown)) return E_NOINTERFACE;
  AddRef();
  *ppv = static_cast<KELILockBytes*>(this);
  return S_OK;
}

uint32_t BoundedLockBytes::Release() {
  if (_refCount <= 1) {
    delete this;
    return 0;
  }
  return --_refCount;
}

HRESULT BoundedLockBytes::ReadAt(ULARGE_INTEGER offset, void* buffer, uint32_t count,
                                 uint32_t* read) {
  if (read != nullptr) *read = 0;
  // Only the start is checked, so a read from below the limit can also return bytes that a
  // crossing write left past it.
  if (offset.QuadPart >= _limit) return STG_E_SEEKERROR;
  uint32_t n = 0;
  if (offset.QuadPart < bytes.size()) {
    uint64_t available = bytes.size() - offset.QuadPart;
    // With 10 bytes held, 8 asked for at offset 6 give 4. A start at or past the content's end but
    // below the limit succeeds with 0.
    n = available < count ? static_cast<uint32_t>(available) : count;
    std::memcpy(buffer, bytes.data() + offset.QuadPart, n);
  }
  if (read != nullptr) *read = n;
  return S_OK;
}

HRESULT BoundedLockBytes::WriteAt(ULARGE_INTEGER offset, const void* buffer, uint32_t count,
                                  uint32_t* written) {
  if (written != nullptr) *written = 0;
  if (offset.QuadPart >= _limit) return STG_E_SEEKERROR;
  const uint64_t end = offset.QuadPart + count;
  // With a limit of 100, 10 bytes at 90 end exactly there and don't cross; at 95 they end at 105
  // and do.
  const bool crosses = end > _limit;
  if (crosses && _crossing == Crossing::kRefused) return STG_E_MEDIUMFULL;
  // Growing fills the gap between the old end and the offset with zero bytes.
  if (end > bytes.size()) bytes.resize(static_cast<size_t>(end));
  if (count != 0) std::memcpy(&bytes[static_cast<size_t>(offset.QuadPart)], buffer, count);
  // The data is already in the array here, though the caller is told that 0 bytes were written.
  if (crosses && _crossing == Crossing::kGrowsThenFails) return STG_E_MEDIUMFULL;
  if (written != nullptr) *written = count;
  return S_OK;
}

HRESULT BoundedLockBytes::SetSize(ULARGE_INTEGER size) {
  if (size.QuadPart >= _limit) return STG_E_SEEKERROR;
  bytes.resize(static_cast<size_t>(size.QuadPart));
  return S_OK;
}

HRESULT BoundedLockBytes::Stat(STATSTG* stat, uint32_t) {
  if (stat == nullptr) return STG_E_INVALIDPOINTER;
  std::memset(stat, 0, sizeof *stat);
  stat->type = STGTY_LOCKBYTES;
  stat->cbSize.QuadPart = bytes.size();
  return S_OK;
}

}  // namespace test
}  // namespace kel

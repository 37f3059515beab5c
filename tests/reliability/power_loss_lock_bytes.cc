/*
 * Passes calls through to a memory byte array and, once a write or size change has succeeded
 * there, appends a copy of it to a journal in call order. A flush adds only a marker to that
 * journal and does not reach the inner array. Replay is separate from recording: TearPoints lists
 * where a journaled write may break, and ApplyOp puts one operation, whole or in part, onto an
 * image that the caller carries from one operation to the next.
 */
#include "tests/reliability/power_loss_lock_bytes.h"

#include <cstring>

#include "kelsyscompfile/functions.h"

namespace kel {
namespace test {

namespace {
bool SameIid(const IID& a, const IID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
constexpr uint64_t kSector = 512;
}  // namespace

PowerLossLockBytes::PowerLossLockBytes() : _inner(nullptr) {
  KELNmdCreateMemILockBytes(&_inner, nullptr, 0, 1);
}

PowerLossLockBytes::~PowerLossLockBytes() {
  if (_inner != nullptr) _inner->Release();
}

std::string PowerLossLockBytes::Bytes() {
  void* block = nullptr;
  uint64_t size = 0;
  if (KELNmdGetMemFromILockBytes(_inner, &block, &size) != S_OK || block == nullptr) return "";
  return std::string(static_cast<const char*>(block), static_cast<size_t>(size));
}

HRESULT PowerLossLockBytes::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return STG_E_INVALIDPOINTER;
  *ppv = nullptr;
  // The reference is taken before the pointer is handed out, so the caller owes one Release. For
  // any other interface the out pointer has already been set to null.
  if (SameIid(riid, IID_ILockBytes) || SameIid(riid, IID_IUnknown)) {
    AddRef();
    *ppv = static_cast<KELILockBytes*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

uint32_t PowerLossLockBytes::AddRef() { return ++_refCount; }

uint32_t PowerLossLockBytes::Release() {
  // The last reference deletes the object and returns at once, because the count is a member and
  // must not be touched afterwards.
  if (_refCount == 1) {
    delete this;
    return 0;
  }
  return --_refCount;
}

HRESULT PowerLossLockBytes::ReadAt(ULARGE_INTEGER offset, void* buffer, uint32_t count,
                                   uint32_t* read) {
  return _inner->ReadAt(offset, buffer, count, read);
}

HRESULT PowerLossLockBytes::WriteAt(ULARGE_INTEGER offset, const void* buffer, uint32_t count,
                                    uint32_t* written) {
  HRESULT rc = _inner->WriteAt(offset, buffer, count, written);
  // A failed or empty write leaves no entry. The bytes are copied because the caller may reuse its
  // buffer after the call.
  if (rc == S_OK && count != 0) {
    _journal.push_back(
        {Op::kWrite, offset.QuadPart, std::string(static_cast<const char*>(buffer), count), _step});
  }
  return rc;
}

HRESULT PowerLossLockBytes::Flush() {
  _journal.push_back({Op::kFlush, 0, std::string(), _step});
  return S_OK;
}

HRESULT PowerLossLockBytes::SetSize(ULARGE_INTEGER size) {
  HRESULT rc = _inner->SetSize(size);
  if (rc == S_OK) _journal.push_back({Op::kSetSize, size.QuadPart, std::string(), _step});
  return rc;
}

HRESULT PowerLossLockBytes::LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length,
                                       uint32_t lockType) {
  return _inner->LockRegion(offset, length, lockType);
}

HRESULT PowerLossLockBytes::UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length,
                                         uint32_t lockType) {
  return _inner->UnlockRegion(offset, length, lockType);
}

HRESULT PowerLossLockBytes::Stat(STATSTG* stat, uint32_t statFlag) {
  return _inner->Stat(stat, statFlag);
}

std::vector<uint64_t> TearPoints(const PowerLossLockBytes::Op& op) {
  std::vector<uint64_t> points;
  if (op.kind != PowerLossLockBytes::Op::kWrite) return points;
  const uint64_t end = op.offset + op.data.size();
  // Starts at the first boundary past the offset, even when the offset lies on one. A write of
  // 1500 bytes at 100 gives 512, 1024 and 1536; one of 512 bytes at 512 ends at 1024 and gives
  // none.
  for (uint64_t at = (op.offset / kSector + 1) * kSector; at < end; at += kSector) {
    points.push_back(at);
  }
  return points;
}

void ApplyOp(const PowerLossLockBytes::Op& op, Survival how, uint64_t tear, std::string* image) {
  if (how == Survival::kLost || op.kind == PowerLossLockBytes::Op::kFlush) return;
  // A size change has no torn form: unless lost, it applies whole, and growth reads as zeros.
  if (op.kind == PowerLossLockBytes::Op::kSetSize) {
    image->resize(static_cast<size_t>(op.offset), '\0');
    return;
  }
  uint64_t from = op.offset;
  uint64_t to = op.offset + op.data.size();
  if (how == Survival::kHead) to = tear;
  if (how == Survival::kTail) from = tear;
  // Grows the image only as far as the surviving part reaches. When a tail survives beyond the old
  // end, the gap before it stays zero.
  if (image->size() < to) image->resize(static_cast<size_t>(to), '\0');
  // The source skips what was cut off the front: for a write at 100 torn at 512, the tail starts
  // 412 bytes into the data.
  std::memcpy(&(*image)[static_cast<size_t>(from)], op.data.data() + (from - op.offset),
              static_cast<size_t>(to - from));
}

}  // namespace test
}  // namespace kel

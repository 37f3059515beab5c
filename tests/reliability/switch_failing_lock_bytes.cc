/*
 * Passes calls through to an inner byte array and, once armed, makes a single one fail: a write at
 * offset 0, or the first flush after such a write. Arm sets the moment and the code to return.
 * WriteAt and Flush share that state, and the one that fails disarms it, so later calls go through
 * again. The inner object stays referenced from construction to destruction.
 */
#include "tests/reliability/switch_failing_lock_bytes.h"

#include <cstring>

namespace kel {
namespace test {

namespace {
bool SameIid(const IID& a, const IID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
}  // namespace

SwitchFailingLockBytes::SwitchFailingLockBytes(KELILockBytes* inner) : _inner(inner) {
  _inner->AddRef();
}

SwitchFailingLockBytes::~SwitchFailingLockBytes() { _inner->Release(); }

// Starts afresh: a write at offset 0 made before arming does not count towards the flush to fail.
void SwitchFailingLockBytes::Arm(Moment moment, HRESULT code) {
  _armed = true;
  _fired = false;
  _envelopeWritten = false;
  _moment = moment;
  _code = code;
}

HRESULT SwitchFailingLockBytes::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return STG_E_INVALIDPOINTER;
  *ppv = nullptr;
  if (SameIid(riid, IID_ILockBytes) || SameIid(riid, IID_IUnknown)) {
    AddRef();
    *ppv = static_cast<KELILockBytes*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

uint32_t SwitchFailingLockBytes::AddRef() { return ++_refCount; }

uint32_t SwitchFailingLockBytes::Release() {
  // Kept in a local because the members are gone after the delete.
  const uint32_t left = --_refCount;
  if (left == 0) delete this;
  return left;
}

HRESULT SwitchFailingLockBytes::ReadAt(ULARGE_INTEGER offset, void* buffer, uint32_t count,
                                       uint32_t* read) {
  return _inner->ReadAt(offset, buffer, count, read);
}

HRESULT SwitchFailingLockBytes::WriteAt(ULARGE_INTEGER offset, const void* buffer, uint32_t count,
                                        uint32_t* written) {
  if (_armed && offset.QuadPart == 0) {
    if (_moment == kEnvelopeWrite) {
      // The inner object never sees this write, so its bytes stay as they were.
      _armed = false;
      _fired = true;
      if (written != nullptr) *written = 0;
      return _code;
    }
    // The write still goes through below; when the flush then fails, the inner object has been
    // given the envelope but not flushed.
    _envelopeWritten = true;
  }
  return _inner->WriteAt(offset, buffer, count, written);
}

HRESULT SwitchFailingLockBytes::Flush() {
  if (_armed && _moment == kFlushAfterEnvelope && _envelopeWritten) {
    _armed = false;
    _fired = true;
    return _code;
  }
  return _inner->Flush();
}

HRESULT SwitchFailingLockBytes::SetSize(ULARGE_INTEGER size) { return _inner->SetSize(size); }

HRESULT SwitchFailingLockBytes::LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length,
                                           uint32_t lockType) {
  return _inner->LockRegion(offset, length, lockType);
}

HRESULT SwitchFailingLockBytes::UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length,
                                             uint32_t lockType) {
  return _inner->UnlockRegion(offset, length, lockType);
}

HRESULT SwitchFailingLockBytes::Stat(STATSTG* stat, uint32_t statFlag) {
  return _inner->Stat(stat, statFlag);
}

}  // namespace test
}  // namespace kel

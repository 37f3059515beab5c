/*
 * Stands in front of a memory byte array and decides, before passing on a read, write, flush, size
 * change or stat, whether to answer with an error instead. Each kind of operation has its own call
 * counter and one range of failing call numbers, which the test sets relative to the calls already
 * made. The test's own access to the content goes straight to the inner array, so it is neither
 * counted nor failed.
 */
#include "tests/support/failing_lock_bytes.h"

#include <cstring>

#include "kelsyscompfile/functions.h"

namespace kel {
namespace test {

namespace {
bool SameIid(const IID& a, const IID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
}  // namespace

FailingLockBytes::FailingLockBytes()
    : _inner(nullptr),
      _refCount(1),
      _calls{},
      _failFrom{},
      _failTo{},
      _failCode{},
      _passMemIdentity(true) {
  // The inner array belongs to this object, which releases it in its destructor.
  KELNmdCreateMemILockBytes(&_inner, nullptr, 0, 1);
}

FailingLockBytes::~FailingLockBytes() {
  if (_inner != nullptr) _inner->Release();
}

void FailingLockBytes::FailFrom(Op op, uint32_t nth, HRESULT code) {
  // The range is stored in absolute call numbers: after 5 calls, an nth of 2 makes call 7 the
  // first to fail.
  _failFrom[op] = _calls[op] + nth;
  // Clears the end that an earlier FailOnly may have left, so the failures go on until Heal or a
  // new range.
  _failTo[op] = 0;
  _failCode[op] = code;
}

void FailingLockBytes::FailOnly(Op op, uint32_t nth, HRESULT code) {
  _failFrom[op] = _calls[op] + nth;
  // Start and end are the same call, so the one after it passes again without Heal.
  _failTo[op] = _failFrom[op];
  _failCode[op] = code;
}

void FailingLockBytes::Heal() {
  // A zero start alone turns the range off. The call counters stay, so a later range still counts
  // from the present.
  for (int i = 0; i < kOpCount; ++i) _failFrom[i] = 0;
}

bool FailingLockBytes::Fails(Op op, HRESULT* code) {
  // Failed calls are counted too, which is what lets a FailOnly range be passed.
  ++_calls[op];
  if (_failFrom[op] != 0 && _calls[op] >= _failFrom[op] &&
      (_failTo[op] == 0 || _calls[op] <= _failTo[op])) {
    *code = _failCode[op];
    return true;
  }
  return false;
}

std::string FailingLockBytes::Bytes() {
  void* block = nullptr;
  uint64_t size = 0;
  if (KELNmdGetMemFromILockBytes(_inner, &block, &size) != S_OK || block == nullptr) return "";
  // The string is a copy, so later writes to the array don't change what the test holds.
  return std::string(static_cast<const char*>(block), static_cast<size_t>(size));
}

void FailingLockBytes::SetBytes(const std::string& bytes) {
  ULARGE_INTEGER size;
  size.QuadPart = 0;
  // Cut to nothing first, so that shorter new content keeps no tail of the old. Empty content
  // needs no write after this.
  _inner->SetSize(size);
  ULARGE_INTEGER at;
  at.QuadPart = 0;
  uint32_t written = 0;
  if (!bytes.empty()) {
    _inner->WriteAt(at, bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
  }
}

HRESULT FailingLockBytes::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return STG_E_INVALIDPOINTER;
  *ppv = nullptr;
  if (SameIid(riid, IID_ILockBytes) || SameIid(riid, IID_IUnknown)) {
    AddRef();
    *ppv = static_cast<KELILockBytes*>(this);
    return S_OK;
  }
  if (_passMemIdentity && SameIid(riid, IID_KELNmdMemLockBytes)) {
    // The reference handed out here is the inner array's, so RefCount of this object doesn't show
    // it.
    return _inner->QueryInterface(riid, ppv);
  }
  return E_NOINTERFACE;
}

uint32_t FailingLockBytes::AddRef() { return ++_refCount; }

uint32_t FailingLockBytes::Release() {
  // The object is gone after the delete, so this path returns a plain 0 and touches no member.
  if (_refCount == 1) {
    delete this;
    return 0;
  }
  return --_refCount;
}

HRESULT FailingLockBytes::ReadAt(ULARGE_INTEGER offset, void* buffer, uint32_t count,
                                 uint32_t* read) {
  HRESULT code;
  if (Fails(kReadAt, &code)) {
    // The inner array would have set the count, so a failure that skips it must clear it here.
    if (read != nullptr) *read = 0;
    return code;
  }
  return _inner->ReadAt(offset, buffer, count, read);
}

HRESULT FailingLockBytes::WriteAt(ULARGE_INTEGER offset, const void* buffer, uint32_t count,
                                  uint32_t* written) {
  HRESULT code;
  if (Fails(kWriteAt, &code)) {
    if (written != nullptr) *written = 0;
    return code;
  }
  return _inner->WriteAt(offset, buffer, count, written);
}

HRESULT FailingLockBytes::Flush() {
  HRESULT code;
  if (Fails(kFlush, &code)) return code;
  // A memory array has nothing to make durable.
  _inner->Flush();
  // The inner array's answer is dropped, so a flush fails only when the test asks for it.
  return S_OK;
}

HRESULT FailingLockBytes::SetSize(ULARGE_INTEGER size) {
  HRESULT code;
  if (Fails(kSetSize, &code)) return code;
  return _inner->SetSize(size);
}

HRESULT FailingLockBytes::LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length,
                                     uint32_t lockType) {
  // Region locks have no counter and no failing range; the inner array's answer goes back
  // unchanged.
  return _inner->LockRegion(offset, length, lockType);
}

HRESULT FailingLockBytes::UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length,
                                       uint32_t lockType) {
  return _inner->UnlockRegion(offset, length, lockType);
}

HRESULT FailingLockBytes::Stat(STATSTG* stat, uint32_t statFlag) {
  HRESULT code;
  if (Fails(kStat, &code)) return code;
  return _inner->Stat(stat, statFlag);
}

}  // namespace test
}  // namespace kel

/*
 * Serves reads and writes from one in-memory vector and lets a test decide which calls fail.
 * Reads, writes, flushes and size changes enter the log before anything else happens, so a call
 * that then fails is still recorded, while Stat leaves no entry. The failure counters are shared
 * state that successive writes or flushes count down.
 */
#include "tests/container/scripted_lock_bytes.h"

#include <cstring>

#include "src/contracts/guid.h"

namespace kel {
namespace test {

std::vector<ScriptedLockBytes::Call> ScriptedLockBytes::Calls(char op) const {
  std::vector<Call> out;
  for (const Call& c : calls) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

std::string ScriptedLockBytes::Ops() const {
  std::string out;
  for (const Call& c : calls) out.push_back(c.op);
  return out;
}

HRESULT ScriptedLockBytes::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_NOINTERFACE;
  *ppv = nullptr;
  if (!SameGuid(riid, IID_ILockBytes)) return E_NOINTERFACE;
  AddRef();
  *ppv = static_cast<KELILockBytes*>(this);
  return S_OK;
}

HRESULT ScriptedLockBytes::ReadAt(ULARGE_INTEGER offset, void* buffer, uint32_t count,
                                  uint32_t* read) {
  calls.push_back({'R', offset.QuadPart, count});
  uint32_t n = 0;
  if (offset.QuadPart < bytes.size()) {
    uint64_t available = bytes.size() - offset.QuadPart;
    // A read that runs past the end is cut short and still succeeds: with 10 bytes held, offset 8
    // and count 4 give n = 2, and offset 10 gives 0 without touching the buffer.
    n = available < count ? static_cast<uint32_t>(available) : count;
    std::memcpy(buffer, bytes.data() + offset.QuadPart, n);
  }
  if (read != nullptr) *read = n;
  return S_OK;
}

HRESULT ScriptedLockBytes::WriteAt(ULARGE_INTEGER offset, const void* buffer, uint32_t count,
                                   uint32_t* written) {
  calls.push_back({'W', offset.QuadPart, count});
  if (written != nullptr) *written = 0;
  // A countdown of 2 lets one write pass and fails the next. At 0 it is spent, so later writes
  // succeed again. The failing write leaves the bytes unchanged and reports 0 written.
  if (failWriteAfter > 0 && --failWriteAfter == 0) return failWriteCode;
  uint64_t end = offset.QuadPart + count;
  if (end > bytes.size()) bytes.resize(end);
  if (count != 0) std::memcpy(bytes.data() + offset.QuadPart, buffer, count);
  if (written != nullptr) *written = count;
  return S_OK;
}

HRESULT ScriptedLockBytes::Flush() {
  calls.push_back({'F', 0, 0});
  if (failFlushAfter > 0 && --failFlushAfter == 0) return failFlushCode;
  return flushAnswer;
}

HRESULT ScriptedLockBytes::SetSize(ULARGE_INTEGER size) {
  calls.push_back({'S', size.QuadPart, 0});
  if (failSetSize) return STG_E_MEDIUMFULL;
  bytes.resize(size.QuadPart);
  return S_OK;
}

HRESULT ScriptedLockBytes::Stat(STATSTG* stat, uint32_t) {
  if (failStat) return STG_E_ACCESSDENIED;
  std::memset(stat, 0, sizeof *stat);
  stat->type = STGTY_LOCKBYTES;
  stat->cbSize.QuadPart = bytes.size() + reportedExtra;
  return S_OK;
}

}  // namespace test
}  // namespace kel

/*
 * Gives the current time, identifiers and name suffixes unlikely to repeat, and moves, deletes and
 * secures files by path. KELNmdMakeUniqueSuffix builds on the other two: KELNmdMakeUniqueId fills
 * 16 bytes, and KELNmdFormatUniqueSuffix turns them into text. The identifiers share two
 * process-wide atomics; the file operations keep no state.
 */
#include "src/bytearrays/file_ops.h"

#include <atomic>
#include <new>

#include "kelsyscompfile/functions.h"
#include "src/bytearrays/mapped.h"
#include "src/contracts/clock.h"
#include "src/platform/platform.h"

using kel::Mapped;

namespace {

using kel::platform::Platform;

// Process-wide: the adapter bytes (0 while not yet had, so a machine that
// gains an adapter is asked again) and the identifier counter. Atomics make
// two threads safe against each other; the counter never repeats a value
// before it wraps.
std::atomic<uint32_t> g_adapter{0};
std::atomic<uint32_t> g_counter{0};

void PutBigEndian(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

uint32_t GetLittleEndian(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
         (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

}  // namespace

void KELNmdGetCurrentFileTime(FILETIME* now) {
  if (now != nullptr) *now = kel::Now();
}

HRESULT KELNmdMakeUniqueId(uint8_t id[16]) {
  Platform& platform = Platform::Get();
  uint32_t adapter = g_adapter.load(std::memory_order_relaxed);
  // Two threads may both find 0 and ask the platform; each stores its answer and no lock is
  // needed.
  if (adapter == 0) {
    adapter = platform.AdapterBytes();
    g_adapter.store(adapter, std::memory_order_relaxed);
  }
  PutBigEndian(id, adapter);
  PutBigEndian(id + 4, platform.ProcessId());
  // Only the low 32 bits of the time are kept, to fit its group.
  PutBigEndian(id + 8, static_cast<uint32_t>(platform.CurrentUnixTime()));
  // fetch_add hands each caller a different value, which separates identifiers made within one
  // second.
  PutBigEndian(id + 12, g_counter.fetch_add(1, std::memory_order_relaxed));
  return S_OK;
}

// The groups were written big-endian but are read little-endian: a counter of 1 is stored as 00 00
// 00 01, read as 0x01000000 and printed as "1000000". The longest text is a dot and 4 times 8
// digits, 33 characters, which with the terminator fills `out`.
size_t KELNmdFormatUniqueSuffix(const uint8_t id[16], KELCHAR out[34]) {
  static const char kDigits[] = "0123456789abcdef";
  size_t length = 0;
  out[length++] = u'.';
  for (int word = 0; word < 4; ++word) {
    uint32_t value = GetLittleEndian(id + 4 * word);
    // Hexadecimal without leading zeros; zero itself is one digit.
    int shift = 28;
    while (shift > 0 && (value >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4)
      out[length++] = static_cast<KELCHAR>(kDigits[(value >> shift) & 0xF]);
  }
  out[length] = 0;
  return length;
}

void KELNmdMakeUniqueSuffix(KELCHAR** suffix) {
  if (suffix == nullptr) return;
  uint8_t id[16];
  KELNmdMakeUniqueId(id);
  KELCHAR text[34];
  size_t length = KELNmdFormatUniqueSuffix(id, text);
  KELCHAR* copy = new (std::nothrow) KELCHAR[length + 1]();
  if (copy != nullptr) {
    for (size_t i = 0; i <= length; ++i) copy[i] = text[i];
  }
  *suffix = copy;
}

HRESULT KELNmdMoveFile(const KELCHAR* source, const KELCHAR* target) {
  return Mapped(Platform::Get().MoveFile(source, target));
}

HRESULT KELNmdCopyFileSecurity(const KELCHAR* source, const KELCHAR* target) {
  return Mapped(Platform::Get().CopyFileSecurity(source, target));
}

// Unlike the move above, this drops the platform's error number.
HRESULT KELNmdDeleteFile(const KELCHAR* path) {
  return Platform::Get().DeleteFile(path) == kel::platform::kOk ? S_OK : E_FAIL;
}

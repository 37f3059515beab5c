#include "src/wrapper/token_registry.h"

#include <map>
#include <mutex>

#include "kelsyscompfile/storage_tokens.h"
#include "src/platform/platform.h"

namespace kel {
namespace wrapper {

const KELCHAR kTokenPrefix[6] = {u'I', u'S', u'T', u'O', u':', 0};

namespace {

constexpr int kTokenDigits = 8;

struct Registry {
  std::mutex lock;
  std::map<uint32_t, KELIStorage*> entries;  // each holds one reference
};

// Made on first use and never destroyed, so a host that withdraws a token
// while the process ends finds it still there.
Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

int HexValue(KELCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

bool IsTokenPath(const KELCHAR* path) {
  if (path == nullptr) return false;
  for (int i = 0; i < 5; ++i) {
    if (path[i] != kTokenPrefix[i]) return false;
  }
  return true;
}

bool ParseTokenDigits(const KELCHAR* text, uint32_t* value) {
  *value = 0;
  if (text == nullptr) return false;
  uint32_t number = 0;
  for (int i = 0; i < kTokenDigits; ++i) {
    int v = HexValue(text[i]);
    if (v < 0) return false;
    number = (number << 4) | static_cast<uint32_t>(v);
  }
  // A token is its eight digits and nothing else: a path that goes on names
  // no token, so that no spelling but one opens it.
  if (text[kTokenDigits] != 0) return false;
  *value = number;
  return true;
}

void FormatTokenDigits(uint32_t value, KELCHAR out[9]) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < kTokenDigits; ++i) {
    out[i] = static_cast<KELCHAR>(kDigits[(value >> (28 - 4 * i)) & 0xF]);
  }
  out[kTokenDigits] = 0;
}

HRESULT ResolveStorageToken(const KELCHAR* digits, KELIStorage** storage) {
  *storage = nullptr;
  uint32_t value = 0;
  if (!ParseTokenDigits(digits, &value)) return STG_E_FILENOTFOUND;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  auto found = registry.entries.find(value);
  if (found == registry.entries.end()) return STG_E_FILENOTFOUND;
  // The reference is taken while the entry is sure to hold one.
  found->second->AddRef();
  *storage = found->second;
  return S_OK;
}

}  // namespace wrapper
}  // namespace kel

using kel::wrapper::TheRegistry;

HRESULT KELNmdRegisterStorageToken(KELIStorage* storage, KELCHAR token[9]) {
  if (token != nullptr) token[0] = 0;
  if (storage == nullptr || token == nullptr) return STG_E_INVALIDPARAMETER;
  kel::wrapper::Registry& registry = TheRegistry();
  uint32_t value = 0;
  {
    std::lock_guard<std::mutex> hold(registry.lock);
    if (registry.entries.size() >= 0xFFFFFFFEu) return STG_E_INSUFFICIENTMEMORY;
    // A number nobody can guess from the tokens given out before: drawn from
    // the system's random source, neither 0 nor in use.
    for (int attempt = 0; value == 0 || registry.entries.count(value) != 0; ++attempt) {
      if (attempt == 64 ||
          kel::platform::Platform::Get().FillRandom(&value, sizeof value) != kel::platform::kOk) {
        return STG_E_INSUFFICIENTMEMORY;
      }
    }
    try {
      registry.entries.emplace(value, storage);
    } catch (...) {
      return STG_E_INSUFFICIENTMEMORY;
    }
    storage->AddRef();
  }
  kel::wrapper::FormatTokenDigits(value, token);
  return S_OK;
}

HRESULT KELNmdRevokeStorageToken(const KELCHAR* token) {
  if (token == nullptr) return STG_E_INVALIDPARAMETER;
  if (kel::wrapper::IsTokenPath(token)) token += 5;
  uint32_t value = 0;
  if (!kel::wrapper::ParseTokenDigits(token, &value)) return STG_E_FILENOTFOUND;
  KELIStorage* storage = nullptr;
  {
    kel::wrapper::Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> hold(registry.lock);
    auto found = registry.entries.find(value);
    if (found == registry.entries.end()) return STG_E_FILENOTFOUND;
    storage = found->second;
    registry.entries.erase(found);
  }
  // Released outside the lock: the last release may run the host's code.
  storage->Release();
  return S_OK;
}

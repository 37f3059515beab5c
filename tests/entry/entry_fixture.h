// Shared helpers of the entry-point tests: the STGFORMAT variable and the
// selector restored after each test, owning memory byte arrays.
#ifndef TESTS_ENTRY_ENTRY_FIXTURE_H_
#define TESTS_ENTRY_ENTRY_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kelsyscompfile/kelsyscompfile.h"
#include "src/contracts/settings.h"

namespace kel {
namespace test {

constexpr uint32_t kCreateRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE;
constexpr uint32_t kOpenRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// Saves STGFORMAT and the selector, and puts both back when it goes.
class SelectorGuard {
 public:
  SelectorGuard() : _selector(BackEndSelector()) {
    const char* value = std::getenv("STGFORMAT");
    _had = value != nullptr;
    if (_had) _value = value;
  }
  ~SelectorGuard() {
    if (_had) {
      setenv("STGFORMAT", _value.c_str(), 1);
    } else {
      unsetenv("STGFORMAT");
    }
    SetBackEndSelector(_selector);
  }
  void Set(const char* value) { setenv("STGFORMAT", value, 1); }
  void Unset() { unsetenv("STGFORMAT"); }

 private:
  char _selector;
  bool _had;
  std::string _value;
};

// An empty memory byte array that frees its block when it goes.
inline KELNmdMemLockBytes* NewOwningArray() {
  HRESULT rc = S_OK;
  return new KELNmdMemLockBytes(1, nullptr, 0, rc);
}

}  // namespace test
}  // namespace kel

#endif  // TESTS_ENTRY_ENTRY_FIXTURE_H_

/*
 * Creates the shared converter on the first request unless the global pointer is already set, then
 * returns what that pointer holds.
 */
#include "src/codepage/shared_converter.h"

#include <mutex>
#include <new>

KELNmdCodePage* NmdCPConverter = nullptr;

namespace kel {
namespace codepage {

KELNmdCodePage* SharedConverter() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (NmdCPConverter == nullptr) NmdCPConverter = new (std::nothrow) KELNmdCodePage();
  });
  return NmdCPConverter;
}

}  // namespace codepage
}  // namespace kel

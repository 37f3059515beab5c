// The library's shared converter, NmdCPConverter, made on first need.
#ifndef SRC_CODEPAGE_SHARED_CONVERTER_H_
#define SRC_CODEPAGE_SHARED_CONVERTER_H_

#include "kelsyscompfile/code_page.h"

namespace kel {
namespace codepage {

// NmdCPConverter, made with the default constructor by the first caller if
// still null (safe when two threads ask at once; a converter that a host
// stored there is kept). Never destroyed. Null only when memory ran out at
// that first call.
KELNmdCodePage* SharedConverter();

}  // namespace codepage
}  // namespace kel

#endif  // SRC_CODEPAGE_SHARED_CONVERTER_H_

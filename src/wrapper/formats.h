// Which format a root's old document has, so that a safe save or a rewrite
// writes the new document in it: a standard compound file must stay one, with
// its sector size, for the programs it came from to read it.
#ifndef SRC_WRAPPER_FORMATS_H_
#define SRC_WRAPPER_FORMATS_H_

#include <cstdint>

#include "kelsyscompfile/interfaces.h"

namespace kel {
namespace wrapper {

// The sector size (512 or 4096) of the standard compound file in `bytes`, or
// 0 when they hold none (or it cannot be read).
uint32_t CompoundSectorSize(KELILockBytes* bytes);
// The same of the file at `path`, read through a byte array of its own.
uint32_t CompoundSectorSizeOfFile(const KELCHAR* path);

}  // namespace wrapper
}  // namespace kel

#endif  // SRC_WRAPPER_FORMATS_H_

// Paths of a root opened from a path: the form used for every file operation
// and the names of the temporary document and the backup of a safe save.
#ifndef SRC_WRAPPER_SAFE_SAVE_NAMES_H_
#define SRC_WRAPPER_SAFE_SAVE_NAMES_H_

#include <cstddef>
#include <memory>

#include "kelsyscompfile/types.h"

namespace kel {
namespace wrapper {

// An owned NUL-terminated UTF-16 string.
using WideName = std::unique_ptr<KELCHAR[]>;

size_t WideLength(const KELCHAR* text);
// A copy of `text`, or null when memory ran out.
WideName CopyWide(const KELCHAR* text);

// Whether paths follow Windows rules (backslash separators, the
// extended-length prefix); on POSIX a path is used as given.
#if defined(_WIN32)
constexpr bool kWindowsPaths = true;
#else
constexpr bool kWindowsPaths = false;
#endif

// The path used for every file operation. With Windows rules a path longer
// than 222 characters gets "\\?\" ("\\?\UNC\" and the rest after the leading
// backslashes when it starts with one); otherwise the path as given. Null when
// memory ran out.
WideName OperationPath(const KELCHAR* path, bool windowsRules);

// The safe save's names beside `path`: temp = dir + suffix and backup = dir +
// suffix + "." + name + ".bck", where dir is `path` up to and including its
// last separator ('/', and also '\' with Windows rules) and name the rest.
// STG_E_INSUFFICIENTMEMORY leaves both null.
HRESULT BuildSafeSaveNames(const KELCHAR* path, const KELCHAR* suffix, bool windowsRules,
                           WideName* temp, WideName* backup);

}  // namespace wrapper
}  // namespace kel

#endif  // SRC_WRAPPER_SAFE_SAVE_NAMES_H_

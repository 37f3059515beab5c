/*
 * Builds path strings as owned buffers: each is sized first, then filled by Put, which moves a
 * cursor so that the pieces follow one another. NewWide zero-fills one unit more than asked, so
 * the results end in NUL without a separate write. It gives null when memory ran out, which is
 * tested before filling.
 */
#include "src/wrapper/safe_save_names.h"

#include <new>

#include "src/contracts/names.h"

namespace kel {
namespace wrapper {

namespace {

constexpr size_t kLongPathLimit = 222;
const KELCHAR kLocalPrefix[] = u"\\\\?\\";
const KELCHAR kNetworkPrefix[] = u"\\\\?\\UNC\\";
const KELCHAR kBackupEnd[] = u".bck";

// Appends `text` (length units) at `*at` and moves it on.
void Put(KELCHAR** at, const KELCHAR* text, size_t length) {
  for (size_t i = 0; i < length; ++i) (*at)[i] = text[i];
  *at += length;
}

WideName NewWide(size_t units) { return WideName(new (std::nothrow) KELCHAR[units + 1]()); }

}  // namespace

size_t WideLength(const KELCHAR* text) {
  size_t length = 0;
  if (text != nullptr) {
    while (text[length] != 0) ++length;
  }
  return length;
}

WideName CopyWide(const KELCHAR* text) {
  size_t length = WideLength(text);
  WideName copy = NewWide(length);
  if (copy) {
    KELCHAR* at = copy.get();
    Put(&at, text, length);
  }
  return copy;
}

WideName OperationPath(const KELCHAR* path, bool windowsRules) {
  size_t length = WideLength(path);
  if (!windowsRules || length <= kLongPathLimit) return CopyWide(path);
  // A null path has length 0 and has already left through CopyWide, so reading its first unit is
  // possible here.
  if (path[0] == u'\\') {
    size_t skip = 0;
    while (path[skip] == u'\\') ++skip;
    size_t prefix = WideLength(kNetworkPrefix);
    // The leading backslashes are dropped because the prefix brings its own: a path of 230 units
    // starting with two becomes 8 + 228 = 236 units.
    WideName result = NewWide(prefix + length - skip);
    if (result) {
      KELCHAR* at = result.get();
      Put(&at, kNetworkPrefix, prefix);
      Put(&at, path + skip, length - skip);
    }
    return result;
  }
  size_t prefix = WideLength(kLocalPrefix);
  WideName result = NewWide(prefix + length);
  if (result) {
    KELCHAR* at = result.get();
    Put(&at, kLocalPrefix, prefix);
    Put(&at, path, length);
  }
  return result;
}

HRESULT BuildSafeSaveNames(const KELCHAR* path, const KELCHAR* suffix, bool windowsRules,
                           WideName* temp, WideName* backup) {
  temp->reset();
  backup->reset();
  size_t length = WideLength(path);
  size_t dirLength = 0;
  // The last separator wins, and dirLength counts it in. Without a separator it stays 0 and the
  // whole path is the name.
  for (size_t i = 0; i < length; ++i) {
    if (kel::IsPathSeparator(path[i], windowsRules)) dirLength = i + 1;
  }
  const KELCHAR* name = path + dirLength;
  size_t nameLength = length - dirLength;
  size_t suffixLength = WideLength(suffix);
  size_t endLength = WideLength(kBackupEnd);

  WideName tempName = NewWide(dirLength + suffixLength);
  // This sum must match the five Puts into backupName below. For "a/b.doc" and suffix "x1" it is 2
  // + 2 + 1 + 5 + 4 = 14 units, "a/x1.b.doc.bck", and the temporary name is "a/x1".
  WideName backupName = NewWide(dirLength + suffixLength + 1 + nameLength + endLength);
  // Both buffers exist before either is handed out, so a failure leaves the two results null as
  // reset above.
  if (!tempName || !backupName) return STG_E_INSUFFICIENTMEMORY;
  KELCHAR* at = tempName.get();
  Put(&at, path, dirLength);
  Put(&at, suffix, suffixLength);
  at = backupName.get();
  Put(&at, path, dirLength);
  Put(&at, suffix, suffixLength);
  Put(&at, u".", 1);
  Put(&at, name, nameLength);
  Put(&at, kBackupEnd, endLength);
  *temp = std::move(tempName);
  *backup = std::move(backupName);
  return S_OK;
}

}  // namespace wrapper
}  // namespace kel

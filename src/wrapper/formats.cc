/*
 * Reads a document's sector size from its compound file header, turning each failure into 0, which
 * makes a save create its new document in the selector's format.
 */
#include "src/wrapper/formats.h"

#include "kelsyscompfile/examine.h"
#include "kelsyscompfile/functions.h"

namespace kel {
namespace wrapper {

uint32_t CompoundSectorSize(KELILockBytes* bytes) {
  KELNmdCompoundFileInfo info;
  const HRESULT rc = KELNmdInspectCompoundFile(bytes, &info);
  // S_FALSE counts too if the header was read; answering 0 there would cost a rewritten document
  // its compound format.
  return (rc == S_OK || rc == S_FALSE) && info.headerRead != 0 ? info.sectorSize : 0;
}

uint32_t CompoundSectorSizeOfFile(const KELCHAR* path) {
  KELILockBytes* bytes = nullptr;
  if (KELNmdOpenLargeFileLockBytes(path, STGM_READ | STGM_SHARE_DENY_NONE, &bytes) != S_OK ||
      bytes == nullptr) {
    return 0;
  }
  const uint32_t size = CompoundSectorSize(bytes);
  bytes->Release();
  return size;
}

}  // namespace wrapper
}  // namespace kel

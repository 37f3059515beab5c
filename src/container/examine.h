// Reading a container's layout without opening it: the inspection behind
// KELNmdInspectContainer and the verification behind KELNmdVerifyContainer.
// Both work on a copy of the current catalogue block and the container's own
// decoders, only read the byte array (never outside it) and accept any
// content; nothing of the byte array is changed or kept.
#ifndef SRC_CONTAINER_EXAMINE_H_
#define SRC_CONTAINER_EXAMINE_H_

#include "kelsyscompfile/examine.h"

namespace kel {

// Fills *info (cleared first) from the envelope and the current block of the
// container on `bytes`. S_OK when the whole block was read; otherwise the
// code of what stopped the reading, *info holding what was read before it.
// E_INVALIDARG for null arguments. `bytes` keeps its references.
HRESULT InspectContainer(KELILockBytes* bytes, KELNmdContainerInfo* info);

// Reports every fault found to `callback` (may be null). S_OK when none,
// S_FALSE when some were reported, a failure code (nothing reported) when the
// envelope or the block cannot be read at all.
HRESULT VerifyContainer(KELILockBytes* bytes, KELNmdFaultCallback callback, void* context);

}  // namespace kel

#endif  // SRC_CONTAINER_EXAMINE_H_

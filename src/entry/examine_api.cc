// The exported inspection and verification of own-format documents.
#include "kelsyscompfile/examine.h"
#include "src/container/examine.h"

// No argument is checked here; nulls reach kel::InspectContainer as given.
HRESULT KEL_CALL KELNmdInspectContainer(KELILockBytes* bytes, KELNmdContainerInfo* info) {
  return kel::InspectContainer(bytes, info);
}

// The callback and its context pass through unchanged.
HRESULT KEL_CALL KELNmdVerifyContainer(KELILockBytes* bytes, KELNmdFaultCallback callback,
                                       void* context) {
  return kel::VerifyContainer(bytes, callback, context);
}

// A read-only view of a storage that the host handed over: what a root opened
// on a token with a read-only mode gives out, so that the mode asked for holds
// whatever the storage behind it would allow.
#ifndef SRC_WRAPPER_READ_ONLY_STORAGE_H_
#define SRC_WRAPPER_READ_ONLY_STORAGE_H_

#include "kelsyscompfile/interfaces.h"

namespace kel {
namespace wrapper {

// A new view of `inner` (which gains one reference, given back with the
// view's last Release) in *view. STG_E_INSUFFICIENTMEMORY with *view null.
// The view answers every change (creating, destroying, renaming, class ids,
// times, state bits, moves) with STG_E_ACCESSDENIED, opens children only
// for reading (a write access is STG_E_INVALIDFLAG, as under any read-only
// storage), shows its child storages through views of their own, reports a
// read-only mode in Stat, and commits nothing.
HRESULT MakeReadOnlyStorage(KELIStorage* inner, KELIStorage** view);

}  // namespace wrapper
}  // namespace kel

#endif  // SRC_WRAPPER_READ_ONLY_STORAGE_H_

// The modes that the wrappers pass on. The QXDIR setting they are given is
// the process-wide one (src/contracts/settings.h), read by the caller.
#ifndef SRC_WRAPPER_MODES_H_
#define SRC_WRAPPER_MODES_H_

#include <cstdint>

namespace kel {
namespace wrapper {

// Mode for a child opened through a storage wrapper: bits 28 to 31 cleared,
// STGM_SHARE_EXCLUSIVE added to whatever share bits were given, and for a
// storage STGM_TRANSACTED when `qxdir` is 'T'.
uint32_t ChildStorageMode(uint32_t mode, char qxdir);
uint32_t ChildStreamMode(uint32_t mode);

// Mode for opening an existing document as a root: STGM_TRANSACTED added when
// `qxdir` is 'T'.
uint32_t ExistingRootMode(uint32_t mode, char qxdir);
// Whether a writable open asked with `asked` was made transacted (`opened`)
// by the QXDIR setting: the host expects its writes kept, so a keeping Close
// commits such a root.
bool MadeTransacted(uint32_t asked, uint32_t opened);

// Whether a root on an existing document opened with `mode` (after
// ExistingRootMode) is rewritten aside: it is direct and writable, that is its
// transaction bits are not exactly STGM_TRANSACTED and it asks for access.
bool IsRewrite(uint32_t mode);

// Whether a new document is made read-only, which cannot be.
bool IsReadOnly(uint32_t mode);

}  // namespace wrapper
}  // namespace kel

#endif  // SRC_WRAPPER_MODES_H_

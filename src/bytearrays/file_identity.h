// Questions about a file by its path, for the safe save: is something there,
// which file is it (so that a file can be told apart from one that replaced
// it under the same name), and making a folder's entries durable.
#ifndef SRC_BYTEARRAYS_FILE_IDENTITY_H_
#define SRC_BYTEARRAYS_FILE_IDENTITY_H_

#include <cstdint>
#include <memory>

#include "kelsyscompfile/types.h"
#include "src/platform/platform.h"

// Device and inode of a file: equal identities are one file.
struct KELNmdFileIdentity {
  uint64_t device;
  uint64_t inode;
};

inline bool operator==(const KELNmdFileIdentity& a, const KELNmdFileIdentity& b) {
  return a.device == b.device && a.inode == b.inode;
}

// Looks the whole UTF-16 path up (no narrowing): S_OK when a file is there
// (*identity filled), S_FALSE when nothing is (no such name, or a folder on
// the way is missing), else the mapped failure of the look-up (the answer is
// then unknown). *identity is zero unless S_OK.
HRESULT KELNmdGetFileIdentity(const KELCHAR* path, KELNmdFileIdentity* identity);

// Makes the entries of the folder that holds `path` durable (moves and
// deletes done in it survive a crash). S_OK or the mapped failure.
HRESULT KELNmdSyncParentFolder(const KELCHAR* path);

// Which file the name itself is, a link not followed: S_OK (*identity filled),
// S_FALSE when nothing is there, else the mapped failure.
HRESULT KELNmdGetNameIdentity(const KELCHAR* path, KELNmdFileIdentity* identity);

// Owner, group and permission bits of the file `path` resolves to, read from
// a descriptor opened on it. S_OK or the mapped failure (*security zero).
using KELNmdFileSecurity = kel::platform::FileSecurity;
HRESULT KELNmdGetFileSecurity(const KELCHAR* path, KELNmdFileSecurity* security);

// Gives the file at `path` the security `wanted` when the name is no link and
// names `expected`, a file of this process's with no other name; else
// STG_E_ACCESSDENIED and nothing changes.
HRESULT KELNmdApplyFileSecurity(const KELCHAR* path, const KELNmdFileIdentity& expected,
                                const KELNmdFileSecurity& wanted);

// A second name `newName` for the file `existing` (a hard link). S_OK; S_FALSE
// when the file system has no such names (a move is the way there); else the
// mapped failure (an existing name: STG_E_FILEALREADYEXISTS).
HRESULT KELNmdLinkFile(const KELCHAR* existing, const KELCHAR* newName);

// Moves `source` over `target` in one step, replacing it. S_OK or the mapped failure.
HRESULT KELNmdReplaceFile(const KELCHAR* source, const KELCHAR* target);

// The path of the file `path` names, every link resolved, in *resolved
// (owned). S_OK or the mapped failure (*resolved null).
HRESULT KELNmdResolvePath(const KELCHAR* path, std::unique_ptr<KELCHAR[]>* resolved);

// While one lives, the files that this thread creates are recorded in it
// (`made`, `identity`), owner-only from the start when asked.
using KELNmdCreatedFileRecord = kel::platform::CreatedFileRecord;

inline KELNmdFileIdentity IdentityOfCreated(const KELNmdCreatedFileRecord& record) {
  return KELNmdFileIdentity{record.identity.device, record.identity.inode};
}

#endif  // SRC_BYTEARRAYS_FILE_IDENTITY_H_

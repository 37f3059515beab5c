// KELNmdMemRootHolder: what a root opened on a byte array keeps between its
// open and its Close, above all the old bytes of a safe rewrite.
// KELNmdStorage::OpenRootStg on a byte array (mem_root.cc) makes it.
#ifndef SRC_WRAPPER_MEM_ROOT_H_
#define SRC_WRAPPER_MEM_ROOT_H_

#include <cstdint>
#include <memory>

#include "src/wrapper/holders.h"

class KELNmdMemRootHolder final : public KELNmdStgHolder {
 public:
  KELNmdMemRootHolder();
  // Releases oldStorage, privateArray and byteArray (the base the rest).
  ~KELNmdMemRootHolder() override;

  // Releases the root, then finishes a rewrite: any argument but 1 commits
  // the new document first (as for a new document opened direct) and keeps
  // it; 1 puts the old bytes back and answers E_FAIL. A failed commit puts the
  // old bytes back and is returned.
  HRESULT Close(int discard) override;
  int IsPlain() const override;
  KELIStorage* OldStorage() const override;

  bool InRewrite() const;
  // Empties the host's byte array and writes the pristine old bytes back.
  HRESULT PutOldBytesBack();

  KELILockBytes* byteArray;             // the host's, one reference; set once the open succeeds
  KELIStorage* oldStorage;              // on privateArray, transacted, never committed
  KELILockBytes* privateArray;          // a memory byte array over a copy of the old bytes
  std::unique_ptr<uint8_t[]> pristine;  // the old bytes exactly as they were
  uint64_t pristineSize;
  int created;             // 1 when this open made the document
  int madeTransacted;      // 1 when QXDIR made a direct writable open transacted
};

#endif  // SRC_WRAPPER_MEM_ROOT_H_

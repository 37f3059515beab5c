// KELNmdFileRootHolder: what a root opened from a path keeps between its open
// and its Close, above all the files of a safe save. KELNmdStorage::OpenRootStg
// on a path (file_root.cc) makes it.
#ifndef SRC_WRAPPER_FILE_ROOT_H_
#define SRC_WRAPPER_FILE_ROOT_H_

#include "src/bytearrays/file_identity.h"
#include "src/wrapper/holders.h"
#include "src/wrapper/safe_save_names.h"

class KELNmdFileRootHolder final : public KELNmdStgHolder {
 public:
  KELNmdFileRootHolder();
  // Releases oldStorage (the base releases the rest); renames and deletes
  // nothing.
  ~KELNmdFileRootHolder() override;

  // Releases the root, then finishes the document's files. In a safe save
  // (and for a new document opened direct) any argument but 1 first commits
  // the root; a failed commit puts the old document back and is returned.
  // 1 puts the old document back or deletes the new one. A failed move back
  // leaves both files and returns the move's code.
  HRESULT Close(int discard) override;
  int IsPlain() const override;
  KELIStorage* OldStorage() const override;

  bool InSafeSave() const;
  // Ends a safe save that cannot go on: releases both storages and moves the
  // backup back to the path (then deletes the temporary file). Returns
  // `failure`, or the code of the move back when that fails too (both files
  // then stay).
  HRESULT RollBack(HRESULT failure);
  // Puts the new document in place of the old in one step (a linked save).
  HRESULT ReplaceInOneStep();

  kel::wrapper::WideName path;        // the path of every file operation; null for a token
  KELIStorage* oldStorage;            // the backup, transacted, never committed
  kel::wrapper::WideName tempName;    // the new document during a safe save
  kel::wrapper::WideName backupName;  // the old document during a safe save
  int created;                        // 1 when this open made the document file
  int madeTransacted;                 // 1 when QXDIR made a direct writable open transacted
  // During a safe save: the file moved to the backup name, its owner and
  // permissions as read before, and the temporary document this save made.
  KELNmdFileIdentity movedIdentity{0, 0};
  KELNmdFileSecurity oldSecurity{{0, 0}, 0, 0, 0};
  KELNmdFileIdentity tempIdentity{0, 0};
  // The backup name is a second name of the document, which keeps its own
  // name for the whole save (else the document was moved to the backup name).
  bool linked = false;

 private:
  void ReleaseStorages();
};

#endif  // SRC_WRAPPER_FILE_ROOT_H_

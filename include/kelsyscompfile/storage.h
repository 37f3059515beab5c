// KELNmdStorage and KELNmdStream: plain objects over a storage and a stream,
// for hosts that would rather test result codes than count references.
//
// Hosts never construct or destroy a wrapper: new ones come only from the
// three OpenRootStg functions and from OpenStorage / OpenStream of an open
// storage wrapper, and each ends through its own Close, which destroys it (the
// host's pointer then dangles). Copies share the one holder behind the
// original: only one of a set of copies may be closed, and none of the others
// used after that. A wrapper is used by one thread at a time.
//
// See docs/api.md, section 13: opening a root, the safe save, the `copy`
// parameter, and what each Close does.
#ifndef KELSYSCOMPFILE_STORAGE_H_
#define KELSYSCOMPFILE_STORAGE_H_

#include "kelsyscompfile/interfaces.h"

#ifdef __cplusplus

class KELNmdStgHolder;
class KELNmdStreamHolder;
class KELNmdWrapperAccess;

class KEL_API KELNmdStream {
 public:
  // Copies the holder pointer only; no reference is added.
  KELNmdStream& operator=(const KELNmdStream& other);

  // Writes from the stream's start on, replacing its content: the first
  // write that stores bytes cuts the stream to what it stored; every write is
  // committed at once. STG_E_INVALIDHANDLE once the stream is gone.
  // Reads and writes share one position: after a Read, a write goes on from
  // where the read ended and cuts nothing (docs/api.md, section 13).
  HRESULT Write(const void* bytes, uint32_t count, uint32_t* written);
  // The stream's Read and Stat, unchanged; STG_E_INVALIDHANDLE without stream.
  HRESULT Read(void* buffer, uint32_t count, uint32_t* read);
  HRESULT Stat(STATSTG* stat, uint32_t statFlag);
  // Releases the stream and destroys this wrapper. Always S_OK.
  HRESULT Close();

 private:
  friend class KELNmdStorage;
  friend class KELNmdWrapperAccess;
  KELNmdStream();
  KELNmdStream(const KELNmdStream& other);
  ~KELNmdStream();

  KELNmdStreamHolder* _holder;  // owned; shared by copies
};

class KEL_API KELNmdStorage {
 public:
  // Both copy the holder pointer only; no reference is added.
  KELNmdStorage(const KELNmdStorage& other);
  KELNmdStorage& operator=(const KELNmdStorage& other);

  // Open the child storage or stream `name`, creating it when missing. The
  // child's mode is `mode` without bits 28 to 31, with STGM_SHARE_EXCLUSIVE
  // (and, for storages, STGM_TRANSACTED when QXDIR is "T"). *out is the new
  // wrapper, or null on failure with nothing left allocated.
  HRESULT OpenStorage(const KELCHAR* name, uint32_t mode, KELNmdStorage*& out);
  HRESULT OpenStream(const KELCHAR* name, uint32_t mode, KELNmdStream*& out);

  // One element per call: S_OK with *stat filled (the caller frees its name
  // with KELNmdTaskMemFree), S_FALSE at the end. A nonzero restart starts over
  // at the first element.
  HRESULT EnumElements(STATSTG* stat, short restart);

  // The storage's operations of the same name (Commit with STGC_DEFAULT);
  // STG_E_INVALIDHANDLE without storage.
  HRESULT Stat(STATSTG* stat, uint32_t statFlag);
  HRESULT RenameElement(const KELCHAR* oldName, const KELCHAR* newName);
  HRESULT DestroyElement(const KELCHAR* name);
  HRESULT Commit();
  HRESULT Revert();

  // Ends the wrapper, which is destroyed even when the result is a failure.
  // For roots on a path or a byte array, 1 discards the changes of a safe
  // save and deletes a document that the open created; any other value keeps
  // them (the new document of a safe save or rewrite, and a new document
  // opened direct, is committed first; if that fails, a safe save or rewrite
  // puts the old document back and the failure is returned).
  // A child storage is released without a commit: call Commit() first after
  // creating or renaming elements in it. On a byte array, 1 answers E_FAIL
  // after putting the old bytes back, and a new document is left never
  // committed rather than deleted (docs/api.md, section 13).
  HRESULT Close(int discard);

  // The storage behind the wrapper, without a new reference (valid until
  // Close; not to be released by the host), or null.
  KELIStorage* GetPtrToStgInf();

  // Copies every storage and stream of this storage, at every depth, into
  // `destination`; without a destination, copies a root's old document into
  // the root (during a safe save or rewrite only). Exclusions are refused:
  // the first three arguments must be 0 and null. The copy goes on after a
  // failing element and returns the first failure.
  HRESULT CopyTo(uint32_t excludedCount, const GUID* excludedIids, SNB exclude,
                 KELNmdStorage* destination);

  // Opens or creates the document at `path`. A direct, writable open of an
  // existing document is a safe save: the document is written anew into a
  // temporary file beside it (starting from its old content when `copy` is
  // nonzero) while the old file waits under a backup name, and Close puts the
  // new file in place or the old one back. "ISTO:" and the digits of a token
  // from KELNmdRegisterStorageToken open a root on that storage. *out is the
  // root, or null with nothing left allocated.
  //
  // `copy` is read only by that safe save (and by the rewrite on a byte
  // array below); read-only, transacted, new and token roots ignore it.
  //   copy == 0: the new document starts empty, so Close(0) REPLACES the
  //   document with what was written through the root, and nothing else:
  //     OpenRootStg(u"a.k3", STGM_READWRITE, root, 0);
  //     root->OpenStream(u"body", STGM_READWRITE, s);  s->Write(...);  s->Close();
  //     root->Close(0);  // a.k3 now holds "body" only; its old elements are gone
  //   copy != 0 (1): the new document starts as a copy of every storage and
  //   stream of the old one, so Close(0) keeps what was not touched (an edit):
  //     OpenRootStg(u"a.k3", STGM_READWRITE, root, 1);
  //     root->OpenStream(u"notes", STGM_READWRITE, s);  s->Write(...);  s->Close();
  //     root->Close(0);  // a.k3 holds its old elements, "notes" replaced or added
  // Close(1) drops the new document either way. To change a document in
  // place without a copy, open it STGM_READWRITE | STGM_TRANSACTED and call
  // Commit() before Close. See docs/api.md, section 13.
  static HRESULT OpenRootStg(const KELCHAR* path, uint32_t mode, KELNmdStorage*& out, int copy);
  // The same on a byte array; a direct, writable open of a memory byte array
  // that holds a document rebuilds it in place while a copy of the old bytes
  // waits. STG_E_INVALIDPARAMETER for a null byte array (*out untouched).
  static HRESULT OpenRootStg(KELILockBytes* bytes, uint32_t mode, KELNmdStorage*& out, int copy);
  // A root on a storage that the host holds (one reference taken, given back
  // by Close). E_FAIL for null.
  static HRESULT OpenRootStg(KELIStorage* storage, KELNmdStorage*& out);

 private:
  friend class KELNmdWrapperAccess;
  KELNmdStorage();
  virtual ~KELNmdStorage();

  KELNmdStgHolder* _holder;  // owned; shared by copies
};

#endif  // __cplusplus

#endif  // KELSYSCOMPFILE_STORAGE_H_

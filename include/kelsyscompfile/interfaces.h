// The four interfaces through which hosts and the library's objects talk. Each
// has only its operations, in a fixed slot order, and no destructor slot: an
// object goes away through its last Release.
//
// In C an interface is a struct whose first member points at its table of
// operations, each taking the object as its first argument.
//
// See docs/api.md: modes (section 1), commits (2), ownership (3), result
// codes (4), limits (5), locking and threads (6), memory use (7), and one
// table per interface (8 to 11).
#ifndef KELSYSCOMPFILE_INTERFACES_H_
#define KELSYSCOMPFILE_INTERFACES_H_

#include "kelsyscompfile/types.h"

#ifdef __cplusplus

// Declares one binary contract twice, as abstract classes for C++ and as tables of function
// pointers for C, so that code in one language can call objects built in the other. A storage is
// the hub: it creates or opens child storages and streams and hands out an enumerator, whose
// records describe its elements, while a byte array offers plain offset-based access to bytes.
// Each interface begins with the same three operations for identity and lifetime, and the rest
// follow in an order that both halves must share. A change to an operation's place or arguments in
// one half therefore has to be made in the other too.
class KELIFStream;
class KELIEnumSTATSTG;

// A byte array addressed by offset.
// See docs/api.md, section 8.
class KELILockBytes {
 public:
  // The result comes back through an untyped pointer, so the compiler cannot check that the
  // variable behind ppv matches riid. The caller must pair the identifier and the pointer type
  // itself; a mismatch compiles and then calls through the wrong table.
  virtual HRESULT KEL_CALL QueryInterface(REFIID riid, void** ppv) = 0;
  virtual uint32_t KEL_CALL AddRef() = 0;
  virtual uint32_t KEL_CALL Release() = 0;
  // Offset travels with the call, so nothing here depends on an earlier read or write, unlike a
  // stream's Read, which has no offset argument and works from a position. The offset is 64 bits
  // wide but count only 32, so one call can ask for at most 0xFFFFFFFF bytes and a longer transfer
  // needs a loop that advances the offset.
  virtual HRESULT KEL_CALL ReadAt(ULARGE_INTEGER offset, void* buffer, uint32_t count,
                                  uint32_t* read) = 0;
  virtual HRESULT KEL_CALL WriteAt(ULARGE_INTEGER offset, const void* buffer,
                                   uint32_t count, uint32_t* written) = 0;
  virtual HRESULT KEL_CALL Flush() = 0;
  virtual HRESULT KEL_CALL SetSize(ULARGE_INTEGER size) = 0;
  virtual HRESULT KEL_CALL LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length,
                                      uint32_t lockType) = 0;
  virtual HRESULT KEL_CALL UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length,
                                        uint32_t lockType) = 0;
  virtual HRESULT KEL_CALL Stat(STATSTG* stat, uint32_t statFlag) = 0;

 protected:
  // Protected, so a host cannot delete through an interface pointer, and not virtual, so it takes
  // no place in the table. Making it virtual would add entries that the C table does not have. The
  // implementing class still reaches it when its own destructor runs.
  ~KELILockBytes() = default;
};

// A storage: a folder of named storages and streams.
// See docs/api.md, section 9.
class KELIStorage {
 public:
  virtual HRESULT KEL_CALL QueryInterface(REFIID riid, void** ppv) = 0;
  virtual uint32_t KEL_CALL AddRef() = 0;
  virtual uint32_t KEL_CALL Release() = 0;
  // Mode stands directly after the name here, but after a reserved pointer in OpenStream. The mode
  // and both reserved arguments share the type uint32_t, so swapping them compiles without a
  // complaint.
  virtual HRESULT KEL_CALL CreateStream(const KELCHAR* name, uint32_t mode, uint32_t reserved1,
                                        uint32_t reserved2, KELIFStream** stream) = 0;
  virtual HRESULT KEL_CALL OpenStream(const KELCHAR* name, void* reserved1, uint32_t mode,
                                      uint32_t reserved2, KELIFStream** stream) = 0;
  virtual HRESULT KEL_CALL CreateStorage(const KELCHAR* name, uint32_t mode,
                                         uint32_t reserved1, uint32_t reserved2,
                                         KELIStorage** storage) = 0;
  // Two storage pointers are passed with different roles: priority goes in by value, while the
  // last argument is the place that receives the opened child.
  virtual HRESULT KEL_CALL OpenStorage(const KELCHAR* name, KELIStorage* priority,
                                       uint32_t mode, SNB exclude, uint32_t reserved,
                                       KELIStorage** storage) = 0;
  // The two exclusion lists end differently: excludedIids has its length in excludedCount, while
  // exclude carries no count and must end with a null pointer. An SNB of two names thus needs
  // three entries, the third null.
  virtual HRESULT KEL_CALL CopyTo(uint32_t excludedCount, const IID* excludedIids,
                                  SNB exclude, KELIStorage* destination) = 0;
  // With flags STGMOVE_MOVE (0) the source element goes away; with STGMOVE_COPY (1) it stays. A
  // zeroed flags argument therefore means a move, not a copy.
  virtual HRESULT KEL_CALL MoveElementTo(const KELCHAR* name, KELIStorage* destination,
                                         const KELCHAR* newName, uint32_t flags) = 0;
  // Commit returns an HRESULT and Release does not, so a host that must know whether its changes
  // were stored has to commit and test the result before it lets go of the storage.
  virtual HRESULT KEL_CALL Commit(uint32_t commitFlags) = 0;
  virtual HRESULT KEL_CALL Revert() = 0;
  virtual HRESULT KEL_CALL EnumElements(uint32_t reserved1, void* reserved2, uint32_t reserved3,
                                        KELIEnumSTATSTG** enumerator) = 0;
  virtual HRESULT KEL_CALL DestroyElement(const KELCHAR* name) = 0;
  virtual HRESULT KEL_CALL RenameElement(const KELCHAR* oldName, const KELCHAR* newName) = 0;
  virtual HRESULT KEL_CALL SetElementTimes(const KELCHAR* name, const FILETIME* creation,
                                           const FILETIME* access,
                                           const FILETIME* modification) = 0;
  virtual HRESULT KEL_CALL SetClass(REFCLSID clsid) = 0;
  // By the structured-storage convention, mask picks the bits to change and bits gives their new
  // values. Old bits 0x5 with bits 0x2 and mask 0x3 become 0x6: bit 2 lies outside the mask and
  // stays, while the low two bits turn from 01 into 10.
  virtual HRESULT KEL_CALL SetStateBits(uint32_t bits, uint32_t mask) = 0;
  // A name placed in the record belongs to the caller, who frees it with KELNmdTaskMemFree.
  // STATFLAG_NONAME is the flag for callers that want no name and so have none to free.
  virtual HRESULT KEL_CALL Stat(STATSTG* stat, uint32_t statFlag) = 0;

 protected:
  ~KELIStorage() = default;
};

// A stream of bytes.
// See docs/api.md, section 10.
class KELIFStream {
 public:
  virtual HRESULT KEL_CALL QueryInterface(REFIID riid, void** ppv) = 0;
  virtual uint32_t KEL_CALL AddRef() = 0;
  virtual uint32_t KEL_CALL Release() = 0;
  virtual HRESULT KEL_CALL Read(void* buffer, uint32_t count, uint32_t* read) = 0;
  virtual HRESULT KEL_CALL Write(const void* buffer, uint32_t count, uint32_t* written) = 0;
  // The distance is signed so that a move can go backwards, while the resulting position is
  // unsigned. A move of -4 is QuadPart = -4, which makes HighPart -1 and LowPart 0xFFFFFFFC;
  // setting LowPart alone would give a large forward move.
  virtual HRESULT KEL_CALL Seek(LARGE_INTEGER move, uint32_t origin,
                                ULARGE_INTEGER* newPosition) = 0;
  virtual HRESULT KEL_CALL SetSize(ULARGE_INTEGER size) = 0;
  // Count and both totals are 64 bits wide, so one copy can exceed what a single Read or Write can
  // express. Bytes read and bytes written are reported apart, which lets a caller see a difference
  // between the two sides.
  virtual HRESULT KEL_CALL CopyTo(KELIFStream* destination, ULARGE_INTEGER count,
                                  ULARGE_INTEGER* read, ULARGE_INTEGER* written) = 0;
  virtual HRESULT KEL_CALL Commit(uint32_t commitFlags) = 0;
  virtual HRESULT KEL_CALL Revert() = 0;
  virtual HRESULT KEL_CALL LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length,
                                      uint32_t lockType) = 0;
  virtual HRESULT KEL_CALL UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length,
                                        uint32_t lockType) = 0;
  virtual HRESULT KEL_CALL Stat(STATSTG* stat, uint32_t statFlag) = 0;
  virtual HRESULT KEL_CALL Clone(KELIFStream** clone) = 0;

 protected:
  ~KELIFStream() = default;
};

// An enumeration of the elements of a storage.
// See docs/api.md, section 11.
class KELIEnumSTATSTG {
 public:
  virtual HRESULT KEL_CALL QueryInterface(REFIID riid, void** ppv) = 0;
  virtual uint32_t KEL_CALL AddRef() = 0;
  virtual uint32_t KEL_CALL Release() = 0;
  // The records array must have room for count entries. Each name delivered in a record is a
  // separate allocation for the caller to free, so reusing the array without freeing them leaks.
  // S_FALSE is 1 and passes KEL_SUCCEEDED, so a loop that should stop on it has to compare with
  // S_OK.
  virtual HRESULT KEL_CALL Next(uint32_t count, STATSTG* records, uint32_t* delivered) = 0;
  virtual HRESULT KEL_CALL Skip(uint32_t count) = 0;
  virtual HRESULT KEL_CALL Reset() = 0;
  virtual HRESULT KEL_CALL Clone(KELIEnumSTATSTG** clone) = 0;

 protected:
  ~KELIEnumSTATSTG() = default;
};

#else  // C

// The same interfaces for C (docs/api.md, sections 8 to 11): call
// obj->lpVtbl->Method(obj, ...).

typedef struct KELILockBytes KELILockBytes;
// The names must exist before the tables, because each table's functions take a pointer to the
// object and the storage table also mentions streams and enumerators. Only pointers are used
// there, so the structs can be completed later.
typedef struct KELIStorage KELIStorage;
typedef struct KELIFStream KELIFStream;
typedef struct KELIEnumSTATSTG KELIEnumSTATSTG;

// Entries must follow the order of the virtual functions in the C++ class. A source file sees only
// one of the two halves, so the compiler cannot report a difference: with ReadAt and WriteAt
// swapped here, a C caller's read would run the write.
typedef struct KELILockBytesVtbl {
  // REFIID is a pointer in C but a reference in C++, so a C caller writes &IID_IStorage where a
  // C++ caller writes IID_IStorage.
  HRESULT(KEL_CALL* QueryInterface)(KELILockBytes* self, REFIID riid, void** ppv);
  uint32_t(KEL_CALL* AddRef)(KELILockBytes* self);
  uint32_t(KEL_CALL* Release)(KELILockBytes* self);
  HRESULT(KEL_CALL* ReadAt)(KELILockBytes* self, ULARGE_INTEGER offset, void* buffer,
                            uint32_t count, uint32_t* read);
  HRESULT(KEL_CALL* WriteAt)(KELILockBytes* self, ULARGE_INTEGER offset, const void* buffer,
                             uint32_t count, uint32_t* written);
  HRESULT(KEL_CALL* Flush)(KELILockBytes* self);
  HRESULT(KEL_CALL* SetSize)(KELILockBytes* self, ULARGE_INTEGER size);
  HRESULT(KEL_CALL* LockRegion)(KELILockBytes* self, ULARGE_INTEGER offset,
                                ULARGE_INTEGER length, uint32_t lockType);
  HRESULT(KEL_CALL* UnlockRegion)(KELILockBytes* self, ULARGE_INTEGER offset,
                                  ULARGE_INTEGER length, uint32_t lockType);
  HRESULT(KEL_CALL* Stat)(KELILockBytes* self, STATSTG* stat, uint32_t statFlag);
} KELILockBytesVtbl;
struct KELILockBytes {
  // The const covers the table, not this pointer: an object written in C can set lpVtbl when it is
  // built, and objects of one kind can share a single read-only table.
  const KELILockBytesVtbl* lpVtbl;
};

// Counting from 0, CreateStream is entry 3 and Stat is entry 17. Inserting an entry anywhere but
// at the end shifts those after it and breaks callers already compiled against the old order.
typedef struct KELIStorageVtbl {
  HRESULT(KEL_CALL* QueryInterface)(KELIStorage* self, REFIID riid, void** ppv);
  uint32_t(KEL_CALL* AddRef)(KELIStorage* self);
  uint32_t(KEL_CALL* Release)(KELIStorage* self);
  HRESULT(KEL_CALL* CreateStream)(KELIStorage* self, const KELCHAR* name, uint32_t mode,
                                  uint32_t reserved1, uint32_t reserved2, KELIFStream** stream);
  HRESULT(KEL_CALL* OpenStream)(KELIStorage* self, const KELCHAR* name, void* reserved1,
                                uint32_t mode, uint32_t reserved2, KELIFStream** stream);
  HRESULT(KEL_CALL* CreateStorage)(KELIStorage* self, const KELCHAR* name, uint32_t mode,
                                   uint32_t reserved1, uint32_t reserved2,
                                   KELIStorage** storage);
  HRESULT(KEL_CALL* OpenStorage)(KELIStorage* self, const KELCHAR* name, KELIStorage* priority,
                                 uint32_t mode, SNB exclude, uint32_t reserved,
                                 KELIStorage** storage);
  HRESULT(KEL_CALL* CopyTo)(KELIStorage* self, uint32_t excludedCount, const IID* excludedIids,
                            SNB exclude, KELIStorage* destination);
  HRESULT(KEL_CALL* MoveElementTo)(KELIStorage* self, const KELCHAR* name,
                                   KELIStorage* destination, const KELCHAR* newName,
                                   uint32_t flags);
  HRESULT(KEL_CALL* Commit)(KELIStorage* self, uint32_t commitFlags);
  HRESULT(KEL_CALL* Revert)(KELIStorage* self);
  HRESULT(KEL_CALL* EnumElements)(KELIStorage* self, uint32_t reserved1, void* reserved2,
                                  uint32_t reserved3, KELIEnumSTATSTG** enumerator);
  HRESULT(KEL_CALL* DestroyElement)(KELIStorage* self, const KELCHAR* name);
  HRESULT(KEL_CALL* RenameElement)(KELIStorage* self, const KELCHAR* oldName,
                                   const KELCHAR* newName);
  HRESULT(KEL_CALL* SetElementTimes)(KELIStorage* self, const KELCHAR* name,
                                     const FILETIME* creation, const FILETIME* access,
                                     const FILETIME* modification);
  HRESULT(KEL_CALL* SetClass)(KELIStorage* self, REFCLSID clsid);
  HRESULT(KEL_CALL* SetStateBits)(KELIStorage* self, uint32_t bits, uint32_t mask);
  HRESULT(KEL_CALL* Stat)(KELIStorage* self, STATSTG* stat, uint32_t statFlag);
} KELIStorageVtbl;
struct KELIStorage {
  const KELIStorageVtbl* lpVtbl;
};

// Shared names do not mean shared places: Commit is entry 8 here but entry 9 in the storage table.
// A stream pointer cast to a storage compiles, yet its Commit call would land on Revert.
typedef struct KELIFStreamVtbl {
  HRESULT(KEL_CALL* QueryInterface)(KELIFStream* self, REFIID riid, void** ppv);
  uint32_t(KEL_CALL* AddRef)(KELIFStream* self);
  uint32_t(KEL_CALL* Release)(KELIFStream* self);
  HRESULT(KEL_CALL* Read)(KELIFStream* self, void* buffer, uint32_t count, uint32_t* read);
  HRESULT(KEL_CALL* Write)(KELIFStream* self, const void* buffer, uint32_t count,
                           uint32_t* written);
  HRESULT(KEL_CALL* Seek)(KELIFStream* self, LARGE_INTEGER move, uint32_t origin,
                          ULARGE_INTEGER* newPosition);
  HRESULT(KEL_CALL* SetSize)(KELIFStream* self, ULARGE_INTEGER size);
  HRESULT(KEL_CALL* CopyTo)(KELIFStream* self, KELIFStream* destination, ULARGE_INTEGER count,
                            ULARGE_INTEGER* read, ULARGE_INTEGER* written);
  HRESULT(KEL_CALL* Commit)(KELIFStream* self, uint32_t commitFlags);
  HRESULT(KEL_CALL* Revert)(KELIFStream* self);
  HRESULT(KEL_CALL* LockRegion)(KELIFStream* self, ULARGE_INTEGER offset,
                                ULARGE_INTEGER length, uint32_t lockType);
  HRESULT(KEL_CALL* UnlockRegion)(KELIFStream* self, ULARGE_INTEGER offset,
                                  ULARGE_INTEGER length, uint32_t lockType);
  HRESULT(KEL_CALL* Stat)(KELIFStream* self, STATSTG* stat, uint32_t statFlag);
  HRESULT(KEL_CALL* Clone)(KELIFStream* self, KELIFStream** clone);
} KELIFStreamVtbl;
struct KELIFStream {
  const KELIFStreamVtbl* lpVtbl;
};

// Entries 0 to 2 match the other tables, but entry 3 is Next, where a stream has Read, so only the
// first three can be called without knowing the kind of object.
typedef struct KELIEnumSTATSTGVtbl {
  HRESULT(KEL_CALL* QueryInterface)(KELIEnumSTATSTG* self, REFIID riid, void** ppv);
  uint32_t(KEL_CALL* AddRef)(KELIEnumSTATSTG* self);
  uint32_t(KEL_CALL* Release)(KELIEnumSTATSTG* self);
  HRESULT(KEL_CALL* Next)(KELIEnumSTATSTG* self, uint32_t count, STATSTG* records,
                          uint32_t* delivered);
  HRESULT(KEL_CALL* Skip)(KELIEnumSTATSTG* self, uint32_t count);
  HRESULT(KEL_CALL* Reset)(KELIEnumSTATSTG* self);
  HRESULT(KEL_CALL* Clone)(KELIEnumSTATSTG* self, KELIEnumSTATSTG** clone);
} KELIEnumSTATSTGVtbl;
struct KELIEnumSTATSTG {
  const KELIEnumSTATSTGVtbl* lpVtbl;
};

#endif  // __cplusplus

#endif  // KELSYSCOMPFILE_INTERFACES_H_

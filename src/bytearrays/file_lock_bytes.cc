/*
 * Presents one open platform file as a reference-counted byte array with reads and writes at given
 * offsets. Opening checks the mode, opens or creates the file, locks it and only then empties it
 * where asked; the destructor unlocks and closes through Dispose. In between, the calls share the
 * handle _file, refuse to work without it and turn platform errors into result codes. _offsetLimit
 * is the first offset refused: 2 GiB by default, raised by OpenWideFileLockBytes once the open has
 * succeeded.
 */
#include "kelsyscompfile/file_lock_bytes.h"

#include <new>

#include "kelsyscompfile/functions.h"
#include "src/bytearrays/mapped.h"
#include "src/bytearrays/wide_file_bytes.h"
#include "src/contracts/guid.h"
#include "src/platform/platform.h"

using kel::Mapped;

namespace {

using kel::platform::FileAccess;
using kel::platform::FileDisposition;
using kel::platform::FileHandle;
using kel::platform::kInvalidFile;
using kel::platform::kOk;
using kel::platform::Platform;

// Offsets and sizes are kept below 2 GiB, the reach of a signed 32-bit
// file position; files the library opens for the standard compound file
// format reach as far as a signed 64-bit position.
constexpr uint64_t kOffsetLimit = 0x80000000ull;
constexpr uint64_t kWideOffsetLimit = 0x8000000000000000ull;

bool IsReader(uint32_t mode) { return (mode & STGM_ACCESS_MASK) == STGM_READ; }

// A copy of `path` in a task-allocator block, or null when memory ran out.
KELCHAR* CopyName(const KELCHAR* path) {
  size_t length = 0;
  while (path[length] != 0) ++length;
  auto* copy = static_cast<KELCHAR*>(KELNmdTaskMemAlloc((length + 1) * sizeof(KELCHAR)));
  if (copy == nullptr) return nullptr;
  // Runs up to and including `length`, so the terminator is copied too.
  for (size_t i = 0; i <= length; ++i) copy[i] = path[i];
  return copy;
}

}  // namespace

// Leaves the handle and the pointers in a state that Dispose can run on, whatever happens later.
// The count of 1 belongs to the creator.
KELNmdFileLockBytes::KELNmdFileLockBytes()
    : _file(kInvalidFile),
      _narrowPath(nullptr),
      _newFilePath(nullptr),
      _refCount(1),
      _offsetLimit(kOffsetLimit) {
  KELNmdClearStatStg(&_stat);
}

// A constructor returns nothing, so `result` carries the outcome; after a failure the object is
// good only for Release. `narrowPath` is adopted at the end, and on failure it stays the caller's.
KELNmdFileLockBytes::KELNmdFileLockBytes(const KELCHAR* path, char* narrowPath, uint32_t mode,
                                         int create, HRESULT& result)
    : KELNmdFileLockBytes() {
  result = Open(path, mode, create);
  if (result != S_OK) return;
  _stat.pwcsName = CopyName(path);
  if (_stat.pwcsName == nullptr) {
    result = STG_E_INSUFFICIENTMEMORY;
    return;
  }
  _stat.grfMode = mode;
  _narrowPath = narrowPath;
  kel::platform::FileTimes times;
  // Missing times do not fail the open; the fields then keep what KELNmdClearStatStg gave them.
  if (Platform::Get().GetFileTimes(_file, &times) == kOk) {
    _stat.ctime = times.creation;
    _stat.atime = times.access;
    _stat.mtime = times.write;
  }
}

KELNmdFileLockBytes::~KELNmdFileLockBytes() { Dispose(); }

// Each member is reset once it is let go, so a second call does nothing more. The name comes from
// the task allocator and the two paths from new[], and each must go back the same way.
void KELNmdFileLockBytes::Dispose() {
  KELNmdTaskMemFree(_stat.pwcsName);
  _stat.pwcsName = nullptr;
  if (_file != kInvalidFile) Close();
  delete[] _narrowPath;
  _narrowPath = nullptr;
  delete[] _newFilePath;
  _newFilePath = nullptr;
}

HRESULT KELNmdFileLockBytes::Open(const KELCHAR* path, uint32_t mode, int create) {
  // STGM_READ, STGM_WRITE and STGM_READWRITE are 0, 1 and 2, so a higher access value names no
  // access.
  bool refused = (mode & STGM_ACCESS_MASK) > STGM_READWRITE;
  bool createMode = (mode & STGM_CREATE_MASK) == STGM_CREATE;
  FileDisposition disposition = FileDisposition::kOpenExisting;
  // With create == 1, STGM_CREATE accepts an existing file and without it the name must be free.
  // With another value the file must exist, so STGM_CREATE contradicts it and is refused.
  if (create == 1) {
    disposition = createMode ? FileDisposition::kCreateAlways : FileDisposition::kCreateNew;
  } else if (createMode) {
    refused = true;
  }
  uint32_t transaction = mode & STGM_TRANSACTION_MASK;
  if (transaction == STGM_CONVERT || transaction == STGM_PRIORITY) refused = true;
  if ((mode & STGM_DELETEONRELEASE) != 0) refused = true;
  if (refused) return STG_E_INVALIDFUNCTION;

  Platform& platform = Platform::Get();
  bool reader = IsReader(mode);
  FileHandle handle = kInvalidFile;
  // Has to be alive before OpenFile runs: its `made` tells whether this open created the file,
  // which kCreateAlways alone cannot say.
  kel::platform::CreatedFileRecord record(false);
  // A write-only mode opens for reading as well, since only STGM_READ counts as a reader.
  int32_t error = platform.OpenFile(path, reader ? FileAccess::kRead : FileAccess::kReadWrite,
                                    disposition, &handle);
  // Stored before the error test and the lock, so that a later failure leaves the handle to
  // Dispose to close.
  _file = handle;
  if (error != kOk) return Mapped(error);
  if (record.made) {
    size_t units = 0;
    while (path[units] != 0) ++units;
    // Kept for Flush, which needs the path to sync the folder of a new file.
    _newFilePath = new (std::nothrow) KELCHAR[units + 1];
    if (_newFilePath == nullptr) return STG_E_INSUFFICIENTMEMORY;
    for (size_t i = 0; i <= units; ++i) _newFilePath[i] = path[i];
  }
  // A reader takes a shared lock and a writer an exclusive one, so readers can share the file but
  // a writer has it alone.
  error = platform.LockFile(_file, !reader);
  if (error != kOk) return Mapped(error);
  // Emptied only now that the lock is ours: a file that another array holds
  // keeps its content.
  if (disposition == FileDisposition::kCreateAlways) {
    error = platform.TruncateFile(_file, 0);
    if (error != kOk) return Mapped(error);
  }
  return S_OK;
}

HRESULT KELNmdFileLockBytes::Close() {
  if (_file == kInvalidFile) return STG_E_INVALIDHANDLE;
  Platform& platform = Platform::Get();
  // Unlocks while the handle is still open. A failed unlock is reported, but the file is closed
  // all the same.
  HRESULT outcome = Mapped(platform.UnlockFile(_file));
  platform.CloseFile(_file);
  _file = kInvalidFile;
  return outcome;
}

// Answers to IID_ILockBytes alone; on success the caller owns one more reference.
HRESULT KELNmdFileLockBytes::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_NOINTERFACE;
  *ppv = nullptr;
  if (!kel::SameGuid(riid, IID_ILockBytes)) return E_NOINTERFACE;
  AddRef();
  *ppv = static_cast<KELILockBytes*>(this);
  return S_OK;
}

uint32_t KELNmdFileLockBytes::AddRef() { return ++_refCount; }

// The last reference deletes the object, which closes the file and gives up the lock.
uint32_t KELNmdFileLockBytes::Release() {
  if (_refCount <= 1) {
    delete this;
    return 0;
  }
  return --_refCount;
}

HRESULT KELNmdFileLockBytes::ReadAt(ULARGE_INTEGER offset, void* buffer, uint32_t count,
                                    uint32_t* read) {
  if (read != nullptr) *read = 0;
  // With the default limit, offset 0x7FFFFFFF passes and 0x80000000 is refused, before the handle
  // is looked at.
  if (offset.QuadPart >= _offsetLimit) return STG_E_SEEKERROR;
  if (_file == kInvalidFile) return STG_E_INVALIDHANDLE;
  uint32_t got = 0;
  int32_t error = Platform::Get().ReadFileAt(_file, offset.QuadPart, buffer, count, &got);
  if (error != kOk) return Mapped(error);
  if (read != nullptr) *read = got;
  return S_OK;
}

HRESULT KELNmdFileLockBytes::WriteAt(ULARGE_INTEGER offset, const void* buffer, uint32_t count,
                                     uint32_t* written) {
  if (written != nullptr) *written = 0;
  if (offset.QuadPart >= _offsetLimit) return STG_E_SEEKERROR;
  if (_file == kInvalidFile) return STG_E_INVALIDHANDLE;
  uint32_t put = 0;
  int32_t error = Platform::Get().WriteFileAt(_file, offset.QuadPart, buffer, count, &put);
  if (error != kOk) return Mapped(error);
  // The count comes from the platform as it stands, so callers should look at *written and not
  // just at S_OK.
  if (written != nullptr) *written = put;
  return S_OK;
}

HRESULT KELNmdFileLockBytes::Flush() {
  if (_file == kInvalidFile) return STG_E_INVALIDHANDLE;
  HRESULT rc = Mapped(Platform::Get().SyncFile(_file));
  if (rc == S_OK && _newFilePath != nullptr) {
    // A file this array made has a name that a power loss can still take
    // away until its folder is synced: the first durable data makes it durable.
    rc = Mapped(Platform::Get().SyncParentFolder(_newFilePath));
    // The path is dropped only after the folder sync worked; until then each Flush tries it again,
    // and afterwards Flush syncs the file alone.
    if (rc == S_OK) {
      delete[] _newFilePath;
      _newFilePath = nullptr;
    }
  }
  return rc;
}

// The mode is the one the constructor stored in _stat. A failed truncation gives STG_E_SEEKERROR
// whatever its cause, unlike the mapped errors of the other calls.
HRESULT KELNmdFileLockBytes::SetSize(ULARGE_INTEGER size) {
  if (IsReader(_stat.grfMode)) return STG_E_INVALIDFLAG;
  if (size.QuadPart >= _offsetLimit) return STG_E_SEEKERROR;
  if (_file == kInvalidFile) return STG_E_INVALIDHANDLE;
  return Platform::Get().TruncateFile(_file, size.QuadPart) == kOk ? S_OK : STG_E_SEEKERROR;
}

HRESULT KELNmdFileLockBytes::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) {
  return STG_E_UNIMPLEMENTEDFUNCTION;
}

HRESULT KELNmdFileLockBytes::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) {
  return STG_E_UNIMPLEMENTEDFUNCTION;
}

// Asks for the size anew on each call. If that fails, *stat is still filled, with the size last
// stored, and the error is returned.
HRESULT KELNmdFileLockBytes::Stat(STATSTG* stat, uint32_t statFlag) {
  if (stat == nullptr) return STG_E_INVALIDPOINTER;
  HRESULT result = STG_E_INVALIDHANDLE;
  if (_file != kInvalidFile) {
    uint64_t size = 0;
    result = Mapped(Platform::Get().GetFileSize(_file, &size));
    // The whole size: a file grown past 4 GiB must not look small.
    if (result == S_OK) _stat.cbSize.QuadPart = size;
  }
  *stat = _stat;
  // Drops the pointer copied from _stat, which Dispose frees; the caller gets a copy of its own
  // from the task allocator.
  stat->pwcsName = nullptr;
  if (statFlag != STATFLAG_NONAME && _stat.pwcsName != nullptr) {
    stat->pwcsName = CopyName(_stat.pwcsName);
    // An earlier size error wins over the failed name copy.
    if (stat->pwcsName == nullptr && result == S_OK) result = STG_E_INSUFFICIENTMEMORY;
  }
  return result;
}

// Raises the limit from outside the class. It must run after construction, which sets the 2 GiB
// default.
struct KELNmdFileLockBytesAccess {
  static void Widen(KELNmdFileLockBytes* bytes) { bytes->_offsetLimit = kWideOffsetLimit; }
};

namespace kel {

HRESULT OpenWideFileLockBytes(const KELCHAR* path, uint32_t mode, int create,
                              KELILockBytes** bytes) {
  if (bytes == nullptr) return STG_E_INVALIDPOINTER;
  *bytes = nullptr;
  if (path == nullptr) return STG_E_INVALIDNAME;
  HRESULT rc = S_OK;
  auto* made = new (std::nothrow) KELNmdFileLockBytes(path, nullptr, mode, create, rc);
  if (made == nullptr) return STG_E_INSUFFICIENTMEMORY;
  // The object exists even when the open failed; Release drops its one reference and so closes a
  // handle it may still hold.
  if (rc != S_OK) {
    made->Release();
    return rc;
  }
  KELNmdFileLockBytesAccess::Widen(made);
  *bytes = made;
  return S_OK;
}

}  // namespace kel

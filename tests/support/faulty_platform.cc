/*
 * Decides for each file call whether it fails, then either answers an error number or forwards it
 * to the real platform. Calls on paths go to Decide directly. Calls on handles first look up the
 * base name recorded when the file was opened, so rules can pick files by name in both cases.
 * Decide answers -1 for a call that may pass, and so each method tests for 0 or more. The
 * countdown set by FailNth goes before the rules, and both share the counters kept here.
 */
#include "tests/support/faulty_platform.h"

namespace kel {
namespace test {

using platform::FileHandle;

const char* FaultyPlatform::Name(Call call) {
  // The names stand in the order of the Call enum, which indexes them, so a new call needs its
  // name at the same position.
  static const char* const kNames[kCallCount] = {
      "OpenFile",         "LockFile",       "UnlockFile",      "CloseFile",
      "ReadFileAt",       "WriteFileAt",    "TruncateFile",    "GetFileSize",
      "GetFileTimes",     "SyncFile",       "MoveFile",        "DeleteFile",
      "CopyFileSecurity", "ReadFilePrefix", "GetFileIdentity", "SyncParentFolder",
      "LinkFile",         "ReplaceFile"};
  return call < kCallCount ? kNames[call] : "?";
}

int32_t FaultyPlatform::UsualError(Call call) {
  switch (call) {
    case kCloseFile:
    case kWriteFileAt:
    case kTruncateFile:
    case kSyncFile:
    case kSyncParentFolder:
      return platform::kErrWriteFault;
    default:
      return platform::kErrAccessDenied;
  }
}

std::string FaultyPlatform::BaseName(const KELCHAR* path) {
  std::string name;
  // "dir/a.bin" gives "a.bin", as each slash drops what was gathered before it. A null path, or
  // one that ends in a slash, gives an empty name.
  for (const KELCHAR* c = path; c != nullptr && *c != 0; ++c) {
    if (*c == u'/') {
      name.clear();
    } else {
      name.push_back(static_cast<char>(*c));
    }
  }
  return name;
}

void FaultyPlatform::Fail(Call call, int32_t error) {
  if (error == 0) {
    // An empty rule is what Decide takes as no rule, so 0 also removes one set by When.
    _rules[call] = nullptr;
  } else {
    _rules[call] = [error](const Site&) { return error; };
  }
}

void FaultyPlatform::FailNth(uint32_t failAt) {
  // The test must arm again after this. The rules and the counters for each kind of call are kept.
  _armed = false;
  _counted = 0;
  _failAt = failAt;
  failedCall = "";
}

int32_t FaultyPlatform::Decide(Call call, std::string base, std::string target,
                               platform::FileDisposition disposition) {
  // Counted whether armed or not, so the nth that a rule sees can differ from the number used by
  // FailNth.
  const uint32_t nth = ++_calls[call];
  // The count moves only while armed, and goes up before the comparison: the first armed call is
  // 1, so a chosen 0 doesn't match it. With 3 chosen, the third call fails and the fourth passes,
  // as the count has moved on.
  if (_armed && ++_counted == _failAt) {
    failedCall = Name(call);
    // Returns before the rule is asked, so a rule that keeps its own state doesn't see this call.
    return UsualError(call);
  }
  if (!_rules[call]) return -1;
  // The rule must answer -1 to let the call through. An answer of 0 would keep it from the real
  // platform and still look like success to the caller.
  return _rules[call](Site{call, std::move(base), std::move(target), disposition, nth});
}

int32_t FaultyPlatform::DecideOnHandle(Call call, FileHandle handle) {
  auto it = _opened.find(handle);
  // A handle that wasn't opened through this object, or is already closed, has an empty base name,
  // so rules that match by name don't pick it.
  return Decide(call, it != _opened.end() ? it->second : std::string());
}

int32_t FaultyPlatform::OpenFile(const KELCHAR* path, platform::FileAccess access,
                                 platform::FileDisposition disposition, FileHandle* handle) {
  const std::string base = BaseName(path);
  const int32_t error = Decide(kOpenFile, base, std::string(), disposition);
  if (error >= 0) {
    *handle = platform::kInvalidFile;
    return error;
  }
  const int32_t result = Real().OpenFile(path, access, disposition, handle);
  // Recorded only for a successful open, since a failed one has no handle to look up. Assignment
  // replaces any entry left under the same handle value.
  if (result == 0) _opened[*handle] = base;
  return result;
}

int32_t FaultyPlatform::LockFile(FileHandle handle, bool exclusive) {
  const int32_t error = DecideOnHandle(kLockFile, handle);
  return error >= 0 ? error : Real().LockFile(handle, exclusive);
}

int32_t FaultyPlatform::UnlockFile(FileHandle handle) {
  const int32_t error = DecideOnHandle(kUnlockFile, handle);
  // The real unlock runs whatever was decided; its own result is returned only when no failure was
  // chosen.
  const int32_t result = Real().UnlockFile(handle);
  return error >= 0 ? error : result;
}

int32_t FaultyPlatform::CloseFile(FileHandle handle) {
  const int32_t error = DecideOnHandle(kCloseFile, handle);
  // Erased after the decision, which still needs the name, and even when the close is to fail,
  // because the real system may give the same handle value to the next file opened.
  _opened.erase(handle);
  const int32_t result = Real().CloseFile(handle);
  return error >= 0 ? error : result;
}

int32_t FaultyPlatform::ReadFileAt(FileHandle handle, uint64_t offset, void* buffer, uint32_t count,
                                   uint32_t* read) {
  const int32_t error = DecideOnHandle(kReadFileAt, handle);
  if (error >= 0) {
    *read = 0;
    return error;
  }
  return Real().ReadFileAt(handle, offset, buffer, count, read);
}

int32_t FaultyPlatform::WriteFileAt(FileHandle handle, uint64_t offset, const void* buffer,
                                    uint32_t count, uint32_t* written) {
  const int32_t error = DecideOnHandle(kWriteFileAt, handle);
  // Nothing reaches the file on this path, even when a short write is reported: with shortWrites
  // set, a count of 9 reports 4 bytes written.
  if (error >= 0) {
    *written = shortWrites ? count / 2 : 0;
    return error;
  }
  return Real().WriteFileAt(handle, offset, buffer, count, written);
}

int32_t FaultyPlatform::TruncateFile(FileHandle handle, uint64_t size) {
  const int32_t error = DecideOnHandle(kTruncateFile, handle);
  return error >= 0 ? error : Real().TruncateFile(handle, size);
}

int32_t FaultyPlatform::GetFileSize(FileHandle handle, uint64_t* size) {
  const int32_t error = DecideOnHandle(kGetFileSize, handle);
  if (error >= 0) {
    *size = 0;
    return error;
  }
  return Real().GetFileSize(handle, size);
}

int32_t FaultyPlatform::GetFileTimes(FileHandle handle, platform::FileTimes* times) {
  const int32_t error = DecideOnHandle(kGetFileTimes, handle);
  if (error >= 0) {
    *times = platform::FileTimes{};
    return error;
  }
  return Real().GetFileTimes(handle, times);
}

int32_t FaultyPlatform::SyncFile(FileHandle handle) {
  const int32_t error = DecideOnHandle(kSyncFile, handle);
  return error >= 0 ? error : Real().SyncFile(handle);
}

int32_t FaultyPlatform::MoveFile(const KELCHAR* source, const KELCHAR* target) {
  // The rule gets both names, so a test can fail a move by its source or by its target.
  const int32_t error = Decide(kMoveFile, BaseName(source), BaseName(target));
  return error >= 0 ? error : Real().MoveFile(source, target);
}

int32_t FaultyPlatform::LinkFile(const KELCHAR* existing, const KELCHAR* newName) {
  const int32_t error = Decide(kLinkFile, BaseName(existing), BaseName(newName));
  return error >= 0 ? error : Real().LinkFile(existing, newName);
}

int32_t FaultyPlatform::ReplaceFile(const KELCHAR* source, const KELCHAR* target) {
  const int32_t error = Decide(kReplaceFile, BaseName(source), BaseName(target));
  return error >= 0 ? error : Real().ReplaceFile(source, target);
}

int32_t FaultyPlatform::DeleteFile(const KELCHAR* path) {
  const int32_t error = Decide(kDeleteFile, BaseName(path));
  return error >= 0 ? error : Real().DeleteFile(path);
}

int32_t FaultyPlatform::CopyFileSecurity(const KELCHAR* source, const KELCHAR* target) {
  const int32_t error = Decide(kCopyFileSecurity, BaseName(source), BaseName(target));
  return error >= 0 ? error : Real().CopyFileSecurity(source, target);
}

int32_t FaultyPlatform::ReadFilePrefix(const KELCHAR* path, void* buffer, uint32_t count,
                                       uint32_t* read) {
  const int32_t error = Decide(kReadFilePrefix, BaseName(path));
  // The buffer is left as it was; only the count tells the caller that nothing was read.
  if (error >= 0) {
    *read = 0;
    return error;
  }
  return Real().ReadFilePrefix(path, buffer, count, read);
}

int32_t FaultyPlatform::GetFileIdentity(const KELCHAR* path, platform::FileIdentity* identity) {
  const int32_t error = Decide(kGetFileIdentity, BaseName(path));
  if (error >= 0) {
    *identity = platform::FileIdentity{0, 0};
    return error;
  }
  return Real().GetFileIdentity(path, identity);
}

int32_t FaultyPlatform::SyncParentFolder(const KELCHAR* path) {
  // The rule sees the name of the file whose folder is to be synced, not the folder's own name.
  const int32_t error = Decide(kSyncParentFolder, BaseName(path));
  return error >= 0 ? error : Real().SyncParentFolder(path);
}

}  // namespace test
}  // namespace kel

// A platform whose file calls fail on demand, over the real files: the fake
// that the byte array, wrapper and reliability tests use to fail chosen file
// calls, to count them and to pick files by name. It installs itself for its
// lifetime (see ForwardingPlatform).
//
// A file call fails when any of these says so, in this order:
//   - counting: while armed, every file call counts, and the chosen one
//     answers its UsualError;
//   - the rule set for its kind of call (When), which sees what the call is
//     about; Fail sets a rule that fails every call of a kind.
// A close and an unlock still happen when they "fail", as they do on a real
// system; any other failing call never reaches the real platform. The
// out-parameters of a failing call are cleared (a failing write may report
// half its bytes written instead, see shortWrites).
#ifndef TESTS_SUPPORT_FAULTY_PLATFORM_H_
#define TESTS_SUPPORT_FAULTY_PLATFORM_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "tests/support/forwarding_platform.h"

namespace kel {
namespace test {

class FaultyPlatform : public ForwardingPlatform {
 public:
  enum Call {
    kOpenFile,
    kLockFile,
    kUnlockFile,
    kCloseFile,
    kReadFileAt,
    kWriteFileAt,
    kTruncateFile,
    kGetFileSize,
    kGetFileTimes,
    kSyncFile,
    kMoveFile,
    kDeleteFile,
    kCopyFileSecurity,
    kReadFilePrefix,
    kGetFileIdentity,
    kSyncParentFolder,
    kLinkFile,
    kReplaceFile,
    kCallCount
  };
  static const char* Name(Call call);
  // What a call failed by counting answers: kErrWriteFault for writes,
  // truncations, syncs and closes, kErrAccessDenied for the others.
  static int32_t UsualError(Call call);
  // The last component of a path, each unit as its low byte (the names that
  // tests pick files by are ASCII).
  static std::string BaseName(const KELCHAR* path);

  // What a rule is told of a call.
  struct Site {
    Call call;
    // The base name of the file the call is about: the path's, or for a call
    // on a handle the one it was opened with; a move's source.
    std::string base;
    std::string target;                     // a move's (or second name's) target
    platform::FileDisposition disposition;  // an open's
    uint32_t nth;                           // calls of this kind so far, this one included
  };
  // A Windows error number fails the call; -1 lets it pass.
  using Rule = std::function<int32_t(const Site&)>;

  FaultyPlatform() = default;

  // The rule for every call of `call`; null removes it.
  void When(Call call, Rule rule) { _rules[call] = std::move(rule); }
  // Every call of `call` answers `error`; 0 lets them pass again.
  void Fail(Call call, int32_t error);

  // Restarts the count: the `failAt`th call counted while armed fails (0:
  // none does). Only calls made while armed count.
  void FailNth(uint32_t failAt);
  void Arm(bool armed) { _armed = armed; }
  uint32_t CallsCounted() const { return _counted; }
  // The name of the call that counting failed, or "".
  const char* failedCall = "";

  // Calls of a kind made so far, armed or not, failed or not.
  uint32_t Count(Call call) const { return _calls[call]; }
  // A failing write reports half its bytes written, as a short write does.
  bool shortWrites = false;

  int32_t OpenFile(const KELCHAR* path, platform::FileAccess access,
                   platform::FileDisposition disposition, platform::FileHandle* handle) override;
  int32_t LockFile(platform::FileHandle handle, bool exclusive) override;
  int32_t UnlockFile(platform::FileHandle handle) override;
  int32_t CloseFile(platform::FileHandle handle) override;
  int32_t ReadFileAt(platform::FileHandle handle, uint64_t offset, void* buffer, uint32_t count,
                     uint32_t* read) override;
  int32_t WriteFileAt(platform::FileHandle handle, uint64_t offset, const void* buffer,
                      uint32_t count, uint32_t* written) override;
  int32_t TruncateFile(platform::FileHandle handle, uint64_t size) override;
  int32_t GetFileSize(platform::FileHandle handle, uint64_t* size) override;
  int32_t GetFileTimes(platform::FileHandle handle, platform::FileTimes* times) override;
  int32_t SyncFile(platform::FileHandle handle) override;
  int32_t MoveFile(const KELCHAR* source, const KELCHAR* target) override;
  int32_t DeleteFile(const KELCHAR* path) override;
  int32_t CopyFileSecurity(const KELCHAR* source, const KELCHAR* target) override;
  int32_t ReadFilePrefix(const KELCHAR* path, void* buffer, uint32_t count,
                         uint32_t* read) override;
  int32_t GetFileIdentity(const KELCHAR* path, platform::FileIdentity* identity) override;
  int32_t SyncParentFolder(const KELCHAR* path) override;
  int32_t LinkFile(const KELCHAR* existing, const KELCHAR* newName) override;
  int32_t ReplaceFile(const KELCHAR* source, const KELCHAR* target) override;

 private:
  // Counts the call and decides it: an error number, or -1 to pass.
  int32_t Decide(Call call, std::string base, std::string target = std::string(),
                 platform::FileDisposition disposition = platform::FileDisposition::kOpenExisting);
  int32_t DecideOnHandle(Call call, platform::FileHandle handle);

  Rule _rules[kCallCount];
  uint32_t _calls[kCallCount] = {};
  std::map<platform::FileHandle, std::string> _opened;  // handle -> base name
  bool _armed = false;
  uint32_t _counted = 0;
  uint32_t _failAt = 0;
};

}  // namespace test
}  // namespace kel

#endif  // TESTS_SUPPORT_FAULTY_PLATFORM_H_

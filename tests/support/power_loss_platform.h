// A file system in memory that remembers what a power loss could leave
// behind, and a platform that serves the library's file calls from it.
//
// Every call that changes the file system is journaled. A file's data is
// durable once its file is synced; the entries of a folder (creates, moves,
// deletes) once that folder is synced; a sync of one never makes the other
// durable. A cut keeps everything durable and, of what came after:
//   - per folder, any subset of the entry operations that is closed under
//     their names: an operation survives only with every earlier one of the
//     folder that touched one of its names. This holds the prefixes that a
//     journaling file system (ext4) keeps and the reorderings of independent
//     operations that file systems which order less may keep;
//   - per file that a surviving name reaches, each write or truncation since
//     the file's last sync, in order: a write kept whole, lost, torn at a
//     512-byte boundary (its part before or from there kept), or reduced to
//     the size it gave the file with none of its bytes; a truncation kept or
//     lost.
// Files keep their identity (device and inode) across moves; permission bits
// and owners are not journaled (a cut keeps them as they are). Handles and
// locks are not part of what a cut keeps.
#ifndef TESTS_SUPPORT_POWER_LOSS_PLATFORM_H_
#define TESTS_SUPPORT_POWER_LOSS_PLATFORM_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/forwarding_platform.h"

namespace kel {
namespace test {

// One journaled change. Paths are UTF-8; a folder is what precedes the last
// '/' of a path ("" when there is none).
struct FsOp {
  enum Kind { kCreate, kWrite, kTruncate, kSyncFile, kMove, kDelete, kSyncFolder };
  Kind kind = kWrite;
  uint64_t inode = 0;   // the file concerned (0 for kSyncFolder)
  std::string folder;   // entry operations and kSyncFolder
  std::string name;     // kCreate, kDelete: the entry; kMove: the source
  std::string target;   // kMove: the new name, in the same folder
  uint64_t offset = 0;  // kWrite: where; kTruncate: the new size
  std::string data;     // kWrite
  int step = 0;         // the step the test had set when the call came
};

// "write #3 [4096, +1024)", "move a -> b", ...
std::string DescribeOp(const FsOp& op);

// Folders of named files, each file with what is durable and what readers
// see now. A value: copies are independent.
class FileSystemModel {
 public:
  // Makes `folder` exist (durably); folders are never removed.
  void AddFolder(const std::string& folder);
  bool HasFolder(const std::string& folder) const;

  // The file that `path` names now; false when none.
  bool Find(const std::string& path, uint64_t* inode) const;
  // What readers of the file see now. REQUIRES: the inode exists.
  const std::string& Content(uint64_t inode) const;
  // The names in `folder` now, sorted.
  std::vector<std::string> Names(const std::string& folder) const;
  uint32_t Mode(uint64_t inode) const;
  void SetMode(uint64_t inode, uint32_t mode);

  // A number no file had yet.
  uint64_t NewInode() { return ++_lastInode; }
  // Applies a change. REQUIRES: it is valid now (a create or move target is
  // free, a source or deleted name exists, the inode exists).
  void Apply(const FsOp& op);
  // Makes everything durable, as a clean shutdown does.
  void SyncAll();
  // How many changes are not yet durable: in all, of a file's data, of a
  // folder's entries.
  size_t Pending() const;
  size_t PendingData(uint64_t inode) const;
  size_t PendingEntries(const std::string& folder) const;

  // The file system after a power loss now: everything durable again, its
  // files reachable by name only. Seed 0 keeps nothing that was not
  // durable, seed 1 keeps every change whole (what a killed process leaves),
  // any other seed draws as the header says. `fates`, when given, receives
  // one line per change that was not durable: what became of it.
  FileSystemModel Cut(uint32_t seed, std::vector<std::string>* fates = nullptr) const;

  // Every file by path with its bytes, for comparing two file systems.
  std::map<std::string, std::string> Files() const;

 private:
  struct File {
    std::string durable;
    std::string current;
    std::vector<FsOp> pending;  // writes and truncations since the last sync
    uint32_t mode = 0644;
  };
  struct Folder {
    std::map<std::string, uint64_t> durable;
    std::map<std::string, uint64_t> current;
    std::vector<FsOp> pending;  // creates, moves and deletes since the last sync
  };

  std::map<uint64_t, File> _files;
  std::map<std::string, Folder> _folders;
  uint64_t _lastInode = 0;
};

// The platform over a FileSystemModel: files by handle with shared and
// exclusive locks, moves that never replace, identities, security and folder
// syncs, each change journaled. Time, process id and adapter bytes are fixed,
// so that runs repeat; environment, random bytes and code pages go to the
// platform in use before. It installs itself for its lifetime.
class PowerLossPlatform final : public ForwardingPlatform {
 public:
  static constexpr uint64_t kDevice = 0x6b656c;

  explicit PowerLossPlatform(FileSystemModel start);
  ~PowerLossPlatform() override;

  // Tags the changes that follow.
  void SetStep(int step) { _step = step; }
  // Makes everything durable and starts the journal again from there.
  void Settle();
  // What the journal starts from, and the changes since.
  const FileSystemModel& Start() const { return _start; }
  const std::vector<FsOp>& Journal() const { return _journal; }
  const FileSystemModel& Now() const { return _model; }
  size_t OpenHandles() const { return _handles.size(); }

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
  // As a file system without second names: LinkFile says it has none.
  bool refuseLinks = false;
  // A second name is one more create of an existing file; a replacing move
  // is a move onto a taken name. Both are entry changes of their folder.
  int32_t LinkFile(const KELCHAR* existing, const KELCHAR* newName) override;
  int32_t ReplaceFile(const KELCHAR* source, const KELCHAR* target) override;
  // The model has no symbolic links: every path is resolved already.
  int32_t ResolvePath(const KELCHAR* path, KELCHAR** resolved) override;
  int32_t DeleteFile(const KELCHAR* path) override;
  int32_t CopyFileSecurity(const KELCHAR* source, const KELCHAR* target) override;
  int32_t GetFileSecurity(const KELCHAR* path, platform::FileSecurity* security) override;
  int32_t GetNameIdentity(const KELCHAR* path, platform::FileIdentity* identity) override;
  int32_t ApplyFileSecurity(const KELCHAR* path, const platform::FileIdentity& expected,
                            const platform::FileSecurity& wanted) override;
  int32_t ReadFilePrefix(const KELCHAR* path, void* buffer, uint32_t count,
                         uint32_t* read) override;
  int32_t GetFileIdentity(const KELCHAR* path, platform::FileIdentity* identity) override;
  int32_t SyncParentFolder(const KELCHAR* path) override;
  FILETIME CurrentFileTime() override;
  int64_t CurrentUnixTime() override;
  uint32_t ProcessId() override;
  uint32_t AdapterBytes() override;

 private:
  // A move, a replacing move or a second name (a create of an existing file).
  int32_t NameChange(FsOp::Kind kind, const KELCHAR* source, const KELCHAR* target, bool replace);
  struct Handle {
    uint64_t inode;
    bool writable;
    int lock;  // 0 none, 1 shared, 2 exclusive
  };

  void Record(FsOp op);
  // The path's file, or the error of the look-up.
  int32_t Lookup(const KELCHAR* path, uint64_t* inode) const;
  Handle* Find(platform::FileHandle handle);

  FileSystemModel _start;
  FileSystemModel _model;
  std::vector<FsOp> _journal;
  std::map<platform::FileHandle, Handle> _handles;
  platform::FileHandle _lastHandle = 100;
  int _step = 0;
};

// The UTF-8 spelling of a UTF-16 path; its folder and its last part.
std::string Utf8Path(const KELCHAR* path);
std::string FolderOf(const std::string& path);
std::string BaseOf(const std::string& path);

}  // namespace test
}  // namespace kel

#endif  // TESTS_SUPPORT_POWER_LOSS_PLATFORM_H_

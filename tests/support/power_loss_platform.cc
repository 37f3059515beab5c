/*
 * Simulates a file system in memory, along with what a power cut may leave of it.
 * PowerLossPlatform turns file calls into FsOp records; Record applies each to the model and
 * appends it to the journal. The model holds files by inode number and folders as maps from names
 * to inodes, both with a current view, a durable view and a list of changes pending since the last
 * sync. Reads see the current view, a sync copies it to the durable one, and Cut builds the state
 * after a restart from the durable view plus a seeded choice of pending changes.
 */
#include "tests/support/power_loss_platform.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

namespace kel {
namespace test {

namespace {

using platform::FileAccess;
using platform::FileDisposition;
using platform::FileHandle;
using platform::kInvalidFile;
using platform::kOk;

// Writes are torn at multiples of this size, so the part of a write inside one sector survives or
// is lost as a unit.
constexpr uint64_t kSector = 512;
// 2026-01-01 00:00:00 UTC, for every clock reading.
constexpr int64_t kUnixTime = 1767225600;
// Seconds from 1601 to 1970 are added to move to the FILETIME epoch, then seconds become units of
// 100 nanoseconds: 13411699200 * 10^7 here.
constexpr uint64_t kFileTime = (kUnixTime + 11644473600ull) * 10000000ull;

// Puts together what FolderOf and BaseOf take apart: an empty folder adds no slash, and the root
// "/" does not get a second one.
std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// How one pending write survives a cut.
enum class WriteFate { kLost, kWhole, kHead, kTail, kSized };

const char* FateName(WriteFate fate) {
  switch (fate) {
    case WriteFate::kLost:
      return "lost";
    case WriteFate::kWhole:
      return "kept";
    case WriteFate::kHead:
      return "torn, head kept";
    case WriteFate::kTail:
      return "torn, tail kept";
    case WriteFate::kSized:
      return "size kept, bytes lost";
  }
  return "?";
}

// A write past the end fills the gap with zeros: "abc" with two bytes written at 5 becomes seven
// bytes long, with zeros at 3 and 4.
void Overwrite(std::string* image, uint64_t at, const char* bytes, uint64_t count) {
  if (image->size() < at + count) image->resize(static_cast<size_t>(at + count), '\0');
  if (count != 0) std::memcpy(&(*image)[static_cast<size_t>(at)], bytes, count);
}

// Applies a write as `fate` says; `tear` is an absolute offset strictly
// inside the write, used by the torn fates.
void ApplyWrite(const FsOp& op, WriteFate fate, uint64_t tear, std::string* image) {
  const uint64_t end = op.offset + op.data.size();
  switch (fate) {
    case WriteFate::kLost:
      return;
    case WriteFate::kWhole:
      Overwrite(image, op.offset, op.data.data(), op.data.size());
      return;
    case WriteFate::kHead:
      // For 100 bytes at 500 torn at 512, the head is the 12 bytes from 500, and the image grows
      // no further than 512.
      Overwrite(image, op.offset, op.data.data(), tear - op.offset);
      return;
    case WriteFate::kTail:
      if (image->size() < op.offset) image->resize(static_cast<size_t>(op.offset), '\0');
      // In the same example the tail is the 88 bytes from 512. The range from 500 to 512 keeps its
      // old bytes, or zeros where the file did not reach that far.
      Overwrite(image, tear, op.data.data() + (tear - op.offset), end - tear);
      return;
    case WriteFate::kSized:
      // The length reached the disk but the bytes did not: newly added space reads as zeros, and a
      // write inside the old length leaves no trace.
      if (image->size() < end) image->resize(static_cast<size_t>(end), '\0');
      return;
  }
}

// Lists the sector boundaries strictly inside the write. For 600 bytes at 500 these are 512 and
// 1024; 512 bytes at 512 have none, since both ends lie on a boundary and neither counts.
std::vector<uint64_t> TearPoints(const FsOp& op) {
  std::vector<uint64_t> points;
  const uint64_t end = op.offset + op.data.size();
  for (uint64_t at = (op.offset / kSector + 1) * kSector; at < end; at += kSector) {
    points.push_back(at);
  }
  return points;
}

}  // namespace

// Gives the bytes under which the model's maps hold names, so folders and files put into a
// starting model have to be spelled in the same form. A null path gives an empty string.
std::string Utf8Path(const KELCHAR* path) {
  std::string out;
  if (path == nullptr) return out;
  for (const KELCHAR* c = path; *c != 0; ++c) {
    const uint32_t u = *c;
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives the empty string. The folder of "/a/b"
// therefore has to be known to the model as "/a", without a closing slash.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Example: a write of 100 bytes at 500 to inode 3 reads "write #3 [500, +100)". For a truncation
// the offset field holds the new size.
std::string DescribeOp(const FsOp& op) {
  const std::string file = " #" + std::to_string(op.inode);
  switch (op.kind) {
    case FsOp::kCreate:
      return "create " + op.name + file;
    case FsOp::kWrite:
      return "write" + file + " [" + std::to_string(op.offset) + ", +" +
             std::to_string(op.data.size()) + ")";
    case FsOp::kTruncate:
      return "truncate" + file + " to " + std::to_string(op.offset);
    case FsOp::kSyncFile:
      return "sync" + file;
    case FsOp::kMove:
      return "move " + op.name + " -> " + op.target + file;
    case FsOp::kDelete:
      return "delete " + op.name + file;
    case FsOp::kSyncFolder:
      return "sync folder " + op.folder;
  }
  return "?";
}

// --- FileSystemModel ---------------------------------------------------------

void FileSystemModel::AddFolder(const std::string& folder) { _folders[folder]; }

bool FileSystemModel::HasFolder(const std::string& folder) const {
  return _folders.count(folder) != 0;
}

// Looks in the current view, so unsynced creations, moves and deletions already count. *inode is
// untouched when the name is not found.
bool FileSystemModel::Find(const std::string& path, uint64_t* inode) const {
  auto folder = _folders.find(FolderOf(path));
  if (folder == _folders.end()) return false;
  auto entry = folder->second.current.find(BaseOf(path));
  if (entry == folder->second.current.end()) return false;
  *inode = entry->second;
  return true;
}

// The inode has to exist, as at() throws otherwise. The reference shows later changes to the file,
// but pointers into its bytes may go stale with the next write or truncation.
const std::string& FileSystemModel::Content(uint64_t inode) const {
  return _files.at(inode).current;
}

std::vector<std::string> FileSystemModel::Names(const std::string& folder) const {
  std::vector<std::string> names;
  auto it = _folders.find(folder);
  if (it == _folders.end()) return names;
  for (const auto& entry : it->second.current) names.push_back(entry.first);
  return names;
}

uint32_t FileSystemModel::Mode(uint64_t inode) const { return _files.at(inode).mode; }

// Modes stand outside the pending and durable scheme: a change holds at once, and Cut carries it
// over for a file that still has a name.
void FileSystemModel::SetMode(uint64_t inode, uint32_t mode) { _files.at(inode).mode = mode; }

// Carries out one operation on the current view and queues it as pending, or, for a sync, makes
// the current view durable and empties the queue. The folder or file it concerns has to exist
// already, since at() throws if not.
void FileSystemModel::Apply(const FsOp& op) {
  // Operations bring their own inode numbers, so the counter is raised to stay at or above the
  // numbers in use.
  _lastInode = std::max(_lastInode, op.inode);
  switch (op.kind) {
    case FsOp::kCreate: {
      Folder& folder = _folders.at(op.folder);
      folder.current[op.name] = op.inode;
      folder.pending.push_back(op);
      // Adds an empty file for a new number. For a second name on an existing file this finds the
      // file and leaves its content and mode alone.
      _files[op.inode];
      return;
    }
    case FsOp::kWrite: {
      File& file = _files.at(op.inode);
      Overwrite(&file.current, op.offset, op.data.data(), op.data.size());
      file.pending.push_back(op);
      return;
    }
    case FsOp::kTruncate: {
      File& file = _files.at(op.inode);
      file.current.resize(static_cast<size_t>(op.offset), '\0');
      file.pending.push_back(op);
      return;
    }
    case FsOp::kSyncFile: {
      File& file = _files.at(op.inode);
      // Covers the bytes and length alone. The file's name stays pending until its folder is
      // synced, so a synced file can still vanish in a cut.
      file.durable = file.current;
      file.pending.clear();
      return;
    }
    case FsOp::kMove: {
      Folder& folder = _folders.at(op.folder);
      // Erasing before assigning matters when both names are equal: the other order would remove
      // the entry just written. An entry already at the target is replaced.
      folder.current.erase(op.name);
      folder.current[op.target] = op.inode;
      folder.pending.push_back(op);
      return;
    }
    case FsOp::kDelete: {
      Folder& folder = _folders.at(op.folder);
      // The file record stays in _files, so open handles and other names still reach its content.
      folder.current.erase(op.name);
      folder.pending.push_back(op);
      return;
    }
    case FsOp::kSyncFolder: {
      Folder& folder = _folders.at(op.folder);
      // Makes the folder's names durable, not the bytes of the files they lead to.
      folder.durable = folder.current;
      folder.pending.clear();
      return;
    }
  }
}

void FileSystemModel::SyncAll() {
  for (auto& file : _files) {
    file.second.durable = file.second.current;
    file.second.pending.clear();
  }
  for (auto& folder : _folders) {
    folder.second.durable = folder.second.current;
    folder.second.pending.clear();
  }
}

// An unknown inode counts as having nothing pending.
size_t FileSystemModel::PendingData(uint64_t inode) const {
  auto it = _files.find(inode);
  return it == _files.end() ? 0 : it->second.pending.size();
}

size_t FileSystemModel::PendingEntries(const std::string& folder) const {
  auto it = _folders.find(folder);
  return it == _folders.end() ? 0 : it->second.pending.size();
}

size_t FileSystemModel::Pending() const {
  size_t count = 0;
  for (const auto& file : _files) count += file.second.pending.size();
  for (const auto& folder : _folders) count += folder.second.pending.size();
  return count;
}

// Returns the state after a cut: seed 0 loses every pending change, seed 1 keeps them all, and a
// higher seed decides by random draws that repeat for the same seed. Folders come first, because
// they settle which files still have a name; the data of those files follows. The model itself is
// unchanged, so many seeds can be tried on one state. Adding, dropping or reordering draws changes
// the outcome that a seed stands for.
FileSystemModel FileSystemModel::Cut(uint32_t seed, std::vector<std::string>* fates) const {
  std::mt19937 rng(seed);
  auto note = [fates](const std::string& line) {
    if (fates != nullptr) fates->push_back(line);
  };
  FileSystemModel after;
  after._lastInode = _lastInode;
  std::set<uint64_t> reached;
  for (const auto& named : _folders) {
    const Folder& folder = named.second;
    Folder& out = after._folders[named.first];
    out.durable = folder.durable;
    // Names touched by a lost operation: what comes later on them is lost too.
    std::set<std::string> blocked;
    for (const FsOp& op : folder.pending) {
      std::vector<std::string> names{op.name};
      // A move touches two names, so it depends on what happened earlier to either.
      if (op.kind == FsOp::kMove) names.push_back(op.target);
      bool free = true;
      for (const std::string& n : names) free = free && blocked.count(n) == 0;
      // A blocked operation is lost without a draw, even when others are kept at random.
      const bool keep = free && (seed == 1 || (seed != 0 && rng() % 2 == 0));
      if (keep) {
        // Kept changes are replayed in their original order on top of the durable names.
        if (op.kind == FsOp::kCreate) out.durable[op.name] = op.inode;
        if (op.kind == FsOp::kMove) {
          out.durable.erase(op.name);
          out.durable[op.target] = op.inode;
        }
        if (op.kind == FsOp::kDelete) out.durable.erase(op.name);
      } else {
        // Example: if creating "t" is lost, a later move of "t" to "f" is lost too, and "f" is
        // then blocked as well. Without this, "f" could lead to a file whose creation was lost.
        blocked.insert(names.begin(), names.end());
      }
      note(DescribeOp(op) + ": " + (keep ? "kept" : "lost"));
    }
    // After a restart the surviving names are both views at once, with nothing pending.
    out.current = out.durable;
    // A set, so a file with two surviving names has its data decided once.
    for (const auto& entry : out.durable) reached.insert(entry.second);
  }
  for (const auto& numbered : _files) {
    if (reached.count(numbered.first) != 0) continue;
    // Files that no surviving name leads to are left out of the result; their pending changes are
    // noted for the report alone.
    for (const FsOp& op : numbered.second.pending) note(DescribeOp(op) + ": no name left");
  }
  for (uint64_t inode : reached) {
    const File& file = _files.at(inode);
    File& out = after._files[inode];
    out.mode = file.mode;
    // Starts from the last synced bytes. Pending changes are then decided one by one in order, so
    // a later write may survive while an earlier one is lost.
    std::string image = file.durable;
    for (const FsOp& op : file.pending) {
      if (op.kind == FsOp::kTruncate) {
        // A truncation is kept or lost whole; it has no tear point.
        const bool keep = seed == 1 || (seed != 0 && rng() % 2 == 0);
        if (keep) image.resize(static_cast<size_t>(op.offset), '\0');
        note(DescribeOp(op) + ": " + (keep ? "kept" : "lost"));
        continue;
      }
      // These are the fates for seeds 1 and 0; a higher seed replaces them below.
      WriteFate fate = seed == 1 ? WriteFate::kWhole : WriteFate::kLost;
      uint64_t tear = 0;
      if (seed > 1) {
        const std::vector<uint64_t> tears = TearPoints(op);
        static const WriteFate kUntorn[] = {WriteFate::kLost, WriteFate::kWhole, WriteFate::kSized};
        static const WriteFate kAny[] = {WriteFate::kLost, WriteFate::kWhole, WriteFate::kSized,
                                         WriteFate::kHead, WriteFate::kTail};
        // A write that crosses no sector boundary cannot be torn, so it draws from three fates
        // instead of five.
        fate = tears.empty() ? kUntorn[rng() % 3] : kAny[rng() % 5];
        // Drawn even when the fate is not a torn one, so the number of draws depends on the write
        // and not on its fate.
        if (!tears.empty()) tear = tears[rng() % tears.size()];
      }
      ApplyWrite(op, fate, tear, &image);
      std::string line = DescribeOp(op) + ": " + FateName(fate);
      if (fate == WriteFate::kHead || fate == WriteFate::kTail) {
        line += " at " + std::to_string(tear);
      }
      note(line);
    }
    out.durable = image;
    out.current = image;
  }
  return after;
}

// Lists the current content by full path. A file with two names appears under both.
std::map<std::string, std::string> FileSystemModel::Files() const {
  std::map<std::string, std::string> files;
  for (const auto& folder : _folders) {
    for (const auto& entry : folder.second.current) {
      files[Join(folder.first, entry.first)] = _files.at(entry.second).current;
    }
  }
  return files;
}

// --- PowerLossPlatform -------------------------------------------------------

PowerLossPlatform::PowerLossPlatform(FileSystemModel start)
    : _start(std::move(start)), _model(_start) {}

PowerLossPlatform::~PowerLossPlatform() = default;

// Makes the present state the new starting point. Syncing comes before the copy so that the start
// has nothing pending, and the journal is emptied because it records changes made since the start.
// Open handles and their locks stay.
void PowerLossPlatform::Settle() {
  _model.SyncAll();
  _start = _model;
  _journal.clear();
}

void PowerLossPlatform::Record(FsOp op) {
  op.step = _step;
  // Applied before it is appended, since the move empties op.
  _model.Apply(op);
  _journal.push_back(std::move(op));
}

// Tells a missing folder from a missing file, a difference OpenFile relies on: the second can be
// cured by creating the file, the first cannot.
int32_t PowerLossPlatform::Lookup(const KELCHAR* path, uint64_t* inode) const {
  if (path == nullptr) return platform::kErrInvalidName;
  const std::string p = Utf8Path(path);
  if (!_model.HasFolder(FolderOf(p))) return platform::kErrPathNotFound;
  return _model.Find(p, inode) ? kOk : platform::kErrFileNotFound;
}

PowerLossPlatform::Handle* PowerLossPlatform::Find(FileHandle handle) {
  auto it = _handles.find(handle);
  return it == _handles.end() ? nullptr : &it->second;
}

int32_t PowerLossPlatform::OpenFile(const KELCHAR* path, FileAccess access,
                                    FileDisposition disposition, FileHandle* handle) {
  *handle = kInvalidFile;
  uint64_t inode = 0;
  const int32_t found = Lookup(path, &inode);
  // A null path or a missing folder fails whatever the disposition; a missing file is left to the
  // checks below.
  if (found != kOk && found != platform::kErrFileNotFound) return found;
  if (found == kOk && disposition == FileDisposition::kCreateNew) return platform::kErrFileExists;
  if (found != kOk && disposition == FileDisposition::kOpenExisting) return found;
  if (found != kOk) {
    const std::string p = Utf8Path(path);
    FsOp create;
    create.kind = FsOp::kCreate;
    create.inode = _model.NewInode();
    create.folder = FolderOf(p);
    create.name = BaseOf(p);
    // Creating the file is journaled as a change to its folder, so the new name is pending until
    // that folder is synced.
    Record(create);
    inode = create.inode;
    // Every record in force is told; any of them may ask for owner-only.
    bool ownerOnly = false;
    for (platform::CreatedFileRecord* r = platform::CreatedFileRecord::Current(); r != nullptr;
         r = r->Outer()) {
      ownerOnly = ownerOnly || r->ownerOnly;
      r->made = true;
      r->identity = platform::FileIdentity{kDevice, inode};
    }
    // Owner-only means read and write for the owner alone; otherwise group and others may read as
    // well.
    _model.SetMode(inode, ownerOnly ? 0600 : 0644);
  }
  *handle = ++_lastHandle;
  // A new handle starts unlocked, and writes through it are refused unless it was opened for
  // reading and writing.
  _handles[*handle] = Handle{inode, access == FileAccess::kReadWrite, 0};
  return kOk;
}

// Lock states are 0 for none, 1 for shared and 2 for exclusive. A conflict is reported at once
// rather than waited for. Locks belong to handles and are compared by inode, so two handles of one
// process can conflict, even through different names of the file.
int32_t PowerLossPlatform::LockFile(FileHandle handle, bool exclusive) {
  Handle* h = Find(handle);
  if (h == nullptr) return platform::kErrAccessDenied;
  for (const auto& other : _handles) {
    // Skipping the handle's own lock lets a shared lock become exclusive when no other handle
    // holds one on the file.
    if (other.first == handle || other.second.inode != h->inode) continue;
    if (other.second.lock == 2 || (exclusive && other.second.lock == 1)) {
      return platform::kErrSharingViolation;
    }
  }
  h->lock = exclusive ? 2 : 1;
  return kOk;
}

int32_t PowerLossPlatform::UnlockFile(FileHandle handle) {
  Handle* h = Find(handle);
  if (h == nullptr) return platform::kErrAccessDenied;
  h->lock = 0;
  return kOk;
}

int32_t PowerLossPlatform::CloseFile(FileHandle handle) {
  // The lock is stored with the handle, so closing releases it too.
  return _handles.erase(handle) == 1 ? kOk : platform::kErrAccessDenied;
}

int32_t PowerLossPlatform::ReadFileAt(FileHandle handle, uint64_t offset, void* buffer,
                                      uint32_t count, uint32_t* read) {
  *read = 0;
  Handle* h = Find(handle);
  if (h == nullptr) return platform::kErrAccessDenied;
  const std::string& content = _model.Content(h->inode);
  // Reading at or past the end succeeds with *read at 0. The check also keeps the subtraction
  // below from wrapping: with 10 bytes, offset 8 and count 4, it yields 2.
  if (offset >= content.size()) return kOk;
  const uint64_t n = std::min<uint64_t>(count, content.size() - offset);
  std::memcpy(buffer, content.data() + offset, static_cast<size_t>(n));
  *read = static_cast<uint32_t>(n);
  return kOk;
}

int32_t PowerLossPlatform::WriteFileAt(FileHandle handle, uint64_t offset, const void* buffer,
                                       uint32_t count, uint32_t* written) {
  *written = 0;
  Handle* h = Find(handle);
  if (h == nullptr || !h->writable) return platform::kErrAccessDenied;
  FsOp write;
  write.kind = FsOp::kWrite;
  write.inode = h->inode;
  write.offset = offset;
  // The bytes are copied into the record, so the caller may reuse its buffer while the write is
  // pending.
  write.data.assign(static_cast<const char*>(buffer), count);
  Record(std::move(write));
  *written = count;
  return kOk;
}

int32_t PowerLossPlatform::TruncateFile(FileHandle handle, uint64_t size) {
  Handle* h = Find(handle);
  if (h == nullptr || !h->writable) return platform::kErrAccessDenied;
  FsOp truncate;
  truncate.kind = FsOp::kTruncate;
  truncate.inode = h->inode;
  truncate.offset = size;
  Record(truncate);
  return kOk;
}

int32_t PowerLossPlatform::GetFileSize(FileHandle handle, uint64_t* size) {
  Handle* h = Find(handle);
  if (h == nullptr) return platform::kErrAccessDenied;
  *size = _model.Content(h->inode).size();
  return kOk;
}

int32_t PowerLossPlatform::GetFileTimes(FileHandle handle, platform::FileTimes* times) {
  if (Find(handle) == nullptr) return platform::kErrAccessDenied;
  const FILETIME now = CurrentFileTime();
  *times = platform::FileTimes{now, now, now};
  return kOk;
}

int32_t PowerLossPlatform::SyncFile(FileHandle handle) {
  Handle* h = Find(handle);
  if (h == nullptr) return platform::kErrAccessDenied;
  // A sync with nothing to make durable changes nothing and is not journaled.
  if (_model.PendingData(h->inode) == 0) return kOk;
  FsOp sync;
  sync.kind = FsOp::kSyncFile;
  sync.inode = h->inode;
  Record(sync);
  return kOk;
}

// A move, a replacing move or a second name: one entry change of the folder
// that both names lie in.
int32_t PowerLossPlatform::NameChange(FsOp::Kind kind, const KELCHAR* source,
                                      const KELCHAR* target, bool replace) {
  // The source is checked before the target, so a missing source is the error reported when both
  // are wrong.
  uint64_t inode = 0;
  const int32_t found = Lookup(source, &inode);
  if (found != kOk) return found;
  if (target == nullptr) return platform::kErrInvalidName;
  const std::string from = Utf8Path(source);
  const std::string to = Utf8Path(target);
  if (!_model.HasFolder(FolderOf(to))) return platform::kErrPathNotFound;
  uint64_t there = 0;
  // Without replace, a target that exists is refused, even if it names the same file.
  if (!replace && _model.Find(to, &there)) return platform::kErrAlreadyExists;
  // Changes across folders would need both folders' syncs; the library makes none.
  if (FolderOf(from) != FolderOf(to)) return platform::kErrNotSameDevice;
  FsOp change;
  change.kind = kind;
  change.inode = inode;
  change.folder = FolderOf(from);
  // A second name is recorded as a creation that carries an existing inode, with the new name in
  // the name field. A move has the old name there and the new one in target, as Apply and Cut
  // expect.
  if (kind == FsOp::kCreate) {
    change.name = BaseOf(to);
  } else {
    change.name = BaseOf(from);
    change.target = BaseOf(to);
  }
  Record(change);
  return kOk;
}

int32_t PowerLossPlatform::MoveFile(const KELCHAR* source, const KELCHAR* target) {
  return NameChange(FsOp::kMove, source, target, false);
}

int32_t PowerLossPlatform::LinkFile(const KELCHAR* existing, const KELCHAR* newName) {
  // Lets a test play a file system without hard links, so that callers have to take another way.
  if (refuseLinks) return platform::kErrNotSupported;
  return NameChange(FsOp::kCreate, existing, newName, false);
}

int32_t PowerLossPlatform::ReplaceFile(const KELCHAR* source, const KELCHAR* target) {
  // Replacing is a single record, so a cut leaves the target name on either its old file or the
  // new one, not missing in between.
  return NameChange(FsOp::kMove, source, target, true);
}

int32_t PowerLossPlatform::ResolvePath(const KELCHAR* path, KELCHAR** resolved) {
  *resolved = nullptr;
  if (path == nullptr) return platform::kErrInvalidName;
  size_t n = 0;
  while (path[n] != 0) ++n;
  // The model has no symbolic links, so a path resolves to itself. The copy is allocated with
  // new[] and handed to the caller; the loop runs to n inclusive to take the terminator along.
  KELCHAR* copy = new KELCHAR[n + 1];
  for (size_t i = 0; i <= n; ++i) copy[i] = path[i];
  *resolved = copy;
  return kOk;
}

int32_t PowerLossPlatform::DeleteFile(const KELCHAR* path) {
  uint64_t inode = 0;
  const int32_t found = Lookup(path, &inode);
  if (found != kOk) return found;
  const std::string p = Utf8Path(path);
  FsOp erase;
  erase.kind = FsOp::kDelete;
  erase.inode = inode;
  erase.folder = FolderOf(p);
  erase.name = BaseOf(p);
  // Removes the name alone; a handle opened earlier can still read and write the file.
  Record(erase);
  return kOk;
}

int32_t PowerLossPlatform::CopyFileSecurity(const KELCHAR* source, const KELCHAR* target) {
  uint64_t from = 0;
  uint64_t to = 0;
  int32_t error = Lookup(source, &from);
  if (error == kOk) error = Lookup(target, &to);
  // Reached when both names were found; otherwise the first failure is returned and no mode
  // changes.
  if (error == kOk) _model.SetMode(to, _model.Mode(from));
  return error;
}

int32_t PowerLossPlatform::GetFileSecurity(const KELCHAR* path, platform::FileSecurity* security) {
  uint64_t inode = 0;
  const int32_t error = Lookup(path, &inode);
  if (error != kOk) return error;
  *security = platform::FileSecurity{{kDevice, inode}, 1000, 1000, _model.Mode(inode)};
  return kOk;
}

int32_t PowerLossPlatform::GetNameIdentity(const KELCHAR* path, platform::FileIdentity* identity) {
  // Without symbolic links, a name and the file it leads to have the same identity.
  return GetFileIdentity(path, identity);
}

int32_t PowerLossPlatform::ApplyFileSecurity(const KELCHAR* path,
                                             const platform::FileIdentity& expected,
                                             const platform::FileSecurity& wanted) {
  uint64_t inode = 0;
  const int32_t error = Lookup(path, &inode);
  if (error != kOk) return error;
  // The path may lead to another file by now, for example after a replacing move. Comparing
  // identities keeps the mode from landing on that one.
  if (expected.device != kDevice || expected.inode != inode) return platform::kErrAccessDenied;
  // Keeps the permission bits and drops the file type: 0100644 becomes 0644.
  _model.SetMode(inode, wanted.mode & 07777);
  return kOk;
}

int32_t PowerLossPlatform::ReadFilePrefix(const KELCHAR* path, void* buffer, uint32_t count,
                                          uint32_t* read) {
  *read = 0;
  uint64_t inode = 0;
  const int32_t error = Lookup(path, &inode);
  if (error != kOk) return error;
  const std::string& content = _model.Content(inode);
  // A file shorter than count gives what it has, and *read tells how much.
  const size_t n = std::min<size_t>(count, content.size());
  std::memcpy(buffer, content.data(), n);
  *read = static_cast<uint32_t>(n);
  return kOk;
}

int32_t PowerLossPlatform::GetFileIdentity(const KELCHAR* path, platform::FileIdentity* identity) {
  uint64_t inode = 0;
  const int32_t error = Lookup(path, &inode);
  if (error == kOk) *identity = platform::FileIdentity{kDevice, inode};
  return error;
}

// The path itself need not exist, so this also works after a deletion; its folder has to.
int32_t PowerLossPlatform::SyncParentFolder(const KELCHAR* path) {
  if (path == nullptr) return platform::kErrInvalidName;
  const std::string folder = FolderOf(Utf8Path(path));
  if (!_model.HasFolder(folder)) return platform::kErrPathNotFound;
  // With no names pending nothing would change, so no record is made, as with SyncFile.
  if (_model.PendingEntries(folder) == 0) return kOk;
  FsOp sync;
  sync.kind = FsOp::kSyncFolder;
  sync.folder = folder;
  Record(sync);
  return kOk;
}

FILETIME PowerLossPlatform::CurrentFileTime() {
  // The low 32 bits come first, then the high 32 bits.
  return FILETIME{static_cast<uint32_t>(kFileTime), static_cast<uint32_t>(kFileTime >> 32)};
}

int64_t PowerLossPlatform::CurrentUnixTime() { return kUnixTime; }

// Fixed, like the clock and the adapter bytes, so that values derived from them repeat from run to
// run.
uint32_t PowerLossPlatform::ProcessId() { return 4242; }

uint32_t PowerLossPlatform::AdapterBytes() { return 0x0a0b0c0d; }

}  // namespace test
}  // namespace kel

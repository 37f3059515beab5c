#include "tools/kelcf/host_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "tools/kelcf/errors.h"
#include "tools/kelcf/terminal.h"

namespace kelcf {

namespace {

// A C library errno as the nearest result code.
HRESULT FromErrno(int error) {
  switch (error) {
    case ENOENT:
      return STG_E_FILENOTFOUND;
    case ENOTDIR:
      return STG_E_PATHNOTFOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return STG_E_ACCESSDENIED;
    case EEXIST:
      return STG_E_FILEALREADYEXISTS;
    case ENOSPC:
    case EFBIG:
      return STG_E_MEDIUMFULL;
    case ENOMEM:
      return STG_E_INSUFFICIENTMEMORY;
    case EMFILE:
    case ENFILE:
      return STG_E_TOOMANYOPENFILES;
    case EISDIR:
      return STG_E_INVALIDFUNCTION;
    default:
      return STG_E_READFAULT;
  }
}

constexpr const char* kLinkRefused = "it is a symbolic link, which kelcf does not follow";
constexpr const char* kNotPlain = "not a plain file";

// One component: no separator, no NUL, never "." or "..". The callers check
// names already; this keeps every call below within its folder whatever
// they pass.
bool OneComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

void CloseQuietly(int fd) {
  if (fd >= 0) close(fd);
}

// What `name` in `dirFd` is, looked at without following it; -1 when it
// cannot be looked at.
mode_t KindAt(int dirFd, const std::string& name) {
  struct stat st;
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & S_IFMT;
}

HRESULT WriteCode(int error) {
  const HRESULT rc = FromErrno(error);
  return rc == STG_E_READFAULT ? STG_E_WRITEFAULT : rc;
}

}  // namespace

HostFolder::~HostFolder() { CloseQuietly(_fd); }

HRESULT HostFolder::Open(const std::string& path, HostProblem* problem) {
  *problem = HostProblem();
  CloseQuietly(_fd);
  // The one folder opened by path: the person named it, so links in it are
  // followed; all below it is reached through this descriptor. O_DIRECTORY
  // fails on anything but a folder before opening it, so a FIFO under that
  // name cannot make this wait.
  _fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (_fd < 0) return FromErrno(errno);
  return S_OK;
}

HRESULT HostFolder::MakeOrOpenSub(const std::string& name, HostFolder* sub,
                                  HostProblem* problem) const {
  *problem = HostProblem();
  CloseQuietly(sub->_fd);
  sub->_fd = -1;
  if (!OneComponent(name)) return STG_E_INVALIDNAME;
  if (mkdirat(_fd, name.c_str(), 0777) != 0 && errno != EEXIST) return WriteCode(errno);
  // Made just now or there before: either way it is opened by name in this
  // folder and only as a folder, so a link swapped in after the mkdirat is
  // refused too.
  const int fd = openat(_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    sub->_fd = fd;
    return S_OK;
  }
  const int error = errno;
  if (error == ENOTDIR || error == ELOOP) {
    // Something else of that name is in the way; a link is named as such.
    if (KindAt(_fd, name) == S_IFLNK) {
      problem->link = true;
      problem->detail = kLinkRefused;
    }
    return STG_E_FILEALREADYEXISTS;
  }
  return WriteCode(error);
}

HRESULT HostFolder::MakeNewFile(const std::string& name, HostFile* file,
                                HostProblem* problem) const {
  *problem = HostProblem();
  CloseQuietly(file->_fd);
  file->_fd = -1;
  if (!OneComponent(name)) return STG_E_INVALIDNAME;
  // O_EXCL: never a file that is there, and never through a link of that
  // name, wherever it points.
  const int fd =
      openat(_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int error = errno;
    if ((error == EEXIST || error == ELOOP) && KindAt(_fd, name) == S_IFLNK) {
      problem->link = true;
      problem->detail = kLinkRefused;
      return STG_E_FILEALREADYEXISTS;
    }
    return WriteCode(error);
  }
  file->_fd = fd;
  return S_OK;
}

void HostFolder::RemoveFile(const std::string& name) const {
  if (OneComponent(name)) unlinkat(_fd, name.c_str(), 0);
}

HRESULT HostFolder::RemovePlainFile(const std::string& name, HostProblem* problem) const {
  *problem = HostProblem();
  if (!OneComponent(name)) return STG_E_INVALIDNAME;
  const mode_t kind = KindAt(_fd, name);
  if (kind == S_IFLNK) {
    problem->link = true;
    problem->detail = kLinkRefused;
  }
  if (kind != S_IFREG) return STG_E_FILEALREADYEXISTS;
  return unlinkat(_fd, name.c_str(), 0) == 0 ? S_OK : WriteCode(errno);
}

size_t HostFolder::NameLimit() const {
  const long limit = fpathconf(_fd, _PC_NAME_MAX);
  // Where the system cannot say, the common limit; never less than the
  // pieces of a long name need.
  if (limit <= 0) return 255;
  return limit < 16 ? 16 : static_cast<size_t>(limit);
}

HostFile::~HostFile() { CloseQuietly(_fd); }

HRESULT HostFile::Write(const char* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t put = write(_fd, data + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return WriteCode(errno);
    if (put == 0) return WriteCode(EIO);
    done += static_cast<size_t>(put);
  }
  return S_OK;
}

HRESULT HostFile::Close() {
  const int fd = _fd;
  _fd = -1;
  if (fd < 0) return S_OK;
  return close(fd) == 0 ? S_OK : WriteCode(errno);
}

HRESULT HostFolder::OpenSub(const std::string& name, bool followLink, HostFolder* sub,
                            HostProblem* problem) const {
  *problem = HostProblem();
  CloseQuietly(sub->_fd);
  sub->_fd = -1;
  if (!OneComponent(name)) return STG_E_INVALIDNAME;
  // O_DIRECTORY refuses anything but a folder before it is opened, so that
  // nothing put under the name can make this wait.
  const int fd = openat(_fd, name.c_str(),
                        O_RDONLY | O_DIRECTORY | (followLink ? 0 : O_NOFOLLOW) | O_CLOEXEC);
  if (fd >= 0) {
    sub->_fd = fd;
    return S_OK;
  }
  const int error = errno;
  if (error == ENOTDIR || error == ELOOP) {
    if (KindAt(_fd, name) == S_IFLNK && !followLink) {
      problem->link = true;
      problem->detail = kLinkRefused;
    } else {
      problem->notPlain = true;
    }
    return STG_E_INVALIDFUNCTION;
  }
  return FromErrno(error);
}

HRESULT HostFolder::List(bool followLinks, std::vector<HostEntry>* entries) const {
  entries->clear();
  // The listing reads through a descriptor of its own, so that this folder's
  // stays usable for the lookups below and after.
  const int copy = dup(_fd);
  if (copy < 0) return FromErrno(errno);
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    const int error = errno;
    close(copy);
    return FromErrno(error);
  }
  HRESULT rc = S_OK;
  errno = 0;
  while (const dirent* found = readdir(dir)) {
    const std::string name = found->d_name;
    if (name == "." || name == "..") continue;
    HostEntry entry;
    entry.name = name;
    struct stat st;
    if (fstatat(_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    entry.link = S_ISLNK(st.st_mode);
    if (entry.link && !followLinks) {
      entry.kind = HostEntry::kOther;
    } else if (entry.link && fstatat(_fd, name.c_str(), &st, 0) != 0) {
      entry.kind = HostEntry::kMissing;  // a link to nothing
    } else {
      entry.kind = S_ISDIR(st.st_mode)   ? HostEntry::kFolder
                   : S_ISREG(st.st_mode) ? HostEntry::kRegular
                                         : HostEntry::kOther;
    }
    entries->push_back(std::move(entry));
    errno = 0;
  }
  if (errno != 0) rc = FromErrno(errno);
  closedir(dir);
  return rc;
}

HostIdentity HostFolder::Identity() const {
  HostIdentity identity;
  struct stat st;
  if (fstat(_fd, &st) != 0) return identity;
  identity.known = true;
  identity.device = static_cast<uint64_t>(st.st_dev);
  identity.inode = static_cast<uint64_t>(st.st_ino);
  return identity;
}

HostReader::~HostReader() {
  if (_own) CloseQuietly(_fd);
}

void HostReader::OpenStandardInput() {
  if (_own) CloseQuietly(_fd);
  _fd = 0;
  _own = false;
  _sized = false;
}

bool HostReader::Size(uint64_t* size) const {
  *size = _size;
  return _sized;
}

HRESULT HostReader::OpenAt(int dirFd, const char* name, HostProblem* problem, bool followLink) {
  *problem = HostProblem();
  if (_own) CloseQuietly(_fd);
  _fd = -1;
  _own = false;
  _sized = false;
  _identity = HostIdentity();
  // O_NONBLOCK: a FIFO or a device put under this name opens at once instead
  // of waiting for the other side; it is refused below before any read.
  int fd = -1;
  do {
    fd = openat(dirFd, name,
                O_RDONLY | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW) | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR && !InterruptibleWait::Caught());
  if (fd < 0) {
    const int error = errno;
    if (error == EINTR) {
      problem->interrupted = true;
      return STG_E_READFAULT;
    }
    if (error == ELOOP) {
      struct stat st;
      if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        problem->link = true;
        problem->detail = kLinkRefused;
        return STG_E_INVALIDFUNCTION;
      }
    }
    return FromErrno(error);
  }
  HRESULT rc = S_OK;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    rc = FromErrno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem->notPlain = true;
    // A folder keeps the plain meaning of the code ("operation not possible
    // here"); anything else is named.
    if (!S_ISDIR(st.st_mode)) problem->detail = kNotPlain;
    rc = STG_E_INVALIDFUNCTION;
  } else {
    // A regular file: reads from now on are plain blocking reads.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) rc = FromErrno(errno);
  }
  if (rc != S_OK) {
    CloseQuietly(fd);
    return rc;
  }
  _fd = fd;
  _own = true;
  _sized = true;
  _size = static_cast<uint64_t>(st.st_size);
  _identity.known = true;
  _identity.device = static_cast<uint64_t>(st.st_dev);
  _identity.inode = static_cast<uint64_t>(st.st_ino);
  return S_OK;
}

HRESULT HostReader::Open(const std::string& path, HostProblem* problem, bool followLink) {
  return OpenAt(AT_FDCWD, path.c_str(), problem, followLink);
}

HRESULT HostReader::OpenIn(const HostFolder& folder, const std::string& name,
                           HostProblem* problem, bool followLink) {
  *problem = HostProblem();
  if (!OneComponent(name)) return STG_E_INVALIDNAME;
  return OpenAt(folder._fd, name.c_str(), problem, followLink);
}

HostIdentity IdentityOf(const std::string& path) {
  HostIdentity identity;
  // Asked of a descriptor, so that what is told is the file opened, not what
  // the name may lead to a moment later; O_NONBLOCK, so that a FIFO put under
  // the name cannot make this wait.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return identity;
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  CloseQuietly(fd);
  if (!known) return identity;
  identity.known = true;
  identity.device = static_cast<uint64_t>(st.st_dev);
  identity.inode = static_cast<uint64_t>(st.st_ino);
  return identity;
}

HRESULT HostReader::Read(char* buffer, size_t n, size_t* got, HostProblem* problem) {
  *got = 0;
  while (true) {
    const ssize_t count = read(_fd, buffer, n);
    if (count >= 0) {
      *got = static_cast<size_t>(count);
      return S_OK;
    }
    if (errno == EINTR && !InterruptibleWait::Caught()) continue;
    if (errno == EINTR) {
      problem->interrupted = true;
      return STG_E_READFAULT;
    }
    return FromErrno(errno);
  }
}

HRESULT MoveWithoutReplacing(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return S_OK;
  if (errno != EINVAL && errno != ENOSYS) return FromErrno(errno);
  // Where the file system refuses the flag: a link refuses an existing name,
  // and the old name goes only once the new one holds the file.
  if (link(from.c_str(), to.c_str()) != 0) return FromErrno(errno);
  if (unlink(from.c_str()) != 0) {
    const HRESULT rc = FromErrno(errno);
    unlink(to.c_str());
    return rc;
  }
  return S_OK;
}

HRESULT RemoveRegularFile(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return FromErrno(errno);
  if (!S_ISREG(st.st_mode)) return STG_E_INVALIDFUNCTION;
  return unlink(path.c_str()) == 0 ? S_OK : FromErrno(errno);
}

bool HostAccessAllowed(const std::string& path, bool write) {
  // The effective ids, as the open itself is judged.
  return faccessat(AT_FDCWD, path.c_str(), R_OK | (write ? W_OK : 0), AT_EACCESS) == 0;
}

HRESULT WriteNewHostFile(const std::string& path, const std::string& data) {
  errno = 0;
  // "x": never replace a file that is there.
  std::FILE* out = std::fopen(path.c_str(), "wbx");
  if (out == nullptr) {
    HRESULT rc = FromErrno(errno);
    Fail("write", path, rc);
    return rc;
  }
  bool ok = std::fwrite(data.data(), 1, data.size(), out) == data.size();
  int saved = errno;
  ok = std::fclose(out) == 0 && ok;
  if (!ok) {
    HRESULT rc = FromErrno(saved != 0 ? saved : errno);
    if (rc == STG_E_READFAULT) rc = STG_E_WRITEFAULT;
    Fail("write", path, rc);
    return rc;
  }
  return S_OK;
}

}  // namespace kelcf

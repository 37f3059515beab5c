#include "tools/kelcf/host_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/kelcf/common.h"

namespace kelcf {

namespace {

constexpr const char* kLinkRefused = "it is a symbolic link, which kelcf does not follow";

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

// Writes all of `data` to `fd`; 0 or the errno of the failing write.
int WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = write(fd, data.data() + done, data.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    if (put == 0) return EIO;
    done += static_cast<size_t>(put);
  }
  return 0;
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
  // O_DIRECTORY fails on anything but a folder before opening it, so a FIFO
  // under that name cannot make this wait.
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

HRESULT HostFolder::WriteNewFile(const std::string& name, const std::string& data,
                                 HostProblem* problem) const {
  *problem = HostProblem();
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
  int error = WriteAll(fd, data);
  if (close(fd) != 0 && error == 0) error = errno;
  return error == 0 ? S_OK : WriteCode(error);
}

}  // namespace kelcf

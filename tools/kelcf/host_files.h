// The host's files as kelcf reads and writes them for import, export and put:
// the one place of the tool that calls the system for files, so that another
// system needs another body for these few functions only.
//
// Folders that others can write to are treated as hostile: what is found in
// them is reached by name relative to an open folder, links met there are
// refused rather than followed, and nothing is opened in a way that waits for
// someone else (a FIFO, a device).
#ifndef TOOLS_KELCF_HOST_FILES_H_
#define TOOLS_KELCF_HOST_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kelsyscompfile/kelsyscompfile.h"

namespace kelcf {

// What a call of this file says beyond its result code: the reason when the
// code's own meaning would not tell the person what is wrong (null when it
// would), and what was found where the call expected something else.
struct HostProblem {
  const char* detail = nullptr;
  bool link = false;         // a symbolic link, not followed
  bool notPlain = false;     // a FIFO, a device, a socket or a folder: refused before a read
  bool interrupted = false;  // an interrupt came while waiting (see InterruptibleWait)
};

class HostFile;
class HostReader;

// Which file or folder: its device and inode.
struct HostIdentity {
  bool known = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const HostIdentity& o) const {
    return known && o.known && device == o.device && inode == o.inode;
  }
};
// One entry of a folder, looked at through the folder: what the entry is
// itself, and what it leads to.
struct HostEntry {
  enum Kind { kMissing, kFolder, kRegular, kOther };
  std::string name;
  bool link = false;      // the entry is a symbolic link
  Kind kind = kMissing;   // what it is, or for a link what it leads to when links are followed
};

// A folder of the host, opened once; everything below it is reached relative
// to it, so a link planted on the way cannot send a name elsewhere.
class HostFolder {
 public:
  HostFolder() = default;
  ~HostFolder();
  HostFolder(const HostFolder&) = delete;
  HostFolder& operator=(const HostFolder&) = delete;

  // Opens the folder at `path` (UTF-8), which must be there. The path is the
  // person's own: links in it are followed, as any program does.
  HRESULT Open(const std::string& path, HostProblem* problem);
  // Makes the folder `name` (one component) inside this one unless there,
  // and opens it into *sub. A link of that name is refused (problem->link),
  // as is anything else that is not a folder.
  HRESULT MakeOrOpenSub(const std::string& name, HostFolder* sub, HostProblem* problem) const;
  // Makes a new, empty file `name` (one component) inside this one and opens
  // it into *file for writing. Whatever is there already under that name, a
  // link included (problem->link), is refused and left alone.
  HRESULT MakeNewFile(const std::string& name, HostFile* file, HostProblem* problem) const;
  // Removes the file `name` (one component) inside this one: a file this
  // process made and could not finish.
  void RemoveFile(const std::string& name) const;
  // Removes `name` (one component) inside this one when it is a regular
  // file, to be replaced; a link (problem->link), a folder or anything else
  // is refused with STG_E_FILEALREADYEXISTS and left alone.
  HRESULT RemovePlainFile(const std::string& name, HostProblem* problem) const;
  // The longest file name, in bytes, that the folder's file system takes.
  size_t NameLimit() const;
  // Opens the folder `name` (one component) inside this one into *sub, for
  // reading. A link is followed only with `followLink` (else problem->link),
  // anything but a folder is refused (problem->notPlain), and opening never
  // waits.
  HRESULT OpenSub(const std::string& name, bool followLink, HostFolder* sub,
                  HostProblem* problem) const;
  // The entries of this folder, "." and ".." left out, each looked at
  // through this folder; a link is looked through only with `followLinks`.
  HRESULT List(bool followLinks, std::vector<HostEntry>* entries) const;
  // Which folder this is.
  HostIdentity Identity() const;

 private:
  friend class HostReader;
  int _fd = -1;
};

// A host file opened for writing by HostFolder::MakeNewFile, written in
// pieces; closed when the object goes.
class HostFile {
 public:
  HostFile() = default;
  ~HostFile();
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  // Writes all `n` bytes at the end of what was written.
  HRESULT Write(const char* data, size_t n);
  // Closes the file; a failure of the close is a failed write.
  HRESULT Close();

 private:
  friend class HostFolder;
  int _fd = -1;
};

// The file `path` (UTF-8) leads to, links followed; not known when there is
// none. Only for a path the person named (the document itself): what is
// found inside folders is told by the descriptors it is opened on.
HostIdentity IdentityOf(const std::string& path);

// A host file read from its start in pieces: a regular file or standard
// input.
class HostReader {
 public:
  HostReader() = default;
  ~HostReader();
  HostReader(const HostReader&) = delete;
  HostReader& operator=(const HostReader&) = delete;

  // Opens the regular file at `path` (UTF-8); nothing is read yet. The last
  // component of the path is never followed when it is a link
  // (problem->link), and anything but a regular file is refused
  // (problem->notPlain): opening never waits for a writer or a device.
  // With `followLink` (the person asked for links to be followed) a link in
  // the last component is followed like any other.
  HRESULT Open(const std::string& path, HostProblem* problem, bool followLink = false);
  // The same for the file `name` (one component) in `folder`.
  HRESULT OpenIn(const HostFolder& folder, const std::string& name, HostProblem* problem,
                 bool followLink);
  // The file opened (not known for standard input).
  const HostIdentity& Identity() const { return _identity; }
  // Reads from standard input (never closed here).
  void OpenStandardInput();
  // The size of a regular file when it was opened; false for standard input.
  bool Size(uint64_t* size) const;
  // Up to `n` bytes into `buffer`; *got is 0 at the end.
  HRESULT Read(char* buffer, size_t n, size_t* got, HostProblem* problem);

 private:
  // Open and OpenIn: `name` relative to `dirFd` (AT_FDCWD for a path).
  HRESULT OpenAt(int dirFd, const char* name, HostProblem* problem, bool followLink);
  int _fd = -1;
  bool _own = false;
  bool _sized = false;
  uint64_t _size = 0;
  HostIdentity _identity;
};

// Gives the file `from` the name `to` (paths, UTF-8) without ever replacing
// a file there: STG_E_FILEALREADYEXISTS then, and both stay as they were.
HRESULT MoveWithoutReplacing(const std::string& from, const std::string& to);
// Removes the regular file at `path` (UTF-8); a link or anything else is
// refused (STG_E_INVALIDFUNCTION) and left alone.
HRESULT RemoveRegularFile(const std::string& path);

// True when the permissions of the file at `path` (UTF-8) let this process
// read it and, when `write`, write it: a refused open of such a file is a
// lock someone else holds, not a matter of permissions.
bool HostAccessAllowed(const std::string& path, bool write);

// A new host file (never one that exists) holding `data`. A failure is
// reported and its code returned.
HRESULT WriteNewHostFile(const std::string& path, const std::string& data);

}  // namespace kelcf

#endif  // TOOLS_KELCF_HOST_FILES_H_

// The leftovers of a safe save that did not finish (docs/safe-save.md): the
// note an open that fails adds about them, and the recover command.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tools/kelcf/commands.h"
#include "tools/kelcf/errors.h"
#include "tools/kelcf/host_files.h"
#include "tools/kelcf/text.h"

namespace kelcf {

namespace fs = std::filesystem;

namespace {

const char kBackupEnd[] = ".bck";

// ".<hex digits>": the start every file of a safe save has.
bool IsSuffix(const std::string& s) {
  // The size test asks for at least one digit after the dot; the search starts at 1 to skip that
  // dot. ".1a2b" passes, "." and ".1a2b.x" do not.
  return s.size() > 1 && s[0] == '.' &&
         s.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos;
}

// The files a safe save leaves beside document `name` in `dir`.
struct Leftovers {
  std::string dir;
  std::string name;
  std::vector<std::string> backups;      // ".<hex>.name.bck", by suffix
  // These may belong to the save of another document in the same directory, so a caller must match
  // one against SuffixOf a backup in `backups` before reporting or removing it.
  std::vector<std::string> temporaries;  // ".<hex>" with a backup of any document
  std::vector<std::string> orphans;      // ".<hex>" with no backup at all
  std::string Path(const std::string& file) const { return (fs::path(dir) / file).string(); }
  // Takes only names from `backups`, whose shape Find has checked. For ".1a2b.doc.kel.bck" and
  // name "doc.kel" that is 17 - 7 - 1 - 4 = 5 characters, ".1a2b", which is also the name of that
  // save's temporary.
  std::string SuffixOf(const std::string& backup) const {
    return backup.substr(0, backup.size() - name.size() - 1 - (sizeof kBackupEnd - 1));
  }
  // Leaves `temporaries` out: without a backup of this document they point to another document's
  // save.
  bool Any() const { return !backups.empty() || !orphans.empty(); }
};

// Scans the directory of `doc` once and sorts what it sees into the three lists. `doc` itself need
// not exist. A path without a file name, such as "dir/", gives an empty `name` and no files, which
// CmdRecover tests for.
Leftovers Find(const std::string& doc) {
  Leftovers found;
  const fs::path path(doc);
  found.dir = path.has_parent_path() ? path.parent_path().string() : ".";
  found.name = path.filename().string();
  if (found.name.empty()) return found;
  // Temporaries can be classed only after the whole scan, because a directory lists its entries in
  // no set order and the matching backup may come later.
  std::vector<std::string> temps;
  std::vector<std::string> suffixesOfAnyBackup;
  std::error_code error;
  for (fs::directory_iterator it(found.dir, error), end; !error && it != end; it.increment(error)) {
    const std::string file = it->path().filename().string();
    if (file.size() > sizeof kBackupEnd && file.compare(file.size() - (sizeof kBackupEnd - 1),
                                                        sizeof kBackupEnd - 1, kBackupEnd) == 0) {
      // Searching from 1 skips the leading dot and finds the one that ends the hex digits.
      const size_t dot = file.find('.', 1);
      if (dot != std::string::npos && IsSuffix(file.substr(0, dot))) {
        // Recorded for backups of every document, so that the temporary of a neighbour's save is
        // not taken for an orphan and removed.
        suffixesOfAnyBackup.push_back(file.substr(0, dot));
        if (file == file.substr(0, dot) + "." + found.name + kBackupEnd) {
          found.backups.push_back(file);
        }
      }
    } else if (IsSuffix(file) && it->is_regular_file(error) && !it->is_symlink(error)) {
      temps.push_back(file);
    }
  }
  std::sort(found.backups.begin(), found.backups.end());
  std::sort(temps.begin(), temps.end());
  for (const std::string& temp : temps) {
    const bool saved = std::find(suffixesOfAnyBackup.begin(), suffixesOfAnyBackup.end(), temp) !=
                       suffixesOfAnyBackup.end();
    (saved ? found.temporaries : found.orphans).push_back(temp);
  }
  return found;
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool DocumentThere(const std::string& doc) {
  std::error_code error;
  // symlink_status looks at the link itself, so a dangling link under the document's name counts
  // as being there and no backup is moved onto it.
  return fs::exists(fs::symlink_status(doc, error));
}

// Whether another process holds the file: a safe save still running keeps
// its files open.
bool HeldByAnother(const std::string& path) {
  std::u16string wide;
  if (!Utf8ToUtf16(path, &wide)) return false;
  // Asking for exclusive access makes the open fail while another process has the file locked;
  // that failure is the answer sought here.
  constexpr uint32_t kMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
  char* narrow = new char[path.size() + 1];
  std::copy(path.begin(), path.end(), narrow);
  narrow[path.size()] = '\0';
  HRESULT rc = S_OK;
  KELNmdFileLockBytes* bytes = new KELNmdFileLockBytes(wide.c_str(), narrow, kMode, 0, rc);
  if (rc != S_OK) delete[] narrow;  // adopted only on success
  bytes->Release();
  // A denial can also come from file permissions, so it counts as a hold only if HostAccessAllowed
  // agrees. Other errors count as not held.
  return (rc == STG_E_ACCESSDENIED || rc == STG_E_LOCKVIOLATION) && HostAccessAllowed(path, true);
}

}  // namespace

void NoteLeftovers(const std::string& doc) {
  const Leftovers found = Find(doc);
  if (!found.Any()) return;
  // Decides what a backup means: beside an existing document it is stale, without one it is the
  // old content.
  const bool there = DocumentThere(doc);
  for (const std::string& backup : found.backups) {
    if (there) {
      std::fprintf(stderr,
                   "kelcf: note: '%s' is the backup of a safe save of '%s' that did not "
                   "clean up; 'kelcf recover %s' removes it\n",
                   found.Path(backup).c_str(), doc.c_str(), doc.c_str());
    } else {
      std::fprintf(stderr,
                   "kelcf: note: '%s' holds '%s' as it was before a safe save that did "
                   "not finish (or is running); 'kelcf recover %s' puts it back\n",
                   found.Path(backup).c_str(), doc.c_str(), doc.c_str());
    }
    const std::string temp = found.SuffixOf(backup);
    // Only a temporary with this backup's suffix is named; the rest of the list may be other
    // documents' saves.
    if (Has(found.temporaries, temp)) {
      std::fprintf(stderr, "kelcf: note: '%s' is the unfinished new document of that save\n",
                   found.Path(temp).c_str());
    }
  }
  for (const std::string& orphan : found.orphans) {
    std::fprintf(stderr,
                 "kelcf: note: '%s' is a temporary document a safe save left behind; "
                 "'kelcf recover %s' removes it\n",
                 found.Path(orphan).c_str(), doc.c_str());
  }
}

int CmdRecover(const Args& args) {
  std::string flags;
  Args ops;
  if (!ParseFlags("recover", args, "", &flags, &ops)) return kExitUsage;
  if (ops.size() != 1) return UsageError("recover", "recover needs DOC");
  const std::string& doc = ops[0];
  const Leftovers found = Find(doc);
  if (found.name.empty()) return UsageError("recover", "DOC must name a file");
  if (!found.Any()) {
    std::printf("%s: nothing to recover\n", doc.c_str());
    return kExitOk;
  }
  // A save that still runs holds its files: nothing is touched then.
  std::vector<std::string> all = found.backups;
  all.insert(all.end(), found.temporaries.begin(), found.temporaries.end());
  all.insert(all.end(), found.orphans.begin(), found.orphans.end());
  // Every file is tested before the first change, so one held file stops the command with the
  // directory as it was.
  for (const std::string& file : all) {
    if (HeldByAnother(found.Path(file))) {
      return Fail("recover", doc, STG_E_ACCESSDENIED,
                  ("'" + found.Path(file) +
                   "' is in use by another process: a safe save may still be running")
                      .c_str());
    }
  }
  const bool there = DocumentThere(doc);
  // With the document in place the number of backups does not matter, since all of them are stale
  // and get removed.
  if (!there && found.backups.size() > 1) {
    std::fprintf(stderr,
                 "kelcf: cannot recover '%s': several backups, none of them sure to be "
                 "the last:\n",
                 doc.c_str());
    for (const std::string& b : found.backups) {
      std::fprintf(stderr, "  %s\n", found.Path(b).c_str());
    }
    std::fprintf(stderr, "Move the one to keep to '%s' yourself; nothing was changed.\n",
                 doc.c_str());
    return kExitFailure;
  }
  // When `there` is false, the check above leaves at most one backup, so the move happens once and
  // `there` need not be updated afterwards.
  for (const std::string& backup : found.backups) {
    const std::string from = found.Path(backup);
    const std::string temp = found.SuffixOf(backup);
    if (!there) {
      // The save never moved the new document in: the backup is the document.
      const HRESULT rc = MoveWithoutReplacing(from, doc);
      if (rc != S_OK) return Fail("move back", from, rc);
      std::printf("moved '%s' back to '%s': the document as it was before the save\n", from.c_str(),
                  doc.c_str());
    } else {
      // The new document is in place: the backup is stale.
      const HRESULT rc = RemoveRegularFile(from);
      if (rc != S_OK) return Fail("remove", from, rc);
      std::printf("removed '%s': a stale backup ('%s' is the current document)\n", from.c_str(),
                  doc.c_str());
    }
    // Comes after the backup is dealt with. If this removal fails, the next run finds the
    // temporary without its backup, classes it as an orphan and tries again.
    if (Has(found.temporaries, temp)) {
      const HRESULT rc = RemoveRegularFile(found.Path(temp));
      if (rc != S_OK) return Fail("remove", found.Path(temp), rc);
      std::printf("removed '%s': the %s new document of that save\n", found.Path(temp).c_str(),
                  there ? "stale" : "unfinished");
    }
  }
  // Reached with or without backups; a failure above returns first and leaves the orphans for the
  // next run.
  for (const std::string& orphan : found.orphans) {
    // Made before the old document was moved aside: the document is untouched.
    const HRESULT rc = RemoveRegularFile(found.Path(orphan));
    if (rc != S_OK) return Fail("remove", found.Path(orphan), rc);
    std::printf("removed '%s': a temporary document of a save that never began\n",
                found.Path(orphan).c_str());
  }
  return kExitOk;
}

}  // namespace kelcf

/*
 * Puts a folder back in order after an interrupted safe save, keeping no state but the folder
 * itself. RecoverSafeSave walks a listing that FolderNames took beforehand, so its renames and
 * deletions do not disturb the walk. It acts on backups of the one document; a temporary document
 * without a backup stays.
 */
#include "tests/reliability/safe_save_recovery.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>

namespace kel {
namespace test {

namespace {
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}
}  // namespace

std::vector<std::string> FolderNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

bool IsTemporaryName(const std::string& s) {
  if (s.size() < 2 || s[0] != '.') return false;
  return s.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos;
}

Recovery RecoverSafeSave(const std::string& dir, const std::string& name) {
  Recovery met = Recovery::kClean;
  const std::string tail = "." + name + ".bck";
  const std::string path = dir + "/" + name;
  for (const std::string& entry : FolderNames(dir)) {
    // At least one character must precede the tail, which also keeps the subtraction from
    // wrapping.
    if (entry.size() <= tail.size() ||
        entry.compare(entry.size() - tail.size(), tail.size(), tail) != 0) {
      continue;
    }
    // For doc.kel, the entry .1a2f.doc.kel.bck gives .1a2f, the temporary document's name.
    const std::string suffix = entry.substr(0, entry.size() - tail.size());
    if (!IsTemporaryName(suffix)) continue;
    // Asked anew for each backup: once one is back in place, the next counts as stale.
    if (!Exists(path)) {
      std::rename((dir + "/" + entry).c_str(), path.c_str());
      met = Recovery::kMovedBack;
    } else {
      std::remove((dir + "/" + entry).c_str());
      met = Recovery::kStaleBackup;
    }
    std::remove((dir + "/" + suffix).c_str());
  }
  return met;
}

const char* RecoveryName(Recovery r) {
  switch (r) {
    case Recovery::kClean:
      return "clean";
    case Recovery::kMovedBack:
      return "moved the backup back";
    case Recovery::kStaleBackup:
      return "deleted a stale backup";
  }
  return "?";
}

}  // namespace test
}  // namespace kel

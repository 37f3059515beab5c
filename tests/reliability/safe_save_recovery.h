// What docs/safe-save.md tells a host to do with the leftovers of safe saves
// before it opens a document: a backup ".<hex>.name.bck" is the document when
// "name" is missing (moved back), else stale (deleted); the temporary
// document ".<hex>" of the same save goes either way.
#ifndef TESTS_RELIABILITY_SAFE_SAVE_RECOVERY_H_
#define TESTS_RELIABILITY_SAFE_SAVE_RECOVERY_H_

#include <string>
#include <vector>

namespace kel {
namespace test {

enum class Recovery { kClean, kMovedBack, kStaleBackup };

// Recovers `name` in folder `dir`; says what it met (the last leftover).
Recovery RecoverSafeSave(const std::string& dir, const std::string& name);
const char* RecoveryName(Recovery r);

// The names in `dir`, without "." and "..".
std::vector<std::string> FolderNames(const std::string& dir);
// A dot followed by hexadecimal digits: a temporary document's name.
bool IsTemporaryName(const std::string& name);

}  // namespace test
}  // namespace kel

#endif  // TESTS_RELIABILITY_SAFE_SAVE_RECOVERY_H_

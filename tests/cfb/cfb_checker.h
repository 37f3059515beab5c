// An independent look at a compound file that the library wrote: the
// loader's report asked for every fault (and the orphan sectors), the marks
// of the FAT's own sectors, and a check of every sibling tree against the
// red-black rules (a black top, no red node under a red one, as many black
// nodes on every path down, names in the format's order).
#ifndef TESTS_CFB_CFB_CHECKER_H_
#define TESTS_CFB_CFB_CHECKER_H_

#include <string>
#include <vector>

#include "kelsyscompfile/interfaces.h"

namespace kel {
namespace test {

struct FileCheck {
  std::vector<std::string> faults;  // one line each
  std::vector<std::string> notes;
  bool Clean() const { return faults.empty() && notes.empty(); }
};
void PrintTo(const FileCheck& check, std::ostream* os);

// Checks the file on `bytes` (read only).
FileCheck CheckFile(KELILockBytes* bytes);

}  // namespace test
}  // namespace kel

#endif  // TESTS_CFB_CFB_CHECKER_H_

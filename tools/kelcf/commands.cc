#include "tools/kelcf/commands.h"

#include <algorithm>

#include "tools/kelcf/errors.h"

namespace kelcf {

bool ParseFlags(const std::string& command, const Args& args, const std::string& flags,
                std::string* seen, Args* operands, const std::vector<std::string>& longs,
                std::vector<std::string>* seenLong) {
  seen->clear();
  operands->clear();
  if (seenLong != nullptr) seenLong->clear();
  bool optionsOver = false;
  for (const std::string& a : args) {
    if (!optionsOver && a == "--") {
      optionsOver = true;
      continue;
    }
    if (!optionsOver && a.rfind("--", 0) == 0) {
      const std::string name = a.substr(2);
      if (seenLong == nullptr || std::find(longs.begin(), longs.end(), name) == longs.end()) {
        UsageError(command, "unknown option '" + a + "'");
        return false;
      }
      seenLong->push_back(name);
      continue;
    }
    if (!optionsOver && a.size() > 1 && a[0] == '-') {
      for (size_t i = 1; i < a.size(); ++i) {
        if (flags.find(a[i]) == std::string::npos) {
          UsageError(command, "unknown option '" + a + "'");
          return false;
        }
        if (seen->find(a[i]) == std::string::npos) seen->push_back(a[i]);
      }
      continue;
    }
    operands->push_back(a);
  }
  return true;
}

}  // namespace kelcf

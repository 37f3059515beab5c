/*
 * Sorts a command's arguments into options and operands, and reports wrong usage through
 * UsageError. TakeFormat cuts its option out of the vector in place, so it has to run before
 * ParseFlags, which refuses --format unless it is listed in `longs`. Both stop looking for options
 * at "--"; TakeFormat leaves that word in place for ParseFlags to drop.
 */
#include "tools/kelcf/commands.h"

#include <algorithm>

#include "tools/kelcf/errors.h"

namespace kelcf {

// Options are also accepted after operands. On false the outputs hold whatever was gathered up to
// the bad word.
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

// A repeated option is removed as well, and the last one wins.
bool TakeFormat(const std::string& command, Args* args, uint32_t* sectorSize, bool* given) {
  *sectorSize = 0;
  *given = false;
  for (size_t i = 0; i < args->size(); ++i) {
    const std::string& a = (*args)[i];
    // Words from "--" on are operands, even one that reads "--format".
    if (a == "--") return true;
    std::string value;
    size_t taken = 1;
    if (a == "--format") {
      if (i + 1 >= args->size()) {
        UsageError(command, "--format needs k3, cfb or cfb4");
        return false;
      }
      value = (*args)[i + 1];
      taken = 2;
    } else if (a.rfind("--format=", 0) == 0) {
      value = a.substr(9);
    } else {
      continue;
    }
    if (value == "k3") {
      *sectorSize = 0;
    } else if (value == "cfb") {
      *sectorSize = 512;
    } else if (value == "cfb4") {
      *sectorSize = 4096;
    } else {
      UsageError(command, "unknown format '" + value + "' (k3, cfb or cfb4)");
      return false;
    }
    *given = true;
    args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i + taken));
    // Looks at index `i` again, where the next word now sits; at 0 the unsigned wrap is undone by
    // ++i.
    --i;
  }
  return true;
}

}  // namespace kelcf

/*
 * Turns the state of a compound file into lists of readable lines that a test can expect to be
 * empty. CheckFile loads the bytes with every fault asked for and copies the loader's findings,
 * then adds its own: the FAT's marks for table sectors, and the sibling tree below each storage
 * that was reached. BlackHeight walks such a tree in name order, passing the last entry met
 * through `previous`, and reduces it to one number. A file that cannot be loaded gets at least one
 * fault and no further checks.
 */
#include "tests/cfb/cfb_checker.h"

#include <ostream>

#include "src/cfb/cfb_file.h"
#include "src/cfb/cfb_names.h"

namespace kel {
namespace test {
namespace {

using cfb::CompoundFile;
using cfb::Entry;

// The number of black nodes on every path down from `id`, or -1 when the
// subtree breaks a rule; `previous` is the node met last in order.
int BlackHeight(const CompoundFile& file, uint32_t id, uint32_t* previous, int depth) {
  // An empty subtree counts as one black node, so an empty tree passes with 1 and a missing child
  // weighs the same on either side.
  if (id == cfb::kNoStream) return 1;
  // The depth limit ends the walk when links form a loop. A true red-black tree over 32-bit ids is
  // at most about 64 levels deep and does not reach it.
  if (id >= file.EntryCount() || depth > 200) return -1;
  const Entry& e = file.EntryAt(id);
  if (e.colour != cfb::kRed && e.colour != cfb::kBlack) return -1;
  for (uint32_t child : {e.left, e.right}) {
    // The child's id is tested before its entry is read; one out of range is turned down by the
    // recursive call below.
    if (e.colour == cfb::kRed && child != cfb::kNoStream && child < file.EntryCount() &&
        file.EntryAt(child).colour == cfb::kRed) {
      return -1;
    }
  }
  const int left = BlackHeight(file, e.left, previous, depth + 1);
  if (left < 0) return -1;
  if (*previous != cfb::kNoStream) {
    const Entry& p = file.EntryAt(*previous);
    // Names must strictly rise, so two siblings with equal names fail as well.
    if (cfb::CompareNames(p.name, p.nameUnits, e.name, e.nameUnits) >= 0) return -1;
  }
  *previous = id;
  const int right = BlackHeight(file, e.right, previous, depth + 1);
  if (right < 0 || right != left) return -1;
  // A black node over two red leaves gets 1 from each side and returns 2; a red leaf adds nothing
  // and returns 1.
  return left + (e.colour == cfb::kBlack ? 1 : 0);
}

std::string Line(const char* what, const cfb::Finding& f) {
  return std::string(what) + " kind " + std::to_string(static_cast<int>(f.kind)) + " entry " +
         std::to_string(f.entry) + " sector " + std::to_string(f.sector) + (f.mini ? " mini" : "");
}

}  // namespace

void PrintTo(const FileCheck& check, std::ostream* os) {
  for (const std::string& line : check.faults) *os << "\n  fault: " << line;
  for (const std::string& line : check.notes) *os << "\n  note: " << line;
}

FileCheck CheckFile(KELILockBytes* bytes) {
  FileCheck check;
  cfb::LoadOptions options;
  options.allFaults = true;
  cfb::LoadReport report;
  CompoundFile* file = nullptr;
  // The code returned is not looked at: the report and the null test on `file` below stand in for
  // it.
  CompoundFile::Load(bytes, options, &file, &report);
  for (const cfb::Finding& f : report.faults) check.faults.push_back(Line("load", f));
  for (const cfb::Finding& f : report.notes) check.notes.push_back(Line("load", f));
  if (file == nullptr) {
    // Without this line a load that failed with an empty report would look like a file without
    // faults.
    if (check.faults.empty()) check.faults.push_back("not loaded");
    return check;
  }
  for (uint32_t s : file->FatSectors()) {
    if (file->Fat()[s] != cfb::kFatSector) check.faults.push_back("FAT sector not marked");
  }
  for (uint32_t s : file->DifatSectors()) {
    if (file->Fat()[s] != cfb::kDifatSector) check.faults.push_back("DIFAT sector not marked");
  }
  for (uint32_t id = 0; id < file->EntryCount(); ++id) {
    const Entry& e = file->EntryAt(id);
    // Streams have no tree below them, and entries that are not reached belong to no tree of the
    // file.
    if (!file->Reached(id) || e.kind == cfb::kStreamEntry) continue;
    // Starts afresh for each storage, as names are ordered only among siblings.
    uint32_t previous = cfb::kNoStream;
    if (e.child != cfb::kNoStream && e.child < file->EntryCount() &&
        file->EntryAt(e.child).colour != cfb::kBlack) {
      check.faults.push_back("red top below entry " + std::to_string(id));
    }
    if (BlackHeight(*file, e.child, &previous, 0) < 0) {
      check.faults.push_back("sibling tree below entry " + std::to_string(id));
    }
  }
  file->Release();
  return check;
}

}  // namespace test
}  // namespace kel

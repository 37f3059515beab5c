/*
 * Prints the terminal reports on a standard compound file: the layout listing, the list of
 * findings and the one-line good result. The library does the inspecting and verifying over the
 * caller's byte array; the code here formats the numbers and passes failures to Fail. A check runs
 * through a callback that prints each finding as it arrives and tallies it, and the tallies go
 * back to the caller. Reports go to standard output, while failures go to standard error.
 */
#include "tools/kelcf/compound_files.h"

#include <cstdio>

#include "tools/kelcf/errors.h"

namespace kelcf {

namespace {

constexpr uint32_t kEndOfChain = 0xFFFFFFFEu;
constexpr uint32_t kFree = 0xFFFFFFFFu;

// Both reserved values mean that no chain starts here. Sector 0 is a real sector and prints as
// "0".
std::string SectorNumber(uint32_t sector) {
  return sector == kEndOfChain || sector == kFree ? "none" : std::to_string(sector);
}

// Only appends an "s", so `what` must be a word with a regular plural: 1 gives "1 sector", 0 gives
// "0 sectors".
std::string Plural(uint64_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string TableCounts(uint32_t fat, uint32_t difat, uint32_t miniFat, uint32_t directory) {
  return "FAT " + std::to_string(fat) + ", DIFAT " + std::to_string(difat) + ", mini FAT " +
         std::to_string(miniFat) + ", directory " + std::to_string(directory);
}

// The state PrintFinding gets through its untyped context pointer: the name to print before each
// finding, and the running tallies.
struct Counts {
  std::string doc;
  unsigned faults = 0;
  unsigned notes = 0;
};

// `context` must point to a Counts that lives until the verification returns. A nonzero `note`
// counts as a note, anything else as a fault.
void KEL_CALL PrintFinding(void* context, const KELNmdCompoundFileFinding* finding) {
  Counts* counts = static_cast<Counts*>(context);
  ++(finding->note != 0 ? counts->notes : counts->faults);
  std::printf("%s: %s: %s\n", counts->doc.c_str(), finding->note != 0 ? "note" : "fault",
              finding->message);
}

}  // namespace

int ShowCompoundFileInfo(const std::string& doc, KELILockBytes* bytes) {
  KELNmdCompoundFileInfo info;
  const HRESULT rc = KELNmdInspectCompoundFile(bytes, &info);
  // headerRead decides here, not rc: without a header there are no numbers to show. With one, the
  // listing is printed even if rc is a failure, which is reported at the end.
  if (info.headerRead == 0) {
    return Fail("inspect", doc, rc,
                rc == STG_E_INVALIDHEADER
                    ? "a standard compound file whose header does not hold (try 'kelcf check')"
                    : nullptr);
  }
  // %llu needs unsigned long long, and uint64_t is a different type on some platforms.
  const auto u = [](uint64_t n) { return static_cast<unsigned long long>(n); };
  std::printf("document         %s\n", doc.c_str());
  std::printf("file size        %llu bytes\n", u(info.byteArraySize));
  std::printf("format           standard compound file, version %u (minor 0x%04X)\n",
              info.majorVersion, info.minorVersion);
  std::printf("sector size      %u bytes; mini sectors %u bytes, for streams below %u bytes\n",
              info.sectorSize, info.miniSectorSize, info.miniStreamCutoff);
  const std::string listed =
      TableCounts(info.fatSectors, info.difatSectors, info.miniFatSectors, info.directorySectors);
  std::printf("header sectors   %s\n", listed.c_str());
  std::printf("first sectors    directory %s, mini FAT %s, DIFAT %s\n",
              SectorNumber(info.firstDirectorySector).c_str(),
              SectorNumber(info.firstMiniFatSector).c_str(),
              SectorNumber(info.firstDifatSector).c_str());
  const std::string found = TableCounts(info.fatSectorsFound, info.difatSectorsFound,
                                        info.miniFatSectorsFound, info.directorySectorsFound);
  std::printf("chains found     %s\n", found.c_str());
  std::printf("sectors          %u: %u used, %u free, %u taken but unreached\n", info.sectorCount,
              info.usedSectors, info.freeSectors, info.orphanSectors);
  // Free mini sectors are what remains: of 64 with 50 used and 4 unreached, 10 are free. The
  // subtraction is unsigned, so the two counts together must not exceed the total.
  const uint32_t miniFree = info.miniSectors - info.usedMiniSectors - info.orphanMiniSectors;
  std::printf(
      "mini stream      %llu bytes in %s; %u mini sectors: %u used, %u free, %u taken "
      "but unreached\n",
      u(info.miniStreamSize), Plural(info.miniStreamSectors, "sector").c_str(), info.miniSectors,
      info.usedMiniSectors, miniFree, info.orphanMiniSectors);
  std::printf("elements         %u (%s, %s)\n", info.storageCount + info.streamCount,
              Plural(info.storageCount, "storage").c_str(),
              Plural(info.streamCount, "stream").c_str());
  std::printf("stream bytes     %llu\n", u(info.streamBytes));
  if (info.notes != 0) {
    std::printf("notes            %s from the format (see 'kelcf check')\n",
                Plural(info.notes, "tolerated departure").c_str());
  }
  if (info.faults != 0) {
    std::printf("faults           %u (see 'kelcf check')\n", info.faults);
  }
  // Faults alone do not change the exit status here; only a failed rc does.
  if (KEL_FAILED(rc)) return Fail("inspect", doc, rc);
  return kExitOk;
}

HRESULT CheckCompoundFile(const std::string& doc, KELILockBytes* bytes, unsigned* faults,
                          unsigned* notes) {
  Counts counts;
  counts.doc = doc;
  // The tallies are handed back even when rc fails, so findings made before the failure still
  // count. Faults do not alter the returned code, so callers must look at *faults too.
  const HRESULT rc = KELNmdVerifyCompoundFile(bytes, PrintFinding, &counts);
  *faults = counts.faults;
  *notes = counts.notes;
  if (KEL_FAILED(rc)) Fail("check", doc, rc);
  // Folds other success codes into S_OK.
  return KEL_FAILED(rc) ? rc : S_OK;
}

// The text "no faults" is fixed, so call this only after a check that counted none. `read` lands
// directly after "used" and must bring its own leading separator.
void PrintCompoundFileSound(const std::string& doc, KELILockBytes* bytes, unsigned notes,
                            const std::string& read) {
  KELNmdCompoundFileInfo info;
  KELNmdInspectCompoundFile(bytes, &info);
  std::string noted;
  if (notes != 0) noted = " (" + Plural(notes, "note") + ")";
  std::printf(
      "%s: ok: standard compound file version %u, %s, %llu stream bytes, %u of %u "
      "sectors used%s; no faults%s\n",
      doc.c_str(), info.majorVersion,
      Plural(info.storageCount + info.streamCount, "element").c_str(),
      static_cast<unsigned long long>(info.streamBytes), info.usedSectors, info.sectorCount,
      read.c_str(), noted.c_str());
}

}  // namespace kelcf

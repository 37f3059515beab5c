/*
 * Turns one finding of the examination into an English sentence. DescribeFinding picks the fault
 * or the note table by the kind's number, and the tables join fixed phrases with pieces from small
 * helpers that word an entry, a chain, a sector, a marker or a run. The file pointer may be null
 * or the directory partly read, so the code tests the pointer before it is followed and an entry
 * number before it is looked up. Nothing is kept between calls.
 */
#include "src/cfb/cfb_finding_text.h"

#include <cstdio>

#include "kelsyscompfile/examine.h"

namespace kel {
namespace cfb {

namespace {

// Eight digits, the 0x and the terminator take 11 of the 16 bytes.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// A name as text: printable ASCII as it is, every other unit (and the
// backslash) as \uHHHH.
std::string NameText(const Entry& entry) {
  std::string text;
  for (uint32_t i = 0; i < entry.nameUnits; ++i) {
    const KELCHAR unit = entry.name[i];
    if (unit >= 0x20 && unit < 0x7F && unit != '\\') {
      text += static_cast<char>(unit);
    } else {
      // A 16-bit unit gives at most four digits: with the backslash, the u and the terminator that
      // is 7 bytes.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(unit));
      text += escape;
    }
  }
  return text;
}

// Falls back to the bare number when there is no file or the directory has no such entry, so a
// finding about an entry out of range can still be worded.
std::string EntryText(const CompoundFile* file, uint32_t id) {
  std::string text = "entry " + std::to_string(id);
  if (file == nullptr || id >= file->EntryCount()) return text;
  const Entry& entry = file->EntryAt(id);
  // A damaged name is left out. nameOk has to be asked as well as nameUnits, because DecodeEntry
  // leaves nameUnits above zero when it refuses a name for a zero inside it.
  if (entry.nameOk && entry.nameUnits > 0) text += " '" + NameText(entry) + "'";
  return text;
}

// The chain a fault of a walk names: a stream's, the mini stream's (entry
// 0), or with no entry the directory's or the mini FAT's. A broken
// directory chain leaves no entries, so a chain of neither with entries
// read is the mini FAT's.
std::string ChainText(const CompoundFile* file, uint32_t entry) {
  // Entry 0 is caught before the general case so that the text names the mini stream and not just
  // the root's number.
  if (entry == 0) return "the mini stream's chain (entry 0, the root)";
  if (entry == kNoStream) {
    return file != nullptr && file->EntryCount() > 0 ? "the mini FAT's chain"
                                                     : "the directory's chain";
  }
  return "the chain of " + EntryText(file, entry);
}

std::string SectorText(uint32_t sector, bool mini) {
  return (mini ? "mini sector " : "sector ") + std::to_string(sector);
}

// Used where a finding's `sector` holds a marker value and not a position. A value that matches
// none of the four named markers is called reserved: 0xFFFFFFFB reads "0xFFFFFFFB (reserved)".
std::string MarkerText(uint32_t value) {
  const char* meaning = value == kFreeSector    ? " (free)"
                        : value == kEndOfChain  ? " (end of chain)"
                        : value == kFatSector   ? " (a FAT sector's mark)"
                        : value == kDifatSector ? " (a DIFAT sector's mark)"
                                                : " (reserved)";
  return Hex(value) + meaning;
}

// Ends with the verb, so the caller goes on with what the sectors are. Sector 5 with count 3 gives
// "sectors 5 to 7 (3) are"; count 1 gives "sector 5 is". The last number is sector + count - 1, so
// count must be at least 1.
std::string RunText(uint32_t sector, uint32_t count, bool mini) {
  const char* unit = mini ? "mini sector" : "sector";
  if (count == 1) return std::string(unit) + " " + std::to_string(sector) + " is";
  return std::string(unit) + "s " + std::to_string(sector) + " to " +
         std::to_string(sector + count - 1) + " (" + std::to_string(count) + ") are";
}

// The size a stream's chain has to cover, or 0 when there is no file or no such entry; StreamSize
// is called only with a number below EntryCount.
uint64_t SizeOf(const CompoundFile* file, uint32_t entry) {
  return file != nullptr && entry < file->EntryCount() ? file->StreamSize(entry) : 0;
}

// What `sector` means depends on the kind: a sector or mini sector number for most, a marker value
// for those that pass it to MarkerText, and an entry number for KEL_CFB_LINK_OUTSIDE. Whoever
// reports a finding must fill it to match the case here.
std::string DescribeFault(const CompoundFile* file, uint32_t kind, uint32_t entry, uint32_t sector,
                          uint32_t count, bool mini) {
  // Read here with a fallback of 0, because the header can be asked only when there is a file.
  const uint32_t fatSectors = file != nullptr ? file->header().fatSectors : 0;
  switch (kind) {
    // These are the fields DecodeHeader compares, with the values it accepts; a change to its
    // checks needs a change to this sentence.
    case KEL_CFB_HEADER:
      return "the header has the signature but its fixed fields do not hold (byte order FFFE, "
             "version 3 with 512-byte or 4 with 4096-byte sectors, 64-byte mini sectors, "
             "mini stream cutoff 4096)";
    case KEL_CFB_DIFAT_LOOP:
      return "the DIFAT chain comes back to sector " + std::to_string(sector) + ": a loop";
    case KEL_CFB_DIFAT_OUTSIDE:
      return "the DIFAT chain reaches sector " + std::to_string(sector) +
             ", past the end of the file";
    // `sector` is the marker that ended the chain, printed in hex with its meaning; the count of
    // FAT sectors comes from the header.
    case KEL_CFB_DIFAT_SHORT:
      return "the DIFAT chain ends at " + MarkerText(sector) + " before listing the " +
             std::to_string(fatSectors) + " FAT sectors the header counts";
    case KEL_CFB_FAT_SECTOR_MARKER:
      return "a FAT sector the file needs is given as the marker " + MarkerText(sector);
    case KEL_CFB_FAT_SECTOR_TWICE:
      return "sector " + std::to_string(sector) +
             " is listed twice among the FAT and DIFAT sectors";
    case KEL_CFB_CHAIN_LOOP:
      return ChainText(file, entry) + " comes back to " + SectorText(sector, mini) + ": a loop";
    case KEL_CFB_CHAIN_OUTSIDE:
      return ChainText(file, entry) + " reaches " + SectorText(sector, mini) +
             (mini ? ", past the end of the mini stream" : ", past the end of the file");
    case KEL_CFB_CHAIN_MARKER:
      return ChainText(file, entry) + " runs into the marker " + MarkerText(sector) +
             " instead of a sector or its end";
    // Only the chain that ran into the sector is named; the finding does not carry which chain
    // held it first.
    case KEL_CFB_CHAIN_CROSSED:
      return ChainText(file, entry) + " runs into " + SectorText(sector, mini) +
             ", which another chain holds: crossed chains";
    case KEL_CFB_CHAIN_SHORT:
      return ChainText(file, entry) + " holds fewer sectors than its size of " +
             std::to_string(SizeOf(file, entry)) + " bytes needs";
    case KEL_CFB_NO_ROOT:
      return "the directory is empty or its first entry is not the root";
    // `entry` is where the bad link was found below, and `sector` carries the entry number the
    // link gives, not a sector.
    case KEL_CFB_LINK_OUTSIDE:
      return "a child or sibling link below " + EntryText(file, entry) + " names entry " +
             std::to_string(sector) + ", which the directory does not hold";
    case KEL_CFB_ENTRY_TWICE:
      return EntryText(file, entry) +
             " is reached twice: a cycle through child or sibling links, or two parents";
    case KEL_CFB_ENTRY_KIND:
      return EntryText(file, entry) +
             " is reached from the tree but is unused, a second root, or of no known kind";
    // Gives the number alone and not EntryText, since the name is the very thing that is damaged.
    case KEL_CFB_BAD_NAME:
      return "entry " + std::to_string(entry) +
             " has a bad name: no terminator where its length says, empty, or longer than 31 "
             "units";
    case KEL_CFB_DUPLICATE_NAME:
      return EntryText(file, entry) + " has the name of another child of its storage";
    // The pieces must agree in number: sector 7 with count 1 reads "sector 7 is taken in the FAT
    // but no chain reaches it: lost space", while a longer run takes "are" and "them".
    case KEL_CFB_ORPHAN_SECTORS:
      return RunText(sector, count, mini) +
             (mini ? " taken in the mini FAT" : " taken in the FAT") + " but no chain reaches " +
             (count == 1 ? "it" : "them") + ": lost space";
    // A kind with no sentence gives an empty string, not an error.
    default:
      return std::string();
  }
}

// Takes no `mini`: the notes that name a sector mean one of the file's own sectors.
std::string DescribeNote(const CompoundFile* file, uint32_t kind, uint32_t entry, uint32_t sector,
                         uint32_t count) {
  switch (kind) {
    case KEL_CFB_MINOR_VERSION: {
      char text[64];
      // The text is 32 characters for a 16-bit version, well inside the 64 bytes.
      std::snprintf(text, sizeof text, "minor version 0x%04X, not 0x003E",
                    file != nullptr ? file->header().minorVersion : 0u);
      return text;
    }
    case KEL_CFB_FAT_SECTOR_PAST_END:
      return "the header lists FAT sector " + std::to_string(sector) +
             ", which lies past the end of the file: its entries are taken as free";
    case KEL_CFB_UNPADDED_LAST_SECTOR:
      return "the file ends inside its last sector (" + std::to_string(sector) +
             "): the missing bytes are taken as empty";
    case KEL_CFB_HIGH_SIZE_BITS:
      return EntryText(file, entry) +
             " has a size whose upper 32 bits are set in a version 3 file: the low 32 are used";
    case KEL_CFB_LONG_CHAIN:
      return ChainText(file, entry) +
             " holds more sectors than its size needs: those past the size are not read";
    // Compares the header's claim with the length of the sector list held by the file; both read 0
    // without a file.
    case KEL_CFB_DIRECTORY_SECTOR_COUNT:
      return "the header counts " +
             std::to_string(file != nullptr ? file->header().directorySectors : 0) +
             " directory sectors, the chain holds " +
             std::to_string(file != nullptr ? file->DirectorySectors().size() : 0);
    case KEL_CFB_MINI_FAT_SECTOR_COUNT:
      return "the header counts " +
             std::to_string(file != nullptr ? file->header().miniFatSectors : 0) +
             " mini FAT sectors, the chain holds " +
             std::to_string(file != nullptr ? file->MiniFatSectors().size() : 0);
    case KEL_CFB_ORPHAN_ENTRY:
      return EntryText(file, entry) + " is in use but no storage reaches it";
    case KEL_CFB_UNCOVERED_SECTORS:
      return "the FAT covers fewer sectors than the file holds: the rest are taken as free";
    // `count` is a number of findings here, not of sectors.
    case KEL_CFB_LEFT_OUT:
      return std::to_string(count) + " more findings were left out of this list";
    default:
      return std::string();
  }
}

}  // namespace

std::string DescribeFinding(const CompoundFile* file, uint32_t kind, uint32_t entry,
                            uint32_t sector, uint32_t count, bool mini) {
  // Relies on the exported kinds being numbered with every fault below KEL_CFB_MINOR_VERSION and
  // every note from it upwards. A kind added on the wrong side would reach the wrong table and
  // come back as an empty string.
  if (kind < KEL_CFB_MINOR_VERSION) return DescribeFault(file, kind, entry, sector, count, mini);
  return DescribeNote(file, kind, entry, sector, count);
}

}  // namespace cfb
}  // namespace kel

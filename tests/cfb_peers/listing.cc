/*
 * Walks an open compound document depth first and turns each element into a line of text keyed by
 * its path, while anything the interfaces contradict themselves about becomes a line of faults.
 * WalkDocument writes the root's line and starts a Walker; its Storage enumerates children, Child
 * opens them, and Stream reads and hashes contents, with Storage and Child calling each other for
 * nested storages. The one Walker carries the output map, the fault text and the element count
 * through the whole recursion. ParseListing builds the same kind of map from printed text, so
 * ListingDifference can compare the two path by path.
 */
#include "tests/cfb_peers/listing.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

#include "kelsyscompfile/functions.h"
#include "tests/support/interface_ref.h"
#include "tests/support/sha256.h"

namespace kel {
namespace test {
namespace {

// Structured storage requires elements below a root to be opened exclusively, whatever sharing the
// root itself was opened with.
constexpr uint32_t kChildMode = STGM_READ | STGM_SHARE_EXCLUSIVE;

// Joins a surrogate pair into one code point before encoding: D83D DE00 gives 0x10000 + 0xF400 +
// 0x200 = 0x1F600, written as F0 9F 98 80. A surrogate without its partner falls through to the
// three-byte form, so it still shows in the listing. Looking at name[i + 1] stays inside the
// string, because at worst it is the closing zero, which is no low surrogate.
std::string Utf8Of(const KELCHAR* name) {
  std::string out;
  for (size_t i = 0; name[i] != 0; ++i) {
    uint32_t code = name[i];
    if (code >= 0xD800 && code < 0xDC00 && name[i + 1] >= 0xDC00 && name[i + 1] < 0xE000) {
      code = 0x10000 + ((code - 0xD800) << 10) + (name[i + 1] - 0xDC00);
      ++i;
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

// The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
uint64_t Ticks(const FILETIME& time) {
  return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

// The path is left out because it is the map's key. The layout has to match what ParseListing
// keeps of a printed line, field for field, or equal elements would compare as different.
std::string StorageLine(const STATSTG& stat) {
  return "storage " + ClassIdText(stat.clsid) + " " + std::to_string(stat.grfStateBits) + " " +
         std::to_string(Ticks(stat.ctime)) + " " + std::to_string(Ticks(stat.mtime));
}

// SameStat passes an empty digest for both sides, which leaves size and times as the fields
// compared.
std::string StreamLine(const STATSTG& stat, const std::string& digest) {
  return "stream " + std::to_string(stat.cbSize.QuadPart) + " " + digest + " " +
         std::to_string(Ticks(stat.ctime)) + " " + std::to_string(Ticks(stat.mtime));
}

// A STATSTG whose name is freed with it.
struct HeldStat {
  // Zeroed so that the destructor never hands on an indeterminate pointer when nothing was written
  // to the name.
  STATSTG stat{};
  // The holder owns the name, so it must not be copied: both copies would free the same pointer.
  ~HeldStat() { KELNmdTaskMemFree(stat.pwcsName); }
};

// The cast prints a failure code, which is negative as an HRESULT, as its usual eight digits, such
// as 0x80004005 for E_FAIL. Ten characters and the closing zero fit in the 16 bytes.
std::string Code(HRESULT rc) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(rc));
  return text;
}

// Made for a single walk, since the element count is never set back. It owns neither the listing
// nor the fault text, so both must outlive it.
class Walker {
 public:
  Walker(uint32_t piece, Listing* out, std::string* faults)
      : _piece(piece), _out(out), _faults(faults) {}

  void Storage(KELIStorage* storage, const std::string& path, int depth);

 private:
  // Returns void so that callers can write "return Fault(...)" to record the trouble and give up
  // the current element in one statement. The enclosing Storage loop then goes on with the next
  // sibling.
  void Fault(const std::string& path, const std::string& what) {
    *_faults += path + ": " + what + "\n";
  }
  void Add(const std::string& path, const std::string& line);
  void InOrder(const std::vector<std::u16string>& names, const std::string& path);
  void Moves(KELIEnumSTATSTG* children, const std::vector<std::u16string>& names,
             const std::string& path);
  void Child(KELIStorage* parent, const STATSTG& listed, const std::string& path, int depth);
  void Stream(KELIFStream* stream, const STATSTG& listed, const std::string& path);
  void SameStat(const STATSTG& listed, const STATSTG& opened, const std::string& path);

  uint32_t _piece;
  Listing* _out;
  std::string* _faults;
  // Counts elements over the whole tree, not for each storage, so many small storages cannot add
  // up past the bound.
  size_t _elements = 0;
};

void Walker::Add(const std::string& path, const std::string& line) {
  // emplace leaves the first line in place when the path is already there, so a repeated name
  // costs a fault and not the earlier entry.
  if (!_out->emplace(path, line).second) Fault(path, "reached twice");
}

// Compares the text lines, which covers class id, state bits and times for storages, and size and
// times for streams. Types are compared separately because anything that is not a storage is
// formatted as a stream, so two different odd types could give the same text.
void Walker::SameStat(const STATSTG& listed, const STATSTG& opened, const std::string& path) {
  std::string a = listed.type == STGTY_STORAGE ? StorageLine(listed) : StreamLine(listed, "");
  std::string b = opened.type == STGTY_STORAGE ? StorageLine(opened) : StreamLine(opened, "");
  if (listed.type != opened.type || a != b) {
    Fault(path, "enumerated as \"" + a + "\" but its own Stat says \"" + b + "\"");
  }
}

// Visits each child as soon as it is delivered, keeping the names as the reference for the two
// checks at the end. Those checks need the complete first pass, so a return from inside the loop
// skips them.
void Walker::Storage(KELIStorage* storage, const std::string& path, int depth) {
  Ref<KELIEnumSTATSTG> children;
  HRESULT rc = storage->EnumElements(0, nullptr, 0, children.out());
  if (rc != S_OK) return Fault(path, "EnumElements " + Code(rc));
  std::vector<std::u16string> names;
  for (;;) {
    // Lives for one turn of the loop, which frees each name before the next is fetched. The name
    // list and the child path keep copies, and Child is done with the record by then.
    HeldStat listed;
    uint32_t delivered = 0;
    rc = children->Next(1, &listed.stat, &delivered);
    // Only S_FALSE with nothing delivered is the regular end; S_FALSE together with a record falls
    // into the fault below.
    if (rc == S_FALSE && delivered == 0) break;
    if (rc != S_OK || delivered != 1) return Fault(path, "Next " + Code(rc));
    if (listed.stat.pwcsName == nullptr) return Fault(path, "Next gave no name");
    // Once the bound is passed, the count stays above it, so each enclosing Storage also stops at
    // its next element and the walk winds down instead of going on with siblings.
    if (++_elements > kWalkMaxElements) return Fault(path, "more elements than a walk allows");
    names.push_back(listed.stat.pwcsName);
    // The root's path already ends in a slash: "/" and "a" give "/a", while "/a" and "b" give
    // "/a/b".
    std::string childPath = (path == "/" ? "/" : path + "/") + ListingName(listed.stat.pwcsName);
    Child(storage, listed.stat, childPath, depth);
  }
  InOrder(names, path);
  Moves(children.get(), names, path);
}

// The format orders names by their length, then by their upper-cased units.
void Walker::InOrder(const std::vector<std::u16string>& names, const std::string& path) {
  // Starts at the second name, so an empty storage or a single child has nothing to compare.
  for (size_t i = 1; i < names.size(); ++i) {
    const std::u16string& a = names[i - 1];
    const std::u16string& b = names[i];
    // Length decides first, so "b" comes before "aa". Only names of equal length are compared unit
    // by unit, upper-cased.
    bool less = a.size() < b.size();
    if (a.size() == b.size()) {
      size_t k = 0;
      while (k < a.size() && UpperUnit(a[k]) == UpperUnit(b[k])) ++k;
      less = k < a.size() && UpperUnit(a[k]) < UpperUnit(b[k]);
    }
    // Equal counts as a fault too: for "aa" followed by "AA" the scan reaches the end without a
    // difference and less stays false, which catches siblings that differ only in case.
    if (!less) {
      Fault(path, "enumerated " + ListingName(a.c_str()) + " before " + ListingName(b.c_str()) +
                      ", against the format's order");
    }
  }
}

// The names from where `children` stands, in Next calls of `batch` records.
HRESULT NextNames(KELIEnumSTATSTG* children, uint32_t batch, size_t limit,
                  std::vector<std::u16string>* names) {
  std::vector<STATSTG> records(batch);
  for (;;) {
    uint32_t delivered = 0;
    HRESULT rc = children->Next(batch, records.data(), &delivered);
    // A count above the batch has to stop here, before the loop would index past the end of the
    // records.
    if ((rc != S_OK && rc != S_FALSE) || delivered > batch) return rc;
    for (uint32_t i = 0; i < delivered; ++i) {
      // A record without a name still takes a place in the list, so the comparison with the first
      // pass sees it.
      names->push_back(records[i].pwcsName != nullptr ? records[i].pwcsName : u"?");
      // Each name is released right after it is copied, because the next call reuses the same
      // records.
      KELNmdTaskMemFree(records[i].pwcsName);
    }
    // S_OK promises a full batch and S_FALSE marks the end. Ten names in batches of 7 come as S_OK
    // with 7, then S_FALSE with 3; fewer than 7 with S_OK is turned into E_FAIL.
    if (rc == S_FALSE || delivered < batch) return rc == S_FALSE ? S_OK : E_FAIL;
    // The limit is the first pass's count, so an enumerator that never ends is cut off at most one
    // batch beyond it. Reaching the limit exactly is allowed, as the end has not been reported
    // yet.
    if (names->size() > limit) return STG_E_DOCFILECORRUPT;
  }
}

// Reset, Next in batches, Skip and Clone give the names the first pass gave.
void Walker::Moves(KELIEnumSTATSTG* children, const std::vector<std::u16string>& names,
                   const std::string& path) {
  std::vector<std::u16string> again;
  HRESULT rc = children->Reset();
  if (rc == S_OK) rc = NextNames(children, 7, names.size(), &again);
  if (rc != S_OK || again != names) Fault(path, "Reset and Next of 7 " + Code(rc));
  const uint32_t skip = 3;
  rc = children->Reset();
  if (rc == S_OK) rc = children->Skip(skip);
  // Skip reports S_FALSE when it runs out of elements: with two names skipping 3 gives S_FALSE,
  // with three it gives S_OK.
  if (rc != (names.size() >= skip ? S_OK : S_FALSE)) return Fault(path, "Skip " + Code(rc));
  Ref<KELIEnumSTATSTG> clone;
  rc = children->Clone(clone.out());
  if (rc != S_OK) return Fault(path, "Clone " + Code(rc));
  // The min keeps the iterator in range for storages with fewer than three children, where the
  // rest is empty.
  std::vector<std::u16string> rest(names.begin() + std::min<size_t>(skip, names.size()),
                                   names.end());
  std::vector<std::u16string> fromClone, fromOriginal;
  // The clone is read to its end before the original is touched again, so the later read also
  // shows that the clone did not move the original's position. The batch sizes differ to vary
  // where the calls break.
  rc = NextNames(clone.get(), 5, names.size(), &fromClone);
  if (rc != S_OK || fromClone != rest) Fault(path, "a Clone after Skip " + Code(rc));
  rc = NextNames(children, 64, names.size(), &fromOriginal);
  if (rc != S_OK || fromOriginal != rest) Fault(path, "Next after Skip and Clone " + Code(rc));
}

void Walker::Child(KELIStorage* parent, const STATSTG& listed, const std::string& path, int depth) {
  if (listed.type == STGTY_STREAM) {
    Ref<KELIFStream> stream;
    HRESULT rc = parent->OpenStream(listed.pwcsName, nullptr, kChildMode, 0, stream.out());
    if (rc != S_OK) return Fault(path, "OpenStream " + Code(rc));
    return Stream(stream.get(), listed, path);
  }
  if (listed.type != STGTY_STORAGE) return Fault(path, "type " + std::to_string(listed.type));
  // The root's children come with depth 0, so storages are entered down to 32 levels below the
  // root. Streams at that last level are still read, since their branch returned earlier.
  if (depth >= kWalkMaxDepth) return Fault(path, "deeper than a walk allows");
  Ref<KELIStorage> storage;
  HRESULT rc = parent->OpenStorage(listed.pwcsName, nullptr, kChildMode, nullptr, 0, storage.out());
  if (rc != S_OK) return Fault(path, "OpenStorage " + Code(rc));
  HeldStat opened;
  rc = storage->Stat(&opened.stat, STATFLAG_NONAME);
  if (rc != S_OK) return Fault(path, "Stat " + Code(rc));
  SameStat(listed, opened.stat, path);
  // The class id is read a second way and held against the opened element's Stat, which SameStat
  // has just compared with the enumeration.
  CLSID clsid{};
  rc = KELReadClassStg(storage.get(), &clsid);
  if (rc != S_OK || ClassIdText(clsid) != ClassIdText(opened.stat.clsid)) {
    Fault(path, "KELReadClassStg " + Code(rc) + " " + ClassIdText(clsid));
  }
  // The line is taken from the enumerated record even after a mismatch, so the listing stays
  // complete and the fault text tells of the difference.
  Add(path, StorageLine(listed));
  Storage(storage.get(), path, depth + 1);
}

void Walker::Stream(KELIFStream* stream, const STATSTG& listed, const std::string& path) {
  HeldStat opened;
  HRESULT rc = stream->Stat(&opened.stat, STATFLAG_NONAME);
  if (rc != S_OK) return Fault(path, "Stat " + Code(rc));
  SameStat(listed, opened.stat, path);
  // The enumerated size is the measure for the Reads; SameStat has already reported it if the
  // opened stream claims another.
  const uint64_t size = listed.cbSize.QuadPart;
  std::vector<uint8_t> buffer(_piece);
  Sha256 hash;
  uint64_t total = 0;
  for (;;) {
    uint32_t got = 0;
    rc = stream->Read(buffer.data(), _piece, &got);
    if (rc != S_OK) return Fault(path, "Read " + Code(rc) + " at " + std::to_string(total));
    if (got > _piece) return Fault(path, "Read said it gave more than it was asked");
    hash.Update(buffer.data(), got);
    total += got;
    // Reading goes on until a Read gives nothing, which also tests the behaviour at the end. With
    // 1000 bytes in pieces of 511 the Reads give 511, 489 and 0. Passing the stated size stops the
    // loop as well, so a stream without an end cannot hold it.
    if (got == 0 || total > size) break;
    // A short Read is accepted only when it reaches the stated end, as the 489 bytes do in that
    // case.
    if (got < _piece && total != size) {
      return Fault(path, "short Read at " + std::to_string(total) + " before the end");
    }
  }
  if (total != size) {
    Fault(path, "read " + std::to_string(total) + " bytes of " + std::to_string(size));
  }
  // Added even when the length was wrong, with the hash of what did arrive, so the element is not
  // also reported as missing.
  Add(path, StreamLine(listed, hash.HexDigest()));
}

}  // namespace

char16_t UpperUnit(char16_t unit) {
  auto in = [unit](char16_t low, char16_t high) { return unit >= low && unit <= high; };
  // These ranges lie 0x20 above their capitals, as 0xE9 does above 0xC9. The division sign 0xF7
  // sits among the Latin-1 letters without being one, and 0x3C2 is left out for its own case
  // below.
  if (in(u'a', u'z') || (in(0xE0, 0xFE) && unit != 0xF7) || in(0x3B1, 0x3C1) || in(0x3C3, 0x3CB) ||
      in(0x430, 0x44F)) {
    return static_cast<char16_t>(unit - 0x20);
  }
  switch (unit) {
    case 0xFF:
      return 0x178;
    // Final sigma shares its capital with 0x3C3, so the two forms compare as equal.
    case 0x3C2:
      return 0x3A3;
    case 0x3AC:
      return 0x386;
    case 0x3AD:
    case 0x3AE:
    case 0x3AF:
      // The accented letters keep another distance from their capitals: 0x3AD to 0x3AF become
      // 0x388 to 0x38A.
      return static_cast<char16_t>(unit - 0x25);
    case 0x3CC:
      return 0x38C;
    case 0x3CD:
    case 0x3CE:
      return static_cast<char16_t>(unit - 0x3F);
  }
  // The second Cyrillic row lies 0x50 above its capitals, so 0x451 becomes 0x401.
  if (in(0x450, 0x45F)) return static_cast<char16_t>(unit - 0x50);
  return unit;
}

// Escaping the blank keeps a path one word for ParseListing, escaping the slash keeps a name from
// looking like two levels, and escaping the percent sign keeps different names different. For
// example, "a b" becomes "a%20b" and "é" becomes "%C3%A9". The bytes are taken as unsigned, or
// those from 0x80 up would print as negative numbers.
std::string ListingName(const std::string& utf8) {
  std::string out;
  for (unsigned char byte : utf8) {
    if (byte >= 0x21 && byte <= 0x7E && byte != '%' && byte != '/') {
      out.push_back(static_cast<char>(byte));
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      out += escaped;
    }
  }
  return out;
}

std::string ListingName(const KELCHAR* name) { return ListingName(Utf8Of(name)); }

// The first two bytes of Data4 form the fourth group and the other six the last. That makes 36
// characters, which fit the buffer with their closing zero.
std::string ClassIdText(const CLSID& clsid) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", clsid.Data1,
                clsid.Data2, clsid.Data3, clsid.Data4[0], clsid.Data4[1], clsid.Data4[2],
                clsid.Data4[3], clsid.Data4[4], clsid.Data4[5], clsid.Data4[6], clsid.Data4[7]);
  return text;
}

// No enumeration delivers the root, so its line is written here. A failed Stat is noted and the
// children are walked all the same.
void WalkDocument(KELIStorage* root, uint32_t piece, Listing* out, std::string* faults) {
  out->clear();
  faults->clear();
  HeldStat stat;
  HRESULT rc = root->Stat(&stat.stat, STATFLAG_NONAME);
  if (rc != S_OK) {
    *faults += "/: Stat " + Code(rc) + "\n";
  } else {
    (*out)["/"] = StorageLine(stat.stat);
  }
  Walker(piece, out, faults).Storage(root, "/", 0);
}

bool ParseListing(const std::string& text, Listing* out, std::string* error) {
  out->clear();
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind, path, rest;
    words >> kind >> path;
    std::getline(words, rest);
    // The rest keeps its leading blank, so "stream /a 5 AB 1 2" is stored under "/a" as "stream 5
    // AB 1 2", the shape StreamLine gives. The emplace comes last so that only a well-formed line
    // is stored, and it fails for a path seen before. Lines read before a bad one remain in the
    // map.
    if ((kind != "storage" && kind != "stream") || path.empty() || path[0] != '/' || rest.empty() ||
        !out->emplace(path, kind + rest).second) {
      *error = "bad line: " + line;
      return false;
    }
  }
  return true;
}

std::string ListingDifference(const Listing& want, const Listing& found) {
  std::string text;
  for (const auto& [path, line] : want) {
    auto it = found.find(path);
    if (it == found.end()) {
      text += "  missing " + path + ": " + line + "\n";
    } else if (it->second != line) {
      text += "  " + path + ": want " + line + "\n    found " + it->second + "\n";
    }
  }
  // The first loop has already reported paths whose lines differ, so this one looks only for paths
  // that are not wanted at all.
  for (const auto& [path, line] : found) {
    if (want.count(path) == 0) text += "  extra " + path + ": " + line + "\n";
  }
  return text;
}

}  // namespace test
}  // namespace kel

/*
 * Builds source trees from fixed recipes, writes them to disk, and runs outside programs that pack
 * them into compound files and print what those files hold. The normal order is MissingPeer,
 * SourceTree, WriteSourceTree, MakeDocument and ReadWithPeer, each step using what the one before
 * left on disk. File contents are computed from path and size alone, so WriteSourceTree and
 * SourceListing agree without sharing any data. SourceListing and ContentOnly then bring the
 * source and the reader's findings into one comparable form. The steps that run programs report
 * trouble as text, with an empty string for success.
 */
#include "tests/cfb_peers/peer_documents.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/support/sha256.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/run_program.h"

#ifndef KEL_CFB_PEERS_DIR
#error "KEL_CFB_PEERS_DIR must name the folder of the peers' scripts"
#endif

namespace kel {
namespace test {
namespace {

// A fixed path, unlike gsf, which is looked up on PATH, so the Python modules must be installed
// for this interpreter.
const char kPython[] = "/usr/bin/python3";
constexpr long kPeerMillis = 120000;

// `start`, then `fill` as often as the name stays within `units` UTF-16 units.
std::string NameOfUnits(const std::string& start, const std::string& fill, size_t units) {
  // Lengths are counted after widening to UTF-16, since the limit applies to units and not to
  // UTF-8 bytes: "deep_" has 5 units and takes 26 times "d" to reach 31. The fill must not be
  // empty, or the loop would never advance. A start that is already too long comes back unchanged.
  std::string name = start;
  size_t have = Widen(name).size();
  const size_t step = Widen(fill).size();
  for (; have + step <= units; have += step) name += fill;
  return name;
}

std::vector<SourceEntry> ManySmall() {
  // The empty string stands for the top of the tree. Parents come before their children, so
  // folders exist by the time anything is written into them.
  const std::vector<std::string> folders = {"",
                                            "alpha",
                                            "alpha/beta",
                                            "alpha/beta/gamma",
                                            "alpha/beta/gamma/delta",
                                            "alpha/beta/gamma/delta/epsilon",
                                            "alpha/beta/gamma/delta/epsilon/zeta",
                                            "omega",
                                            "omega/psi"};
  // Values on, just below and just above 64, 512 and 4096 bytes, where the layout of a stream
  // changes.
  const uint64_t sizes[] = {0,    1,    2,    63,   64,   65,   100,  511,  512,  513,
                            1000, 2048, 4000, 4095, 4096, 4097, 5000, 8191, 8192, 700};
  std::vector<SourceEntry> tree;
  for (const std::string& folder : folders) {
    if (!folder.empty()) tree.push_back({folder, true, 0});
  }
  tree.push_back({"empty folder", true, 0});
  tree.push_back({"alpha/beta/nothing here", true, 0});
  // A fixed start value makes the pseudo-random sizes the same on every run; the unsigned
  // multiplication is meant to wrap.
  uint64_t spread = 12345;
  for (int i = 0; i < 300; ++i) {
    const std::string& folder = folders[i % folders.size()];
    char name[32];
    std::snprintf(name, sizeof name, "file_%03d.dat", i);
    spread = spread * 6364136223846793005ull + 1442695040888963407ull;
    // Even files take the table in turn, so file 40 starts it again and each size occurs at least
    // seven times. Odd files get a pseudo-random size below 4096.
    uint64_t size = i % 2 == 0 ? sizes[(i / 2) % 20] : (spread >> 33) % 4096;
    tree.push_back({folder.empty() ? name : folder + "/" + name, false, size});
  }
  return tree;
}

// The big file ends off every sector boundary: 517 bytes past 3 MiB leave 5 in its last 512-byte
// sector.
std::vector<SourceEntry> Large() {
  return {{"large", true, 0},
          {"large/three_mib_and_some", false, (3u << 20) + 517},
          {"large/one_mib", false, 1u << 20},
          {"edge", true, 0},
          {"edge/at_4095", false, 4095},
          {"edge/at_4096", false, 4096},
          {"edge/at_4097", false, 4097},
          {"small.txt", false, 10},
          {"empty.bin", false, 0}};
}

// With 512-byte sectors huge.bin takes 14336 + 1 = 14337 sectors, while 109 FAT sectors map 109 *
// 128 = 13952, so the FAT alone needs at least 113 sectors. With 4096-byte sectors the same file
// would fit easily.
std::vector<SourceEntry> Difat() {
  // 7 MiB and a little is more than 109 FAT sectors of 128 entries can map.
  return {
      {"huge.bin", false, (7u << 20) + 123}, {"after.txt", false, 100}, {"mini.bin", false, 3000}};
}

// An emoji takes two units and cannot fill an odd limit, so that name has 15 of them and an "x" to
// make 31. The names "b", "aa" and "ccc" come in another order when sorted by length than
// alphabetically.
std::vector<SourceEntry> Names() {
  const std::string limitFolder = NameOfUnits("folder_at_the_limit_", "F", 31);
  const std::string limitInner = NameOfUnits("inner_folder_at_the_limit_", "I", 31);
  return {
      {NameOfUnits("stream_at_the_limit_", "s", 31), false, 31},
      {NameOfUnits("Ünïcødé_ñämé_", "é", 31), false, 5000},
      {NameOfUnits("", "漢", 31), false, 12},
      {NameOfUnits("", "😀", 30) + "x", false, 40},
      {"😀 grinning", false, 3},
      {"日本語のファイル名", false, 4200},
      {"Ελληνικά", false, 77},
      {"Кириллица", false, 0},
      {"with space.and.dots", false, 9},
      {"~tilde#hash$dollar", false, 1},
      {"MiXeD CaSe", false, 64},
      {"b", false, 2},
      {"aa", false, 3},
      {"ccc", false, 4},
      {limitFolder, true, 0},
      {limitFolder + "/" + limitInner, true, 0},
      {limitFolder + "/" + limitInner + "/" + NameOfUnits("deep_", "d", 31), false, 6000},
      {limitFolder + "/" + "ñ", false, 1},
      {"Ordner ÄÖÜ", true, 0},
      {"Ordner ÄÖÜ/straße", false, 100},
  };
}

ProgramResult Run(const std::string& program, const std::vector<std::string>& args,
                  const std::string& scratch, const std::string& outputFile = std::string()) {
  return RunPeer(program, args, scratch, outputFile);
}

std::string Failure(const std::string& what, const ProgramResult& result) {
  return what + " exited " + std::to_string(result.status) + ": " + result.err;
}

// Whether the system Python runs `code` (imports) without a failure.
bool PythonRuns(const std::string& code) {
  // Actually running the imports also catches a module that is present but does not load. Without
  // a scratch folder the answer is false, which leads to a skip.
  TempDir scratch;
  return !scratch.Path().empty() && Run(kPython, {"-c", code}, scratch.Path()).status == 0;
}

}  // namespace

ProgramResult RunPeer(const std::string& program, const std::vector<std::string>& args,
                      const std::string& scratch, const std::string& outputFile) {
  return RunProgram(program, args, scratch, scratch, std::string(), {}, -1, kPeerMillis,
                    std::string(), outputFile);
}

std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // An empty entry in PATH means the current folder. The first executable match wins, as in a
    // shell.
    std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::string();
}

std::vector<SourceEntry> SourceTree(Recipe recipe) {
  switch (recipe) {
    case Recipe::kManySmall:
      return ManySmall();
    case Recipe::kLarge:
      return Large();
    case Recipe::kDifat:
      return Difat();
    case Recipe::kNames:
      return Names();
  }
  return {};
}

std::string SourceBytes(const std::string& path, uint64_t size) {
  // The size goes into the seed, so the same path with another size gets other bytes from the
  // start. The path is then mixed in byte by byte in the manner of FNV-1a, and the xorshift steps
  // below draw eight bytes at a time from the result.
  uint64_t state = 1469598103934665603ull ^ size;
  for (unsigned char c : path) state = (state ^ c) * 1099511628211ull;
  std::string bytes(size, '\0');
  for (uint64_t i = 0; i < size; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The last word is cut to what is left: for 10 bytes the turns copy 8 and then 2. An empty
    // file never enters the loop.
    std::memcpy(&bytes[i], &state, size - i < 8 ? size - i : 8);
  }
  return bytes;
}

bool ReadDocument(const std::string& path, std::string* bytes) {
  // Opening at the end makes tellg give the size; the position must go back to the start before
  // the read. A read that comes up short sets the fail state and gives false.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  bytes->resize(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  return static_cast<bool>(in.read(&(*bytes)[0], static_cast<std::streamsize>(bytes->size())));
}

bool WriteSourceTree(const std::string& folder, const std::vector<SourceEntry>& tree) {
  std::error_code error;
  // Entries are written in list order, so a folder has to stand before the files in it. What was
  // written before a failure stays on disk.
  for (const SourceEntry& entry : tree) {
    std::string path = folder + "/" + entry.path;
    if (entry.folder) {
      std::filesystem::create_directories(path, error);
      if (error) return false;
    } else if (!WriteWholeFile(path, SourceBytes(entry.path, entry.size))) {
      return false;
    }
  }
  return true;
}

std::string MissingPeer(Writer writer) {
  // The interpreter is checked first because the later checks run it. olefile is needed with each
  // writer, since it does the reading afterwards.
  if (access(kPython, X_OK) != 0) return std::string(kPython) + " is not here";
  if (writer == Writer::kCreateOle) {
    if (FindOnPath("gsf").empty()) return "the gsf program (libgsf-bin) is not on PATH";
    if (!PythonRuns("import olefile")) return "olefile is not installed for /usr/bin/python3";
    return std::string();
  }
  if (!PythonRuns("import olefile, gi; gi.require_version('Gsf', '1');"
                  "from gi.repository import Gsf")) {
    return "olefile or libgsf's Python binding (gi, Gsf 1) is not installed for /usr/bin/python3";
  }
  return std::string();
}

std::string MakeDocument(Writer writer, const std::string& folder, const std::string& document,
                         const std::string& scratch) {
  ProgramResult result;
  if (writer == Writer::kCreateOle) {
    std::vector<std::string> args = {"createole", document};
    // Directory iteration has no fixed order; the set sorts the entries so that gsf gets the same
    // arguments, and so the same order of elements, each time.
    std::set<std::string> tops;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      tops.insert(entry.path().string());
    }
    args.insert(args.end(), tops.begin(), tops.end());
    result = Run(FindOnPath("gsf"), args, scratch);
  } else {
    const char* sector = writer == Writer::kLibrary4 ? "4096" : "512";
    // The folder macro must be a string literal, because it is joined to the script's name at
    // compile time.
    result = Run(kPython, {KEL_CFB_PEERS_DIR "/gsf_write.py", document, sector, folder}, scratch);
  }
  if (result.status != 0) return Failure("the writer", result);
  // A zero exit status is not taken as proof; the file must be there too.
  return FileExists(document) ? std::string() : "the writer made no file";
}

std::string ReadWithPeer(const std::string& document, const std::string& scratch, Listing* out) {
  // The reader's output goes to a file in the scratch folder and is parsed from there, so each
  // call overwrites the lines of the last one.
  const std::string lines = scratch + "/olefile_lines";
  ProgramResult result =
      Run(kPython, {KEL_CFB_PEERS_DIR "/olefile_dump.py", document}, scratch, lines);
  if (result.status != 0) return Failure("olefile_dump.py", result);
  std::string text, error;
  if (!ReadWholeFile(lines, &text)) return "no output from olefile_dump.py";
  return ParseListing(text, out, &error) ? std::string() : error;
}

Listing SourceListing(const std::vector<SourceEntry>& tree) {
  Listing listing;
  // A source tree has no entry for its own top, but the reader lists the root.
  listing["/"] = "storage";
  for (const SourceEntry& entry : tree) {
    // The path is split before its names are escaped, since escaping would turn the separators
    // into %2F. "Ordner ÄÖÜ/straße" becomes "/Ordner%20%C3%84%C3%96%C3%9C/stra%C3%9Fe".
    std::string path, name;
    std::istringstream names(entry.path);
    while (std::getline(names, name, '/')) path += "/" + ListingName(name);
    listing[path] = entry.folder ? "storage"
                                 : "stream " + std::to_string(entry.size) + " " +
                                       Sha256Hex(SourceBytes(entry.path, entry.size));
  }
  return listing;
}

Listing ContentOnly(const Listing& listing) {
  Listing content;
  for (const auto& [path, line] : listing) {
    std::istringstream words(line);
    std::string kind, size, digest;
    words >> kind >> size >> digest;
    // For a storage the two words read after the kind are class id and state bits, so they are
    // dropped. For a stream they are size and digest and are kept, while the times behind them are
    // never read.
    content[path] = kind == "storage" ? kind : kind + " " + size + " " + digest;
  }
  return content;
}

}  // namespace test
}  // namespace kel

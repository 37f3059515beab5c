// Compound files made by independent peers from folders the tests write, with
// what an independent reader finds in them: the programs `gsf` (libgsf's tool)
// and libgsf's library through its Python binding make the files, olefile
// reads them. All run as separate programs under /usr/bin/python3 or PATH.
#ifndef TESTS_CFB_PEERS_PEER_DOCUMENTS_H_
#define TESTS_CFB_PEERS_PEER_DOCUMENTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tests/cfb_peers/listing.h"
#include "tests/tools/run_program.h"

namespace kel {
namespace test {

// One file or folder of a source tree, by its path below the tree's top
// (UTF-8, '/' between names). A file's bytes follow from its path and size.
struct SourceEntry {
  std::string path;
  bool folder = false;
  uint64_t size = 0;
};

// The kinds of source trees the tests make.
enum class Recipe {
  kManySmall,  // some 300 files below the cutoff and around it, 6 levels, empty folders
  kLarge,      // a few files of several MiB and at the cutoff
  kDifat,      // one file whose sectors need more FAT sectors than the header can list
  kNames,      // names at the 31-unit limit, non-ASCII and beyond the first plane
};
std::vector<SourceEntry> SourceTree(Recipe recipe);

// How a document is made from a folder.
enum class Writer {
  kCreateOle,  // gsf createole, every top entry of the folder given: version 3
  kLibrary3,   // libgsf's library, 512-byte sectors, a class id on every storage
  kLibrary4,   // the same with 4096-byte sectors: version 4
};

// Runs a peer program in the folder `scratch` (its standard output into
// `outputFile` when one is given), killed if it runs for minutes.
ProgramResult RunPeer(const std::string& program, const std::vector<std::string>& args,
                      const std::string& scratch, const std::string& outputFile = std::string());
// The program `name` on PATH; empty when it is not there.
std::string FindOnPath(const std::string& name);

// The bytes of the file at `path` of `size` bytes: a pattern seeded by the path.
std::string SourceBytes(const std::string& path, uint64_t size);

// The whole file at `path` in one read; false on a failure.
bool ReadDocument(const std::string& path, std::string* bytes);

// Writes the tree into `folder`; false on a failure.
bool WriteSourceTree(const std::string& folder, const std::vector<SourceEntry>& tree);

// The empty string when the peers that `writer` and the reader need are
// here; else why not (for a skip).
std::string MissingPeer(Writer writer);

// Makes `document` from `folder` with `writer`; `scratch` is a folder for the
// programs' output. Empty on success, else what went wrong.
std::string MakeDocument(Writer writer, const std::string& folder, const std::string& document,
                         const std::string& scratch);

// What olefile reads in `document`; empty on success, else what went wrong.
std::string ReadWithPeer(const std::string& document, const std::string& scratch, Listing* out);

// The streams and storages of `tree` as listing lines without the parts the
// writer chose (class ids, state bits, times): "storage" or "stream SIZE SHA256".
Listing SourceListing(const std::vector<SourceEntry>& tree);
// `listing` cut down to the same parts, for comparing with SourceListing.
Listing ContentOnly(const Listing& listing);

}  // namespace test
}  // namespace kel

#endif  // TESTS_CFB_PEERS_PEER_DOCUMENTS_H_

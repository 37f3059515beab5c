// Documents written through the library's exported functions, with a model
// of what they must hold kept beside them, in the listing form that the
// independent reader's output takes (tests/cfb_peers/listing.h). A model
// time of "*" stands for a time the writer chose: any value matches it.
#ifndef TESTS_CFB_PEERS_AUTHORING_H_
#define TESTS_CFB_PEERS_AUTHORING_H_

#include <cstdint>
#include <map>
#include <string>

#include "kelsyscompfile/kelsyscompfile.h"
#include "tests/cfb_peers/listing.h"
#include "tests/support/interface_ref.h"

namespace kel {
namespace test {

// Each change returns the empty string on success, else what failed; the
// model follows the changes that succeed. Paths are UTF-8 names joined by
// '/', without a leading '/'; "" is the root.
class Author {
 public:
  // A new file at `file` with sectors of `sectorSize` bytes.
  std::string Create(const std::string& file, uint32_t sectorSize);
  // The existing file at `file`, opened for writing; the model starts as
  // `found` (what the independent reader found in it).
  std::string Open(const std::string& file, const Listing& found);
  // Commits and lets the document go; Reopen opens it for writing again.
  std::string Close();
  std::string Reopen();

  std::string Storage(const std::string& path);
  // A new stream of `size` bytes of a pattern, written in pieces of `piece`.
  std::string Stream(const std::string& path, uint64_t size, uint32_t piece = 1000);
  // Writes `size` new bytes at `offset`, past the end too.
  std::string Write(const std::string& path, uint64_t offset, uint64_t size);
  // Replaces the whole content with `size` new bytes.
  std::string Replace(const std::string& path, uint64_t size);
  std::string Resize(const std::string& path, uint64_t size);
  std::string Destroy(const std::string& path);
  std::string Rename(const std::string& path, const std::string& newName);
  // Moves the element into the storage `parent` under its own name.
  std::string Move(const std::string& path, const std::string& parent);
  std::string SetClass(const std::string& path, const CLSID& clsid);
  std::string SetBits(const std::string& path, uint32_t bits, uint32_t mask);
  std::string SetTimes(const std::string& path, uint64_t creation, uint64_t modification);
  // Revert of the storage at `path`, which in direct mode keeps everything.
  std::string Revert(const std::string& path);

  KELIStorage* Root() const { return _root.get(); }
  const Listing& Model() const { return _model; }
  // The bytes of a stream this author wrote whole; nullptr for others.
  const std::string* Bytes(const std::string& path) const;

 private:
  HRESULT OpenStorage(const std::string& path, Ref<KELIStorage>* out);
  HRESULT OpenStream(const std::string& path, Ref<KELIFStream>* out);
  std::string WriteAt(KELIFStream* stream, uint64_t offset, const std::string& bytes,
                      uint32_t piece);
  void SetWord(const std::string& path, size_t word, const std::string& value);
  void StreamLine(const std::string& path);
  void MovePrefix(const std::string& from, const std::string& to);

  std::string _file;
  Ref<KELIStorage> _root;
  Listing _model;
  std::map<std::string, std::string> _bytes;  // by UTF-8 path
  unsigned _generation = 0;
};

// The lines of `model` that `found` lacks or holds otherwise ("*" matching
// any word), and the lines of `found` that the model lacks.
std::string ModelDifference(const Listing& model, const Listing& found);

// A listing path's UTF-8 path (the %XX taken back), without the leading '/'.
std::string PathOfListing(const std::string& listingPath);

// One element as libgsf's `gsf list` shows it: 'd' or 'f', and the size.
struct GsfEntry {
  char kind = 0;
  uint64_t size = 0;
};
// What `gsf list` prints for `document`, by UTF-8 path; empty on success.
std::string GsfList(const std::string& document, const std::string& scratch,
                    std::map<std::string, GsfEntry>* out);
// What `gsf cat` prints of the stream at `path`; empty on success.
std::string GsfCat(const std::string& document, const std::string& path, const std::string& scratch,
                   std::string* bytes);

}  // namespace test
}  // namespace kel

#endif  // TESTS_CFB_PEERS_AUTHORING_H_

// A whole document tree as text, read through the exported interfaces only,
// so tests can compare what a medium holds with what they expect.
#ifndef TESTS_SUPPORT_TREE_DUMP_H_
#define TESTS_SUPPORT_TREE_DUMP_H_

#include <map>
#include <string>

#include "kelsyscompfile/interfaces.h"

namespace kel {
namespace test {

// "/" for the root, "/a/b" for element b of storage a; the value is
// "storage <class id>" or "stream <bytes>".
using TreeDump = std::map<std::string, std::string>;

// Bounds of a dump, so that a damaged tree cannot make it run away.
constexpr int kDumpMaxDepth = 16;
constexpr size_t kDumpMaxElements = 4096;
constexpr size_t kDumpMaxStreamBytes = 1u << 20;

// The tree below `root`: every storage (its Stat's class id) and stream (its
// bytes), at every depth. The first failure of an enumeration, open, read or
// Stat is the result (*out then partial); a tree past the bounds gives
// STG_E_DOCFILECORRUPT.
HRESULT DumpTree(KELIStorage* root, TreeDump* out);
// Opens a fresh memory copy of `bytes` read-only through
// KELNmdOpenOnILockBytes and dumps it; the open's failure otherwise.
HRESULT DumpImage(const std::string& bytes, TreeDump* out);
// Empty when KELNmdVerifyContainer finds no fault in a memory copy of
// `bytes`; else its answer and the faults it reported, one a line.
std::string VerifyImage(const std::string& bytes);
// A short form of a dump for failure messages (streams by size and hash).
std::string Describe(const TreeDump& tree);

// Whether an image that DumpImage answered with `openResult` and `found`
// holds nothing committed: it does not open (its envelope never reached the
// medium), or it opens as the root storage alone, as a document created and
// released without a commit does.
bool HoldsNothingCommitted(HRESULT openResult, const TreeDump& found);

// Values of a dump.
std::string StorageValue(const CLSID& clsid);
std::string StreamValue(const std::string& bytes);
// ASCII names as they are; any other unit, '/' and '\' as \uXXXX.
std::string NameText(const KELCHAR* name);

// A memory byte array holding a copy of `bytes` (owning it); null when out of
// memory. The caller owns the one reference.
KELILockBytes* MemoryCopy(const void* bytes, size_t size);
// The whole content of a memory byte array.
std::string MemoryBytes(KELILockBytes* bytes);

}  // namespace test
}  // namespace kel

#endif  // TESTS_SUPPORT_TREE_DUMP_H_

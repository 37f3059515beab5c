// Opening and making documents: the access modes kelcf uses, the wait for a
// document another process holds, documents reached through byte arrays over
// their files, and the room a document on a file has left.
#ifndef TOOLS_KELCF_DOCUMENTS_H_
#define TOOLS_KELCF_DOCUMENTS_H_

#include <cstdint>
#include <functional>
#include <string>

#include "kelsyscompfile/kelsyscompfile.h"
#include "tools/kelcf/ref.h"

namespace kelcf {

// Access modes the tool opens documents and their elements with.
constexpr uint32_t kReadRoot = STGM_READ | STGM_SHARE_DENY_WRITE;
constexpr uint32_t kReadChild = STGM_READ | STGM_SHARE_EXCLUSIVE;
// A standard compound file is changed in place (direct): the library makes
// no transactions on that format. OpenDocument takes the transaction bit off
// the root's mode for it, and the child modes below follow the document
// opened last for a change.
constexpr uint32_t kWriteRoot = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED;
// Below a transacted storage every child is transacted too.
uint32_t WriteChildMode();
uint32_t ProbeChildMode();
// True once a standard compound file was opened for a change.
bool ChangesInPlace();

// How long an open of a document that another process holds is tried again
// ('--wait SECONDS'); 0, the default, gives up at once.
void SetWaitSeconds(unsigned seconds);
unsigned WaitSeconds();
// Calls `attempt`, an open of the document at `path` with `mode`, again
// while it fails because another process holds the document and the time
// '--wait' gives is not up. *inUse says whether the last failure was such a
// lock: the open was refused although the file's permissions allow it.
HRESULT RetryWhileInUse(const std::string& path, uint32_t mode,
                        const std::function<HRESULT()>& attempt, bool* inUse);
// What to say of a document held by another process ("in use by ...").
std::string InUseDetail();

// True when `bytes` begin with the signature of a standard compound file
// (the library's other back-end, chosen by content).
bool IsCompoundFile(KELILockBytes* bytes);
// A byte array over the document file at `path` (UTF-8): opened when
// `create` is false, made new when true (an existing file is refused, never
// emptied). Documents are reached through byte arrays rather than by path
// because a path open takes file names of printable ASCII only, and a person
// names files in any language. A standard compound file opened for reading
// gets a byte array that passes 2 GiB. On failure reports "cannot open
// '<path>'" (or "cannot create") and returns the code.
HRESULT OpenDocumentBytes(const std::string& path, uint32_t mode, bool create,
                          Ref<KELILockBytes>* bytes);
// Opens the document at `path` (UTF-8) with `mode`. On failure reports
// "cannot open '<path>'" and returns the code.
HRESULT OpenDocument(const std::string& path, uint32_t mode, Ref<KELIStorage>* root);
// The room a document in a file has left for new stream bytes: a file byte
// array addresses positions below 2^31 only, so a document on a file holds
// at most 2 GiB, whatever the format's 4 GiB. The root's new catalogue block
// is kept out of it, and room given up by this change counts as taken (it is
// reused only after the commit).
constexpr uint64_t kFileDocumentLimit = uint64_t{1} << 31;
uint64_t RoomLeft(const KELNmdContainerInfo& info);
// What to say when a change would take a document past that limit.
std::string PastTheLimitDetail(uint64_t room);
// The meaning of a failed write or commit: a seek the byte array refuses is
// the 2 GiB limit reached. Null when the code's own meaning says it.
const char* WriteFailureDetail(HRESULT rc);
// Like OpenDocument, and *info says what InspectContainer found before.
HRESULT OpenDocumentAndLook(const std::string& path, uint32_t mode, Ref<KELIStorage>* root,
                            KELNmdContainerInfo* info);
// Makes a new document at `path` holding an empty root, saved once so that it
// can be opened; a file already there is refused. On failure nothing is left
// behind, and the failure is reported and its code returned.
// With `sectorSize` 512 or 4096 the document is a standard compound file
// (version 3 or 4) instead of the library's own format.
HRESULT CreateDocument(const std::string& path, uint32_t sectorSize = 0);
// Makes the documents CreateDocument makes with no sector size of the
// library's own format from now on, whatever STGFORMAT selects.
void ChooseOwnFormat();
// A document a command made because it was missing: removed again when the
// object goes, unless Keep() was called (the command succeeded).
class NewDocument {
 public:
  NewDocument() = default;
  ~NewDocument();
  NewDocument(const NewDocument&) = delete;
  NewDocument& operator=(const NewDocument&) = delete;
  void Made(const std::string& path) { _path = path; }
  void Keep() { _path.clear(); }
  // True while a document made by the command is to be removed again.
  bool WillRemove() const { return !_path.empty(); }

 private:
  std::string _path;
};
// Opens the document at `path` for a change (kWriteRoot), making it first,
// empty, when no file is there (*made then removes it unless kept). A
// failure is reported and its code returned.
// REQUIRES: *made outlives *root.
HRESULT OpenOrCreateDocument(const std::string& path, Ref<KELIStorage>* root, NewDocument* made,
                             KELNmdContainerInfo* info = nullptr);
// The document path as the library takes it; false for bad UTF-8 (reported).
bool DocumentPath(const std::string& path, std::u16string* wide);

}  // namespace kelcf

#endif  // TOOLS_KELCF_DOCUMENTS_H_

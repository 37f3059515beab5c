// Shared pieces of kelcf: text conversions, element paths, error reports,
// opening documents, the progress line, and the commands' entry points. The
// tool reaches the library only through its exported headers.
#ifndef TOOLS_KELCF_COMMON_H_
#define TOOLS_KELCF_COMMON_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelsyscompfile/kelsyscompfile.h"

namespace kelcf {

using Args = std::vector<std::string>;

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Access modes the tool opens documents and their elements with.
constexpr uint32_t kReadRoot = STGM_READ | STGM_SHARE_DENY_WRITE;
constexpr uint32_t kReadChild = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr uint32_t kWriteRoot = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED;
// Below a transacted storage every child is transacted too.
constexpr uint32_t kWriteChild = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED;
constexpr uint32_t kProbeChild = STGM_READ | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED;

// --- Text ---------------------------------------------------------------------

// UTF-8 to UTF-16, characters above U+FFFF as surrogate pairs. False (and
// *out cleared) for bytes that are not well-formed UTF-8 or a NUL.
bool Utf8ToUtf16(const std::string& in, std::u16string* out);
std::u16string FromUnits(const KELCHAR* units);  // null gives ""

// --- Element paths ----------------------------------------------------------

// "/"-separated UTF-8, the leading "/" optional; "" and "/" are the root;
// each component is a name under the escape of names.h. False for an empty
// component ("a//b"), "." or ".." (the names "." and ".." are "\x2E" and
// "\x2E\x2E"), or bad UTF-8.
bool SplitElementPath(const std::string& path, std::vector<std::u16string>* parts);
// The element name a host file takes: the last component of `file`. False
// when it has none ("", a trailing "/", "." or "..").
bool NameOfHostFile(const std::string& file, std::u16string* name);
// "/a/b", each name under the escape, for display and messages.
std::string JoinElementPath(const std::vector<std::u16string>& parts);

// --- Errors -----------------------------------------------------------------

// Name and short meaning of a result code ("STG_E_FILENOTFOUND", "no such
// file or element"); "unknown result" for codes the table lacks.
const char* CodeName(HRESULT rc);
const char* CodeMeaning(HRESULT rc);

// Writes "kelcf: cannot <action> '<subject>': NAME (0x...): meaning" (the
// meaning replaced by `detail` when given) to standard error; returns
// kExitFailure.
int Fail(const std::string& action, const std::string& subject, HRESULT rc,
         const char* detail = nullptr);
// "kelcf: <message>" and the command's usage line on standard error;
// returns kExitUsage.
int UsageError(const std::string& command, const std::string& message);
// Reports an interrupt that stopped a change of `doc` ("...; 'doc' is as it
// was"); returns kExitFailure.
int Interrupted(const std::string& command, const std::string& doc);
// "doc.k3:/a/b" for messages about an element.
std::string Subject(const std::string& doc, const std::vector<std::u16string>& parts);

// --- Documents and elements -------------------------------------------------

// Counted references, released when the holder goes.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : _p(p) {}
  ~Ref() { Reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : _p(o._p) { o._p = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Reset();
      _p = o._p;
      o._p = nullptr;
    }
    return *this;
  }
  T* get() const { return _p; }
  T* operator->() const { return _p; }
  T** out() {
    Reset();
    return &_p;
  }
  void Reset() {
    if (_p != nullptr) _p->Release();
    _p = nullptr;
  }

 private:
  T* _p = nullptr;
};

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

// A byte array over the document file at `path` (UTF-8): opened when
// `create` is false, made new when true (an existing file is refused, never
// emptied). Documents are reached through byte arrays rather than by path
// because a path open takes file names of printable ASCII only, and a person
// names files in any language. On failure reports "cannot open '<path>'" (or
// "cannot create") and returns the code.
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
HRESULT CreateDocument(const std::string& path);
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

// One element of a storage as listed.
struct Child {
  std::u16string name;
  uint32_t type;
  uint64_t size;
  CLSID clsid;
  FILETIME ctime;
  FILETIME mtime;
};
// The children of `storage`, sorted by name (UTF-16 code units).
HRESULT ListChildren(KELIStorage* storage, std::vector<Child>* out);

// The record of child `name` of `storage` (name freed), or STG_E_FILENOTFOUND.
HRESULT FindChild(KELIStorage* storage, const std::u16string& name, STATSTG* stat);

// A chain of open storages from the root down, committed innermost first.
class StorageChain {
 public:
  explicit StorageChain(KELIStorage* root) : _root(root) {}
  // Opens (creating missing ones when `create`) the storages of `parts`.
  // On failure reports it about `doc` and returns the code.
  HRESULT Walk(const std::string& doc, const std::vector<std::u16string>& parts, uint32_t mode,
               bool create);
  KELIStorage* Last() const { return _chain.empty() ? _root : _chain.back().get(); }
  // Commits every storage of the chain, innermost first, then the root.
  HRESULT CommitAll();

 private:
  KELIStorage* _root;  // not owned
  std::vector<Ref<KELIStorage>> _chain;
};

// What a piece handler that stops a read or write makes the call return.
constexpr HRESULT kAborted = KEL_HR(0x80004004);  // E_ABORT
// The most bytes kelcf holds of one stream or file at a time.
constexpr size_t kPieceBytes = 1 << 20;
// Reads `stream` from its start to the end its size gives, handing each piece
// (at most kPieceBytes) to `take`, which returns false to stop (kAborted).
// A stream that ends before its size is STG_E_READFAULT.
HRESULT ReadStreamInPieces(KELIFStream* stream,
                           const std::function<bool(const char*, size_t)>& take);
// Says on standard error when `stream` claims more bytes than the whole
// document file `doc` holds: a damaged size, whose writing out could take far
// more room than the user expects.
void WarnIfMoreThanTheDocument(KELIFStream* stream, const std::string& doc,
                               const std::string& subject);
// Fills a new, empty stream with what `give` hands over and commits it.
// `give` puts up to `n` bytes into `buffer` and sets *got (0 at the end); a
// failure code it returns stops the writing and is returned. The bytes go in
// by consecutive Writes from the stream's start (the first replaces its
// content, each later one appends), kPieceBytes at most at a time.
HRESULT WriteStreamInPieces(KELIFStream* stream,
                            const std::function<HRESULT(char*, size_t, size_t*)>& give);

// A new host file (never one that exists) holding `data`. A failure is
// reported and its code returned.
HRESULT WriteNewHostFile(const std::string& path, const std::string& data);
// A C library errno as the nearest result code.
HRESULT FromErrno(int error);

// A FILETIME as "YYYY-MM-DD hh:mm:ss" UTC; "-" for zero.
std::string FormatTime(const FILETIME& time);
// A class id as {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}.
std::string FormatGuid(const GUID& id);

// --- Progress ---------------------------------------------------------------

// A line on standard error, refreshed while a long command runs, shown only
// when standard error is a terminal and the command has run for a second.
class Progress {
 public:
  explicit Progress(const std::string& label);
  ~Progress();  // stops the line and clears it
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Add(uint64_t elements, uint64_t bytes) {
    _elements += elements;
    _bytes += bytes;
  }

 private:
  void Run();

  std::string _label;
  std::atomic<uint64_t> _elements{0};
  std::atomic<uint64_t> _bytes{0};
  std::chrono::steady_clock::time_point _start;
  std::mutex _mutex;
  std::condition_variable _wake;
  bool _stop = false;
  bool _shown = false;
  std::thread _thread;
};

// True when the file descriptor of standard error is a terminal.
bool StderrIsTerminal();

// --- Commands ---------------------------------------------------------------

// Every command takes its arguments after the command name and returns the
// exit status.
int CmdCreate(const Args& args);
int CmdLs(const Args& args);
int CmdCat(const Args& args);
int CmdPut(const Args& args);
int CmdMkdir(const Args& args);
int CmdRm(const Args& args);
int CmdMv(const Args& args);
int CmdImport(const Args& args);
int CmdExport(const Args& args);
int CmdInfo(const Args& args);
int CmdCheck(const Args& args);
int CmdCopy(const Args& args);
int CmdCompact(const Args& args);
int CmdDemo(const Args& args);
int CmdRecover(const Args& args);

// Notes on standard error the files an unfinished safe save left beside the
// document at `path`, and what 'kelcf recover' would do with them.
void NoteLeftovers(const std::string& path);

// The usage line of a command ("kelcf cat DOC PATH"); "" for none.
const char* UsageOf(const std::string& command);

// Splits leading options from operands. `flags` lists the one-letter options
// allowed ("lR"), `longs` the long ones ("read" for --read), recorded in
// *seenLong; "--" ends the options. False (reported) for an unknown one.
bool ParseFlags(const std::string& command, const Args& args, const std::string& flags,
                std::string* seen, Args* operands, const std::vector<std::string>& longs = {},
                std::vector<std::string>* seenLong = nullptr);

}  // namespace kelcf

#endif  // TOOLS_KELCF_COMMON_H_
